// The MetadataFilter chain: an owner store and one root node, extended by
// where* calls and combined with and_ / or_ / not_.
#include "internal.hpp"

namespace korvex {
namespace filter_tree {

// -------------------------------------------------------------- MetadataFilter

nb::object new_filter(nb::handle owner, nb::handle node) {
    // Allocates through new_object, so no __init__ runs, then fills both slots; a None node stands
    // for an empty filter, which to_sql renders as always true.
    nb::object f = new_object(G.filter_cls);
    G.filt_owner.set(f, owner);
    G.filt_node.set(f, node);
    return f;
}

nb::object filter_node(nb::handle self) { return G.filt_node.get(self); }
nb::object filter_owner(nb::handle self) { return G.filt_owner.get(self); }

nb::object chain_condition(nb::handle column, nb::handle op, nb::handle value, nb::handle multi) {
    // The chain accepts fewer operators than condition() does: the G.chain_ops test runs first, so
    // BETWEEN, LIKE and IS NULL are refused here. Only IN takes a collection; any other value is
    // wrapped, e.g. 5 becomes (5,).
    nb::object m = nb::bool_(korvex::truthy(multi));
    if (!contains(G.chain_ops, op))
        raise_bad_op(op, kChainOpsListing);
    nb::object values = str_equals(op, "IN") ? as_tuple(value) : nb::make_tuple(value);
    return condition(column, op, values, m);
}

nb::object filter_with(nb::handle self, nb::handle node) {
    require_self(self, G.filter_cls, "_with");
    nb::object root = filter_node(self);
    // The first condition becomes the root itself. Later ones are ANDed on, and make_junction
    // inlines an existing And root, so where(a).where(b).where(c) gives And(a, b, c), not nested
    // Ands.
    nb::object new_root = root.is_none() ? nb::borrow(node) : make_junction(G.and_cls, nb::make_tuple(root, node));
    return new_filter(filter_owner(self), new_root);
}

nb::object class_name_of(nb::handle obj) {
    return nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr("__name__");
}

nb::object filter_combine(nb::handle self, nb::handle others, nb::handle junction) {
    require_self(self, G.filter_cls, "_combine");
    require_exact(others, &PyTuple_Type, "others");
    nb::list operands;
    operands.append(self);
    for (nb::handle o : nb::borrow<nb::tuple>(others))
        operands.append(o);
    // The owner comes from the first operand, which is self; other filters' owners are ignored.
    nb::object owner = nb::none();
    nb::list nodes;
    for (nb::handle o : operands) {
        if (!korvex::is_instance(o, G.filter_cls)) {
            nb::object name = class_name_of(o);
            raise_format(PyExc_TypeError, "Can only combine MetadataFilters, got %S.", name.ptr());
        }
        nb::object node = filter_node(o);
        if (node.is_none())
            raise_format(PyExc_ValueError, "Cannot combine an empty MetadataFilter.");
        nodes.append(node);
        if (owner.is_none())
            owner = filter_owner(o);
    }
    nb::object root;
    // Identity against the stored native tree functions calls them directly; any other callable is
    // called from Python with the list of nodes.
    if (junction.ptr() == G.fn_tree_and.ptr())
        root = tree_and(nodes);
    else if (junction.ptr() == G.fn_tree_or.ptr())
        root = tree_or(nodes);
    else
        root = nb::borrow(junction)(nodes);
    return new_filter(owner, root);
}

nb::tuple to_sql(nb::handle self) {
    require_self(self, G.filter_cls, "to_sql");
    nb::list params;
    nb::object root = filter_node(self);
    // An empty filter yields the always-true text "1" with no parameters.
    if (root.is_none())
        return nb::make_tuple(nb::str("1"), params);
    nb::str text = render(root, params);
    return nb::make_tuple(text, params);
}

}  // namespace filter_tree
}  // namespace korvex
