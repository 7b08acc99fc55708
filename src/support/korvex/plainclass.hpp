// Plain Python classes whose methods are C++ functions.
//
// The class object is made the way a class statement makes one (type(name, bases,
// namespace)), so instances are ordinary heap objects: __slots__ or an instance
// __dict__, cyclic garbage collection, and safe deallocation of very deep
// structures all behave as for any Python class. Methods are nanobind functions
// placed in the namespace; they bind like plain functions, so every method must
// check its `self` (see `require_self`) before it reads a slot.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace korvex {
namespace nb = nanobind;

// type(name, bases, ns) with __module__ and __qualname__ filled in. `bases` is a
// tuple (empty for object).
nb::object make_plain_class(const char *module, const char *name, nb::tuple bases, nb::dict ns);

// A C++ function usable as a method in a plain class namespace; the first C++
// parameter receives `self` (take it as nb::handle).
template <class Func, class... Extra> nb::object plain_method(const char *name, Func &&f, const Extra &...extra) {
    return nb::cpp_function(std::forward<Func>(f), nb::is_method(), nb::name(name), extra...);
}

// A C++ function usable as a static method in a plain class namespace.
template <class Func, class... Extra> nb::object plain_static(const char *name, Func &&f, const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
    return nb::steal(PyStaticMethod_New(fn.ptr()));
}

// Direct access to one __slots__ member of a plain class. Valid only on instances
// of that class (or its subclasses): check with `require_self` / `is_instance`.
class Slot {
public:
    Slot() = default;
    // Looks up the member descriptor `name` in the class's own namespace.
    Slot(nb::handle cls, const char *name);
    // Borrowed value or nullptr when the slot was never set.
    PyObject *peek(nb::handle obj) const { return *addr(obj); }
    // New reference; AttributeError when unset.
    nb::object get(nb::handle obj) const;
    void set(nb::handle obj, nb::handle value) const;
    bool is_set(nb::handle obj) const { return peek(obj) != nullptr; }
    const char *name() const { return name_; }

private:
    PyObject **addr(nb::handle obj) const {
        return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj.ptr()) + offset_);
    }
    Py_ssize_t offset_ = -1;
    const char *name_ = "";
};

inline bool is_instance(nb::handle obj, nb::handle cls) {
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr())) != 0;
}

// TypeError "descriptor '<method>' requires a '<cls>' object but received '<type>'"
// unless `self` is an instance of `cls`.
void require_self(nb::handle self, nb::handle cls, const char *method);

// Exact-type test that also refuses None (the message of check_exact_type).
void require_exact(nb::handle obj, PyTypeObject *type, const char *name);

// AttributeError raised by the __setattr__/__delattr__ of immutable classes.
[[noreturn]] void raise_immutable(nb::handle self);

// Installs __setattr__ and __delattr__ that refuse every change into `ns`.
void make_immutable(nb::dict ns);

}  // namespace korvex
