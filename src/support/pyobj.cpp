#include "korvex/pyobj.hpp"

#include <cstring>

#include "korvex/error_types.hpp"
#include "korvex/shared_lock.hpp"
#include "korvex/shutdown.hpp"

namespace korvex {

void refuse_pickling(nb::handle cls) {
    auto refuse = [](nb::handle, nb::args) -> nb::object {
        raise_format(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    };
    nb::setattr(cls, "__reduce__", nb::cpp_function(refuse, nb::is_method(), nb::name("__reduce__")));
    nb::setattr(cls, "__reduce_ex__", nb::cpp_function(refuse, nb::is_method(), nb::name("__reduce_ex__")));
    nb::setattr(cls, "__setstate__", nb::cpp_function(refuse, nb::is_method(), nb::name("__setstate__")));
}

void init_module(nb::module_ &m) {
    nb::set_leak_warnings(false);
    set_error_module(m);
    init_exit_state();
    register_import_wait();
}

nb::module_ import_module(const char *name) {
    // The import machinery itself (sys.meta_path, a module another thread is
    // setting up), with no fromlist: for "a.b" it answers "a".
    nb::object top = nb::steal(PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0));
    if (!top.is_valid())
        raise_current();
    if (!std::strchr(name, '.'))
        return nb::steal<nb::module_>(top.release());
    nb::str key(name);
    nb::object module = nb::steal(PyImport_GetModule(key.ptr()));
    if (!module.is_valid()) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, key.ptr());  // (removed meanwhile)
        raise_current();
    }
    return nb::steal<nb::module_>(module.release());
}

void require_numpy() {
    try {
        korvex::import_module("numpy");
    } catch (nb::python_error &) {
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        throw nb::python_error();
    }
}

bool arrays_equal(nb::handle a, nb::handle b) {
    nb::module_ np = korvex::import_module("numpy");
    nb::object x = np.attr("asarray")(a), y = np.attr("asarray")(b);
    if (!x.attr("shape").equal(y.attr("shape")))
        return false;
    // numpy refuses to compare records or raw bytes with items of another type (a
    // TypeError): they differ. A saved file declaring such a dtype is then refused as
    // any other that does not match.
    nb::object x_type = x.attr("dtype"), y_type = y.attr("dtype");
    if ((x_type.attr("kind").equal(nb::str("V")) || y_type.attr("kind").equal(nb::str("V"))) &&
        !x_type.equal(y_type))
        return false;
    nb::object same = nb::steal(PyObject_RichCompare(x.ptr(), y.ptr(), Py_EQ));
    if (!same.is_valid())
        raise_current();
    return truthy(np.attr("asarray")(same).attr("all")());
}

nb::list weak_set_members(nb::handle weak_set) {
    nb::object refs = nb::steal(PySequence_List(weak_set.attr("data").ptr()));
    if (!refs.is_valid())
        raise_current();
    nb::list members;
    for (nb::handle ref : refs) {
        PyObject *member = PyWeakref_GetObject(ref.ptr());  // borrowed
        if (member && member != Py_None)
            members.append(nb::handle(member));
    }
    PyErr_Clear();
    return members;
}

}  // namespace korvex
