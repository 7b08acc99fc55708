// SQL text to a sqlglot tree: the nesting pre-scan, then the parser.
#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "internal.hpp"
#include "korvex/sql_keywords.hpp"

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

// Past a quoted string or identifier starting at `i` ('...', "...", `...`,
// [...]), or 0 when none starts there.
Py_ssize_t skip_quoted(int kind, const void *data, Py_ssize_t n, Py_ssize_t i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c != '\'' && c != '"' && c != '`' && c != '[')
        return 0;
    Py_UCS4 close = c == '[' ? ']' : c;
    for (++i; i < n && PyUnicode_READ(kind, data, i) != close; ++i) {
    }
    return i + 1;
}

// Past a comment starting at `i` (-- to the line end, /* to */), or 0.
Py_ssize_t skip_comment(int kind, const void *data, Py_ssize_t n, Py_ssize_t i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '-' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '-') {
        while (i < n && PyUnicode_READ(kind, data, i) != '\n')
            ++i;
        return i;
    }
    if (c == '/' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '*') {
        for (i += 2; i + 1 < n && !(PyUnicode_READ(kind, data, i) == '*' && PyUnicode_READ(kind, data, i + 1) == '/');
             ++i) {
        }
        return i + 2;
    }
    return 0;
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
        if (Py_ssize_t past = skip_quoted(kind, data, n, i)) {
            i = past;
            run = 0;
        } else if (Py_ssize_t after = skip_comment(kind, data, n, i)) {
            i = after;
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

// The text parsed as a filter condition (SQLite dialect).
nb::object parse_condition(nb::handle text) {
    nb::dict kwargs;
    kwargs["read"] = nb::str("sqlite");
    kwargs["into"] = G.Condition;
    return nb::borrow(G.sqlglot_parse_one)(text, **kwargs);
}

// Returns when a parse of outside text failed for the text's sake; any other
// exception (a signal handler's, an interrupt, memory running out, wherever the
// parser wrapped it) is raised as it was. A recursion limit running out is
// put down to the text only when it had the room any accepted filter needs.
void raise_unless_text_fault(nb::python_error &e, int room) {
    nb::object cause;
    switch (fault_of(e.value(), cause)) {
    case Fault::Text:
        return;
    case Fault::Depth:
        if (room >= kRoomForAFilter)
            return;
        break;
    case Fault::Foreign:
        break;
    }
    if (cause.ptr() == e.value().ptr())
        throw;  // the exception being handled, as it came
    reraise(cause);
}

// Whether the keyword `word` (lower case) parses bare as a column: `order` and
// `key` do, `when` and `like` do not. Asked once per word.
bool stands_bare(const std::string &word) {
    static std::map<std::string, bool> known;
    auto it = known.find(word);
    if (it != known.end())
        return it->second;
    bool bare = false;
    const int room = recursion_room();
    try {
        nb::object tree = parse_condition(nb::str((word + " = 1").c_str()));
        bare = isinst(tree, G.EQ) && isinst(arg_of(tree, "this"), G.Column);
    } catch (nb::python_error &e) {
        raise_unless_text_fault(e, room);
        nb::object cause;
        if (fault_of(e.value(), cause) != Fault::Text)
            return false;  // the stack ran short, not the word: not kept
    }
    known.emplace(word, bare);
    return bare;
}

// The bare SQL keyword standing where a column does, when double-quoting such
// words is what the text needs to parse; null otherwise, so the hint is never
// given for a text that fails for another reason. A word stands where a column
// does when a comparison or IN / IS / LIKE / BETWEEN / NOT / GLOB follows it or
// IN precedes it; an operator word (AND, LIKE, NOT, ...) only when it opens the
// text, a bracket or an AND / OR term and a comparison follows it. Words that
// parse bare (`order`, `key`) are not named.
nb::object keyword_column(nb::handle text) {
    PyObject *s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    struct Token {
        Py_ssize_t start, end;
        bool word;
    };
    std::vector<Token> tokens;
    for (Py_ssize_t i = 0; i < n;) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        Py_ssize_t past = skip_quoted(kind, data, n, i);
        if (!past)
            past = skip_comment(kind, data, n, i);
        if (past) {
            tokens.push_back({i, std::min(past, n), false});
            i = past;
        } else if (word_char(c)) {
            Py_ssize_t start = i;
            while (i < n && word_char(PyUnicode_READ(kind, data, i)))
                ++i;
            tokens.push_back({start, i, !(c >= '0' && c <= '9')});
        } else if (Py_UNICODE_ISSPACE(c)) {
            ++i;
        } else {
            tokens.push_back({i, i + 1, false});
            ++i;
        }
    }
    // A keyword is ASCII: any other word is no keyword, and never converted.
    auto word = [&](const Token &t) {
        std::string out;
        for (Py_ssize_t i = t.start; i < t.end; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c > 0x7f)
                return std::string();
            out += static_cast<char>(c | (c >= 'A' && c <= 'Z' ? 0x20 : 0));
        }
        return out;
    };
    auto is_word = [&](const Token &t, std::initializer_list<const char *> words) {
        if (!t.word)
            return false;
        for (const char *w : words)
            if (word_is(kind, data, t.start, t.end, w))
                return true;
        return false;
    };
    auto is_operator = [&](const Token &t) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, t.start);
        return !t.word && (c == '=' || c == '<' || c == '>' || c == '!');
    };
    auto opens_term = [&](size_t k) {
        return k == 0 || (!tokens[k - 1].word && PyUnicode_READ(kind, data, tokens[k - 1].start) == '(') ||
               is_word(tokens[k - 1], {"and", "or", "not"});
    };
    std::vector<size_t> found;
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token &t = tokens[k];
        if (!t.word)
            continue;
        const std::string w = word(t);
        if (!korvex::is_sql_keyword(w))
            continue;
        const bool has_next = k + 1 < tokens.size();
        bool column;
        if (is_word(t, {"and", "or", "not", "in", "is", "null", "like", "between", "escape", "glob", "regexp", "match",
                        "isnull", "notnull", "collate", "exists"}))
            column = opens_term(k) && has_next && is_operator(tokens[k + 1]);
        else
            column = (has_next && (is_operator(tokens[k + 1]) ||
                                   is_word(tokens[k + 1], {"in", "is", "like", "between", "not", "glob"}))) ||
                     (k > 0 && is_word(tokens[k - 1], {"in"}));
        if (column && !stands_bare(w))
            found.push_back(k);
    }
    if (found.empty())
        return nb::object();
    // The text with those words double-quoted must parse.
    auto slice = [&](Py_ssize_t from, Py_ssize_t to) {
        PyObject *part = PyUnicode_Substring(s, from, to);
        if (!part)
            raise_current();
        return nb::steal(part);
    };
    nb::list pieces;
    Py_ssize_t at = 0;
    for (size_t k : found) {
        pieces.append(slice(at, tokens[k].start));
        pieces.append(nb::str("\""));
        pieces.append(slice(tokens[k].start, tokens[k].end));
        pieces.append(nb::str("\""));
        at = tokens[k].end;
    }
    pieces.append(slice(at, n));
    const int room = recursion_room();
    try {
        parse_condition(nb::str("").attr("join")(pieces));
    } catch (nb::python_error &e) {
        raise_unless_text_fault(e, room);
        return nb::object();
    }
    return slice(tokens[found.front()].start, tokens[found.front()].end);
}

