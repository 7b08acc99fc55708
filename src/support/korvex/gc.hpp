// Cyclic garbage-collector hooks for bound classes whose C++ object holds Python
// references. The class lists those fields once:
//
//     auto gc_fields() { return std::array{&a, &b, &c}; }   // nb::object members
//
// and, when clearing must leave more than None behind (a flag reset, an empty
// list a method relies on), also defines `void gc_cleared()`, run after every
// field is None. The class is bound with nb::type_slots(korvex::gc_slots<T>).
//
// Both hooks do nothing for an instance whose C++ object is not initialised yet
// (allocated, but its constructor has not run). Clearing first points every field
// at None and only then releases the old values, so code a release runs never
// meets a field that refers to a freed object.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace korvex {
namespace nb = nanobind;

namespace detail {
template <class T, class = void> struct has_gc_cleared : std::false_type {};
template <class T>
struct has_gc_cleared<T, std::void_t<decltype(std::declval<T &>().gc_cleared())>> : std::true_type {};
}  // namespace detail

template <class T> int gc_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    for (nb::object *field : nb::inst_ptr<T>(self)->gc_fields())
        Py_VISIT(field->ptr());
    return 0;
}

template <class T> int gc_clear(PyObject *self) {
    if (!nb::inst_ready(self))
        return 0;
    T *t = nb::inst_ptr<T>(self);
    auto fields = t->gc_fields();
    std::array<nb::object, std::tuple_size<decltype(fields)>::value> old;
    for (size_t i = 0; i < fields.size(); ++i) {
        old[i] = std::move(*fields[i]);
        *fields[i] = nb::none();
    }
    if constexpr (detail::has_gc_cleared<T>::value)
        t->gc_cleared();
    return 0;  // `old` is released here
}

template <class T>
inline PyType_Slot gc_slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(&gc_traverse<T>)},
                                 {Py_tp_clear, reinterpret_cast<void *>(&gc_clear<T>)},
                                 {0, nullptr}};

}  // namespace korvex
