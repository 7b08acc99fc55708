// Hash-match text index: scores a document by the number of distinct query terms
// it holds. The vocabulary is a native hash map; the postings are kept twice, as
// term-major and document-major CSR arrays, both rebuilt on every write.
//
// Writes are all-or-nothing: new rows are built aside, the capacity of the live
// arrays is reserved, and only then is anything swapped in. Terms a failed write
// already added to the vocabulary are erased again, so the invariants hold after
// any exception.
#include <nanobind/nanobind.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvex/args.hpp"
#include "korvex/buffer.hpp"
#include "korvex/files.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/threads.hpp"
#include "keyword_kernels.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using korvex::raise_format;

namespace {

// Threshold for the parallel build: `build_from_texts` splits the corpus across threads only when
// parallel is asked for, at least this many texts are given and OpenMP offers more than one
// thread; smaller corpora tokenise as one chunk. The value is also exported on the module.
constexpr int64_t PARALLEL_BUILD_MIN_TEXTS = 2000;

// Set once in the module initialiser; `mod_attr` reads the helpers attached to the module there
// (numpy, json, SearchResult, the persistence and batching functions).
nb::handle g_module;  // lives as long as the interpreter
nb::object mod_attr(const char *name) { return g_module.attr(name); }

// The index state. The same postings are held twice: the document-major rows are what writes build
// or splice, and the term-major rows are derived from them by transposing and are what searches
// scan. `ids` is either empty or holds one id per document; add, delete and load check this before
// using it.
struct HashMatchCore {
    kw::Vocab vocab;
    // Term-major CSR: the documents holding term t are term_indices[term_indptr[t] ..
    // term_indptr[t+1]), so term_indptr has one entry more than the vocabulary.
    std::vector<int64_t> term_indptr;
    std::vector<int32_t> term_indices;
    // Document-major CSR: the distinct term ids of document d are doc_indices[doc_indptr[d] ..
    // doc_indptr[d+1]), so doc_indptr has n_docs + 1 entries.
    std::vector<int64_t> doc_indptr;
    std::vector<int32_t> doc_indices;
    // Lower-cased UTF-8 stop words; `use_stopwords` is true only when this table is non-empty, so
    // an empty list costs no lookups.
    kw::TermTable stopwords;
    bool use_stopwords = false;
    // The language given at construction, written to the saved config and visited by the garbage
    // collector.
    nb::object stopwords_lang;
    // A Python list and a dict from id to position; both are set to None by `core_clear`, which
    // `ids_list` and `id_map` turn into a RuntimeError.
    nb::object ids;
    nb::object id_to_pos;
    int64_t n_docs = 0;
    // Set by fit and load, cleared by reset; search_raw and save refuse an untrained index, while
    // search returns empty rows for it.
    bool is_trained = false;
    // Calls that work on the arrays with the interpreter lock released; both are
    // only changed with the lock held. A write that found either set would free
    // memory under a running search or build, so it is refused instead.
    int searching = 0;
    // Set by `BuildingFlag` around the parts of a build that run without the interpreter lock or
    // on a second thread.
    bool building = false;
    // Set while a write runs: ids' __hash__/__eq__ run Python code in the middle
    // of one, and a nested write from there would change the rows it is reading.
    bool writing = false;
};

// ---------------------------------------------------------------------------
// Small helpers

std::string utf8_of(nb::handle str_obj) {
    // The UTF-8 view of a str is copied with its explicit length, so a term holding a NUL
    // character keeps all of its bytes.
    Py_ssize_t len = 0;
    const char *p = PyUnicode_Check(str_obj.ptr()) ? PyUnicode_AsUTF8AndSize(str_obj.ptr(), &len) : nullptr;
    if (!p) {
        // A non-str gets a TypeError of its own; a failed encoding keeps the interpreter's error.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "expected a str");
        korvex::raise_current();
    }
    return std::string(p, static_cast<size_t>(len));
}

// The returned pointer aims into a thread-local buffer and stays valid only until the next call on
// the same thread, which is why callers pass it straight into one message.
const char *py_type_name(nb::handle obj) {
    // type(obj).__name__, as the messages name types.
    static thread_local std::string buf;
    nb::object name = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr("__name__");
    buf = utf8_of(name);
    return buf.c_str();
}

// Raises a fixed UTF-8 message (PyErr_Format only takes ASCII formats).
[[noreturn]] void raise_text(PyObject *type, const char *msg) {
    // PyErr_SetString takes the text verbatim, so a message with non-ASCII characters (the dash of
    // save's message) is raised unchanged.
    PyErr_SetString(type, msg);
    throw nb::python_error();
}

// The `k` of a search: ints as they are, other objects through __int__ (floats
// truncate). Beyond 64 bits the interpreter's own overflow error stands.
int32_t k_of(nb::handle obj) {
    // Exact ints are used as they are; any other object must have nb_int, and its result must
    // itself be an int.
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
    // Values fitting in 64 bits are narrowed here; larger ones fail in PyLong_AsLongLong with the
    // interpreter's OverflowError.
    const long long v = PyLong_AsLongLong(as_long.ptr());
    if (v == -1 && PyErr_Occurred())
        korvex::raise_current();
    // Example: k = 3000000000 fits in 64 bits but exceeds INT32_MAX, so it is refused here rather
    // than wrapping negative.
    if (v < INT32_MIN || v > INT32_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    return static_cast<int32_t>(v);
}

// The same text len(None) gives, for arguments given as None where a list is needed.
[[noreturn]] void raise_none_len() { raise_format(PyExc_TypeError, "object of type 'NoneType' has no len()"); }

// Called with the interpreter lock held; `searching` and `building` are only set around native
// work, so a write that sees them unset cannot free arrays under a running scan.
void check_writable(const HashMatchCore &s) {
    if (s.searching > 0 || s.building)
        raise_format(PyExc_RuntimeError,
                     "The index is being searched or built by another thread; a write must wait until that "
                     "call returns.");
}

// Guards against re-entrant writes: it throws when a write is already running and clears the flag
// on every exit, including exceptions.
struct WriteScope {
    HashMatchCore &s;
    bool held = false;
    explicit WriteScope(HashMatchCore &core) : s(core) {
        if (s.writing)
            raise_format(PyExc_RuntimeError,
                         "The index is being changed by another call; a write must wait until that call returns.");
        s.writing = held = true;
    }
    // Lets `add` give up its hold before calling fit, which takes a scope of its own; calling it
    // twice is harmless.
    void release() {
        if (held)
            s.writing = held = false;
    }
    ~WriteScope() { release(); }
    WriteScope(const WriteScope &) = delete;
    WriteScope &operator=(const WriteScope &) = delete;
};

// The ids list and id map; None only after the garbage collector cleared them.
nb::list ids_list(HashMatchCore &s) {
    // Checks the stored object's type as well, since `core_clear` leaves None in place of the
    // list.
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
    // Each item is borrowed into an owning handle, so the objects outlive any change other Python
    // code makes to the list while native loops read them.
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    std::vector<nb::object> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(nb::borrow(PyList_GET_ITEM(list.ptr(), i)));
    return out;
}

// The TextRef points into the str's own storage (one, two or four bytes per code point by `kind`),
// so the str must stay alive while it is read: the build keeps `keep`, the search keeps `batch`.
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
    // New terms take ids counting up from the vocabulary's size, so exactly the ids at or above
    // `old_size` were added by the failed write. Example: size 100 before, ids 100..104 added,
    // those five are erased and 0..99 stay.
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
    // Both containers are built before anything is installed, so a failure leaves the index's own
    // ids as they were.
    nb::list ids = nb::steal<nb::list>(PyList_New(n));
    nb::dict map = nb::steal<nb::dict>(_PyDict_NewPresized(n));
    if (!ids.is_valid() || !map.is_valid())
        korvex::raise_current();
    // 24 bytes hold the decimal form of any 64-bit value and the terminating NUL.
    char digits[24];
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int len = std::snprintf(digits, sizeof digits, "%zd", i);
        // An ASCII-only str of the exact length, filled by memcpy; position 42 gives the id "42".
        PyObject *key = PyUnicode_New(len, 127);
        if (!key)
            korvex::raise_current();
        std::memcpy(PyUnicode_1BYTE_DATA(key), digits, static_cast<size_t>(len));
        // PyList_SET_ITEM takes over the new reference; `key` stays usable below because the list
        // keeps it alive.
        PyList_SET_ITEM(ids.ptr(), i, key);  // the list owns it from here
        nb::object pos = nb::steal(PyLong_FromSsize_t(i));
        if (!pos.is_valid() || PyDict_SetItem(map.ptr(), key, pos.ptr()) < 0)
            korvex::raise_current();
    }
    return {ids, map};
}

// Later duplicates overwrite earlier ones: ['a', 'b', 'a'] maps to {'a': 2, 'b': 1}. An unhashable
// id raises the interpreter's error.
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
    // The term rows are sized from the vocabulary and the total number of postings in the document
    // rows before the transpose writes into them.
    const size_t V = s.vocab.size();
    kw::reserve_csr(s.term_indptr, s.term_indices, V, s.doc_indices.size());
    kw::transpose_csr(s.doc_indptr, s.doc_indices, s.n_docs, static_cast<int64_t>(V), s.term_indptr,
                      s.term_indices);
}

// The reverse direction, used by load, whose files hold only the term-major rows.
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
    // Reserving the term arrays first means a MemoryError here leaves both the old document and
    // term rows in place.
    kw::reserve_csr(s.term_indptr, s.term_indices, s.vocab.size(), rows_idx.size());
    // The swaps hand the old document rows to the caller's vectors, which free them when the
    // caller's scope ends.
    s.doc_indptr.swap(rows_ptr);
    s.doc_indices.swap(rows_idx);
    // n_docs must be set before the transpose, which sizes its output from it.
    s.n_docs = n_docs;
    rebuild_term_csr(s);  // capacity reserved: cannot fail
}

