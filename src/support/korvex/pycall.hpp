// Small helpers for modules that mostly drive other Python objects: tuple-style
// unpacking with the interpreter's messages, and strided reads of 1-D/2-D numeric
// arrays without copying them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace korvex {
namespace nb = nanobind;

// getattr(obj, name), or an invalid object when the lookup raises AttributeError
// (hasattr's test); any other exception of the lookup propagates.
nb::object find_attr(nb::handle obj, const char *name);

// getattr(obj, name, None), where only an AttributeError counts as "absent".
nb::object getattr_or_none(nb::handle obj, const char *name);

// float(obj) as a double (TypeError from the float conversion).
double to_double(nb::handle obj);

// PyObject_RichCompareBool with errors raised.
bool compare(nb::handle a, nb::handle b, int op);

// len(obj), obj[i], obj[start:stop], obj[key] and obj[key] = value, errors raised.
Py_ssize_t length_of(nb::handle obj);
nb::object item(nb::handle obj, Py_ssize_t i);
nb::object slice(Py_ssize_t start, Py_ssize_t stop);
nb::object getitem(nb::handle obj, nb::handle key);
void setitem(nb::handle obj, nb::handle key, nb::handle value);

// list(obj), a new list.
nb::object to_list(nb::handle obj);

// Rows a vector argument stands for: one for a single (0-D or 1-D) vector, else
// its first dimension, as numpy.shape sees it.
Py_ssize_t vector_rows(nb::handle vectors);

// ValueError unless a batch holds one vector row per text.
void check_batch_rows(Py_ssize_t n_texts, Py_ssize_t n_rows);

// How a short unpacking is worded: the interpreter's "not enough values to unpack
// (expected n, got m)", or "need more than m value(s) to unpack" where an
// interface keeps that older text.
enum class ShortUnpack { NotEnough, NeedMore };

// `a, b, ... = obj` with exactly `n` items, taking at most n + 1 items from the
// iterator: TypeError for a non-iterable (the interpreter's "'X' object is not
// iterable"), ValueError for too few (see ShortUnpack) or "too many values to
// unpack (expected n)".
std::vector<nb::object> unpack(nb::handle obj, size_t n, ShortUnpack wording = ShortUnpack::NotEnough);

// A read-only strided view of a numeric buffer whose element type matches exactly
// (int64 or float64 or float32); `ok()` is false when the object does not export
// such a buffer, in which case no error is left set.
class NumView {
public:
    enum class Type { Int64, Float64, Float32 };
    NumView() = default;
    NumView(const NumView &) = delete;
    NumView &operator=(const NumView &) = delete;
    ~NumView();

    // Tries to view `obj` as `type` with `ndim` dimensions.
    bool open(nb::handle obj, Type type, int ndim);
    bool ok() const { return held_; }
    int64_t shape(int i) const { return static_cast<int64_t>(view_.shape[i]); }
    template <class T> T at(int64_t i) const {
        return *reinterpret_cast<const T *>(static_cast<const char *>(view_.buf) + i * view_.strides[0]);
    }
    template <class T> T at(int64_t i, int64_t j) const {
        return *reinterpret_cast<const T *>(static_cast<const char *>(view_.buf) + i * view_.strides[0] +
                                            j * view_.strides[1]);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace korvex
