// Shared declarations of the BM25 relevance index (index kind "relevance"),
// split over binding.cpp, helpers.cpp, pool.cpp, kernel_cache.cpp, search.cpp, build.cpp,
// persist.cpp and savepoint.cpp.
//
// Scoring, tokenising and the model files belong to the bm25s package; this
// module adds what the index protocol needs around it: caller ids by position,
// a private copy of the raw texts (every write rebuilds the model from them),
// stop words and a stemmer by language name, candidate restriction through the
// package's weight mask, chunked batch search and a saved directory.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <memory>

#include "korvex/args.hpp"
#include "korvex/files.hpp"
#include "korvex/frozen.hpp"
#include "korvex/globals.hpp"
#include "korvex/undo.hpp"
#include "korvex/pycall.hpp"
#include "korvex/pyobj.hpp"

namespace nb = nanobind;

namespace korvex {
namespace bm25_impl {

using korvex::getattr_or_none;
using korvex::raise_current;
using korvex::raise_format;

// Module globals, looked up at each use.
extern korvex::ModuleGlobals G;

inline const char *const kIndexType = "relevance";

// Candidate restriction of one call: the array handed to the package, of the
// model's score type (float32 or float64), 1 for a candidate and 0 elsewhere.
// The array never leaves the index but for the package's retrieve, which only
// reads it, so a mask kept for a frozen candidates array stays as it was built.
struct WeightMask {
    nb::object array;
    bool wide = false;  // float64 rather than float32
    bool all = false;   // every position is a candidate (worked out for kept masks only)
    nb::object dtype;   // the model's score type it was built for (kept masks only)
};

struct RelevanceCore {
    korvex::WriteCount writes;  // a save refuses to commit when one ran meanwhile
    nb::object model;
    nb::object stemmer;
    nb::object stopwords;
    nb::object ids;     // list: caller id per position
    nb::object corpus;  // list: raw text per position, our own list
    nb::object config;  // dict: the settings written to relevance_meta.json
    nb::object logger;
    double k1 = 1.5;
    double b = 0.75;
    nb::object method;  // str or None
    // Counts the writes that changed the index, so that a savepoint can tell
    // whether it still describes the write it was taken for.
    korvex::WriteVersion version;
    // Weight masks of the last frozen candidate arrays searched (search.cpp).
    korvex::FrozenMemo<WeightMask> weight_masks{8};

    auto gc_fields() { return std::array{&model, &stemmer, &stopwords, &ids, &corpus, &config, &logger, &method}; }

    // The lists stay lists, so a method reached after clearing sees an empty index
    // (or, when even an empty list cannot be made, raises) instead of reading a
    // field of the wrong type.
    void gc_cleared() {
        ids = nb::steal(PyList_New(0));
        corpus = nb::steal(PyList_New(0));
        if (!ids.is_valid() || !corpus.is_valid()) {
            PyErr_Clear();
            ids = nb::none();
            corpus = nb::none();
        }
    }
};

// helpers.cpp
Py_ssize_t list_size(nb::handle list);
Py_ssize_t length_of(nb::handle obj);
[[noreturn]] void raise_not_iterable_none();
nb::object empty_query_token();
double as_double(nb::handle obj);
bool is_true(nb::handle obj);
bool model_is_trained(nb::handle model);
int64_t pool_size();
nb::object package_threads(bool parallel);
bool empty_token_past_postings(nb::handle model);

// pool.cpp
// Whether one call may hand its batch to numba's thread pool (`use()`); false
// when not `wanted`, in a child numba would stop (`refused()`: the pool is its
// parent's), or beside another launch on a layer that takes one at a time.
// Held for the whole call.
class PoolTurn {
public:
    explicit PoolTurn(bool wanted);
    ~PoolTurn();
    PoolTurn(const PoolTurn &) = delete;
    PoolTurn &operator=(const PoolTurn &) = delete;
    bool use() const { return use_; }
    bool refused() const { return refused_; }

private:
    bool use_ = false;
    bool refused_ = false;
    bool held_ = false;
};
void choose_threading_layer(nb::handle os);
void register_pool_fork_hooks(nb::handle os);

// kernel_cache.cpp
// Has numba keep bm25s's compiled kernels on disk; before any is compiled.
void keep_kernels_on_disk();

// search.cpp
std::shared_ptr<const WeightMask> weight_mask(RelevanceCore &self, nb::handle candidates);
nb::tuple search_raw_impl(RelevanceCore &self, nb::handle queries, int32_t k, bool parallel, const WeightMask *mask);
nb::object search_impl(RelevanceCore &self, nb::handle query, int32_t k, bool parallel, nb::handle batch_size,
                       const WeightMask *mask);

// build.cpp
void fit_impl(RelevanceCore &self, nb::handle corpus, nb::handle parallel);
void add_impl(RelevanceCore &self, nb::handle ids, nb::handle texts, nb::handle parallel);
void update_impl(RelevanceCore &self, nb::handle ids, nb::handle texts);
void delete_impl(RelevanceCore &self, nb::handle ids);

// persist.cpp
void save_impl(RelevanceCore &self, nb::handle directory, nb::handle base_dir);
nb::object load_impl(nb::handle cls, nb::handle directory, nb::handle base_dir);

// savepoint.cpp
void bind_savepoint(nb::module_ &m, nb::class_<RelevanceCore> &cls);

}  // namespace bm25_impl
}  // namespace korvex
