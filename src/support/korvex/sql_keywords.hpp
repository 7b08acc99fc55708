// SQLite's keywords. A metadata column named like one must be quoted wherever
// SQL names it: the filter store quotes it when it creates the column, and the
// filter compiler tells a filter's author to quote it.
#pragma once

#include <string>

namespace korvex {

// True when `word` is an SQLite keyword, in any letter case.
bool is_sql_keyword(const std::string &word);

}  // namespace korvex
