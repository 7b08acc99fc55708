// The token scan of a filter's SQL text. It splits the text exactly where
// SQLite's own tokenizer does, so that what it reads as a bracket, a quote or a
// comment is what SQLite reads: a parameter such as $a(') or :b::c is one
// token, x'..' is one token, and a quote only opens where SQLite opens one.
// Anything it cannot classify as a token SQLite accepts is refused.
#include <string>

#include "internal.hpp"

namespace korvex {
namespace filter_store {

namespace {

enum class Tok { Space, Comment, Word, Text, Number, Variable, Open, Close, Semicolon, Operator, Illegal };

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_xdigit(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
// SQLite's IdChar: letters, digits, '_', '$' and every byte of a multi-byte character.
bool is_id_char(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '$' || c >= 0x80; }

// The length of the token at z[0..n) and its kind. z[n] need not exist; a NUL
// byte ends SQLite's reading, so it is illegal here.
size_t next_token(const unsigned char *z, size_t n, Tok &t) {
    auto at = [&](size_t i) -> unsigned char { return i < n ? z[i] : 0; };
    const unsigned char c = z[0];
    size_t i = 1;
    if (c == 0xef && at(1) == 0xbb && at(2) == 0xbf) {
        t = Tok::Space;  // a byte-order mark where a token starts reads as a blank
        return 3;
    }
    if (is_space(c)) {
        while (i < n && is_space(z[i]))
            ++i;
        t = Tok::Space;
        return i;
    }
    switch (c) {
    case '-':
        if (at(1) == '-') {
            while (i < n && z[i] != '\n' && z[i] != 0)
                ++i;
            t = Tok::Comment;
            return i;
        }
        t = Tok::Operator;
        return 1;
    case '/':
        if (at(1) == '*') {
            t = Tok::Comment;
            for (i = 2; i < n; ++i)
                if (z[i] == '*' && at(i + 1) == '/')
                    return i + 2;
            return n;
        }
        t = Tok::Operator;
        return 1;
    case '(':
        t = Tok::Open;
        return 1;
    case ')':
        t = Tok::Close;
        return 1;
    case ';':
        t = Tok::Semicolon;
        return 1;
    case '+': case '*': case '%': case ',': case '&': case '~':
        t = Tok::Operator;
        return 1;
    case '=':
        t = Tok::Operator;
        return at(1) == '=' ? 2 : 1;
    case '<':
        t = Tok::Operator;
        return (at(1) == '=' || at(1) == '>' || at(1) == '<') ? 2 : 1;
    case '>':
        t = Tok::Operator;
        return (at(1) == '=' || at(1) == '>') ? 2 : 1;
    case '!':
        t = at(1) == '=' ? Tok::Operator : Tok::Illegal;
        return at(1) == '=' ? 2 : 1;
    case '|':
        t = Tok::Operator;
        return at(1) == '|' ? 2 : 1;
    case '\'': case '"': case '`': {
        for (; i < n && z[i] != 0; ++i) {
            if (z[i] == c) {
                if (at(i + 1) == c) {
                    ++i;
                    continue;
                }
                t = Tok::Text;
                return i + 1;
            }
        }
        t = Tok::Illegal;  // unterminated
        return i;
    }
    case '[':
        for (; i < n && z[i] != 0; ++i)
            if (z[i] == ']') {
                t = Tok::Text;
                return i + 1;
            }
        t = Tok::Illegal;
        return i;
    case '?':
        while (i < n && is_digit(z[i]))
            ++i;
        t = Tok::Variable;
        return i;
    case '$': case '@': case ':': case '#': {
        // A name of IdChars, with "::" allowed inside and an optional TCL-style
        // "(...)" suffix that runs to the first blank or ')' whatever it holds.
        size_t name = 0;
        t = Tok::Variable;
        for (; i < n && z[i] != 0; ++i) {
            const unsigned char d = z[i];
            if (is_id_char(d)) {
                ++name;
            } else if (d == '(' && name > 0) {
                do
                    ++i;
                while (i < n && z[i] != 0 && !is_space(z[i]) && z[i] != ')');
                if (at(i) == ')')
                    ++i;
                else
                    t = Tok::Illegal;
                break;
            } else if (d == ':' && at(i + 1) == ':') {
                ++i;
            } else {
                break;
            }
        }
        if (name == 0)
            t = Tok::Illegal;
        return i;
    }
    case '.':
        if (!is_digit(at(1))) {
            t = Tok::Operator;
            return 1;
        }
        [[fallthrough]];
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        t = Tok::Number;
        i = 0;
        if (c == '0' && (at(1) == 'x' || at(1) == 'X') && is_xdigit(at(2))) {
            for (i = 3; i < n && is_xdigit(z[i]);)
                ++i;
        } else {
            while (i < n && is_digit(z[i]))
                ++i;
            if (at(i) == '.') {
                ++i;
                while (i < n && is_digit(z[i]))
                    ++i;
            }
            if ((at(i) == 'e' || at(i) == 'E') &&
                (is_digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && is_digit(at(i + 2))))) {
                i += 2;
                while (i < n && is_digit(z[i]))
                    ++i;
            }
        }
        // A number running into a name ("1OR", "1_000") is not one SQLite
        // reads the same way in every version: refused.
        while (i < n && is_id_char(z[i])) {
            t = Tok::Illegal;
            ++i;
        }
        return i;
    }
    case 'x': case 'X':
        if (at(1) == '\'') {
            for (i = 2; i < n && is_xdigit(z[i]);)
                ++i;
            t = (at(i) == '\'' && i % 2 == 0) ? Tok::Text : Tok::Illegal;
            while (i < n && z[i] != 0 && z[i] != '\'')
                ++i;
            return at(i) == '\'' ? i + 1 : i;
        }
        break;
    default:
        break;
    }
    if (is_alpha(c) || c == '_' || c >= 0x80) {
        while (i < n && is_id_char(z[i]))
            ++i;
        t = Tok::Word;
        return i;
    }
    t = Tok::Illegal;  // NUL, control characters, '\', '^', '{', '}' and the like
    return 1;
}

bool is_word(const unsigned char *z, size_t len, const char *lower) {
    for (size_t k = 0; k < len; ++k)
        if (lower[k] == 0 || static_cast<char>(z[k] | 0x20) != lower[k] || !is_alpha(z[k]))
            return false;
    return lower[len] == 0;
}

}  // namespace

SqlScan scan_sql(const std::string &sql) {
    SqlScan out;
    const auto *z = reinterpret_cast<const unsigned char *>(sql.data());
    const size_t n = sql.size();
    long depth = 0;
    for (size_t i = 0; i < n;) {
        Tok t = Tok::Illegal;
        const size_t len = next_token(z + i, n - i, t);
        switch (t) {
        case Tok::Illegal:
        case Tok::Comment:
        case Tok::Semicolon:
            return out;
        case Tok::Open:
            ++depth;
            break;
        case Tok::Close:
            if (--depth < 0)
                return out;
            break;
        case Tok::Word:
            if (is_word(z + i, len, "and") || is_word(z + i, len, "or"))
                ++out.connectives;
            out.likes += is_word(z + i, len, "like");
            break;
        case Tok::Text:
            // A quoted name calls a function as the bare one does: "like"(a, b).
            out.likes += len == 6 && is_word(z + i + 1, 4, "like");
            break;
        default:
            break;
        }
        i += len;
    }
    out.self_contained = depth == 0;
    return out;
}

}  // namespace filter_store
}  // namespace korvex
