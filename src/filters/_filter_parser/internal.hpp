// Shared declarations of the filter compiler (SQL WHERE fragments and
// $-operator dicts to MetadataFilter trees), split over helpers.cpp, parse.cpp
// (the SQL text), dict_dialect.cpp (the dict form), translate.cpp (the
// allow-list walk) and binding.cpp.
//
// This is where outside input turns into SQL, so everything goes through one
// allow-list walk over a sqlglot tree: a construct the walk does not know is
// refused, every column must resolve against the store's schema (and reaches SQL
// only as a validated, quoted name), and every value must be a literal, which is
// bound as a parameter. Both input forms become a sqlglot tree first, so they
// share the walk.
//
// Every refusal is a FilterError. Nesting is bounded (the text is pre-scanned
// before the parser sees it, and the walk counts its depth), so a hostile filter
// can exhaust neither the native stack nor the interpreter's recursion limit.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <utility>

#include "korvex/args.hpp"
#include "korvex/filter_limits.hpp"
#include "korvex/plainclass.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;

namespace korvex {
namespace filter_parser {

using korvex::plain_method;
using korvex::raise_current;
using korvex::raise_format;
using korvex::require_exact;
using korvex::require_self;

inline constexpr const char *kModule = "korvex_engine._filter_parser";
// Deepest nesting (brackets, NOT, $not/$and/$or, unary signs) a filter may have.
inline constexpr int kMaxDepth = korvex::filter_limits::kMaxDepth;

struct Globals {
    nb::handle module, filter_error, json_dumps, sqlglot_parse_one, sqlglot_error;
    // filter tree
    nb::handle builtin_columns, metadata_filter, tree_and, tree_or, tree_not, condition, constant;
    // sqlglot node classes
    nb::handle Expression, Condition, EQ, NEQ, GT, GTE, LT, LTE, In, Not, Paren, And, Or, Between, Like, Is, Null,
        Literal, Boolean, Neg, Column, Subquery, Select, Query, Exists, Placeholder, Func, Anonymous, Escape, NullSafeEQ, NullSafeNEQ, HexString;
    nb::handle exp_column, exp_convert, exp_and, exp_or;
    nb::handle comparisons, range_ops, flipped, arithmetic, dict_comparisons;
    nb::handle translator_cls;
};
extern Globals G;

// The walk over a parsed filter; its schema lives on the Python object `self`.
struct Translator {
    nb::handle self;
    nb::object scalar, multi;  // lower-cased name -> stored name
    // lower-cased name -> sorted tuple of the stored names sharing it (only
    // forms that several names share)
    nb::object scalar_variants, multi_variants;

    void reject(nb::handle node);
    nb::object column(nb::handle node);
    std::pair<nb::object, bool> resolve(nb::handle node);
    nb::object pick(nb::handle name, nb::handle lower, nb::handle variants, nb::handle single);
    nb::object scalar_only(nb::handle node, nb::handle what);
    nb::object value(nb::handle node);
    nb::object build(nb::handle node, int depth);
    nb::object comparison(nb::handle node, nb::handle op);
    nb::object in(nb::handle node);
    nb::object between(nb::handle node);
    nb::object like(nb::handle node);
    nb::object is(nb::handle node);
};

// helpers.cpp
[[noreturn]] void raise_filter_error(nb::handle message);
// The size bounds of one filter, read from the module attributes
// `_MAX_FILTER_CONDITIONS` and `_MAX_FILTER_TEXT` at each use.
int64_t max_conditions();
int64_t max_text();
[[noreturn]] void too_many_conditions(int64_t cap);
[[noreturn]] void filter_error(const char *fmt, ...);
// A FilterError that is also the TypeError (or AttributeError) a malformed
// filter dict was documented to raise.
[[noreturn]] void filter_type_error(const char *fmt, ...);
[[noreturn]] void filter_attribute_error(const char *fmt, ...);
// Their classes, created once (at import, so that their errors unpickle anywhere).
nb::handle filter_type_error_class();
nb::handle filter_attribute_error_class();
[[noreturn]] void too_deep();
bool isinst(nb::handle obj, nb::handle cls);
bool exact(nb::handle obj, nb::handle cls);
nb::object arg_of(nb::handle node, const char *name);
nb::object sql_of(nb::handle node);
nb::object str_method(nb::handle s, const char *name);
nb::object type_name_of(nb::handle obj);
// FilterError unless `text` (a str) has a UTF-8 form, as every value SQLite binds must.
void require_utf8_value(nb::handle text);

// How a failure while a filter was read came about. Text: the filter's own
// text or tree (sqlglot's own errors, and the errors its code meets on input it
// does not expect: the interpreter's ValueError, LookupError, ArithmeticError,
// TypeError, AttributeError, AssertionError and their built-in kinds, never a
// class deriving from them elsewhere). Depth: the interpreter's recursion limit
// ran out. Foreign: anything else, such as a signal handler's exception (a
// caller's time-limit class deriving from AssertionError, say), an interrupt or
// memory running out, which the caller gets as it was raised.
enum class Fault { Text, Depth, Foreign };
// What `exc` says, looking through the errors sqlglot raises "from" another
// (its tokenizer turns any Exception into a TokenError, its parser a
// RecursionError into a ParseError); `cause` is the RecursionError or the
// foreign exception found.
Fault fault_of(nb::handle exc, nb::object &cause);
// Raises `exc` itself, traceback and all.
[[noreturn]] void reraise(nb::handle exc);
// The room left on this thread's recursion count.
int recursion_room();
// A filter whose reading runs out of recursion with at least this much room at
// the start is nested too deeply: the deepest filter the limits accept needs
// about 500. With less room the caller's own depth may be what ran out, and it
// gets its RecursionError.
inline constexpr int kRoomForAFilter = 800;
// The parser's message made for a reader: the first error's description and the
// token it stopped at, the library's class names shortened to their names.
nb::object parse_reason(nb::handle exc);

// parse.cpp
void check_filter_input(nb::handle filter);
nb::object parse_filter(nb::handle filter);

// dict_dialect.cpp
void check_dict_size(nb::handle filter);
nb::object literal_node(nb::handle value);
nb::object plain_filter(nb::handle filter);
nb::object field_condition(nb::handle field, nb::handle op, nb::handle operand);
nb::object dict_to_condition_at(nb::handle filter, int depth);

// translate.cpp
nb::object literal_value(nb::handle node);
bool is_literal(nb::handle node);
Translator translator_of(nb::handle self);
void translator_init(nb::handle self, nb::handle scalar_columns, nb::handle multi_keys);
nb::object new_translator(nb::handle scalar_columns, nb::handle multi_keys);

}  // namespace filter_parser
}  // namespace korvex
