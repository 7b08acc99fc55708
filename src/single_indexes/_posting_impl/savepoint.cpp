// Savepoints: what a composite index needs to take one write back when its other
// half fails. A savepoint for the ids of one add or update records only what that
// write can change in place (list lengths, the written ids' map entries and term
// sets, the vocabulary's length); the arrays and any list a write replaces are
// kept by reference, since writes build new ones rather than change them. A
// savepoint for a delete or a fit keeps only the references (both replace what
// they change); one for neither copies the containers and covers any writes.
#include <cstdint>
#include <utility>
#include <vector>

#include "core.hpp"
#include "korvex/args.hpp"
#include "korvex/undo.hpp"
#include "korvex/pyobj.hpp"

namespace posting_impl {

using korvex::raise_format;

namespace {

struct Savepoint {
    nb::object owner;
    korvex::WriteVersion version;
    bool whole = false, spent = false;
    bool fitted = false;
    korvex::SavepointScope scope = korvex::SavepointScope::Any;
    int32_t n_docs = 0, n_terms = 0;
    nb::object vocab, indptr, indices, ids, doc_terms, id_to_pos, last_written;
    Py_ssize_t ids_len = 0, terms_len = 0, vocab_len = 0;
    // One write: the written ids' previous map values (invalid: absent) and the
    // previous term sets of the positions they held.
    std::vector<std::pair<nb::object, nb::object>> map_entries;
    std::vector<std::pair<Py_ssize_t, nb::object>> term_sets;
    // Any writes: copies of the containers' contents.
    nb::object ids_copy, terms_copy, map_copy, vocab_copy;
};

Py_ssize_t length_or_zero(const nb::object &o) {
    if (o.is_valid() && PyList_Check(o.ptr()))
        return PyList_GET_SIZE(o.ptr());
    if (o.is_valid() && PyDict_Check(o.ptr()))
        return PyDict_GET_SIZE(o.ptr());
    return 0;
}

nb::object copy_of(const nb::object &o) {
    PyObject *c = nullptr;
    if (o.is_valid() && PyList_Check(o.ptr()))
        c = PyList_GetSlice(o.ptr(), 0, PyList_GET_SIZE(o.ptr()));
    else if (o.is_valid() && PyDict_Check(o.ptr()))
        c = PyDict_Copy(o.ptr());
    else
        return nb::object();
    if (!c)
        korvex::raise_current();
    return nb::steal(c);
}

// Puts `copy`'s contents back into `target` (same kind of container).
void refill(const nb::object &target, const nb::object &copy) {
    if (!copy.is_valid() || !target.is_valid())
        return;
    if (PyList_Check(target.ptr())) {
        if (PyList_SetSlice(target.ptr(), 0, PyList_GET_SIZE(target.ptr()), copy.ptr()) != 0)
            korvex::raise_current();
    } else if (PyDict_Check(target.ptr())) {
        PyDict_Clear(target.ptr());
        if (PyDict_Update(target.ptr(), copy.ptr()) != 0)
            korvex::raise_current();
    }
}

void truncate(const nb::object &list, Py_ssize_t n) {
    if (list.is_valid() && PyList_Check(list.ptr()) && PyList_GET_SIZE(list.ptr()) > n &&
        PyList_SetSlice(list.ptr(), n, PyList_GET_SIZE(list.ptr()), nullptr) != 0)
        korvex::raise_current();
}

void record_written(const TextCore &s, Savepoint &sp, nb::handle ids) {
    PyObject *map = dict_of(s.id_to_pos, "id_to_pos");
    const nb::object items = nb::steal(PyList_GetSlice(ids.ptr(), 0, PyList_GET_SIZE(ids.ptr())));
    if (!items.is_valid())
        korvex::raise_current();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle id = PyList_GET_ITEM(items.ptr(), i);
        PyObject *v = PyDict_GetItemWithError(map, id.ptr());
        if (!v && PyErr_Occurred())
            korvex::raise_current();
        sp.map_entries.emplace_back(nb::borrow(id), v ? nb::borrow(v) : nb::object());
        if (!v)
            continue;
        const Py_ssize_t p = static_cast<Py_ssize_t>(checked_position(v, s.n_docs));
        if (p < sp.terms_len)
            sp.term_sets.emplace_back(p, nb::borrow(PyList_GET_ITEM(s.doc_terms.ptr(), p)));
    }
}

nb::object savepoint(TextCore &s, nb::handle ids, nb::handle write) {
    korvex::check_list_arg(ids, "ids");
    const korvex::SavepointScope scope = korvex::savepoint_scope(ids, write);
    Savepoint sp;
    sp.owner = korvex::self_of(s);
    sp.version = s.version;
    sp.fitted = s.fitted;
    sp.n_docs = s.n_docs;
    sp.n_terms = s.n_terms;
    sp.scope = scope;
    sp.last_written = s.last_written;
    sp.vocab = s.vocab;
    sp.indptr = s.indptr;
    sp.indices = s.indices;
    sp.ids = s.ids;
    sp.doc_terms = s.doc_terms;
    sp.id_to_pos = s.id_to_pos;
    sp.ids_len = length_or_zero(s.ids);
    sp.terms_len = length_or_zero(s.doc_terms);
    sp.vocab_len = length_or_zero(s.vocab);
    // An unfitted index holds nothing, so its whole copy costs nothing either. A
    // delete or a fit replaces every container it changes: the references suffice.
    sp.whole = scope == korvex::SavepointScope::Any || !s.fitted;
    if (sp.whole) {
        sp.ids_copy = copy_of(s.ids);
        sp.terms_copy = copy_of(s.doc_terms);
        sp.map_copy = copy_of(s.id_to_pos);
        sp.vocab_copy = copy_of(s.vocab);
    } else if (scope == korvex::SavepointScope::Written) {
        list_of(s.doc_terms, "doc_terms");
        record_written(s, sp, ids);
    }
    return nb::cast(std::move(sp));
}

void restore_written(const Savepoint &sp) {
    truncate(sp.ids, sp.ids_len);
    truncate(sp.doc_terms, sp.terms_len);
    for (auto it = sp.term_sets.rbegin(); it != sp.term_sets.rend(); ++it)
        if (PyList_Check(sp.doc_terms.ptr()) && it->first < PyList_GET_SIZE(sp.doc_terms.ptr()) &&
            PyList_SetItem(sp.doc_terms.ptr(), it->first, nb::object(it->second).release().ptr()) != 0)
            korvex::raise_current();
    if (sp.id_to_pos.is_valid() && PyDict_Check(sp.id_to_pos.ptr())) {
        for (auto it = sp.map_entries.rbegin(); it != sp.map_entries.rend(); ++it) {
            if (it->second.is_valid()) {
                if (PyDict_SetItem(sp.id_to_pos.ptr(), it->first.ptr(), it->second.ptr()) != 0)
                    korvex::raise_current();
            } else if (PyDict_DelItem(sp.id_to_pos.ptr(), it->first.ptr()) != 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError))
                    korvex::raise_current();
                PyErr_Clear();  // an id given twice: already gone
            }
        }
    }
    // New stems went in last, and a dict pops its last entry first.
    if (sp.vocab.is_valid() && PyDict_Check(sp.vocab.ptr()))
        while (PyDict_GET_SIZE(sp.vocab.ptr()) > sp.vocab_len)
            sp.vocab.attr("popitem")();
}