// Terms are numbered with 32-bit ids, capped at kw::kMaxId.
[[noreturn]] void raise_too_many_terms() {
    raise_format(PyExc_OverflowError, "the index cannot hold more than %d distinct terms", kw::kMaxId);
}

// ---------------------------------------------------------------------------
// Construction and state

void init_core(HashMatchCore *self, nb::handle lang) {
    // The stop words and the empty ids containers are made before the placement new, so any
    // failure in loading or encoding them leaves no half-built core behind.
    kw::TermTable words;
    if (!lang.is_none()) {
        nb::object listed = mod_attr("load_stopwords")(lang);
        for (nb::handle w : listed) {
            // Each listed word is lower-cased and encoded to UTF-8, matching the lower-cased
            // tokens the scanner compares against the table.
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
    // nanobind hands `__init__` raw storage; the core is constructed in place here and only then
    // filled.
    new (self) HashMatchCore();
    self->stopwords = std::move(words);
    self->use_stopwords = !self->stopwords.empty();
    self->stopwords_lang = nb::borrow(lang);
    self->ids = std::move(ids);
    self->id_to_pos = std::move(map);
}

// Emptying does not allocate, so once the two new containers exist every step below succeeds.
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

// An estimate, not a measurement: 56 bytes per vocabulary node and 8 per bucket, plus a heap block
// of capacity + 1 bytes for keys whose string capacity exceeds 15 (shorter keys are taken to sit
// inside the node); the CSR arrays count their reserved capacity. Example: 1000 terms give
// vocab_nodes = 56000.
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

// ---------------------------------------------------------------------------
// Build

struct Chunk {
    // Maps each term text of this chunk to a chunk-local id, numbered in first-occurrence order.
    kw::TermTable table;
    // Per chunk-local id, the last document number that recorded it, so a term repeated in one
    // text is listed once in that text's row.
    std::vector<int32_t> last_doc;
    std::vector<int32_t> terms;     // chunk-local ids, rows one after another
    std::vector<int64_t> row_ends;  // per text: end of its row in `terms`
};

// Marks a build in progress for `check_writable`; the destructor clears it on every exit,
// including exceptions.
struct BuildingFlag {
    HashMatchCore &s;
    explicit BuildingFlag(HashMatchCore &core) : s(core) { s.building = true; }
    ~BuildingFlag() { s.building = false; }
};

// Replaces the document rows from `start` on with the rows of `texts` and
// rebuilds the postings. `fresh` starts a new vocabulary (fit); otherwise new
// terms extend the existing one (add).
//
// `with_gil` is Python work of the caller that belongs to the same write; a
// parallel build runs it on the calling thread while a second thread merges.
void build_from_texts(HashMatchCore &s, nb::handle texts, int64_t start, bool parallel, bool fresh,
                      const std::function<void()> &with_gil = {}) {
    // A None corpus gets the same TypeError as len(None).
    if (texts.is_none())
        raise_none_len();
    // Holds a reference to every text, so the TextRefs below stay valid while tokenising runs
    // without the interpreter lock.
    std::vector<nb::object> keep = list_items(texts);  // owned until tokenising ends
    const int64_t n = static_cast<int64_t>(keep.size());
    std::vector<kw::TextRef> refs(keep.size());
    for (int64_t i = 0; i < n; ++i) {
        if (!PyUnicode_Check(keep[i].ptr()))
            raise_format(PyExc_TypeError, "corpus entries must be str, got %.200s", py_type_name(keep[i]));
        refs[i] = text_ref(keep[i]);
    }
    // For an append (`fresh` false) the existing document rows must reach `start`, since their
    // first start + 1 offsets are copied into the new rows.
    if (start < 0 || (!fresh && static_cast<int64_t>(s.doc_indptr.size()) < start + 1))
        raise_format(PyExc_RuntimeError, "the document rows are out of step with the document count");
    // Document numbers are stored as int32, so the total after the write must fit.
    if (start + n > INT32_MAX)
        raise_format(PyExc_OverflowError, "the index cannot hold more than %d documents", INT32_MAX);

    // Example: 10000 texts with 8 OpenMP threads give t = 8; 1500 texts, or parallel false, give t
    // = 1 and a single chunk.
    int t = 1;
    const int max_threads = korvex::omp_max_threads();
    if (parallel && n >= PARALLEL_BUILD_MIN_TEXTS && max_threads > 1)
        t = static_cast<int>(std::min<int64_t>(n, max_threads));
    std::vector<int64_t> bounds(static_cast<size_t>(t) + 1);
    // Contiguous, near-equal chunk bounds: n = 10 and t = 3 give 0, 3, 6, 10.
    for (int i = 0; i <= t; ++i)
        bounds[i] = static_cast<int64_t>(i) * n / t;
    std::vector<Chunk> chunks(static_cast<size_t>(t));

    // Exceptions cannot leave an OpenMP region, so each chunk reports failure through these flags
    // and the error is raised after the region ends.
    std::atomic<int> out_of_memory{0}, too_many{0};
    auto tokenise = [&](int c, std::string &scratch) {
        Chunk &ch = chunks[c];
        try {
            // Room for about one term per five characters up front: regrowing large
            // arrays while other threads fault in their own pages serialises them.
            int64_t chars = 0;
            // The character count of the chunk sizes the reserve of its term list below.
            for (int64_t i = bounds[c]; i < bounds[c + 1]; ++i)
                chars += refs[i].length;
            ch.terms.reserve(static_cast<size_t>(chars / 5 + 16));
            ch.row_ends.reserve(static_cast<size_t>(bounds[c + 1] - bounds[c]));
            for (int64_t i = bounds[c]; i < bounds[c + 1]; ++i) {
                // Each text is scanned with its global document number i, the value `last_doc`
                // compares against to drop repeated terms within the text.
                kw::scan_into_table(refs[i], static_cast<int32_t>(i), ch.table, ch.last_doc, ch.terms, scratch,
                                    s.stopwords, s.use_stopwords);
                ch.row_ends.push_back(static_cast<int64_t>(ch.terms.size()));
            }
        } catch (const kw::TooManyTerms &) {
            too_many.store(1);
        } catch (...) {
            out_of_memory.store(1);
        }
    };
    {
        // Set before the lock is released, so a write started by another thread meanwhile is
        // refused by `check_writable` instead of freeing the rows being read.
        BuildingFlag flag(s);
        nb::gil_scoped_release release;
        if (t == 1) {
            std::string scratch;
            tokenise(0, scratch);
        } else {
#pragma omp parallel num_threads(t)
            {
                std::string scratch;
#pragma omp for schedule(static)
                for (int c = 0; c < t; ++c) {
                    // One scratch string per thread, emptied between chunks.
                    scratch.clear();
                    tokenise(c, scratch);
                }
            }
        }
    }
    // Too many terms takes precedence when both flags are set.
    if (too_many.load())
        raise_too_many_terms();
    if (out_of_memory.load())
        raise_format(PyExc_MemoryError, "failed to allocate memory while tokenising the corpus");
    // Tokenising is over and the TextRefs are no longer read, so the references to the texts are
    // let go here.
    keep.clear();

    // A fit builds into a new, empty vocabulary, swapped in only after everything else succeeded;
    // an add extends the live one in place.
    kw::Vocab fresh_vocab;
    kw::Vocab &target = fresh ? fresh_vocab : s.vocab;
    // The size to roll back to; only an add changes the live vocabulary before commit, so only an
    // add uses it.
    const size_t old_size = target.size();
    // The live map's bucket count, reused by a fit so rebuilding a similar corpus does not regrow
    // from nothing.
    const size_t old_buckets = s.vocab.bucket_count();
    // The number of documents after the write: the kept rows plus the new texts.
    const int64_t u = start + n;
    std::vector<int64_t> rows_ptr;
    std::vector<int32_t> rows_idx;
    // Merges the chunk vocabularies into `target` and lays out the new document
    // rows. Native only: it may run beside `with_gil` on a second thread.
    auto assemble = [&]() {
        // The batch's distinct terms, chunk after chunk, each chunk's in
        // first-occurrence order: the numbering is the same for every thread count.
        kw::TermTable merged;
        // With a single chunk its table already is the batch's, so no merged table is built.
        const bool one_chunk = chunks.size() == 1;
        const kw::TermTable &batch = one_chunk ? chunks[0].table : merged;
        std::vector<std::vector<int32_t>> remap(chunks.size());
        if (!one_chunk) {
            // The sum of the chunk table sizes bounds the number of distinct batch terms, so the
            // merged table is reserved once.
            size_t keys = 0, bytes = 0;
            for (const Chunk &ch : chunks) {
                keys += static_cast<size_t>(ch.table.size());
                bytes += ch.table.key_bytes();
            }
            merged.reserve(keys, bytes);
        }
        for (size_t c = 0; c < chunks.size(); ++c) {
            if (one_chunk) {  // the chunk's table is the batch's: ids map to themselves
                remap[0].resize(static_cast<size_t>(batch.size()));
                for (int32_t local = 0; local < batch.size(); ++local)
                    remap[0][local] = local;
                break;
            }
            const kw::TermTable &table = chunks[c].table;
            remap[c].resize(static_cast<size_t>(table.size()));
            for (int32_t local = 0; local < table.size(); ++local) {
                const std::string_view term = table.key(local);
                bool inserted;
                // The stored hash of each key is passed on, so it is not hashed again; new terms
                // take merged ids in insertion order, chunk after chunk.
                remap[c][local] = merged.find_or_insert(term.data(), term.size(), table.hash_of(local), inserted);
            }
        }
        // One vocabulary lookup per distinct term of the batch; new terms take the
        // next free ids in batch order.
        std::vector<int32_t> to_vocab(static_cast<size_t>(batch.size()));
        // For a fit the bucket count is restored first, then space for every batch term is
        // reserved.
        if (fresh) {
            fresh_vocab.rehash(old_buckets);  // fit empties the map, its buckets stay
            fresh_vocab.reserve(static_cast<size_t>(batch.size()));
        }
        std::string key;
        for (int32_t b = 0; b < batch.size(); ++b) {
            key.assign(batch.key(b));
            // For a fit the vocabulary starts empty and the batch terms are distinct, so the
            // lookup is skipped and each term is new.
            auto it = fresh ? target.end() : target.find(key);
            if (it != target.end()) {
                to_vocab[b] = it->second;
                continue;
            }
            // Thrown from inside the merge, this reaches the catch below, which undoes the terms
            // an add already inserted.
            if (target.size() >= static_cast<size_t>(kw::kMaxId))
                throw kw::TooManyTerms();
            const int32_t id = static_cast<int32_t>(target.size());
            target.emplace(key, id);
            to_vocab[b] = id;
        }
        // The remaps are composed in place: a chunk-local id becomes a batch id and then a
        // vocabulary id.
        for (auto &map : remap)
            for (int32_t &id : map)
                id = to_vocab[id];
        // Existing rows' offsets are copied unchanged for positions 0..start. Example: start = 2,
        // old indptr [0, 3, 5], new rows of 4 and 1 terms give [0, 3, 5, 9, 10].
        rows_ptr.assign(static_cast<size_t>(u) + 1, 0);
        if (start > 0)
            std::copy(s.doc_indptr.begin(), s.doc_indptr.begin() + start + 1, rows_ptr.begin());
        for (size_t c = 0; c < chunks.size(); ++c) {
            const std::vector<int64_t> &ends = chunks[c].row_ends;
            int64_t prev = 0;
            for (size_t j = 0; j < ends.size(); ++j) {
                // The global position of the chunk's j-th text; each row's length is the gap
                // between successive `row_ends`.
                const int64_t row = start + bounds[c] + static_cast<int64_t>(j);
                rows_ptr[row + 1] = rows_ptr[row] + (ends[j] - prev);
                prev = ends[j];
            }
        }
        // rows_ptr[u] is the total number of postings after the write, kept rows included.
        rows_idx.resize(static_cast<size_t>(rows_ptr[u]));
        // The term ids of the kept rows are copied as they are; for a fit (`start` 0) nothing is
        // copied.
        std::copy(s.doc_indices.begin(), s.doc_indices.begin() + (start > 0 ? rows_ptr[start] : 0),
                  rows_idx.begin());
        for (size_t c = 0; c < chunks.size(); ++c) {
            // Each chunk's rows are contiguous in `terms`, so the whole chunk is translated into
            // one run starting at its first row's offset.
            int32_t *out = rows_idx.data() + rows_ptr[start + bounds[c]];
            const std::vector<int32_t> &map = remap[c];
            for (int32_t local : chunks[c].terms)
                *out++ = map[local];
        }
        remap.clear();
        // Releasing the chunk buffers here lowers the peak before commit_rows allocates the
        // term-major arrays.
        chunks.clear();  // released before the postings are rebuilt, to lower the peak
        chunks.shrink_to_fit();

    };
    // Exceptions from either side of the overlapped step are kept and raised by the calling thread
    // after the region.
    std::exception_ptr native_error, gil_error;
    bool assembled = false;
    // Only with several chunks and work from the caller: thread 0 of the team, the calling thread
    // that holds the interpreter lock, runs `with_gil` while thread 1 merges natively.
    if (t > 1 && with_gil) {
        // The caller's Python work (the default ids of a fit) overlaps the merge.
        BuildingFlag flag(s);
#pragma omp parallel num_threads(2)
        {
            // If OpenMP gives the region a single thread, thread 1 never runs and `assembled`
            // stays false, so the merge runs below instead.
            if (omp_get_thread_num() == 1) {
                try {
                    assemble();
                } catch (...) {
                    native_error = std::current_exception();
                }
                // Set even when the merge threw, so a failed merge is not run a second time.
                assembled = true;
            } else {
                try {
                    with_gil();
                } catch (...) {
                    gil_error = std::current_exception();
                }
            }
        }
    } else if (with_gil) {
        try {
            with_gil();
        } catch (...) {
            gil_error = std::current_exception();
        }
    }
    // The merge is skipped when the caller's work failed, since that error is raised anyway.
    if (!assembled && !gil_error) {
        try {
            assemble();
        } catch (...) {
            native_error = std::current_exception();
        }
    }
    try {
        // The merge's error is raised first, then the caller's.
        if (native_error)
            std::rethrow_exception(native_error);
        if (gil_error)
            std::rethrow_exception(gil_error);
        // For a fit the term arrays are reserved while the old index is still untouched, so
        // commit_rows below cannot fail for lack of memory.
        if (fresh)  // reserved before the swap, so a failure leaves the old index
            kw::reserve_csr(s.term_indptr, s.term_indices, fresh_vocab.size(), rows_idx.size());
    } catch (const kw::TooManyTerms &) {
        // A fit's new terms went into `fresh_vocab`, which is dropped on return; only an add must
        // erase what it added to the live vocabulary.
        if (!fresh)
            drop_terms_from(s.vocab, old_size);
        raise_too_many_terms();
    } catch (...) {
        if (!fresh)
            drop_terms_from(s.vocab, old_size);
        throw;
    }
    // check_writable runs before the swap, and no Python code runs between it and commit_rows, so
    // the check inside commit_rows sees the same state.
    if (fresh) {
        check_writable(s);  // before the swap: nothing has changed yet
        s.vocab.swap(fresh_vocab);
        commit_rows(s, rows_ptr, rows_idx, u);  // capacity reserved above: cannot fail
        return;
    }
    // An add whose commit fails, by a MemoryError or a refused write, erases the terms it added so
    // the vocabulary matches the old rows again.
    try {
        commit_rows(s, rows_ptr, rows_idx, u);
    } catch (...) {
        drop_terms_from(s.vocab, old_size);
        throw;
    }
}

void fit(HashMatchCore &s, nb::handle corpus, nb::handle parallel) {
    korvex::check_list_arg(corpus, "corpus");
    if (corpus.is_none())
        raise_none_len();
    const Py_ssize_t n = PyList_GET_SIZE(corpus.ptr());
    if (n == 0)
        raise_format(PyExc_ValueError, "corpus cannot be empty");
    const bool par = korvex::truthy(parallel);
    // Taken before the search/build check, so a nested write from Python code is refused first.
    WriteScope scope(s);
    check_writable(s);
    // Ids held for another number of documents cannot describe this corpus.
    const Py_ssize_t held = PyList_GET_SIZE(ids_list(s).ptr());
    std::pair<nb::list, nb::dict> fresh_ids;
    // Held ids are kept only when their count matches the new corpus. Example: five held ids and a
    // corpus of five keep them; a corpus of six gets "0" .. "5".
    const bool new_ids = held == 0 || held != n;
    // The default ids are made inside `with_gil`, so on a parallel build they overlap the merge of
    // the chunk vocabularies.
    build_from_texts(s, corpus, 0, par, true, [&] {
        if (new_ids)
            fresh_ids = default_ids(n);
    });
    // Ids are installed only after the build succeeded, so a failed fit leaves the old ids with
    // the old rows.
    if (new_ids) {
        s.ids = std::move(fresh_ids.first);
        s.id_to_pos = std::move(fresh_ids.second);
    }
    s.is_trained = true;
}

void add(HashMatchCore &s, nb::handle ids, nb::handle texts, nb::handle parallel) {
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    if (ids.is_none() || texts.is_none())
        raise_none_len();
    const Py_ssize_t n_ids = PyList_GET_SIZE(ids.ptr());
    const Py_ssize_t n_texts = PyList_GET_SIZE(texts.ptr());
    if (n_ids != n_texts)
        raise_format(PyExc_ValueError, "ids and texts must be the same length (%zd != %zd)", n_ids, n_texts);
    // Unlike fit, the search/build check comes before the write scope here; both run before any
    // state changes.
    check_writable(s);
    WriteScope scope(s);

    // An untrained index: the given ids are installed and the texts go through fit. fit then sees
    // as many held ids as texts and keeps them; an empty batch makes fit raise "corpus cannot be
    // empty" and the old ids come back.
    if (!s.is_trained) {
        nb::list new_ids;
        for (nb::handle id : ids)
            new_ids.append(id);
        nb::dict new_map = enumerate_ids(new_ids);
        nb::object old_ids = s.ids, old_map = s.id_to_pos;
        s.ids = new_ids;
        s.id_to_pos = new_map;
        scope.release();  // the first add builds through fit, itself a write
        try {
            // Called through the Python object's attribute, not the native function directly.
            korvex::self_of(s).attr("fit")(texts, parallel);
        } catch (...) {
            // Checked again because fit may have failed after it set is_trained, in which case the
            // ids belong to the indexed texts and stay.
            if (!s.is_trained) {  // nothing was indexed: the ids go back too
                s.ids = std::move(old_ids);
                s.id_to_pos = std::move(old_map);
            }
            throw;
        }
        return;
    }

    // The ids' own __hash__ and __eq__ run below; a snapshot keeps the batch fixed.
    const std::vector<nb::object> id_items = list_items(ids);
    nb::list held = ids_list(s);
    nb::dict map = id_map(s);
    // Loaded without ids.json: the list is empty while documents exist, so positions "0", "1", ...
    // become their ids.
    if (PyList_GET_SIZE(held.ptr()) == 0 && s.n_docs > 0) {
        // Loaded without ids: its documents answer searches under their positions
        // as text, so those become their ids before new ones are appended.
        auto base = default_ids(static_cast<Py_ssize_t>(s.n_docs));
        held = std::move(base.first);
        map = std::move(base.second);
    }
    nb::list present;
    // Every id already present is collected, so the error names all of them at once.
    for (const nb::object &id : id_items) {
        int r = PyDict_Contains(map.ptr(), id.ptr());
        if (r < 0)
            korvex::raise_current();
        if (r)
            present.append(id);
    }
    if (nb::len(present) > 0) {
        nb::str shown = nb::repr(present);
        raise_format(PyExc_ValueError, "IDs already in index: %U. Use update() to replace.", shown.ptr());
    }
    // An empty list is allowed here; a non-empty one must hold one id per document.
    if (PyList_GET_SIZE(held.ptr()) != s.n_docs && PyList_GET_SIZE(held.ptr()) != 0)
        raise_format(PyExc_RuntimeError, "The index's ids are out of step with its documents.");
    const int64_t start = s.n_docs;
    const bool par = korvex::truthy(parallel);
    // The texts are indexed before any id is recorded, so a failed build leaves the ids as they
    // were.
    build_from_texts(s, texts, start, par, false);
    Py_ssize_t i = 0;
    for (const nb::object &id : id_items) {
        held.append(id);
        // New documents follow the old ones: with 10 documents, ids [x, y] map to 10 and 11.
        map[id] = nb::int_(start + i);
        ++i;
    }
    // Needed when `held` and `map` were newly made from default ids above.
    s.ids = held;
    s.id_to_pos = map;
}

// Distinct term ids of one text in first-occurrence order, adding unseen terms to
// the vocabulary. `last_doc` spans the vocabulary and is shared by the texts of
// one call, each with its own document number.
void terms_for_text(HashMatchCore &s, nb::handle text, int32_t doc, std::vector<int32_t> &last_doc,
                    std::vector<int32_t> &out) {
    // Every text is checked for str before its terms touch the vocabulary.
    if (!PyUnicode_Check(text.ptr()))
        raise_format(PyExc_TypeError, "texts must be str, got %.200s", py_type_name(text));
    const kw::TextRef ref = text_ref(text);
    out.clear();
    std::string scratch;
    kw::scan_text(ref, scratch, [&](const std::string &term) {
        // The table's find returns a non-negative index on a hit, so stop words never enter the
        // vocabulary or a row.
        if (s.use_stopwords && s.stopwords.find(term) >= 0)
            return;
        auto it = s.vocab.find(term);
        int32_t id;
        if (it == s.vocab.end()) {
            // Checked before insertion, so the id stays below kw::kMaxId.
            if (s.vocab.size() >= static_cast<size_t>(kw::kMaxId))
                throw kw::TooManyTerms();
            kw::reserve_one_more(last_doc);
            // A new term's id is the vocabulary's size, and `last_doc` grows by one in step, so it
            // is indexable by every id.
            id = static_cast<int32_t>(s.vocab.size());
            s.vocab.emplace(term, id);
            last_doc.push_back(-1);
        } else {
            id = it->second;
        }
        // `doc` is the text's number within the call, so a term already recorded for this text is
        // skipped.
        if (last_doc[id] == doc)
            return;
        kw::reserve_one_more(out);
        out.push_back(id);
        last_doc[id] = doc;
    });
}

// Position of a held id, checked against the rows.
int64_t position_of(HashMatchCore &s, nb::handle id) {
    // Positions come from the id map and are checked against n_docs, so a map out of step with the
    // rows raises RuntimeError instead of reading past them.
    PyObject *v = PyDict_GetItemWithError(id_map(s).ptr(), id.ptr());
    if (!v) {
        if (PyErr_Occurred())
            korvex::raise_current();
        raise_format(PyExc_KeyError, "IDs not in index: [%R]", id.ptr());
    }
    const int64_t p = korvex::to_index(v);
    if (p < 0 || p >= s.n_docs)
        raise_format(PyExc_RuntimeError, "The index's id map is out of step with its documents.");
    return p;
}

[[noreturn]] void raise_key_error(nb::handle shown) {
    // The message is built with str() of the missing ids, which can hold any characters, so it is
    // set with PyErr_SetObject rather than a format.
    nb::object msg = nb::str("IDs not in index: ") + nb::str(shown);
    PyErr_SetObject(PyExc_KeyError, msg.ptr());
    throw nb::python_error();
}

void update(HashMatchCore &s, nb::handle ids, nb::handle texts) {
    korvex::check_list_arg(ids, "ids");
    korvex::check_list_arg(texts, "texts");
    // Checked before the arguments, so an untrained index reports this first.
    if (!s.is_trained)
        raise_format(PyExc_RuntimeError, "Call add() before update().");
    if (ids.is_none() || texts.is_none())
        raise_none_len();
    const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    const Py_ssize_t n_texts = PyList_GET_SIZE(texts.ptr());
    if (n != n_texts)
        raise_format(PyExc_ValueError, "ids and texts must be the same length (%zd != %zd)", n, n_texts);
    WriteScope scope(s);
    // Snapshots of both lists: the ids' __hash__ and __eq__ run below and could change the
    // caller's lists.
    std::vector<nb::object> id_items = list_items(ids), text_items = list_items(texts);
    nb::list missing;
    nb::dict map = id_map(s);
    for (const nb::object &id : id_items) {
        int r = PyDict_Contains(map.ptr(), id.ptr());
        if (r < 0)
            korvex::raise_current();
        if (!r)
            missing.append(id);
    }
    if (nb::len(missing) > 0)
        raise_key_error(missing);
    // Types are checked before any term is added, so a bad text leaves the vocabulary untouched.
    for (const nb::object &text : text_items)
        if (!PyUnicode_Check(text.ptr()))
            raise_format(PyExc_TypeError, "texts must be str, got %.200s", py_type_name(text));
    // Taken after the Python calls above, which could have started a search or build on another
    // thread.
    check_writable(s);

    std::vector<int64_t> pos(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        pos[i] = position_of(s, id_items[i]);

    // The vocabulary size to roll back to if tokenising or the splice fails.
    const size_t old_size = s.vocab.size();
    try {
        // Row i of `fresh` replaces document pos[i]; a later text for the same
        // document wins.
        std::vector<std::vector<int32_t>> fresh(static_cast<size_t>(n));
        // One `last_doc` slot per existing term, grown by terms_for_text as new ones arrive; text
        // i uses document number i.
        std::vector<int32_t> last_doc(s.vocab.size(), -1);
        for (Py_ssize_t i = 0; i < n; ++i)
            terms_for_text(s, text_items[i], static_cast<int32_t>(i), last_doc, fresh[i]);
        // A later text for the same position overwrites the earlier index: ids [a, a] with texts
        // [t1, t2] give replaced_by[pos(a)] = 1, so t2 is kept.
        std::vector<int32_t> replaced_by(static_cast<size_t>(s.n_docs), -1);
        for (Py_ssize_t i = 0; i < n; ++i)
            replaced_by[pos[i]] = static_cast<int32_t>(i);

        std::vector<int64_t> rows_ptr;
        std::vector<int32_t> rows_idx;
        // Rows not replaced are copied; replaced rows take their new terms from `fresh`. The
        // document count does not change.
        kw::splice_rows(s.doc_indptr, s.doc_indices, s.n_docs, replaced_by, fresh, rows_ptr, rows_idx);
        commit_rows(s, rows_ptr, rows_idx, s.n_docs);
    } catch (const kw::TooManyTerms &) {
        drop_terms_from(s.vocab, old_size);
        raise_too_many_terms();
    } catch (...) {
        drop_terms_from(s.vocab, old_size);
        throw;
    }
}

void delete_ids(HashMatchCore &s, nb::handle ids) {
    korvex::check_list_arg(ids, "ids");
    if (ids.is_none())
        raise_format(PyExc_TypeError, "'NoneType' object is not iterable");
    WriteScope scope(s);
    // A set of the given ids: duplicates count once, and an unhashable id raises before anything
    // changes.
    nb::object given = nb::steal(PySet_New(ids.ptr()));
    if (!given.is_valid())
        korvex::raise_current();
    if (!s.is_trained)
        raise_format(PyExc_RuntimeError, "Call add() before delete().");
    nb::dict map = id_map(s);
    nb::object missing = nb::steal(PySet_New(nullptr));
    if (!missing.is_valid())
        korvex::raise_current();
    for (nb::handle id : given) {
        int r = PyDict_Contains(map.ptr(), id.ptr());
        if (r < 0)
            korvex::raise_current();
        if (!r && PySet_Add(missing.ptr(), id.ptr()) < 0)
            korvex::raise_current();
    }
    if (PySet_GET_SIZE(missing.ptr()) > 0)
        raise_key_error(missing);
    const Py_ssize_t n_given = PySet_GET_SIZE(given.ptr());
    // An empty list names no document, so even an index whose ids are out of step is left alone.
    if (n_given == 0)
        return;  // names no document: nothing to do, whatever the index holds
    check_writable(s);
    nb::list held = ids_list(s);
    const Py_ssize_t n_held = PyList_GET_SIZE(held.ptr());
    if (n_held != s.n_docs)
        raise_format(PyExc_RuntimeError, "The index's ids are out of step with its documents.");
    // Every given id is held and the set has no duplicates, so n_given equal to n_held means every
    // document is named and the index is emptied.
    if (n_given == n_held) {
        reset(s);
        return;
    }
    std::vector<int64_t> survivors;
    survivors.reserve(static_cast<size_t>(n_held));
    nb::list kept;
    // A snapshot: the set test runs the ids' own __hash__ and __eq__, which could
    // change the list under a raw walk.
    const std::vector<nb::object> held_ids = list_items(held);
    // Survivors keep their relative order; their new positions are 0 .. m - 1.
    for (Py_ssize_t p = 0; p < n_held; ++p) {
        nb::handle id = held_ids[static_cast<size_t>(p)];
        int r = PySet_Contains(given.ptr(), id.ptr());
        if (r < 0)
            korvex::raise_current();
        if (!r) {
            survivors.push_back(p);
            kept.append(id);
        }
    }
    // Example: held ids [a, a] and given {a}: n_given is 1, n_held is 2, yet every position is
    // named.
    if (survivors.empty()) {  // every document was named (ids repeated across positions)
        check_writable(s);
        reset(s);
        return;
    }
    // Survivors are renumbered from 0; the map is built before any state changes.
    nb::dict kept_map = enumerate_ids(kept);
    const int64_t m = static_cast<int64_t>(survivors.size());
    std::vector<int64_t> rows_ptr;
    std::vector<int32_t> rows_idx;
    // Copies the surviving rows in order; commit_rows then rebuilds the term-major rows from them.
    kw::select_rows(s.doc_indptr, s.doc_indices, survivors, rows_ptr, rows_idx);
    commit_rows(s, rows_ptr, rows_idx, m);
    s.ids = std::move(kept);
    s.id_to_pos = std::move(kept_map);
}

// ---------------------------------------------------------------------------
// Search

// Appends the ids of the query's distinct known terms, in first-occurrence order.
// Reads the vocabulary only, so several threads may resolve queries at once.
void resolve_text(const HashMatchCore &s, const kw::TextRef &ref, std::vector<int32_t> &out) {
    // Each query term is collected once in first-occurrence order; terms the index does not know
    // are dropped.
    kw::TermTable local;  // query-local: searching never adds terms to the index
    std::vector<int32_t> last_doc, terms;
    std::string scratch;
    // Every term of the query shares document number 0, so repeated terms are listed once.
    kw::scan_into_table(ref, 0, local, last_doc, terms, scratch, s.stopwords, s.use_stopwords);
    std::string key;
    for (int32_t l : terms) {
        key.assign(local.key(l));
        auto it = s.vocab.find(key);
        if (it != s.vocab.end())
            out.push_back(it->second);
    }
}

// The storage of one query of a batch (length -1 for None, which matches nothing).
kw::TextRef query_ref(nb::handle query) {
    // A None query keeps its row of padding: searches skip texts of length -1.
    if (query.is_none()) {
        kw::TextRef none;
        none.length = -1;
        return none;
    }
    if (!PyUnicode_Check(query.ptr()))
        raise_format(PyExc_TypeError, "queries must be str, got %.200s", py_type_name(query));
    return text_ref(query);
}

// Per-thread scratch of one search call, freed on every path.
struct ScratchSet {
    // Buffers from malloc and calloc, released by free in the destructor whether the search
    // returns or throws.
    std::vector<kw::ScoreScratch> slots;
    ~ScratchSet() {
        for (auto &sc : slots) {
            std::free(sc.count);
            std::free(sc.touched);
            std::free(sc.heap_c);
            std::free(sc.heap_d);
        }
    }
};

struct SearchingFlag {
    HashMatchCore &s;
    // A counter, not a flag, so overlapping searches on several threads each keep writes refused
    // until the last one returns.
    explicit SearchingFlag(HashMatchCore &core) : s(core) { ++s.searching; }
    ~SearchingFlag() { --s.searching; }
};

nb::list as_query_list(nb::handle queries) {
    // A str is one query; any other iterable is copied to a new list, so later changes by the
    // caller do not reach the search.
    if (PyUnicode_Check(queries.ptr())) {
        nb::list one;
        one.append(queries);
        return one;
    }
    PyObject *l = PySequence_List(queries.ptr());
    if (!l)
        korvex::raise_current();
    return nb::steal<nb::list>(l);
}

// The candidate mask of a call: 1 at every position in range. False when no
// candidate is in range (every row then stays unmatched).
bool candidate_mask(const HashMatchCore &s, nb::module_ &np, nb::handle candidates, std::vector<uint8_t> &mask) {
    nb::object flat =
        np.attr("ascontiguousarray")(np.attr("asarray")(candidates, "dtype"_a = np.attr("int64")).attr("ravel")());
    korvex::Buffer cand = korvex::Buffer::of<int64_t>(flat, "const int64_t", 1);
    const int64_t *c = cand.data<int64_t>();
    const int64_t nc = cand.size();
    mask.assign(static_cast<size_t>(s.n_docs), 0);
    bool any = false;
    for (int64_t j = 0; j < nc; ++j) {
        // Positions outside 0 .. n_docs - 1 are skipped. Example: n_docs 5 and candidates [1, 7,
        // -1] give the mask [0, 1, 0, 0, 0] and return true.
        if (c[j] >= 0 && c[j] < s.n_docs) {
            mask[c[j]] = 1;
            any = true;
        }
    }
    return any;
}

// One scratch set per thread, allocated before any query is scored. Without
// `zeroed` the count arrays are left for their threads to clear in parallel.
void allocate_scratch(ScratchSet &scratch, int T, int64_t n_docs, int64_t touched_len, int32_t cap,
                      bool zeroed = true) {
    // Failures are collected and raised once; buffers already allocated are freed by the
    // ScratchSet's destructor.
    bool failed = false;
    try {
        scratch.slots.resize(static_cast<size_t>(T));
    } catch (const std::bad_alloc &) {
        failed = true;
    }
    for (int t = 0; t < T && !failed; ++t) {
        kw::ScoreScratch &sc = scratch.slots[t];
        const size_t count_bytes = static_cast<size_t>(n_docs) * sizeof(int32_t);
        // `count` holds one int32 per document; calloc clears it up front, malloc leaves the
        // clearing to the owning thread.
        sc.count = static_cast<int32_t *>(zeroed ? std::calloc(count_bytes, 1) : std::malloc(count_bytes));
        sc.touched = static_cast<int32_t *>(std::malloc(static_cast<size_t>(touched_len) * sizeof(int32_t)));
        sc.heap_c = static_cast<int32_t *>(std::malloc(static_cast<size_t>(cap) * sizeof(int32_t)));
        sc.heap_d = static_cast<int32_t *>(std::malloc(static_cast<size_t>(cap) * sizeof(int32_t)));
        failed = !sc.count || !sc.touched || !sc.heap_c || !sc.heap_d;
    }
    if (failed)
        raise_format(PyExc_MemoryError, "search_raw: failed to allocate per-thread scoring buffers");
}

nb::tuple search_raw(HashMatchCore &s, nb::handle queries, nb::handle k_obj, nb::handle parallel,
                     nb::handle candidates) {
    // k and parallel are converted before anything else, so a bad argument raises before the index
    // is read.
    const int32_t k = k_of(k_obj);
    const bool par = korvex::truthy(parallel);
    if (!s.is_trained)
        raise_format(PyExc_RuntimeError, "Call add() or fit() before search().");
    nb::list batch = as_query_list(queries);
    const Py_ssize_t n = PyList_GET_SIZE(batch.ptr());
    nb::module_ np = nb::borrow<nb::module_>(mod_attr("np"));
    nb::object shape = nb::make_tuple(n, k);
    // The outputs are prefilled with -1 and 0.0, so every slot the kernel leaves unwritten already
    // reads as padding.
    nb::object ids = np.attr("full")(shape, -1, "dtype"_a = np.attr("int64"));
    nb::object scores = np.attr("full")(shape, 0.0, "dtype"_a = np.attr("float64"));
    nb::tuple result = nb::make_tuple(ids, scores);
    // No queries, k <= 0 or an empty index return the padding at once.
    if (n == 0 || k <= 0 || s.n_docs == 0)
        return result;
    // Candidates are converted before the index is read: their __array__ or
    // __index__ may run Python code that writes to this index. A conversion
    // error is still reported where the mask is built.
    nb::object flat;
    std::exception_ptr flat_error;
    if (!candidates.is_none()) {
        try {
            flat = np.attr("ascontiguousarray")(
                np.attr("asarray")(candidates, "dtype"_a = np.attr("int64")).attr("ravel")());
        } catch (...) {
            flat_error = std::current_exception();
        }
    }
    // Rechecked: converting the candidates may have run Python code that reset or emptied this
    // index.
    if (!s.is_trained)
        raise_format(PyExc_RuntimeError, "Call add() or fit() before search().");
    if (s.n_docs == 0)
        return result;

    const int max_threads = korvex::omp_max_threads();
    // Example: 100 queries with parallel and 8 threads give T = 8; a single query or parallel
    // false gives T = 1.
    const int T = (!par || n == 1 || max_threads < 2) ? 1 : static_cast<int>(std::min<int64_t>(n, max_threads));

    // Queries are checked in order first, so the first bad one is the one reported.
    // `batch` is the call's own list: the texts stay alive while they are read.
    std::vector<kw::TextRef> refs(static_cast<size_t>(n));
    // Every query is checked in order before any is scored; the first non-str one raises.
    for (Py_ssize_t i = 0; i < n; ++i)
        refs[i] = query_ref(PyList_GET_ITEM(batch.ptr(), i));
    // The term rows are read only after all Python calls of the call have run.
    const int64_t *tptr = s.term_indptr.data();
    const int32_t *tidx = s.term_indices.data();

    if (T == 1) {
        std::vector<int32_t> terms;
        // Query i's term ids are terms[offsets[i] .. offsets[i+1]); a None query adds none, so its
        // range is empty.
        std::vector<int64_t> offsets(static_cast<size_t>(n) + 1, 0);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (refs[i].length >= 0)
                resolve_text(s, refs[i], terms);
            offsets[i + 1] = static_cast<int64_t>(terms.size());
        }
        // With no known term in any query every row stays padded, and an error from the candidates
        // is not raised.
        if (terms.empty())
            return result;
        std::vector<uint8_t> mask;
        if (flat_error)
            std::rethrow_exception(flat_error);
        if (!candidates.is_none() && !candidate_mask(s, np, flat, mask))
            return result;
        // Computed from the queries' terms and the term rows; it bounds both the touched list and
        // the heap capacity, and 0 means no query can match.
        const int64_t work_bound = kw::work_bound(terms.data(), offsets.data(), n, tptr, s.n_docs);
        if (work_bound == 0)
            return result;
        const int32_t cap = static_cast<int32_t>(std::min<int64_t>(k, work_bound));
        ScratchSet scratch;
        allocate_scratch(scratch, 1, s.n_docs, work_bound, cap);
        korvex::Buffer out_ids = korvex::Buffer::of<int64_t>(ids, "int64_t", 2, true);
        korvex::Buffer out_scores = korvex::Buffer::of<double>(scores, "double", 2, true);
        int64_t *id_rows = out_ids.data<int64_t>();
        double *score_rows = out_scores.data<double>();
        // A null mask means no filtering; an empty vector here is the case of no candidates
        // argument.
        const uint8_t *mask_ptr = mask.empty() ? nullptr : mask.data();
        {
            // The counter is raised before the lock is released, so writes from other threads are
            // refused while the raw pointers are in use.
            SearchingFlag flag(s);
            nb::gil_scoped_release release;
            // Row i of the output starts at i * k in both arrays.
            for (Py_ssize_t i = 0; i < n; ++i)
                kw::score_query(terms.data(), offsets[i], offsets[i + 1], tptr, tidx, k, cap, scratch.slots[0],
                                id_rows + i * k, score_rows + i * k, mask_ptr);
        }
        return result;
    }

    // A batch on a thread team: one parallel region resolves the queries (the
    // vocabulary lookups are bound by memory latency, so they belong on the
    // team, not on the caller's thread) and then scores them. The scratch is
    // allocated before the region; its touched list is sized for the largest
    // possible query, and untouched pages of it are never backed by memory.
    std::vector<uint8_t> mask;
    // Errors from the candidates are kept and raised only if some query has a known term, as on
    // the single-thread path.
    std::exception_ptr mask_error;
    bool no_candidates = false;
    if (!candidates.is_none()) {
        try {
            if (flat_error)
                std::rethrow_exception(flat_error);
            no_candidates = !candidate_mask(s, np, flat, mask);
        } catch (...) {
            mask_error = std::current_exception();  // reported only if some query has terms
        }
    }
    const bool score = !no_candidates && !mask_error;
    // Here the work bound is not known before the parallel region, so the heap is sized by min(k,
    // n_docs) and the touched list by n_docs.
    const int32_t cap = static_cast<int32_t>(std::min<int64_t>(k, s.n_docs));
    ScratchSet scratch;
    if (score)
        allocate_scratch(scratch, T, s.n_docs, s.n_docs, cap, false);
    korvex::Buffer out_ids = korvex::Buffer::of<int64_t>(ids, "int64_t", 2, true);
    korvex::Buffer out_scores = korvex::Buffer::of<double>(scores, "double", 2, true);
    int64_t *id_rows = out_ids.data<int64_t>();
    double *score_rows = out_scores.data<double>();
    const uint8_t *mask_ptr = mask.empty() ? nullptr : mask.data();
    const kw::ScoreScratch *slots = scratch.slots.data();
    // One term list per query, each written by exactly one iteration, so the threads need no
    // locking.
    std::vector<std::vector<int32_t>> per_query(static_cast<size_t>(n));
    std::atomic<int> out_of_memory{0};
    {
        SearchingFlag flag(s);
        nb::gil_scoped_release release;
#pragma omp parallel num_threads(T)
        {
#pragma omp for schedule(dynamic, 8)
            // Vocabulary lookups run on the team in chunks of eight queries.
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (refs[i].length < 0)
                    continue;
                try {
                    resolve_text(s, refs[i], per_query[i]);
                } catch (...) {
                    // A failed allocation is only flagged; the scoring loop below is then skipped
                    // and MemoryError is raised after the region.
                    out_of_memory.store(1);
                }
            }
            // The loop's closing barrier makes the flag the same for every thread.
            if (score && !out_of_memory.load()) {
                // Each thread uses the slot of its own thread number, so the scratch buffers are
                // never shared.
                const kw::ScoreScratch &sc = slots[omp_get_thread_num()];
                std::memset(sc.count, 0, static_cast<size_t>(s.n_docs) * sizeof(int32_t));
#pragma omp for schedule(dynamic, 1)
                // Queries differ widely in cost, so they are handed out one at a time.
                for (Py_ssize_t i = 0; i < n; ++i)
                    kw::score_query(per_query[i].data(), 0, static_cast<int64_t>(per_query[i].size()), tptr, tidx,
                                    k, cap, sc, id_rows + i * k, score_rows + i * k, mask_ptr);
            }
        }
    }
    if (out_of_memory.load())
        raise_format(PyExc_MemoryError, "failed to allocate memory while resolving the queries");
    bool any_terms = false;
    for (const auto &q : per_query)
        any_terms = any_terms || !q.empty();
    if (any_terms && mask_error)
        std::rethrow_exception(mask_error);
    return result;
}

// (a, b) from a two-item iterable, as tuple unpacking does it.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
    // Any two-item iterable is accepted, with the same errors tuple unpacking gives for other
    // lengths.
    nb::object seq = nb::steal(PySequence_Tuple(pair.ptr()));
    if (!seq.is_valid())
        korvex::raise_current();
    const Py_ssize_t m = PyTuple_GET_SIZE(seq.ptr());
    if (m < 2)
        raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", m);
    if (m > 2)
        raise_format(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 1))};
}

