/*
 * Wraps the buffer protocol so native code reads or writes a Python array's memory only when its
 * layout matches the C++ element type. acquire requests a C-contiguous view with a format string.
 * It then checks, in order, the dimension count, contiguity, the element kind and size parsed from
 * the format character, the itemsize and native byte order, raising ValueError on the first
 * mismatch. result adds an exact shape check for output arrays. Buffer owns the view and releases
 * it once; a move hands that ownership over.
 */
#include "korvex/buffer.hpp"

#include "korvex/args.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace korvex {

namespace {

// known is false when the format does not resolve to one plain native element, and acquire then
// rejects it whatever kind and size say.
struct FormatInfo {
    Kind kind;
    size_t size;
    const char *describe;
    bool known;
};

// Native element kind and size of a struct-module format character (after any
// byte-order prefix, which skip_byte_order judges).
FormatInfo describe_format(const char *fmt) {
    if (!fmt)
        return {Kind::Unsigned, 1, "'unsigned char'", true};  // no format means bytes
    bool native = true;
    fmt = skip_byte_order(fmt, native);
    const char ch = *fmt;
    // Only a lone format character counts as known. For example, 'ii' is described as 'int' but is
    // not known, and a repeat count such as '2i' falls to the default case.
    const bool single = ch != 0 && fmt[1] == 0;
    FormatInfo info{Kind::Signed, 0, "unparsable format string", false};
    switch (ch) {
    case '?': info = {Kind::Bool, sizeof(bool), "'bool'", true}; break;
    case 'c': info = {Kind::Signed, 1, "'char'", true}; break;
    case 'b': info = {Kind::Signed, 1, "'signed char'", true}; break;
    case 'B': info = {Kind::Unsigned, 1, "'unsigned char'", true}; break;
    case 'h': info = {Kind::Signed, sizeof(short), "'short'", true}; break;
    case 'H': info = {Kind::Unsigned, sizeof(short), "'unsigned short'", true}; break;
    case 'i': info = {Kind::Signed, sizeof(int), "'int'", true}; break;
    case 'I': info = {Kind::Unsigned, sizeof(int), "'unsigned int'", true}; break;
    case 'l': info = {Kind::Signed, sizeof(long), "'long'", true}; break;
    case 'L': info = {Kind::Unsigned, sizeof(long), "'unsigned long'", true}; break;
    case 'q': info = {Kind::Signed, sizeof(long long), "'long long'", true}; break;
    case 'Q': info = {Kind::Unsigned, sizeof(long long), "'unsigned long long'", true}; break;
    case 'n': info = {Kind::Signed, sizeof(Py_ssize_t), "'Py_ssize_t'", true}; break;
    case 'N': info = {Kind::Unsigned, sizeof(size_t), "'size_t'", true}; break;
    case 'e': info = {Kind::Float, 2, "'half'", true}; break;
    case 'f': info = {Kind::Float, sizeof(float), "'float'", true}; break;
    case 'd': info = {Kind::Float, sizeof(double), "'double'", true}; break;
    case 'g': info = {Kind::Float, sizeof(long double), "'long double'", true}; break;
    case 'Z': info = {Kind::Float, 0, "'complex'", false}; break;
    case 'O': info = {Kind::Signed, 0, "Python object", false}; break;
    case 'T': info = {Kind::Signed, 0, "a struct", false}; break;
    case 's': case 'p': info = {Kind::Signed, 0, "a string", false}; break;
    case 0: info = {Kind::Signed, 0, "end", false}; break;
    default: break;
    }
    if (!single)
        info.known = false;
    return info;
}

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace

const char *skip_byte_order(const char *fmt, bool &native) {
    native = true;
    // Every leading prefix character is consumed and the last one decides, so '<>' counts as
    // big-endian.
    for (;; ++fmt) {
        switch (*fmt) {
        case '@': case '=': native = true; break;
        case '<': native = kLittleEndian; break;
        case '>': case '!': native = !kLittleEndian; break;
        default: return fmt;
        }
    }
}

// The moved-from object is left not holding, so only one destructor releases the view.
Buffer::Buffer(Buffer &&other) noexcept : view_(other.view_), held_(other.held_) {
    other.held_ = false;
    other.view_ = Py_buffer{};
}

Buffer &Buffer::operator=(Buffer &&other) noexcept {
    if (this != &other) {
        if (held_)
            PyBuffer_Release(&view_);
        view_ = other.view_;
        held_ = other.held_;
        other.held_ = false;
        other.view_ = Py_buffer{};
    }
    return *this;
}

Buffer::~Buffer() {
    if (held_)
        PyBuffer_Release(&view_);
}

int64_t Buffer::size() const {
    // Product of the dimensions. A zero-dimensional view gives 1, and any zero extent gives 0.
    int64_t n = 1;
    for (int i = 0; i < view_.ndim; ++i)
        n *= static_cast<int64_t>(view_.shape[i]);
    return n;
}

Buffer Buffer::acquire(nb::handle obj, const char *type_name, Kind kind, size_t itemsize, int ndim, bool writable) {
    Buffer b;
    int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS;
    if (writable)
        flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(obj.ptr(), &b.view_, flags) != 0)
        raise_current();
    // Set right after the get succeeds, so each raise below still has the view released by the
    // destructor.
    b.held_ = true;
    if (b.view_.ndim != ndim)
        raise_format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                     b.view_.ndim);
    if (!PyBuffer_IsContiguous(&b.view_, 'C'))
        raise_format(PyExc_ValueError, "Buffer not C contiguous.");
    FormatInfo got = describe_format(b.view_.format);
    if (!got.known || got.kind != kind || got.size != itemsize)
        raise_format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", type_name, "'",
                     got.describe);
    // The view's own itemsize is checked as well as the size the format character implies.
    if (static_cast<size_t>(b.view_.itemsize) != itemsize) {
        const size_t have = static_cast<size_t>(b.view_.itemsize);
        raise_format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     have, have == 1 ? "" : "s", type_name, itemsize, itemsize == 1 ? "" : "s");
    }
    // Elements of the other byte order would be read as garbage, not converted.
    bool native = true;
    // Single-byte elements have no byte order, so a prefix such as '>B' is not held against them.
    if (b.view_.format && itemsize > 1)
        skip_byte_order(b.view_.format, native);
    if (!native)
        raise_format(PyExc_ValueError,
                     "Buffer byte order mismatch, expected native (%s-endian) but got %s-endian; convert "
                     "with a.astype(a.dtype.newbyteorder('='))",
                     kLittleEndian ? "little" : "big", kLittleEndian ? "big" : "little");
    return b;
}

namespace {

// Writes the shape like a Python tuple: (3,) for one dimension, (2, 5) for two.
std::string shape_text(const int64_t *dims, size_t n) {
    std::string out = "(";
    for (size_t i = 0; i < n; ++i) {
        if (i)
            out += ", ";
        out += std::to_string(dims[i]);
    }
    return out + (n == 1 ? ",)" : ")");
}

}  // namespace

Buffer Buffer::result(nb::handle obj, const char *type_name, Kind kind, size_t itemsize,
                      std::initializer_list<int64_t> shape) {
    const int ndim = static_cast<int>(shape.size());
    Buffer b = acquire(obj, type_name, kind, itemsize, ndim, true);
    std::vector<int64_t> got(shape.size());
    for (int i = 0; i < ndim; ++i)
        got[static_cast<size_t>(i)] = b.shape(i);
    // got and shape have the same length, because acquire has already checked the dimension count.
    if (!std::equal(got.begin(), got.end(), shape.begin()))
        raise_format(PyExc_RuntimeError, "the result array has shape %s, expected %s",
                     shape_text(got.data(), got.size()).c_str(), shape_text(shape.begin(), shape.size()).c_str());
    return b;
}

}  // namespace korvex
