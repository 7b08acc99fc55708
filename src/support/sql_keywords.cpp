/*
 * Tells whether a word is one of the SQLite keywords in the fixed lower-case table, ignoring ASCII
 * case, by folding a copy of the word to lower case and comparing it with each entry in turn.
 */
#include "korvex/sql_keywords.hpp"

#include <cstring>

namespace korvex {

namespace {

// SQLite's keywords (lower case), as its documentation lists them.
const char *const kKeywords[] = {
    "abort", "action", "add", "after", "all", "alter", "always", "analyze", "and", "as", "asc", "attach",
    "autoincrement", "before", "begin", "between", "by", "cascade", "case", "cast", "check", "collate",
    "column", "commit", "conflict", "constraint", "create", "cross", "current", "current_date", "current_time",
    "current_timestamp", "database", "default", "deferrable", "deferred", "delete", "desc", "detach",
    "distinct", "do", "drop", "each", "else", "end", "escape", "except", "exclude", "exclusive", "exists",
    "explain", "fail", "filter", "first", "following", "for", "foreign", "from", "full", "generated", "glob",
    "group", "groups", "having", "if", "ignore", "immediate", "in", "index", "indexed", "initially", "inner",
    "insert", "instead", "intersect", "into", "is", "isnull", "join", "key", "last", "left", "like", "limit",
    "match", "materialized", "natural", "no", "not", "nothing", "notnull", "null", "nulls", "of", "offset",
    "on", "or", "order", "others", "outer", "over", "partition", "plan", "pragma", "preceding", "primary",
    "query", "raise", "range", "recursive", "references", "regexp", "reindex", "release", "rename", "replace",
    "restrict", "returning", "right", "rollback", "row", "rows", "savepoint", "select", "set", "table", "temp",
    "temporary", "then", "ties", "to", "transaction", "trigger", "unbounded", "union", "unique", "update",
    "using", "vacuum", "values", "view", "virtual", "when", "where", "window", "with", "without"};

}  // namespace

bool is_sql_keyword(const std::string &word) {
    // Folds a copy, so the caller's string is left as it was.
    std::string lower(word);
    // Only ASCII A to Z are folded, by setting bit 0x20, e.g. 'S' (0x53) becomes 's' (0x73); other
    // bytes, multi-byte UTF-8 included, pass through unchanged.
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c | 0x20);
    // A linear scan with exact comparison, so a word with leading or trailing spaces never
    // matches.
    for (const char *kw : kKeywords)
        if (lower == kw)
            return true;
    return false;
}

}  // namespace korvex