nb::object search(HashMatchCore &s, nb::handle query, nb::handle k_obj, nb::handle parallel, nb::handle batch_size,
                  nb::handle candidates) {
    const int32_t k = k_of(k_obj);
    const bool par = korvex::truthy(parallel);
    const bool single = PyUnicode_Check(query.ptr());
    nb::list batch = as_query_list(query);
    const Py_ssize_t n = PyList_GET_SIZE(batch.ptr());
    // An untrained index answers every query with an empty list instead of raising as search_raw
    // does.
    if (!s.is_trained) {
        if (single)
            return nb::list();
        nb::list out;
        for (Py_ssize_t i = 0; i < n; ++i)
            out.append(nb::list());
        return out;
    }
    nb::object threads = mod_attr("resolve_num_threads")(nb::bool_(par), n);
    nb::object width_obj = mod_attr("resolve_batch_size")(n, nb::int_(static_cast<int64_t>(k) * 32),
                                                          "batch_size"_a = batch_size, "num_threads"_a = threads);
    const int64_t width = korvex::to_index(width_obj);
    nb::object self = korvex::self_of(s);
    // search_raw is reached through the Python attribute, so each chunk runs its own checks and
    // conversions.
    nb::object search_raw_fn = self.attr("search_raw");
    nb::object ids, scores;
    // The chunks fill one preallocated pair of arrays. Example: 100 queries with width 32 are
    // searched as rows 0-32, 32-64, 64-96 and 96-100.
    if (width < n) {
        nb::module_ np = nb::borrow<nb::module_>(mod_attr("np"));
        nb::object shape = nb::make_tuple(n, k);
        ids = np.attr("full")(shape, -1, "dtype"_a = np.attr("int64"));
        scores = np.attr("full")(shape, 0.0, "dtype"_a = np.attr("float64"));
        for (int64_t start = 0; start < n; start += width) {
            const int64_t end = std::min<int64_t>(start + width, n);
            nb::object part = nb::steal(PyList_GetSlice(batch.ptr(), start, end));
            if (!part.is_valid())
                korvex::raise_current();
            auto [part_ids, part_scores] =
                unpack_pair(search_raw_fn(part, k, "parallel"_a = parallel, "candidates"_a = candidates));
            // A slice object selects the chunk's rows for numpy's assignment.
            nb::object rows = nb::steal(PySlice_New(nb::int_(start).ptr(), nb::int_(end).ptr(), nullptr));
            if (!rows.is_valid())
                korvex::raise_current();
            ids[rows] = part_ids;
            scores[rows] = part_scores;
        }
    } else {
        auto pair = unpack_pair(search_raw_fn(batch, k, "parallel"_a = parallel, "candidates"_a = candidates));
        ids = pair.first;
        scores = pair.second;
    }

    nb::module_ np = nb::borrow<nb::module_>(mod_attr("np"));
    // Converted to contiguous int64 and float64, so the raw reads below can index rows by their
    // width.
    nb::object id_arr = np.attr("ascontiguousarray")(ids, "dtype"_a = np.attr("int64"));
    nb::object score_arr = np.attr("ascontiguousarray")(scores, "dtype"_a = np.attr("float64"));
    korvex::Buffer ib = korvex::Buffer::of<int64_t>(id_arr, "const int64_t", 2);
    korvex::Buffer sb = korvex::Buffer::of<double>(score_arr, "const double", 2);
    const int64_t rows = ib.shape(0);
    // Records are made for at most k columns and never past the narrower of the two arrays.
    const int64_t cols = std::min<int64_t>(std::min<int64_t>(ib.shape(1), sb.shape(1)), k);
    if (sb.shape(0) < rows)
        raise_format(PyExc_ValueError, "search_raw returned id and score arrays of different shapes");
    const int64_t *ip = ib.data<int64_t>();
    const double *sp = sb.data<double>();
    const int64_t icols = ib.shape(1), scols = sb.shape(1);

    nb::object record = mod_attr("SearchResult");
    nb::object kwnames = nb::make_tuple("rank", "id", "score");
    nb::list held = ids_list(s);
    nb::list out;
    for (int64_t i = 0; i < rows; ++i) {
        nb::list row;
        for (int64_t r = 0; r < cols; ++r) {
            const int64_t p = ip[i * icols + r];
            // Padding is -1, so the first negative id ends the row.
            if (p < 0)
                break;
            nb::object id;
            // Read the size each time: building a record runs Python code.
            const Py_ssize_t n_held = PyList_GET_SIZE(held.ptr());
            // With no ids held, the position itself in decimal is the id, matching the names
            // `default_ids` gives.
            if (n_held > 0) {
                if (p >= n_held)
                    raise_format(PyExc_IndexError, "list index out of range");
                id = nb::borrow(PyList_GET_ITEM(held.ptr(), p));
            } else {
                id = nb::str(std::to_string(p).c_str());
            }
            nb::object rank = nb::int_(r);
            nb::object score = nb::float_(sp[i * scols + r]);
            PyObject *args[3] = {rank.ptr(), id.ptr(), score.ptr()};
            // No positional arguments: rank, id and score are all passed by keyword through
            // kwnames.
            PyObject *res = PyObject_Vectorcall(record.ptr(), args, 0, kwnames.ptr());
            if (!res)
                korvex::raise_current();
            row.append(nb::steal(res));
        }
        out.append(row);
    }
    if (single)
        return out.size() > 0 ? nb::object(out[0]) : nb::object(nb::list());
    return out;
}

