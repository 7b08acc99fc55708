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

// printf formats (PyUnicode_FromFormat): the cap, twice.
inline constexpr const char *kTooManyConditions =
    "Filter has more than %lld conditions; one filter may combine at most %lld. To match many values of "
    "one field, use one IN list instead of OR-ed conditions: {'field': {'$in': [...]}}, \"field IN (...)\" "
    "or where('field', 'IN', [...]).";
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
