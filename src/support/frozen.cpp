#include "korvex/pyobj.hpp"
#include "korvex/frozen.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <structmember.h>

#include "korvex/buffer.hpp"
#include "korvex/args.hpp"

namespace korvex {

namespace {

nb::handle numpy_ndarray() {
    // numpy stays imported for the interpreter's life once a module has imported it.
    return nb::object(korvex::import_module("numpy").attr("ndarray")).release();
}

// ---------------------------------------------------------------- frozen blocks

// Memory for n int64 values that only ever leaves as a read-only buffer, and
// what the one array made over it looked like when it was made.
struct Block {
    PyObject_VAR_HEAD
    PyObject *array;  // owned weak reference to that array
    long flags;       // its NumPy flags then
    PyObject *weaklist;  // what a search derives from the values is kept by the block
    int64_t values[1];
};

const Py_ssize_t kValueSize = sizeof(int64_t);

int block_getbuffer(PyObject *self, Py_buffer *view, int flags) {
    if (flags & PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "frozen positions are read-only");
        view->obj = nullptr;
        return -1;
    }
    Block *b = reinterpret_cast<Block *>(self);
    if (PyBuffer_FillInfo(view, self, b->values, Py_SIZE(self) * kValueSize, 1, flags) != 0)
        return -1;
    if (flags & PyBUF_ND) {  // a consumer that reads a shape gets the int64 values
        view->itemsize = kValueSize;
        view->shape = &reinterpret_cast<PyVarObject *>(self)->ob_size;
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? const_cast<Py_ssize_t *>(&kValueSize) : nullptr;
        view->format = (flags & PyBUF_FORMAT) ? const_cast<char *>("q") : nullptr;
    }
    return 0;
}

void block_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    if (reinterpret_cast<Block *>(self)->weaklist)
        PyObject_ClearWeakRefs(self);
    Py_CLEAR(reinterpret_cast<Block *>(self)->array);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef block_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(Block, weaklist)), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot block_slots[] = {
    {Py_tp_members, block_members},
    {Py_bf_getbuffer, reinterpret_cast<void *>(block_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void *>(block_dealloc)},
    {Py_tp_doc, const_cast<char *>("Read-only memory of frozen positions.")},
    {0, nullptr},
};

PyType_Spec block_spec = {
    "korvex_engine._types._FrozenBlock",
    static_cast<int>(offsetof(Block, values)),
    static_cast<int>(kValueSize),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    block_slots,
};

const char kBlockCapsule[] = "korvex_engine._types._frozen_block_type";

// The block type of the process. Each extension module holds its own copy of
// this code, so the first to need the type creates it and leaves it, in a
// capsule only this code makes, where the others find it: arrays frozen by one
// module are recognised by all.
PyTypeObject *block_type() {
    static PyTypeObject *type = nullptr;
    if (type)
        return type;
    nb::object home = korvex::import_module("korvex_engine._types");
    auto published = [&]() -> PyTypeObject * {
        nb::object held = nb::getattr(home, "_frozen_block_type", nb::none());
        if (!PyCapsule_IsValid(held.ptr(), kBlockCapsule))
            return nullptr;
        return static_cast<PyTypeObject *>(PyCapsule_GetPointer(held.ptr(), kBlockCapsule));
    };
    PyTypeObject *found = published();
    if (!found) {
        nb::object made = nb::steal(PyType_FromSpec(&block_spec));
        if (!made.is_valid())
            raise_current();
        // Creating it may have run the collector, and another thread with it.
        found = published();
        if (!found) {
            nb::object capsule = nb::steal(PyCapsule_New(made.ptr(), kBlockCapsule, nullptr));
            if (!capsule.is_valid())
                raise_current();
            nb::setattr(home, "_frozen_block_type", capsule);
            found = reinterpret_cast<PyTypeObject *>(made.release().ptr());  // kept for good
        }
    }
    Py_INCREF(found);  // kept for good, whatever becomes of the attribute
    type = found;
    return type;
}

bool native_int64_vector(PyObject *obj, FrozenSpan *span) {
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
    if (ok && span) {
        span->data = static_cast<const int64_t *>(view.buf);
        span->size = view.shape[0];
    }
    PyBuffer_Release(&view);
    return ok;
}

}  // namespace

bool is_frozen_positions(nb::handle obj, FrozenSpan *span, nb::object *owner) {
    static nb::handle ndarray = numpy_ndarray();
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr()))
        return false;
    FrozenSpan found;
    if (!native_int64_vector(obj.ptr(), &found))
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
    if (Py_TYPE(base.ptr()) != block_type())
        return false;
    if (span)
        *span = found;
    if (owner)
        *owner = std::move(base);
    return true;
}