// ---------------------------------------------------------------------------
// Persistence

nb::object indptr_array(const HashMatchCore &s) {
    // A fresh numpy array filled with a copy of the term offsets, so the saved file does not
    // depend on the live vector.
    nb::module_ np = nb::borrow<nb::module_>(mod_attr("np"));
    nb::object arr = np.attr("empty")(static_cast<int64_t>(s.term_indptr.size()), "dtype"_a = np.attr("int64"));
    korvex::Buffer b = korvex::Buffer::of<int64_t>(arr, "int64_t", 1, true);
    std::copy(s.term_indptr.begin(), s.term_indptr.end(), b.data<int64_t>());
    return arr;
}

nb::object indices_array(const HashMatchCore &s) {
    nb::module_ np = nb::borrow<nb::module_>(mod_attr("np"));
    nb::object arr = np.attr("empty")(static_cast<int64_t>(s.term_indices.size()), "dtype"_a = np.attr("int32"));
    korvex::Buffer b = korvex::Buffer::of<int32_t>(arr, "int32_t", 1, true);
    std::copy(s.term_indices.begin(), s.term_indices.end(), b.data<int32_t>());
    return arr;
}

void save(HashMatchCore &s, nb::handle directory, nb::handle base_dir) {
    korvex::check_str_arg(directory, "directory");
    nb::object path = mod_attr("resolve_directory")(directory, base_dir);
    // The directory is resolved before this check, so a bad path is reported first.
    if (!s.is_trained)
        raise_text(PyExc_RuntimeError, "Cannot save an unfitted index — call add() or fit() first.");
    nb::object json = mod_attr("json");

    // Everything is encoded before the first file is written, so an id or a
    // setting that JSON cannot hold fails the save without touching the directory.
    nb::object indptr = indptr_array(s);
    nb::object indices = indices_array(s);
    nb::dict vocab_obj;
    for (const auto &kv : s.vocab) {
        // Decoded strictly: a term that is not valid UTF-8 fails the save here, before any file is
        // touched.
        nb::object term = nb::steal(PyUnicode_DecodeUTF8(kv.first.data(), static_cast<Py_ssize_t>(kv.first.size()),
                                                         "strict"));
        if (!term.is_valid())
            korvex::raise_current();
        vocab_obj[term] = nb::int_(kv.second);
    }
    nb::object vocab_text = json.attr("dumps")(vocab_obj);
    nb::dict config;
    config["index_type"] = "lookup";
    config["n_docs"] = nb::int_(s.n_docs);
    config["n_terms"] = nb::int_(static_cast<int64_t>(s.vocab.size()));
    config["stopwords"] = s.stopwords_lang;
    // The result is discarded: this dumps only proves the config can be encoded before anything is
    // written.
    json.attr("dumps")(config);
    nb::list held = ids_list(s);
    // An index without ids writes no ids.json and removes a stale one below.
    const bool with_ids = PyList_GET_SIZE(held.ptr()) > 0;
    nb::object ids_text;
    if (with_ids) {
        nb::dict payload;
        payload["ids"] = held;
        ids_text = json.attr("dumps")(payload);
    }

    path.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    // Files are written one by one, arrays first, then vocabulary and config, then ids.
    korvex::save_npy_atomic(nb::str(path / nb::str("indptr.npy")), indptr);
    korvex::save_npy_atomic(nb::str(path / nb::str("indices.npy")), indices);
    nb::object write_text_atomic = nb::module_::import_("korvex_engine._persistence").attr("write_text_atomic");
    write_text_atomic(path / nb::str("vocab.json"), vocab_text);
    mod_attr("write_config")(path / nb::str("config.json"), config);
    if (with_ids)
        write_text_atomic(path / nb::str("ids.json"), ids_text);
    else
        korvex::remove_if_exists(path / nb::str("ids.json"));  // a stale list must not come back on load
}

