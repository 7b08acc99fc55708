// Hash-match text index: scores a document by the number of distinct query terms
// it holds. The vocabulary is a native hash map; the postings are kept twice, as
// term-major and document-major CSR arrays, both rebuilt on every write.
//
// Writes are all-or-nothing: new rows are built aside, the capacity of the live
// arrays is reserved, and only then is anything swapped in. Terms a failed write
// already added to the vocabulary are erased again, so the invariants hold after
// any exception.
//
// This header is shared by the module's sources only: the core struct, the
// helpers several steps use, and the entry points the binding exposes.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "keyword_kernels.hpp"
#include "korvex/files.hpp"
#include "korvex/frozen.hpp"
#include "korvex/globals.hpp"
#include "korvex/undo.hpp"

namespace nb = nanobind;

namespace keyword_impl {

constexpr int64_t PARALLEL_BUILD_MIN_TEXTS = 2000;

// Module globals, looked up at each use.
extern korvex::ModuleGlobals G;

struct HashMatchCore {
    korvex::WriteCount writes;  // a save refuses to commit when one ran meanwhile
    kw::Vocab vocab;
    std::vector<int64_t> term_indptr;
    std::vector<int32_t> term_indices;
    std::vector<int64_t> doc_indptr;
    std::vector<int32_t> doc_indices;
    kw::TermTable stopwords;
    bool use_stopwords = false;
    nb::object stopwords_lang;
    nb::object ids;
    nb::object id_to_pos;
    int64_t n_docs = 0;
    bool is_trained = false;
    // Calls that work on the arrays with the interpreter lock released; both are
    // only changed with the lock held. A write that found either set would free
    // memory under a running search or build, so it is refused instead.
    int searching = 0;
    bool building = false;
    // Set while a write runs: ids' __hash__/__eq__ run Python code in the middle
    // of one, and a nested write from there would change the rows it is reading.
    bool writing = false;
    // Counts the writes that changed the index, so that a savepoint can tell
    // whether it still describes the write it was taken for.
    korvex::WriteVersion version;
    // The ids of the last write when it was an add or update (a tuple), else unset:
    // a savepoint for one add or update restores only its own ids' rows and entries,
    // so it must not take back a write of others.
    nb::object last_written;
    // Candidate masks of the last frozen candidate arrays searched (search.cpp).
    korvex::FrozenMemo<kw::CandidateBits> candidate_masks{8};

    auto gc_fields() { return std::array{&stopwords_lang, &ids, &id_to_pos, &last_written}; }
};

// Counts a write that changed the index; `written` names the ids of an add or update.
void note_write(HashMatchCore &s, const std::vector<nb::object> *written);

// ---------------------------------------------------------------------------
// Small helpers (core.cpp)

std::string utf8_of(nb::handle str_obj);
// type(obj).__name__, as the messages name types.
const char *py_type_name(nb::handle obj);
// Raises a fixed UTF-8 message (PyErr_Format only takes ASCII formats).
[[noreturn]] void raise_text(PyObject *type, const char *msg);
// The `k` of a search: ints as they are, other objects through __int__ (floats
// truncate). Beyond 64 bits the interpreter's own overflow error stands.
int32_t k_of(nb::handle obj);
[[noreturn]] void raise_none_len();
[[noreturn]] void raise_too_many_terms();
void check_writable(const HashMatchCore &s);

struct WriteScope {
    HashMatchCore &s;
    bool held = false;
    explicit WriteScope(HashMatchCore &core);
    void release() {
        if (held)
            s.writing = held = false;
    }
    ~WriteScope() { release(); }
    WriteScope(const WriteScope &) = delete;
    WriteScope &operator=(const WriteScope &) = delete;
};

// The ids list and id map; None only after the garbage collector cleared them.
nb::list ids_list(HashMatchCore &s);
nb::dict id_map(HashMatchCore &s);
// Copies of a list's items: the native loops read them after the list itself may
// have been changed by other code.
std::vector<nb::object> list_items(nb::handle list);
kw::TextRef text_ref(nb::handle s);
// Erases the terms with ids >= old_size: the undo of a write that failed after
// it had added terms. Erasing allocates nothing.
void drop_terms_from(kw::Vocab &vocab, size_t old_size) noexcept;
// New ids list and id -> position dict ('0', '1', ...), built aside.
std::pair<nb::list, nb::dict> default_ids(Py_ssize_t n);
nb::dict enumerate_ids(nb::handle ids);
// Fills the live term-major arrays from the document-major ones. Reserves first;
// once the reserve succeeded the fill allocates nothing.
void rebuild_term_csr(HashMatchCore &s);
void rebuild_doc_csr(HashMatchCore &s);
// Installs new document rows and rebuilds the postings from them. The reserve of
// the term arrays is the last step that can fail; after it nothing allocates.
void commit_rows(HashMatchCore &s, std::vector<int64_t> &rows_ptr, std::vector<int32_t> &rows_idx, int64_t n_docs);

// ---------------------------------------------------------------------------
// Construction and state (core.cpp)

void init_core(HashMatchCore *self, nb::handle lang);
void reset(HashMatchCore &s);
nb::dict memory_bytes(const HashMatchCore &s);

// ---------------------------------------------------------------------------
// Writes (build.cpp)

void fit(HashMatchCore &s, nb::handle corpus, nb::handle parallel);
void add(HashMatchCore &s, nb::handle ids, nb::handle texts, nb::handle parallel);
void update(HashMatchCore &s, nb::handle ids, nb::handle texts);
void delete_ids(HashMatchCore &s, nb::handle ids);

// ---------------------------------------------------------------------------
// Search (search.cpp)

nb::tuple search_raw(HashMatchCore &s, nb::handle queries, nb::handle k_obj, nb::handle parallel,
                     nb::handle candidates);
nb::object search(HashMatchCore &s, nb::handle query, nb::handle k_obj, nb::handle parallel, nb::handle batch_size,
                  nb::handle candidates);

// ---------------------------------------------------------------------------
// Persistence (persist.cpp)

void save(HashMatchCore &s, nb::handle directory, nb::handle base_dir);
nb::object load(nb::handle cls, nb::handle directory, nb::handle base_dir);

// ---------------------------------------------------------------------------
// Savepoints (savepoint.cpp)

void bind_savepoint(nb::module_ &m, nb::class_<HashMatchCore> &cls);

}  // namespace keyword_impl
