// Postings text index: stemmed \w+ terms, a vocabulary dict and int64 CSR
// postings, searched by term presence through the postings kernel.
//
// Writes are all-or-nothing: every text is tokenised and stemmed (all the calls
// that can fail) before the first field changes, new arrays are built aside and
// swapped in at the end. `load` validates what it reads, so the kernel and the
// write paths never meet arrays that disagree with each other.
//
// This header is shared by the module's sources only: the core struct, the
// helpers several steps use, and the entry points the binding exposes.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "korvex/files.hpp"
#include "korvex/globals.hpp"
#include "korvex/undo.hpp"

namespace nb = nanobind;

namespace posting_impl {

// Module globals, looked up at each use.
extern korvex::ModuleGlobals G;

// Per-term position lists: the working form of the postings during a write.
using Entries = std::vector<std::vector<int64_t>>;

struct TextCore {
    korvex::WriteCount writes;  // a save refuses to commit when one ran meanwhile
    nb::object vocab;
    nb::object indptr;
    nb::object indices;
    int32_t n_docs = 0;
    int32_t n_terms = 0;
    bool fitted = false;
    nb::object ids;
    nb::object doc_terms;
    nb::object id_to_pos;
    nb::object stopwords;
    nb::object stemmer;
    nb::object stopwords_lang;
    nb::object stemmer_lang;
    nb::object logger;
    // Set while a write runs. Ids' __hash__/__eq__ and str subclasses' methods run
    // Python code in the middle of a write; a nested write from there would swap
    // the lists and arrays that the outer one still reads.
    bool writing = false;
    // Counts the writes that changed the index, so that a savepoint can tell
    // whether it still describes the write it was taken for.
    korvex::WriteVersion version;
    // The ids of the last write when it was an add or update (the write's own copy),
    // else unset: a savepoint for one add or update puts back only its own ids' term
    // sets and entries, so it must not take back a write of others.
    nb::object last_written;

    auto gc_fields() {
        return std::array{&vocab, &indptr, &indices, &ids, &doc_terms, &id_to_pos, &stopwords, &stemmer, &logger,
                          &last_written};
    }
    void gc_cleared() { fitted = false; }  // nothing may read the dropped arrays any more
};

struct WriteScope {
    TextCore &s;
    explicit WriteScope(TextCore &core);
    ~WriteScope() { s.writing = false; }
    WriteScope(const WriteScope &) = delete;
    WriteScope &operator=(const WriteScope &) = delete;
};

// ---- small helpers (core.cpp) -------------------------------------------------------

[[noreturn]] void raise_expected(const char *expected, nb::handle got);
PyObject *list_of(const nb::object &field, const char *what);
PyObject *dict_of(const nb::object &field, const char *what);
nb::object new_int64_array(int64_t n);
// indptr and indices arrays from per-term lists, each list copied in its own order.
std::pair<nb::object, nb::object> build_csr(const Entries &entries);
// The held postings as per-term lists.
Entries extract_entries(const TextCore &s);
// The int term ids of one document's set, checked against the term count.
std::vector<int32_t> terms_of_set(nb::handle set, int32_t n_terms);

// Term-id ints shared by the sets of one build, so a corpus of many documents
// does not allocate one int object per (document, term) pair.
struct IntCache {
    std::vector<nb::object> ints;
    PyObject *get(int32_t t) {
        if (static_cast<size_t>(t) >= ints.size())
            ints.resize(static_cast<size_t>(t) + 1);
        nb::object &slot = ints[static_cast<size_t>(t)];
        if (!slot.is_valid())
            slot = nb::int_(t);
        return slot.ptr();
    }
};

nb::object py_set_of(const std::vector<int32_t> &terms, IntCache *cache = nullptr);
// Lower-cased \w+ tokens of `text` without stop words. `text.lower` is looked up
// on the object, so a str subclass's own method runs (and None fails there).
nb::object kept_tokens(nb::handle text, nb::handle stopwords);
// stemWords(tokens), which must give a list of str.
nb::object stem_words(nb::handle stemmer, nb::handle tokens);

// New stems of a write in progress: ids handed out after the held ones, added to
// the vocabulary only when the whole write has succeeded.
struct PendingTerms {
    nb::object stems = nb::steal(PyDict_New());  // stem -> id, in the order handed out
    int64_t next_id = 0;
};

// The term ids of one text: lower-case, \w+, stop words dropped, each distinct
// token once, stemmed; unseen stems take the next ids through `pending`.
std::vector<int32_t> process_doc(const TextCore &s, nb::handle text, PendingTerms &pending);
// Adds the pending stems to the vocabulary (done once a write cannot fail any more).
void commit_pending(TextCore &s, const PendingTerms &pending);
// "0", "1", ... for n positions, and the dict mapping each to its position.
std::pair<nb::object, nb::object> default_ids(int64_t n);
// id -> position over `ids`, later places winning.
nb::object positions_of(nb::handle ids);
void reset(TextCore &s);
// An id found present a moment ago and missing now: its __eq__/__hash__ answer
// differently from one call to the next.
[[noreturn]] void missing_id(nb::handle id);
int64_t checked_position(nb::handle value, int32_t n_docs);

// ---- entry points -------------------------------------------------------------------

void init(TextCore *self, nb::args args, nb::kwargs kwargs);  // core.cpp
void fit(TextCore &s, nb::args args, nb::kwargs kwargs);      // build.cpp
void add(TextCore &s, nb::args args, nb::kwargs kwargs);
void update(TextCore &s, nb::args args, nb::kwargs kwargs);
void delete_ids(TextCore &s, nb::args args, nb::kwargs kwargs);
nb::object search_raw(TextCore &s, nb::args args, nb::kwargs kwargs);  // search.cpp
nb::object search(TextCore &s, nb::args args, nb::kwargs kwargs);
void save(TextCore &s, nb::args args, nb::kwargs kwargs);  // persist.cpp
nb::object load(nb::handle cls, nb::args args, nb::kwargs kwargs);
void bind_savepoint(nb::module_ &m, nb::class_<TextCore> &cls);  // savepoint.cpp

}  // namespace posting_impl
