// Helpers shared by the steps of the hash-match index, and its construction.
#include <cstdio>
#include <cstring>
#include <new>

#include "core.hpp"
#include "korvex/args.hpp"

namespace keyword_impl {

using korvex::raise_format;

// ---------------------------------------------------------------------------
// Small helpers

std::string utf8_of(nb::handle str_obj) {
    Py_ssize_t len = 0;
    const char *p = PyUnicode_Check(str_obj.ptr()) ? PyUnicode_AsUTF8AndSize(str_obj.ptr(), &len) : nullptr;
    if (!p) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "expected a str");
        korvex::raise_current();
    }
    return std::string(p, static_cast<size_t>(len));
}

const char *py_type_name(nb::handle obj) {
    // type(obj).__name__, as the messages name types.
    static thread_local std::string buf;
    nb::object name = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr("__name__");
    buf = utf8_of(name);
    return buf.c_str();
}

// Raises a fixed UTF-8 message (PyErr_Format only takes ASCII formats).
[[noreturn]] void raise_text(PyObject *type, const char *msg) {
    PyErr_SetString(type, msg);
    throw nb::python_error();
}

// The `k` of a search: ints as they are, other objects through __int__ (floats
// truncate). Beyond 64 bits the interpreter's own overflow error stands.
int32_t k_of(nb::handle obj) {
    nb::object as_long;
    if (PyLong_Check(obj.ptr())) {
        as_long = nb::borrow(obj);
    } else {
        PyNumberMethods *nm = Py_TYPE(obj.ptr())->tp_as_number;
        if (!nm || !nm->nb_int)
            raise_format(PyExc_TypeError, "an integer is required");
        as_long = nb::steal(nm->nb_int(obj.ptr()));
        if (!as_long.is_valid())
            korvex::raise_current();
        if (!PyLong_Check(as_long.ptr()))
            raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(as_long.ptr())->tp_name);
    }
    const long long v = PyLong_AsLongLong(as_long.ptr());
    if (v == -1 && PyErr_Occurred())
        korvex::raise_current();
    if (v < INT32_MIN || v > INT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    return static_cast<int32_t>(v);
}

[[noreturn]] void raise_none_len() { raise_format(PyExc_TypeError, "object of type 'NoneType' has no len()"); }

void check_writable(const HashMatchCore &s) {
    if (s.searching > 0 || s.building)
        raise_format(PyExc_RuntimeError,
                     "The index is being searched or built by another thread; a write must wait until that "
                     "call returns.");
}

WriteScope::WriteScope(HashMatchCore &core) : s(core) {
    if (s.writing)
        raise_format(PyExc_RuntimeError,
                     "The index is being changed by another call; a write must wait until that call returns.");
    s.writing = held = true;
}

// The ids list and id map; None only after the garbage collector cleared them.
nb::list ids_list(HashMatchCore &s) {
    if (!s.ids.is_valid() || !PyList_Check(s.ids.ptr()))
        raise_format(PyExc_RuntimeError, "The index's id list is not available.");
    return nb::borrow<nb::list>(s.ids);
}

nb::dict id_map(HashMatchCore &s) {
    if (!s.id_to_pos.is_valid() || !PyDict_Check(s.id_to_pos.ptr()))
        raise_format(PyExc_RuntimeError, "The index's id map is not available.");
    return nb::borrow<nb::dict>(s.id_to_pos);
}

// Copies of a list's items: the native loops read them after the list itself may
// have been changed by other code.
std::vector<nb::object> list_items(nb::handle list) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    std::vector<nb::object> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(nb::borrow(PyList_GET_ITEM(list.ptr(), i)));
    return out;
}

kw::TextRef text_ref(nb::handle s) {
    if (PyUnicode_READY(s.ptr()) < 0)
        korvex::raise_current();
    kw::TextRef t;
    t.kind = PyUnicode_KIND(s.ptr());
    t.data = PyUnicode_DATA(s.ptr());
    t.length = PyUnicode_GET_LENGTH(s.ptr());
    return t;
}

// Erases the terms with ids >= old_size: the undo of a write that failed after
// it had added terms. Erasing allocates nothing.
void drop_terms_from(kw::Vocab &vocab, size_t old_size) noexcept {
    if (vocab.size() == old_size)
        return;
    for (auto it = vocab.begin(); it != vocab.end();) {
        if (static_cast<size_t>(it->second) >= old_size)
            it = vocab.erase(it);
        else
            ++it;
    }
}

// New ids list and id -> position dict ('0', '1', ...), built aside.
std::pair<nb::list, nb::dict> default_ids(Py_ssize_t n) {
    nb::list ids = nb::steal<nb::list>(PyList_New(n));
    nb::dict map = nb::steal<nb::dict>(_PyDict_NewPresized(n));
    if (!ids.is_valid() || !map.is_valid())
        korvex::raise_current();
    char digits[24];
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int len = std::snprintf(digits, sizeof digits, "%zd", i);
        PyObject *key = PyUnicode_New(len, 127);
        if (!key)
            korvex::raise_current();
        std::memcpy(PyUnicode_1BYTE_DATA(key), digits, static_cast<size_t>(len));
        PyList_SET_ITEM(ids.ptr(), i, key);  // the list owns it from here
        nb::object pos = nb::steal(PyLong_FromSsize_t(i));
        if (!pos.is_valid() || PyDict_SetItem(map.ptr(), key, pos.ptr()) < 0)
            korvex::raise_current();
    }
    return {ids, map};
}