void rollback(TextCore &s, nb::handle record) {
    if (!nb::isinstance<Savepoint>(record))
        raise_format(PyExc_TypeError, "Expected a savepoint of this index, got %.200s", Py_TYPE(record.ptr())->tp_name);
    Savepoint &sp = nb::cast<Savepoint &>(record);
    if (!sp.owner.is(korvex::self_of(s)))
        raise_format(PyExc_ValueError, "the savepoint belongs to another index");
    if (sp.spent)
        raise_format(PyExc_RuntimeError, "the savepoint has already been rolled back to");
    if (!sp.whole && !s.version.within_one_write_of(sp.version))
        raise_format(PyExc_RuntimeError, "the index changed more than once since the savepoint was taken, or was rolled back past it");
    // Nothing written since, or the write the savepoint was taken for: exactly the add
    // or update of its ids, or a delete or fit (which replace what they change; an add
    // or update changes lists in place that such a savepoint did not record).
    if (!sp.whole && !s.version.same_as(sp.version)) {
        if (sp.scope == korvex::SavepointScope::Written && !korvex::names_same_ids(s.last_written, sp.map_entries))
            raise_format(PyExc_RuntimeError,
                         "the savepoint covers an add or update of other ids than the index's last write");
        if (sp.scope == korvex::SavepointScope::Replacing && s.last_written.is_valid())
            raise_format(PyExc_RuntimeError,
                         "the savepoint covers a delete or fit, and the index's last write was an add or update");
    }
    WriteScope scope(s);
    if (sp.whole) {
        refill(sp.ids, sp.ids_copy);
        refill(sp.doc_terms, sp.terms_copy);
        refill(sp.id_to_pos, sp.map_copy);
        refill(sp.vocab, sp.vocab_copy);
    } else {
        restore_written(sp);
    }
    sp.spent = true;
    s.vocab = sp.vocab;
    s.indptr = sp.indptr;
    s.indices = sp.indices;
    s.ids = sp.ids;
    s.doc_terms = sp.doc_terms;
    s.id_to_pos = sp.id_to_pos;
    s.n_docs = sp.n_docs;
    s.n_terms = sp.n_terms;
    s.fitted = sp.fitted;
    s.version.restore(sp.version);
    s.last_written = sp.last_written;
}

}  // namespace

void bind_savepoint(nb::module_ &m, nb::class_<TextCore> &cls) {
    korvex::bind_savepoint_methods<Savepoint>(
        m, cls, "What one write of a _TextCore can change, to take it back.", &savepoint, &rollback);
}

}  // namespace posting_impl
