// Small helpers for modules that mostly drive other Python objects: tuple-style
// unpacking with the interpreter's messages, and strided reads of 1-D/2-D numeric
// arrays without copying them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace korvex {
namespace nb = nanobind;

// `a, b, ... = obj` with exactly `n` items: TypeError for a non-iterable (the
// interpreter's "'X' object is not iterable"), ValueError "not enough values to
// unpack (expected n, got m)" / "too many values to unpack (expected n)".
std::vector<nb::object> unpack(nb::handle obj, size_t n);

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
