// Shared declarations of the metadata filter expressions, split over nodes.cpp
// (helpers, node creation, copying), render.cpp (rendering and the scalar
// column walk), filter.cpp (the MetadataFilter chain) and binding.cpp.
//
// An immutable tree of boolean SQL nodes and the fluent MetadataFilter chain
// that wraps one root node. A tree renders to one parenthesised boolean
// expression over the filter store's `metadata` (alias m), `docs` (alias d) and
// `metadata_multi` tables, with "?" placeholders and the values to bind in
// placeholder order. The only text ever spliced is a fixed operator word, a
// builtin column expression, or a column name that passed validate_identifier;
// every literal (and every multi-valued key) is bound.
//
// Nodes and filters are plain classes with __slots__ and no way to change them
// after construction, so trees are shared freely between filters and threads.
// Rendering and column walks dispatch natively for the classes defined here and
// fall back to Python method calls for anything else that stands in a tree.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "korvex/args.hpp"
#include "korvex/plainclass.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;

namespace korvex {
namespace filter_tree {

using korvex::plain_method;
using korvex::raise_current;
using korvex::raise_format;
using korvex::require_exact;
using korvex::require_self;
using korvex::Slot;

inline constexpr const char *kModule = "korvex_engine._filter_tree";

struct Globals {
    nb::handle module, validate_identifier;
    nb::handle node_cls, cond_cls, const_cls, junc_cls, and_cls, or_cls, not_cls, filter_cls, iter_cls;
    Slot cond_column, cond_multi, cond_op, cond_values;
    Slot const_left, const_op, const_right;
    Slot junc_parts, not_part, filt_node, filt_owner, iter_stack;
    // The native implementations, recognised by identity when dispatching.
    nb::handle fn_node_render, fn_cond_render, fn_const_render, fn_junc_render, fn_not_render;
    nb::handle fn_node_cols, fn_cond_cols, fn_junc_cols, fn_not_cols;
    nb::handle fn_tree_and, fn_tree_or;
    nb::handle s_render, s_scalar_columns, s_keyword, s_builtins, s_positions;
    nb::handle iter_marker;
    nb::handle chain_ops, comparison_ops;
};
extern Globals G;

inline const char *const kConditionOps[] = {"=", "!=", ">", ">=", "<", "<=", "IN", "LIKE", "BETWEEN", "IS NULL"};
inline constexpr const char *kConditionOpsListing = "['!=', '<', '<=', '=', '>', '>=', 'BETWEEN', 'IN', 'IS NULL', 'LIKE']";
inline constexpr const char *kComparisonOpsListing = "['!=', '<', '<=', '=', '>', '>=']";
inline constexpr const char *kChainOpsListing = "['!=', '<', '<=', '=', '>', '>=', 'IN']";

// nodes.cpp
nb::object new_object(nb::handle cls);
nb::str join(const char *sep, nb::handle items);
nb::str cat(std::initializer_list<nb::handle> parts);
bool str_equals(nb::handle s, const char *text);
bool is_condition_op(nb::handle op);
bool contains(nb::handle set, nb::handle item);
bool is_comparison_op(nb::handle op);
bool is_identifier(nb::handle name);
void validate_identifier(nb::handle name);
[[noreturn]] void raise_bad_op(nb::handle op, const char *listing);
nb::object as_tuple(nb::handle values);
nb::object builtin_expression(nb::handle column);
bool is_builtin(nb::handle column);
void check_like_values(nb::handle op, nb::handle values);
nb::object make_condition(nb::handle column, nb::handle op, nb::handle values, bool multi);
nb::object make_constant(nb::handle left, nb::handle op, nb::handle right);
nb::object flatten_parts(nb::handle cls, nb::handle parts);
nb::object make_junction(nb::handle cls, nb::handle parts);
nb::object make_not(nb::handle part);
nb::object condition(nb::handle column, nb::handle op, nb::handle values, nb::handle multi);
nb::object constant(nb::handle left, nb::handle op, nb::handle right);
nb::object junction_of(nb::handle cls, nb::handle parts);
nb::object tree_and(nb::handle parts);
nb::object tree_or(nb::handle parts);
nb::object slot_state(nb::handle self);
void set_state(nb::handle self, nb::handle state);
void add_value_protocol(nb::dict ns, nb::handle newobj);

// render.cpp
nb::str condition_predicate(nb::handle self, nb::handle lhs, nb::handle params);
nb::str condition_render(nb::handle self, nb::handle params);
nb::str constant_render(nb::handle self, nb::handle params);
nb::str junction_render(nb::handle self, nb::handle params);
nb::str not_render(nb::handle self, nb::handle params);
nb::object node_render(nb::handle, nb::handle params);
nb::str render(nb::handle node, nb::handle params);
nb::object columns_iterator(nb::handle root);
nb::object columns_next(nb::handle self);

// filter.cpp
nb::object new_filter(nb::handle owner, nb::handle node);
nb::object filter_node(nb::handle self);
nb::object filter_owner(nb::handle self);
nb::object chain_condition(nb::handle column, nb::handle op, nb::handle value, nb::handle multi);
nb::object filter_with(nb::handle self, nb::handle node);
nb::object filter_combine(nb::handle self, nb::handle others, nb::handle junction);
nb::tuple to_sql(nb::handle self);

}  // namespace filter_tree
}  // namespace korvex