bool is_intact_frozen(nb::handle obj) {
    static nb::handle ndarray = numpy_ndarray();
    static nb::handle int64 = nb::object(korvex::import_module("numpy").attr("dtype")("int64")).release();
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray.ptr()))
        return false;
    // Only NumPy's own attribute code runs below (an exact ndarray), never a caller's.
    auto attr = [&](PyObject *of, const char *name) {
        nb::object got = nb::steal(PyObject_GetAttrString(of, name));
        if (!got.is_valid())
            PyErr_Clear();
        return got;
    };
    nb::object base = attr(obj.ptr(), "base");
    if (!base.is_valid() || Py_TYPE(base.ptr()) != block_type())
        return false;
    const Block *block = reinterpret_cast<const Block *>(base.ptr());
    // Its own block: the array made over it is this very object.
    if (!block->array || PyWeakref_GetObject(block->array) != obj.ptr())
        return false;
    nb::object dtype = attr(obj.ptr(), "dtype");
    if (!dtype.is(int64))
        return false;
    nb::object flags = attr(obj.ptr(), "flags");
    nb::object num = flags.is_valid() ? attr(flags.ptr(), "num") : nb::object();
    if (!num.is_valid() || !PyLong_Check(num.ptr()) || PyLong_AsLong(num.ptr()) != block->flags) {
        PyErr_Clear();
        return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    const bool same = view.buf == static_cast<const void *>(block->values) && view.readonly && view.ndim == 1 &&
                      view.itemsize == kValueSize && view.shape[0] == Py_SIZE(block) && view.strides[0] == kValueSize;
    PyBuffer_Release(&view);
    return same;
}

nb::object private_frozen(nb::handle obj) {
    if (!is_intact_frozen(obj))
        return nb::none();
    nb::object owner = nb::steal(PyObject_GetAttrString(obj.ptr(), "base"));
    if (!owner.is_valid())
        raise_current();
    nb::module_ np = korvex::import_module("numpy");
    return np.attr("frombuffer")(owner, nb::arg("dtype") = np.attr("int64"));
}

nb::object frozen_copy(nb::handle arr) {
    Buffer b = Buffer::of<int64_t>(arr, "const int64_t", 1);
    PyTypeObject *type = block_type();
    nb::object block = nb::steal(type->tp_alloc(type, static_cast<Py_ssize_t>(b.size())));
    if (!block.is_valid())
        raise_current();
    Block *blk = reinterpret_cast<Block *>(block.ptr());
    if (b.size() > 0)
        std::memcpy(blk->values, b.data<int64_t>(), static_cast<size_t>(b.size()) * sizeof(int64_t));
    nb::module_ np = korvex::import_module("numpy");
    nb::object out = np.attr("frombuffer")(block, nb::arg("dtype") = np.attr("int64"));
    const long flags = nb::cast<long>(out.attr("flags").attr("num"));
    PyObject *weak = PyWeakref_NewRef(out.ptr(), nullptr);
    if (!weak)
        raise_current();
    blk->array = weak;  // the block is new: nothing else can have set it
    blk->flags = flags;
    return out;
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

namespace {

// What a kept value is found by: the frozen block the array's values lie in
// (they cannot change while it lives, whichever array object reads them: a
// search may be handed a private array over the block rather than the one its
// callers share), or the array itself when no block is reached.
nb::object memo_key(nb::handle arr) {
    nb::object owner;
    if (is_frozen_positions(arr, nullptr, &owner))
        return owner;
    return nb::borrow(arr);
}

}  // namespace

std::shared_ptr<const void> FrozenMemoBase::find_any(nb::handle arr_in, const FrozenSpan &span, int64_t tag) {
    nb::object arr = memo_key(arr_in);
    for (Entry &e : entries_) {
        if (e.key == arr.ptr() && e.tag == tag && e.span.data == span.data && e.span.size == span.size &&
            PyWeakref_GetObject(e.weak) == arr.ptr()) {
            e.used = ++clock_;
            return e.value;
        }
    }
    return nullptr;
}

void FrozenMemoBase::keep_any(nb::handle arr_in, const FrozenSpan &span, int64_t tag, std::shared_ptr<const void> value) {
    nb::object arr = memo_key(arr_in);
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
    e.span = span;
    e.tag = tag;
    e.used = ++clock_;
    e.value = std::move(value);
    entries_.push_back(std::move(e));
}

}  // namespace korvex