// Every inconsistency of a saved directory is reported as a ValueError under one prefix.
[[noreturn]] void raise_corrupt(const char *what) {
    raise_format(PyExc_ValueError, "Saved hash-match index is inconsistent: %s.", what);
}

// 1-D numeric array read from a .npy file (no pickles, no memory mapping).
nb::object load_vector(nb::handle file) {
    // allow_pickle=False keeps object arrays out; only one-dimensional arrays of bool, int,
    // unsigned or finite float kinds are accepted.
    nb::module_ np = nb::borrow<nb::module_>(mod_attr("np"));
    nb::object arr = np.attr("load")(nb::str(file), "allow_pickle"_a = false);
    if (!nb::hasattr(arr, "ndim") || korvex::to_index(arr.attr("ndim")) != 1)
        raise_corrupt("indptr.npy and indices.npy must hold one-dimensional arrays");
    const std::string k = utf8_of(arr.attr("dtype").attr("kind"));
    if (k != "b" && k != "i" && k != "u" && k != "f")
        raise_corrupt("indptr.npy and indices.npy must hold numbers");
    if (k == "f" && !korvex::truthy(np.attr("all")(np.attr("isfinite")(arr))))
        raise_corrupt("indptr.npy and indices.npy must hold finite numbers");
    return arr;
}

