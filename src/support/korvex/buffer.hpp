// Typed views of caller-provided buffers (NumPy arrays and anything else that
// exports the buffer protocol), checked before native code reads them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "korvex/shared_read.hpp"

namespace korvex {
namespace nb = nanobind;

// Skips the byte-order prefix of a struct-module format string. `native` tells
// whether elements are in this machine's byte order: '@', '=' and no prefix are;
// '<' is on a little-endian machine, '>' and '!' on a big-endian one.
const char *skip_byte_order(const char *fmt, bool &native);

// Element kinds a view may require.
enum class Kind : char { Signed = 'i', Unsigned = 'u', Float = 'f', Bool = 'b' };

// Holds a C-contiguous buffer for the lifetime of the object. The view must be
// destroyed with the interpreter lock held (declare it outside any GIL release).
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&other) noexcept;
    Buffer &operator=(Buffer &&other) noexcept;
    ~Buffer();

    // Acquires `obj`'s buffer and checks it. `type_name` is what messages call the
    // expected element type (for example "const int64_t").
    //   no buffer interface       -> TypeError (from the exporter)
    //   not C-contiguous          -> ValueError (from the exporter, or "Buffer not C contiguous.")
    //   wrong ndim                -> ValueError "Buffer has wrong number of dimensions (expected %d, got %d)"
    //   wrong element type        -> ValueError "Buffer dtype mismatch, expected '<type_name>' but got '<c type>'"
    //   wrong item size           -> ValueError "Item size of buffer (...) does not match size of '...' (...)"
    //   foreign byte order        -> ValueError "Buffer byte order mismatch, expected native (...) but got ..."
    //                                (checked after the element type, so a wrong type keeps its message)
    static Buffer acquire(nb::handle obj, const char *type_name, Kind kind, size_t itemsize, int ndim,
                          bool writable = false);

    template <class T> static Buffer of(nb::handle obj, const char *type_name, int ndim, bool writable = false);

    // A writable array a binding made for its results through Python calls (which a
    // caller may have rebound): the checks of `acquire`, and exactly `shape`, since
    // native code fills every element of that shape.
    //   other shape               -> RuntimeError "the result array has shape (...), expected (...)"
    static Buffer result(nb::handle obj, const char *type_name, Kind kind, size_t itemsize,
                         std::initializer_list<int64_t> shape);
    template <class T>
    static Buffer result_of(nb::handle obj, const char *type_name, std::initializer_list<int64_t> shape);

    bool valid() const { return held_; }
    int ndim() const { return view_.ndim; }
    int64_t shape(int i) const { return static_cast<int64_t>(view_.shape[i]); }
    int64_t size() const;  // number of elements
    template <class T> T *data() const { return static_cast<T *>(view_.buf); }
    bool readonly() const { return view_.readonly != 0; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

template <class T> struct KindOf;
template <> struct KindOf<int8_t> { static constexpr Kind value = Kind::Signed; };
template <> struct KindOf<int16_t> { static constexpr Kind value = Kind::Signed; };
template <> struct KindOf<int32_t> { static constexpr Kind value = Kind::Signed; };
template <> struct KindOf<int64_t> { static constexpr Kind value = Kind::Signed; };
template <> struct KindOf<uint8_t> { static constexpr Kind value = Kind::Unsigned; };
template <> struct KindOf<uint16_t> { static constexpr Kind value = Kind::Unsigned; };
template <> struct KindOf<uint32_t> { static constexpr Kind value = Kind::Unsigned; };
template <> struct KindOf<uint64_t> { static constexpr Kind value = Kind::Unsigned; };
template <> struct KindOf<float> { static constexpr Kind value = Kind::Float; };
template <> struct KindOf<double> { static constexpr Kind value = Kind::Float; };
template <> struct KindOf<bool> { static constexpr Kind value = Kind::Bool; };

template <class T> Buffer Buffer::of(nb::handle obj, const char *type_name, int ndim, bool writable) {
    return acquire(obj, type_name, KindOf<T>::value, sizeof(T), ndim, writable);
}

template <class T>
Buffer Buffer::result_of(nb::handle obj, const char *type_name, std::initializer_list<int64_t> shape) {
    return result(obj, type_name, KindOf<T>::value, sizeof(T), shape);
}

}  // namespace korvex
