#include "korvex/frozen.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "korvex/buffer.hpp"
#include "korvex/args.hpp"

namespace korvex {

namespace {

nb::handle numpy_ndarray() {
    // numpy stays imported for the interpreter's life once a module has imported it.
    return nb::object(nb::module_::import_("numpy").attr("ndarray")).release();
}

bool is_native_int64_vector(PyObject *obj) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return false;
    }
    bool ok = view.readonly && view.ndim == 1 && view.itemsize == 8 && view.format != nullptr;
    if (ok) {
        bool native = true;
        const char *f = skip_byte_order(view.format, native);
        ok = native && (std::strcmp(f, "l") == 0 || std::strcmp(f, "q") == 0);
    }
    PyBuffer_Release(&view);
    return ok;
}

}  // namespace

bool is_frozen_positions(nb::handle obj) {
    static nb::handle ndarray = numpy_ndarray();
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr()))
        return false;
    if (!is_native_int64_vector(obj.ptr()))
        return false;
    // The owner of the memory, through any views: a view's `base` is the array
    // it views, or the object that exports the memory.
    nb::object base = nb::borrow(obj);
    do {
        PyObject *next = PyObject_GetAttrString(base.ptr(), "base");
        if (!next) {
            PyErr_Clear();
            return false;
        }
        base = nb::steal(next);
    } while (Py_TYPE(base.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray.ptr()));
    return PyBytes_CheckExact(base.ptr());
}

nb::object frozen_copy(nb::handle arr) {
    Buffer b = Buffer::of<int64_t>(arr, "const int64_t", 1);
    nb::object bytes = nb::steal(PyBytes_FromStringAndSize(static_cast<const char *>(static_cast<void *>(b.data<int64_t>())),
                                                           static_cast<Py_ssize_t>(b.size() * 8)));
    if (!bytes.is_valid())
        raise_current();
    nb::module_ np = nb::module_::import_("numpy");
    return np.attr("frombuffer")(bytes, nb::arg("dtype") = np.attr("int64"));
}

bool every_byte_set(const std::vector<uint8_t> &bytes) {
    return std::find(bytes.begin(), bytes.end(), uint8_t(0)) == bytes.end();
}

FrozenMemoBase::~FrozenMemoBase() {
    for (Entry &e : entries_)
        Py_XDECREF(e.weak);
}

void FrozenMemoBase::drop_dead() {
    for (size_t i = 0; i < entries_.size();) {
        if (PyWeakref_GetObject(entries_[i].weak) == Py_None) {
            Entry gone = std::move(entries_[i]);
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            Py_DECREF(gone.weak);
        } else {
            ++i;
        }
    }
}

std::shared_ptr<const void> FrozenMemoBase::find_any(nb::handle arr, int64_t tag) {
    for (Entry &e : entries_) {
        if (e.key == arr.ptr() && e.tag == tag && PyWeakref_GetObject(e.weak) == arr.ptr()) {
            e.used = ++clock_;
            return e.value;
        }
    }
    return nullptr;
}

void FrozenMemoBase::keep_any(nb::handle arr, int64_t tag, std::shared_ptr<const void> value) {
    PyObject *weak = PyWeakref_NewRef(arr.ptr(), nullptr);
    if (!weak)
        raise_current();
    drop_dead();
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].key == arr.ptr() && entries_[i].tag == tag) {
            Entry gone = std::move(entries_[i]);
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            Py_DECREF(gone.weak);
            break;
        }
    }
    if (entries_.size() >= capacity_) {
        size_t oldest = 0;
        for (size_t i = 1; i < entries_.size(); ++i)
            if (entries_[i].used < entries_[oldest].used)
                oldest = i;
        Entry gone = std::move(entries_[oldest]);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(oldest));
        Py_DECREF(gone.weak);
    }
    Entry e;
    e.key = arr.ptr();
    e.weak = weak;
    e.tag = tag;
    e.used = ++clock_;
    e.value = std::move(value);
    entries_.push_back(std::move(e));
}

}  // namespace korvex