nb::object load(nb::handle cls, nb::handle directory, nb::handle base_dir) {
    korvex::check_str_arg(directory, "directory");
    nb::object path = mod_attr("resolve_directory")(directory, base_dir);
    nb::object config = mod_attr("read_config")(path / nb::str("config.json"));
    // The postings index writes the same file names with stemmed terms; its
    // directories would load here without error and answer wrongly.
    if (korvex::truthy(config.attr("__contains__")("stemmer")))
        raise_format(PyExc_ValueError,
                     "The directory holds a postings index (its config names a stemmer), not a hash-match "
                     "index.");
    // A config without the key loads with English stop words.
    nb::object lang = config.attr("get")("stopwords", "english");
    // The class given is called, so a subclass builds its own instance; the result must still wrap
    // the native core.
    nb::object obj = cls(lang);
    if (!nb::isinstance<HashMatchCore>(obj))
        raise_format(PyExc_TypeError, "%S() did not return a _HashMatchCore instance", cls.ptr());
    HashMatchCore &s = nb::cast<HashMatchCore &>(obj);
    nb::module_ np = nb::borrow<nb::module_>(mod_attr("np"));
    nb::object json = mod_attr("json");

    nb::object vocab_obj = json.attr("loads")((path / nb::str("vocab.json")).attr("read_text")());
    nb::object items = nb::list(vocab_obj.attr("items")());
    s.vocab.clear();
    s.vocab.reserve(static_cast<size_t>(nb::len(items)));
    for (nb::handle item : items) {
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        // PyNumber_Long also accepts floats, which are truncated; values outside int32 raise
        // OverflowError.
        nb::object as_int = nb::steal(PyNumber_Long(value.ptr()));
        if (!as_int.is_valid())
            korvex::raise_current();
        int overflow = 0;
        const long long id = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (id == -1 && PyErr_Occurred())
            korvex::raise_current();
        if (overflow || id < INT32_MIN || id > INT32_MAX)
            raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int32_t");
        // The id is converted before the key's type is checked.
        if (!PyUnicode_Check(name.ptr()))
            raise_corrupt("vocab.json must map terms to ids");
        Py_ssize_t len = 0;
        const char *bytes = PyUnicode_AsUTF8AndSize(name.ptr(), &len);
        if (!bytes)
            korvex::raise_current();
        s.vocab[std::string(bytes, static_cast<size_t>(len))] = static_cast<int32_t>(id);
    }

    nb::object indptr_raw = load_vector(path / nb::str("indptr.npy"));
    nb::object indices_raw = load_vector(path / nb::str("indices.npy"));
    nb::object n_docs_raw = config[nb::str("n_docs")];
    nb::object n_docs_obj = nb::steal(PyNumber_Long(n_docs_raw.ptr()));
    if (!n_docs_obj.is_valid())
        korvex::raise_current();
    const long long n_docs = PyLong_AsLongLong(n_docs_obj.ptr());
    if (n_docs == -1 && PyErr_Occurred())
        korvex::raise_current();
    // n_docs must lie in 0 .. INT32_MAX, the range document numbers can take.
    if (n_docs < 0)
        raise_corrupt("n_docs is negative");
    if (n_docs > INT32_MAX)
        raise_corrupt("n_docs exceeds the 2147483647 documents an index can hold");
    // Range-check positions before they are narrowed to 32 bits, so that a large
    // value cannot wrap into range.
    if (nb::len(indices_raw) > 0) {
        // Checked on the raw values: narrowing to int32 first could wrap a large position into
        // range.
        const bool in_range =
            korvex::truthy(np.attr("all")(np.attr("greater_equal")(indices_raw, 0))) &&
            korvex::truthy(np.attr("all")(np.attr("less")(indices_raw, nb::int_(static_cast<int64_t>(n_docs)))));
        if (!in_range)
            raise_corrupt("indices.npy holds a position outside 0 .. n_docs - 1");
    }
    // astype with copy=False skips the copy when the dtype already matches.
    nb::object indptr = np.attr("ascontiguousarray")(indptr_raw.attr("astype")(np.attr("int64"), "copy"_a = false));
    nb::object indices =
        np.attr("ascontiguousarray")(indices_raw.attr("astype")(np.attr("int32"), "copy"_a = false));

    nb::object ids_path = path / nb::str("ids.json");
    nb::object ids = nb::list();
    // Without ids.json the ids stay empty and documents are named by position; a leftover ids.pkl
    // is handed to `reject_legacy_pickle`.
    if (korvex::truthy(ids_path.attr("exists")())) {
        nb::object payload = json.attr("loads")(ids_path.attr("read_text")());
        if (!PyDict_Check(payload.ptr()))
            raise_corrupt("ids.json must hold a JSON object");
        nb::object value = payload.attr("get")("ids", nb::list());
        if (!PyList_Check(value.ptr()))
            raise_corrupt("the ids of ids.json must be a list");
        ids = value;
    } else if (korvex::truthy((path / nb::str("ids.pkl")).attr("exists")())) {
        mod_attr("reject_legacy_pickle")(directory, "ids.pkl");
    }
    nb::dict map = enumerate_ids(ids);

    {
        korvex::Buffer pb = korvex::Buffer::of<int64_t>(indptr, "const int64_t", 1);
        korvex::Buffer xb = korvex::Buffer::of<int32_t>(indices, "const int32_t", 1);
        const int64_t *p = pb.data<int64_t>();
        const int32_t *x = xb.data<int32_t>();
        const int64_t V = static_cast<int64_t>(s.vocab.size());
        const int64_t nnz = xb.size();
        // The vocabulary ids must be a permutation of 0 .. V - 1. Example: V = 3 with ids {0, 2,
        // 2} fails at the second 2.
        std::vector<char> seen(static_cast<size_t>(V), 0);
        for (const auto &kv : s.vocab) {
            if (kv.second < 0 || kv.second >= V || seen[kv.second])
                raise_corrupt("the term ids of vocab.json must be exactly 0 .. n_terms - 1");
            seen[kv.second] = 1;
        }
        // The shared check of the offsets and indices against V and n_docs returns a message on
        // failure and null otherwise.
        if (const char *wrong = kw::check_term_csr(p, pb.size(), x, nnz, V, n_docs))
            raise_corrupt(wrong);
        // An ids list must be empty or hold exactly one id per document.
        if (PyList_GET_SIZE(ids.ptr()) != 0 && PyList_GET_SIZE(ids.ptr()) != n_docs)
            raise_corrupt("ids.json must hold one id per document");
        // Copied into the core's own vectors; the numpy arrays are released when the block ends.
        s.term_indptr.assign(p, p + pb.size());
        s.term_indices.assign(x, x + nnz);
    }
    s.n_docs = n_docs;
    s.ids = ids;
    s.id_to_pos = map;
    // The document rows are derived from the loaded term rows, so both views agree.
    rebuild_doc_csr(s);
    s.is_trained = true;
    return obj;
}

