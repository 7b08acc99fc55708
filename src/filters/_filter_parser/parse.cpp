// SQL text to a sqlglot tree: the nesting pre-scan, then the parser.
#include "internal.hpp"

namespace korvex {
namespace filter_parser {

// ------------------------------------------------------------ text pre-scan

bool word_char(Py_UCS4 c) { return c == '_' || c == '$' || Py_UNICODE_ISALNUM(c); }

bool word_is(int kind, const void *data, Py_ssize_t start, Py_ssize_t end, const char *lower) {
    for (Py_ssize_t i = start; i < end; ++i, ++lower)
        if (!*lower || (PyUnicode_READ(kind, data, i) | 0x20) != static_cast<Py_UCS4>(*lower))
            return false;
    return *lower == 0;
}

// Bounds the nesting the parser would have to recurse through: brackets plus
// runs of prefix operators (NOT, unary signs), and the number of conditions:
// one more than the AND / OR words, the AND of a BETWEEN not counted. Quoted
// text and comments are skipped the way SQLite reads them.
void prescan(nb::handle text) {
    PyObject *s = text.ptr();
    if (PyUnicode_READY(s) < 0)
        raise_current();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int depth = 0, run = 0;
    const int64_t cap = max_conditions();
    int64_t conditions = 1, betweens = 0;
    for (Py_ssize_t i = 0; i < n;) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            Py_UCS4 close = c == '[' ? ']' : c;
            for (++i; i < n && PyUnicode_READ(kind, data, i) != close; ++i) {
            }
            ++i;
            run = 0;
        } else if (c == '-' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '-') {
            while (i < n && PyUnicode_READ(kind, data, i) != '\n')
                ++i;
        } else if (c == '/' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '*') {
            for (i += 2; i + 1 < n && !(PyUnicode_READ(kind, data, i) == '*' && PyUnicode_READ(kind, data, i + 1) == '/');
                 ++i) {
            }
            i += 2;
        } else if (c == '(') {
            ++depth;
            ++i;
        } else if (c == ')') {
            depth = depth > 0 ? depth - 1 : 0;
            run = 0;
            ++i;
        } else if (c == '-' || c == '+' || c == '~') {
            ++run;
            ++i;
        } else if (c >= '0' && c <= '9') {
            // A number ends where its digits do, as the parser reads it: in
            // "1OR year = 2" the OR is a word of its own and is counted.
            auto at = [&](Py_ssize_t k) { return k < n ? PyUnicode_READ(kind, data, k) : Py_UCS4(0); };
            auto digit = [](Py_UCS4 d) { return d >= '0' && d <= '9'; };
            if (c == '0' && (at(i + 1) | 0x20) == 'x') {
                i += 2;
                while (i < n && (digit(at(i)) || ((at(i) | 0x20) >= 'a' && (at(i) | 0x20) <= 'f')))
                    ++i;
            } else {
                while (digit(at(i)) || at(i) == '.')
                    ++i;
                if ((at(i) | 0x20) == 'e' && (digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && digit(at(i + 2))))) {
                    i += 2;
                    while (digit(at(i)))
                        ++i;
                }
            }
            run = 0;
        } else if (word_char(c)) {
            Py_ssize_t start = i;
            while (i < n && word_char(PyUnicode_READ(kind, data, i)))
                ++i;
            bool is_not = i - start == 3 && (PyUnicode_READ(kind, data, start) | 0x20) == 'n' &&
                          (PyUnicode_READ(kind, data, start + 1) | 0x20) == 'o' &&
                          (PyUnicode_READ(kind, data, start + 2) | 0x20) == 't';
            run = is_not ? run + 1 : 0;
            if (word_is(kind, data, start, i, "between")) {
                ++betweens;
            } else if (word_is(kind, data, start, i, "and") && betweens > 0) {
                --betweens;
            } else if (word_is(kind, data, start, i, "and") || word_is(kind, data, start, i, "or")) {
                if (++conditions > cap)
                    too_many_conditions(cap);
            }
        } else {
            ++i;
        }
        if (depth + run > kMaxDepth)
            too_deep();
    }
}

// -------------------------------------------------------------- parse_filter

nb::object parse_filter(nb::handle filter) {
    if (isinst(filter, G.Expression))
        return nb::borrow(filter);
    if (PyDict_Check(filter.ptr())) {
        check_dict_size(filter);
        return dict_to_condition_at(filter, 0);
    }
    if (PyUnicode_Check(filter.ptr())) {
        // Long text is refused before the parser, whose time grows with it.
        const int64_t cap = max_text();
        if (PyUnicode_GET_LENGTH(filter.ptr()) > cap)
            filter_error(korvex::filter_limits::kTextTooLong, static_cast<long long>(PyUnicode_GET_LENGTH(filter.ptr())),
                         static_cast<long long>(cap));
        nb::object stripped = str_method(filter, "strip");
        if (!PyUnicode_Check(stripped.ptr()) || PyUnicode_GET_LENGTH(stripped.ptr()) == 0)
            filter_error("Filter string is empty.");
        prescan(filter);
        try {
            nb::dict kwargs;
            kwargs["read"] = nb::str("sqlite");
            kwargs["into"] = G.Condition;
            return nb::borrow(G.sqlglot_parse_one)(filter, **kwargs);
        } catch (nb::python_error &e) {
            // Any failure of the parser on outside text is a refused filter; only
            // running out of memory keeps its own type.
            if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception))
                throw;
            nb::object reason = e.matches(PyExc_RecursionError)
                                    ? nb::object(nb::str("the filter is nested too deeply"))
                                    : nb::steal(PyObject_Str(e.value().ptr()));
            if (!reason.is_valid())
                raise_current();
            filter_error("Could not parse filter %R: %U", filter.ptr(), reason.ptr());
        }
    }
    nb::object name = type_name_of(filter);
    filter_error("Unsupported filter type %S; pass a SQL string, a dict or a MetadataFilter.", name.ptr());
}

}  // namespace filter_parser
}  // namespace korvex