nb::dict enumerate_ids(nb::handle ids) {
    nb::dict map;
    Py_ssize_t i = 0;
    for (nb::handle id : ids) {
        if (PyDict_SetItem(map.ptr(), id.ptr(), nb::int_(i).ptr()) < 0)
            korvex::raise_current();
        ++i;
    }
    return map;
}

// Fills the live term-major arrays from the document-major ones. Reserves first;
// once the reserve succeeded the fill allocates nothing.
void rebuild_term_csr(HashMatchCore &s) {
    const size_t V = s.vocab.size();
    kw::reserve_csr(s.term_indptr, s.term_indices, V, s.doc_indices.size());
    kw::transpose_csr(s.doc_indptr, s.doc_indices, s.n_docs, static_cast<int64_t>(V), s.term_indptr,
                      s.term_indices);
}

void rebuild_doc_csr(HashMatchCore &s) {
    kw::reserve_csr(s.doc_indptr, s.doc_indices, static_cast<size_t>(s.n_docs), s.term_indices.size());
    kw::transpose_csr(s.term_indptr, s.term_indices, static_cast<int64_t>(s.vocab.size()), s.n_docs, s.doc_indptr,
                      s.doc_indices);
}

// Installs new document rows and rebuilds the postings from them. The reserve of
// the term arrays is the last step that can fail; after it nothing allocates.
void commit_rows(HashMatchCore &s, std::vector<int64_t> &rows_ptr, std::vector<int32_t> &rows_idx, int64_t n_docs) {
    // A search may have started while this write ran Python code or tokenised
    // without the interpreter lock; its scan reads the arrays replaced here.
    check_writable(s);
    kw::reserve_csr(s.term_indptr, s.term_indices, s.vocab.size(), rows_idx.size());
    s.doc_indptr.swap(rows_ptr);
    s.doc_indices.swap(rows_idx);
    s.n_docs = n_docs;
    rebuild_term_csr(s);  // capacity reserved: cannot fail
}

[[noreturn]] void raise_too_many_terms() {
    raise_format(PyExc_OverflowError, "the index cannot hold more than %d distinct terms", kw::kMaxId);
}

// ---------------------------------------------------------------------------
// Construction and state

void init_core(HashMatchCore *self, nb::handle lang) {
    kw::TermTable words;
    if (!lang.is_none()) {
        nb::object listed = G("load_stopwords")(lang);
        for (nb::handle w : listed) {
            nb::object encoded = w.attr("lower")().attr("encode")("utf-8");
            if (!PyBytes_Check(encoded.ptr()))
                raise_format(PyExc_TypeError, "encoding a stop word must give bytes, got %.200s",
                             py_type_name(encoded));
            words.insert(std::string_view(PyBytes_AS_STRING(encoded.ptr()),
                                          static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr()))));
        }
    }
    nb::list ids;
    nb::dict map;
    new (self) HashMatchCore();
    self->stopwords = std::move(words);
    self->use_stopwords = !self->stopwords.empty();
    self->stopwords_lang = nb::borrow(lang);
    self->ids = std::move(ids);
    self->id_to_pos = std::move(map);
}

void reset(HashMatchCore &s) {
    nb::list ids;  // made first: nothing is emptied if these cannot be created
    nb::dict map;
    s.vocab.clear();
    s.term_indptr.clear();
    s.term_indices.clear();
    s.doc_indptr.clear();
    s.doc_indices.clear();
    s.n_docs = 0;
    s.is_trained = false;
    s.ids = std::move(ids);
    s.id_to_pos = std::move(map);
}

nb::dict memory_bytes(const HashMatchCore &s) {
    int64_t key_heap = 0;
    for (const auto &kv : s.vocab)
        if (kv.first.capacity() > 15)
            key_heap += static_cast<int64_t>(kv.first.capacity()) + 1;
    nb::dict d;
    d["vocab_nodes"] = nb::int_(static_cast<int64_t>(s.vocab.size()) * 56);
    d["vocab_buckets"] = nb::int_(static_cast<int64_t>(s.vocab.bucket_count()) * 8);
    d["vocab_key_heap"] = nb::int_(key_heap);
    d["term_indptr"] = nb::int_(static_cast<int64_t>(s.term_indptr.capacity()) * 8);
    d["term_indices"] = nb::int_(static_cast<int64_t>(s.term_indices.capacity()) * 4);
    d["doc_indptr"] = nb::int_(static_cast<int64_t>(s.doc_indptr.capacity()) * 8);
    d["doc_indices"] = nb::int_(static_cast<int64_t>(s.doc_indices.capacity()) * 4);
    return d;
}

}  // namespace keyword_impl
