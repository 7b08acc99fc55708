// Bounds on what one position query may cost: the size of the filter it runs
// (conditions in the chain's tree, AND / OR terms in its SQL) and the time the
// statement may take. The store's lock is held for the whole query, so without
// them one filter could stall every other caller of the store.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "internal.hpp"

namespace korvex {
namespace filter_store {

[[noreturn]] void raise_filter_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject *msg = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    if (!msg)
        korvex::raise_current();
    PyErr_SetObject(G("FilterError").ptr(), msg);
    Py_DECREF(msg);
    korvex::raise_current();
}

namespace {

// The conditions (leaf nodes) of a chain's tree, counted up to just past `cap`.
int64_t count_conditions(nb::handle chain, int64_t cap) {
    nb::module_ tree = nb::module_::import_("korvex_engine._filter_tree");
    nb::object junction = tree.attr("_Junction"), negation = tree.attr("_Not");
    std::vector<nb::object> stack;
    stack.push_back(nb::getattr(chain, "_node", nb::none()));
    int64_t count = 0;
    while (!stack.empty() && count <= cap) {
        nb::object node = std::move(stack.back());
        stack.pop_back();
        if (node.is_none())
            continue;
        if (PyObject_IsInstance(node.ptr(), junction.ptr()) == 1) {
            nb::object parts = nb::steal(PySequence_Tuple(node.attr("parts").ptr()));
            if (!parts.is_valid())
                korvex::raise_current();
            for (Py_ssize_t i = PyTuple_GET_SIZE(parts.ptr()); i-- > 0;)
                stack.push_back(nb::borrow(PyTuple_GET_ITEM(parts.ptr(), i)));
        } else if (PyObject_IsInstance(node.ptr(), negation.ptr()) == 1) {
            stack.push_back(node.attr("part"));
        } else {
            ++count;  // a condition, a constant, or a node class of the caller's own
        }
        if (PyErr_Occurred())
            korvex::raise_current();
    }
    return count;
}

}  // namespace

// Refuses a filter too large to plan quickly: more conditions in its tree than
// the compiler's bound, or (for SQL a chain renders itself) more AND / OR terms
// than the rendered form of that many conditions can hold.
void check_filter_size(nb::handle tree, const SqlScan &scan) {
    // The compiler's own bound, read from its module at each query.
    const int64_t cap =
        korvex::to_index(nb::module_::import_("korvex_engine._filter_parser").attr("_MAX_FILTER_CONDITIONS"));
    // A rendered condition holds at most one AND of its own (a multi-valued key's
    // subquery, or BETWEEN) besides the word that joins it to the next.
    if (count_conditions(tree, cap) > cap || scan.connectives > 2 * cap)
        raise_filter_error(korvex::filter_limits::kTooManyConditions, static_cast<long long>(cap),
                           static_cast<long long>(cap));
}

namespace {

// Aborts the running statement once its time budget is spent. SQLite calls it
// every kProgressSteps virtual-machine steps while the statement runs.
constexpr int kProgressSteps = 100000;

struct Deadline {
    std::chrono::steady_clock::time_point at;
    bool fired = false;
};

}  // namespace

// Executes the position query under the authorizer and a time budget; both are
// removed again whatever happens.
nb::object run_position_query(nb::handle conn, nb::handle sql, nb::handle params) {
    nb::object limit = G("_QUERY_TIME_LIMIT");
    std::shared_ptr<Deadline> deadline;
    if (!limit.is_none()) {
        const double seconds = PyFloat_AsDouble(limit.ptr());
        if (seconds == -1.0 && PyErr_Occurred())
            korvex::raise_current();
        deadline = std::make_shared<Deadline>();
        deadline->at = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, std::min(seconds, 1e9))));
    }
    conn.attr("set_authorizer")(G("_filter_authorizer"));
    if (deadline)
        conn.attr("set_progress_handler")(nb::cpp_function([deadline]() -> int {
                                              if (std::chrono::steady_clock::now() < deadline->at)
                                                  return 0;
                                              deadline->fired = true;
                                              return 1;
                                          }),
                                          kProgressSteps);
    auto clear = [&] {
        if (deadline)
            conn.attr("set_progress_handler")(nb::none(), kProgressSteps);
        conn.attr("set_authorizer")(nb::none());
    };
    nb::object rows;
    try {
        rows = conn.attr("execute")(sql, params).attr("fetchall")();
    } catch (nb::python_error &e) {
        clear();
        if (deadline && deadline->fired) {
            nb::str shown = nb::str(limit);
            raise_filter_error(korvex::filter_limits::kQueryTooSlow, shown.c_str());
        }
        throw;
    } catch (...) {
        clear();
        throw;
    }
    clear();
    return rows;
}

}  // namespace filter_store
}  // namespace korvex
