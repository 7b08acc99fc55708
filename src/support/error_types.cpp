/*
 * Creates exception classes named under the module passed to set_error_module. Each class is set
 * as an attribute of that module and cached by name, so later calls return the same class.
 * is_builtin_error tells whether an exception or class matches a given base and is itself one of
 * the interpreter's static classes.
 */
#include "korvex/error_types.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "korvex/args.hpp"

namespace korvex {

namespace {

// One copy per extension module (the support library is linked into each).
nb::handle g_module;
std::vector<std::pair<std::string, nb::handle>> g_types;

}  // namespace

void set_error_module(nb::handle module) { g_module = module; }

bool is_builtin_error(nb::handle exc, nb::handle base) {
    // Accepts either an exception instance, whose type is used, or a class.
    PyObject *type = PyExceptionInstance_Check(exc.ptr()) ? reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))
                                                          : exc.ptr();
    if (!PyType_Check(type) || !PyErr_GivenExceptionMatches(type, base.ptr()))
        return false;
    // The interpreter's classes are static types named without a module.
    const PyTypeObject *t = reinterpret_cast<PyTypeObject *>(type);
    return !(t->tp_flags & Py_TPFLAGS_HEAPTYPE) && !std::strchr(t->tp_name, '.');
}

nb::handle error_type(const char *name, std::initializer_list<nb::handle> bases, const char *doc, nb::handle members) {
    // A cached name returns the earlier class, whatever bases, doc or members are passed now.
    for (auto &[n, type] : g_types)
        if (n == name)
            return type;
    // set_error_module must have been called before any class is created.
    if (!g_module.is_valid())
        raise_format(PyExc_RuntimeError, "error_type(%s) before the module was initialised", name);
    nb::object module_name = g_module.attr("__name__");
    nb::list base_list;
    for (nb::handle b : bases)
        base_list.append(b);
    nb::object base_tuple = nb::tuple(base_list);
    // For example, module "pkg.mod" and name "Bad" give "pkg.mod.Bad".
    const std::string full = std::string(nb::str(module_name).c_str()) + "." + name;
    nb::dict dict;
    if (members.is_valid())
        dict.update(members);
    PyObject *type = PyErr_NewExceptionWithDoc(full.c_str(), doc, base_tuple.ptr(), dict.ptr());
    if (!type)
        raise_current();
    nb::setattr(g_module, name, nb::handle(type));
    g_types.emplace_back(name, nb::handle(type));  // the reference is kept for good
    return nb::handle(type);
}

}  // namespace korvex