// ---------------------------------------------------------------------------
// Garbage collection of the three object fields

int core_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type hold a reference to their type, so it is visited too.
    Py_VISIT(Py_TYPE(self));
    // An instance whose construction has not finished has no core to visit.
    if (!nb::inst_ready(self))
        return 0;
    HashMatchCore *s = nb::inst_ptr<HashMatchCore>(self);
    Py_VISIT(s->stopwords_lang.ptr());
    Py_VISIT(s->ids.ptr());
    Py_VISIT(s->id_to_pos.ptr());
    return 0;
}

// Replacing the three fields with None breaks reference cycles through the ids; ids_list and
// id_map then raise RuntimeError on a later call.
int core_clear(PyObject *self) {
    if (!nb::inst_ready(self))
        return 0;
    HashMatchCore *s = nb::inst_ptr<HashMatchCore>(self);
    s->stopwords_lang = nb::none();
    s->ids = nb::none();
    s->id_to_pos = nb::none();
    return 0;
}

// Adds traverse and clear to the class, so cycles through the ids or map can be collected.
PyType_Slot core_slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(core_traverse)},
                            {Py_tp_clear, reinterpret_cast<void *>(core_clear)},
                            {0, nullptr}};

}  // namespace

NB_MODULE(_keyword_impl, m) {
    korvex::init_module(m);
    korvex::require_numpy();
    // Kept for `mod_attr`, which every later helper lookup goes through.
    g_module = m;
    m.doc() = "Simple hash-table term-match index — a minimal alternative to BM25.";

    m.attr("json") = nb::module_::import_("json");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("SearchResult") = nb::module_::import_("korvex_engine._types").attr("SearchResult");
    nb::module_ persistence = nb::module_::import_("korvex_engine._persistence");
    // Persistence helpers copied onto the module for `mod_attr` lookups.
    for (const char *name : {"read_config", "write_config", "resolve_directory", "reject_legacy_pickle"})
        m.attr(name) = persistence.attr(name);
    m.attr("load_stopwords") = nb::module_::import_("korvex_engine._stopwords").attr("load_stopwords");
    nb::module_ batching = nb::module_::import_("korvex_engine.kernels._batching");
    m.attr("resolve_batch_size") = batching.attr("resolve_batch_size");
    m.attr("resolve_num_threads") = batching.attr("resolve_num_threads");
    // The build threshold exported for Python callers.
    m.attr("PARALLEL_BUILD_MIN_TEXTS") = nb::int_(PARALLEL_BUILD_MIN_TEXTS);

    nb::class_<HashMatchCore> cls(m, "_HashMatchCore", nb::type_slots(core_slots),
                                  "Text index that scores a document by the number of distinct query terms it\n"
                                  "holds (lower-cased word tokens, no stemming). Index kind \"lookup\".");
    // The stop-word language defaults to English; None gives an index without stop words.
    cls.def("__init__", &init_core, "stopwords_lang"_a.none() = "english");

    // Counts the ids held, which is 0 for an index loaded without ids even when it holds
    // documents.
    cls.def_prop_ro("size", [](HashMatchCore &s) { return nb::len(ids_list(s)); },
                    "Number of ids held (documents added with ids).");
    cls.def_prop_ro("is_trained", [](const HashMatchCore &s) { return s.is_trained; });
    cls.def_prop_ro("index_type", [](const HashMatchCore &) { return "lookup"; });
    cls.def_prop_ro("ids", [](HashMatchCore &s) { return s.ids; }, "The index's own list of document ids.");
    cls.def_prop_ro("stopwords_lang", [](HashMatchCore &s) { return s.stopwords_lang; });
    cls.def_prop_ro("vocab_size", [](const HashMatchCore &s) { return static_cast<int64_t>(s.vocab.size()); });
    cls.def_prop_ro("nnz", [](const HashMatchCore &s) { return static_cast<int64_t>(s.term_indices.size()); },
                    "Number of (term, document) postings held by the index.");
    cls.def_prop_ro("memory_bytes", &memory_bytes,
                    "Bytes reserved by the native structures, per part: vocabulary nodes, buckets and\n"
                    "out-of-line keys, and the capacity of the four CSR arrays. The ids list and id map\n"
                    "are not included.");

    cls.def("fit", &fit, "corpus"_a.none(), "parallel"_a.none() = false,
            "Index `corpus` (a list of str) from scratch. Large corpora build in parallel when\n"
            "`parallel` is true.");
    cls.def("add", &add, "ids"_a.none(), "texts"_a.none(), "parallel"_a.none() = false, "Append documents to the index.");
    cls.def("update", &update, "ids"_a.none(), "texts"_a.none(),
            "Give documents the index holds new texts, keeping their ids and positions.");
    cls.def("delete", &delete_ids, "ids"_a.none(),
            "Remove documents; the survivors keep their order and are renumbered from 0.");
    // The search methods take None for every argument, so the checks above, not nanobind's type
    // conversion, decide which errors are raised.
    cls.def("search", &search, "query"_a.none(), "k"_a.none(), "parallel"_a.none() = true, "batch_size"_a.none() = nb::none(),
            "candidates"_a.none() = nb::none(),
            "Search one string or a batch of strings for the k best matches by distinct term-match\n"
            "count.\n\n"
            "A single string returns list[SearchResult]; a list of strings returns one such list per\n"
            "query, in order. `candidates` is one flat array of positions applied to every query of\n"
            "the call (the 1-D contract of every text index backend, used for pre-filtering by the\n"
            "filter store and the filtered index). `parallel` only pays off for a batch.\n"
            "`batch_size` bounds the peak memory of a large batch by chunking the query axis, with\n"
            "the same contract as _KorvexCore.search: a positive int fixes the chunk width and None\n"
            "derives one from a memory budget. Either way the result is identical, row for row, to\n"
            "an unchunked call; it is a no-op for a single query.");
    cls.def("search_raw", &search_raw, "queries"_a.none(), "k"_a.none(), "parallel"_a.none() = true, "candidates"_a.none() = nb::none(),
            "Return (ids, scores) shaped (n_queries, k), int64/float64.\n"
            "Unmatched slots are padded with -1 / 0.0. See search() for `candidates`.");
    cls.def("save", &save, "directory"_a.none(), "base_dir"_a.none() = nb::none(),
            "Save the index to `directory` (kind \"lookup\").");
    korvex::def_classmethod(cls, "load", &load, "cls"_a, "directory"_a.none(), "base_dir"_a.none() = nb::none(),
                            "Load an index saved by save().");
    korvex::refuse_pickling(cls);
}