// What is checked of SQL text before the parser sees it: its length (as given,
// surrounding white space included), that it says something, and its nesting
// and size.
void check_text(nb::handle filter) {
    // Long text is refused before the parser, whose time grows with it.
    const int64_t cap = max_text();
    if (PyUnicode_GET_LENGTH(filter.ptr()) > cap)
        filter_error(korvex::filter_limits::kTextTooLong, static_cast<long long>(PyUnicode_GET_LENGTH(filter.ptr())),
                     static_cast<long long>(cap));
    nb::object stripped = str_method(filter, "strip");
    if (!PyUnicode_Check(stripped.ptr()) || PyUnicode_GET_LENGTH(stripped.ptr()) == 0)
        filter_error("Filter string is empty.");
    prescan(filter);
}

// The checks of a compile that read the filter alone, run again before a cached
// answer is given for it: its cache key leaves out what sets such filters apart
// from an accepted one (the white space around SQL text), and the bounds are
// read at each use.
void check_filter_input(nb::handle filter) {
    if (PyDict_Check(filter.ptr()))
        check_dict_size(filter);
    else if (PyUnicode_Check(filter.ptr()))
        check_text(filter);
}

nb::object parse_filter(nb::handle filter) {
    if (isinst(filter, G.Expression))
        return nb::borrow(filter);
    if (PyDict_Check(filter.ptr())) {
        check_dict_size(filter);
        return dict_to_condition_at(filter, 0);
    }
    if (PyUnicode_Check(filter.ptr())) {
        check_text(filter);
        const int room = recursion_room();
        try {
            return parse_condition(filter);
        } catch (nb::python_error &e) {
            // Only a fault of the text is a refused filter (raise_unless_text_fault).
            raise_unless_text_fault(e, room);
            nb::object cause;
            nb::object reason = fault_of(e.value(), cause) == Fault::Depth
                                    ? nb::object(nb::str("the filter is nested too deeply"))
                                    : parse_reason(e.value());
            nb::object keyword = keyword_column(filter);
            if (keyword.is_valid())
                filter_error("Could not parse filter %R: %U (a column named like an SQL keyword must be "
                             "double-quoted: write \"%U\" instead of %U).",
                             filter.ptr(), reason.ptr(), keyword.ptr(), keyword.ptr());
            filter_error("Could not parse filter %R: %U", filter.ptr(), reason.ptr());
        }
    }
    nb::object name = type_name_of(filter);
    filter_error("Unsupported filter type %S; pass a SQL string, a dict or a MetadataFilter.", name.ptr());
}

}  // namespace filter_parser
}  // namespace korvex
