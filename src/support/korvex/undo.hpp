// Run a step and, if it fails, the step that takes its effects back.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>

namespace korvex {

// Which state of an index a savepoint describes. Every write gives the index a
// number it never used before and remembers the one it replaced; a rollback
// returns to the savepoint's numbers. A savepoint for one write can then tell
// whether the index holds its state or the state one write after it, and never
// mistakes a state that another rollback abandoned (its number is not reissued).
class WriteVersion {
public:
    void bump() {
        previous_ = current_;
        current_ = ++issued_;
    }
    // At most one write since `taken` was the index's version.
    bool within_one_write_of(const WriteVersion &taken) const {
        return current_ == taken.current_ || previous_ == taken.current_;
    }
    bool same_as(const WriteVersion &taken) const { return current_ == taken.current_; }
    // Back to the state `taken` describes; numbers already issued stay used.
    void restore(const WriteVersion &taken) {
        current_ = taken.current_;
        previous_ = taken.previous_;
    }

private:
    static constexpr uint64_t kNone = UINT64_MAX;
    uint64_t current_ = 0, previous_ = kNone, issued_ = 0;
};

// What a text index's savepoint must cover, from its `ids` and `write` arguments:
// the ids an add or update writes; a delete or a fit, which replace what they
// change; or any writes at all (ids None and no write named).
enum class SavepointScope { Written, Replacing, Any };

inline SavepointScope savepoint_scope(nanobind::handle ids, nanobind::handle write) {
    if (write.is_none())
        return ids.is_none() ? SavepointScope::Any : SavepointScope::Written;
    const char *name = PyUnicode_Check(write.ptr()) ? PyUnicode_AsUTF8(write.ptr()) : nullptr;
    if (!name)
        PyErr_Clear();
    if (name && (!std::strcmp(name, "add") || !std::strcmp(name, "update")))
        return ids.is_none() ? SavepointScope::Any : SavepointScope::Written;
    if (name && (!std::strcmp(name, "delete") || !std::strcmp(name, "fit")))
        return SavepointScope::Replacing;
    PyErr_Format(PyExc_ValueError, "write must be None, 'add', 'update', 'delete' or 'fit', got %R", write.ptr());
    throw nanobind::python_error();
}

// Whether `written`, the list or tuple of ids an index's last add or update wrote
// (unset after any other write), names exactly the ids of `entries` (pairs whose
// first is an id): the same objects in the same order.
template <class Entries>
bool names_same_ids(nanobind::handle written, const Entries &entries) {
    if (!written.is_valid() || !(PyList_Check(written.ptr()) || PyTuple_Check(written.ptr())))
        return false;
    if (PySequence_Fast_GET_SIZE(written.ptr()) != static_cast<Py_ssize_t>(entries.size()))
        return false;
    for (size_t i = 0; i < entries.size(); ++i)
        if (PySequence_Fast_GET_ITEM(written.ptr(), static_cast<Py_ssize_t>(i)) != entries[i].first.ptr())
            return false;
    return true;
}

// Runs `body`; when it throws, runs `undo` and rethrows the body's error. When the
// undo fails as well, its own error wins, with the body's error as its context, as a
// Python `except` block that raised would leave them.
template <class Body, class Undo>
void run_or_undo(Body &&body, Undo &&undo) {
    try {
        body();
    } catch (nanobind::python_error &first) {
        try {
            undo();
        } catch (nanobind::python_error &second) {
            PyException_SetContext(second.value().ptr(), Py_NewRef(first.value().ptr()));
            throw;
        }
        throw;
    } catch (...) {
        undo();
        throw;
    }
}

// Binds a text index's savepoint pair (`_Savepoint`, `_savepoint`, `_rollback`)
// the same way in every module that has one.
template <class Savepoint, class Core, class TakeFn, class RollbackFn>
void bind_savepoint_methods(nanobind::module_ &m, nanobind::class_<Core> &cls, const char *what, TakeFn take,
                            RollbackFn rollback) {
    namespace nb = nanobind;
    nb::class_<Savepoint>(m, "_Savepoint", what);
    cls.def("_savepoint", take, nb::arg("ids").none() = nb::none(), nb::arg("write").none() = nb::none(),
            "A record to undo the next write: an add or update of `ids`; the write named by\n"
            "`write` ('delete' or 'fit'); or, with neither, any writes (a copy of the whole state).");
    cls.def("_rollback", rollback, nb::arg("savepoint").none(),
            "Put the index back as it was when `savepoint` was taken (once).");
}

}  // namespace korvex
