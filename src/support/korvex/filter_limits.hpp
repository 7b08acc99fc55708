// Size and time bounds of one metadata filter, shared by the filter compiler
// (which refuses an oversized filter before parsing or translating it) and the
// filter store (which checks what it is about to run). SQLite's planning time
// grows with the square of the number of AND/OR terms, and the store's lock is
// held meanwhile, so an unbounded filter would stall every other caller.
//
// The numbers are defaults of module attributes (`_MAX_FILTER_CONDITIONS`,
// `_MAX_FILTER_TEXT` of the compiler, `_QUERY_TIME_LIMIT` of the store), read
// at each use.
#pragma once

namespace korvex {
namespace filter_limits {

inline constexpr long long kMaxConditions = 3000;
inline constexpr long long kMaxText = 100000;       // characters of SQL filter text
inline constexpr double kQueryTimeLimit = 10.0;     // seconds one positions query may run
// Deepest nesting of AND / OR / NOT (and brackets in SQL text) a filter may
// have. SQLite's parser stack overflows at 26 nested AND / OR levels around a
// condition on a multi-valued key, so every filter accepted here parses.
inline constexpr int kMaxDepth = 24;
// Longest LIKE pattern, in UTF-8 bytes (also set as the connection's
// SQLITE_LIMIT_LIKE_PATTERN_LENGTH). One LIKE runs inside one SQLite step,
// beyond the reach of the time limit, and costs up to the stored text's length
// times the pattern's.
inline constexpr long long kMaxLikePattern = 200;
// Most UTF-8 bytes all LIKE patterns of one filter may hold together. A row's
// LIKEs all run between two of the points where SQLite can stop a statement,
// and one costs up to ~1.5 ns per stored character per pattern byte: with this
// budget a row of 1 MB of text costs at most ~3 s past the time limit.
// A LIKE in a filter's own SQL text counts as the longest pattern.
inline constexpr long long kMaxLikeBytesTotal = 2000;

// What one condition weighs against kMaxConditions. A unit is about what one
// comparison costs on every row: ~1 ms on 100,000 documents, so that every
// accepted filter finishes within a few seconds there. Measured costs per
// condition on 100,000 documents: a comparison ~1 ms; an IN list ~4 ms (2
// values) to ~12 ms (80) and ~36 ms (1,000) per row probe, plus its values to
// load (~0.25 ms per 100); a LIKE ~10 ms on 20-word texts; a condition on a
// multi-valued key ~50-110 ms (its subquery reads every row of the key).
inline constexpr long long kLikeUnits = 10;
inline constexpr long long kMultiUnits = 100;
inline long long in_list_units(long long values) {
    long long bits = 0;
    for (long long v = values; v > 0; v >>= 1)
        ++bits;
    return 1 + 3 * bits + values / 256;
}
// Comparing text costs about twice what comparing numbers does (~2 ms per
// condition on 100,000 documents).
inline constexpr long long kTextComparisonUnits = 2;
// `in_values` < 0 for an operator other than IN; `like_bytes` < 0 for other than
// LIKE; `text` for a comparison or BETWEEN with a text value.
inline long long condition_units(long long in_values, bool multi, long long like_bytes, long long wildcards,
                                 bool text = false) {
    long long units = in_values >= 0 ? in_list_units(in_values) : (text ? kTextComparisonUnits : 1);
    if (like_bytes >= 0)
        units += kLikeUnits + wildcards + like_bytes / 16;
    if (multi)
        units += kMultiUnits;
    return units;
}

// printf formats (PyUnicode_FromFormat): the cap, twice.
inline constexpr const char *kTooManyConditions =
    "Filter has more than %lld conditions; one filter may combine at most %lld. A comparison counts as 1 (2 "
    "with a text value), an IN list as more with its number of values, a LIKE as 10 and more with its pattern and wildcards, a "
    "condition on a multi-valued key as 100 more. To match many values of one field, use one IN list instead of OR-ed "
    "conditions: {'field': {'$in': [...]}}, \"field IN (...)\" or where('field', 'IN', [...]).";
// The pattern's length in bytes, then the cap.
inline constexpr const char *kLikeTooLong =
    "LIKE pattern is %lld bytes long (UTF-8); at most %lld are accepted.";
// The patterns' total length in bytes, then the budget.
inline constexpr const char *kLikeTotalTooLong =
    "LIKE patterns of one filter total %lld bytes (UTF-8); at most %lld are accepted.";
// The number of values, then SQLite's limit.
inline constexpr const char *kTooManyValues =
    "Filter and roles bind %lld values; SQLite binds at most %lld in one query.";
// The text's length, then the cap.
inline constexpr const char *kTextTooLong =
    "Filter text is %lld characters long; at most %lld are accepted. To match many values of one field, "
    "pass {'field': {'$in': [...]}} or a chain with where('field', 'IN', [...]) instead of a long SQL text.";
// The time limit in seconds, as text.
inline constexpr const char *kQueryTooSlow =
    "Filter query stopped after its time limit of %s seconds. Use fewer conditions (an IN list instead of "
    "OR-ed equalities) or a narrower filter.";

}  // namespace filter_limits
}  // namespace korvex
