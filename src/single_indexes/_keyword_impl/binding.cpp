// The _keyword_impl module: the _HashMatchCore class, its argument binding and
// its garbage-collector hooks. The work is in build.cpp, search.cpp and
// persist.cpp.
#include <nanobind/nanobind.h>

#include <cstdint>

#include "core.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/files.hpp"
#include "korvex/gc.hpp"
#include "korvex/load_checks.hpp"
#include "korvex/pyobj.hpp"

namespace keyword_impl {

korvex::ModuleGlobals G;

}  // namespace keyword_impl

using namespace nb::literals;
using namespace keyword_impl;

NB_MODULE(_keyword_impl, m) {
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    korvex::setting_range_error();  // its errors unpickle anywhere
    korvex::require_numpy();
    // G is bound to the module before any attribute or class is defined on it.
    G.bind(m);
    m.doc() = "Simple hash-table term-match index — a minimal alternative to BM25.";

    // Python helpers are imported once, while the module is set up, and kept as attributes of the
    // module.
    m.attr("json") = korvex::import_module("json");
    m.attr("Path") = korvex::import_module("pathlib").attr("Path");
    m.attr("np") = korvex::import_module("numpy");
    m.attr("SearchResult") = korvex::import_module("korvex_engine._types").attr("SearchResult");
    nb::module_ persistence = korvex::import_module("korvex_engine._persistence");
    for (const char *name : {"read_config", "write_config", "resolve_directory", "reject_legacy_pickle"})
        m.attr(name) = persistence.attr(name);
    m.attr("load_stopwords") = korvex::import_module("korvex_engine._stopwords").attr("load_stopwords");
    nb::module_ batching = korvex::import_module("korvex_engine.kernels._batching");
    m.attr("resolve_batch_size") = batching.attr("resolve_batch_size");
    m.attr("resolve_num_threads") = batching.attr("resolve_num_threads");
    // The parallel build splits a corpus into one chunk per thread only when it has at least this
    // many texts and more than one thread is available; smaller corpora are tokenised in a single
    // chunk.
    m.attr("PARALLEL_BUILD_MIN_TEXTS") = nb::int_(PARALLEL_BUILD_MIN_TEXTS);

    // The class holds Python objects (the ids list, the id-to-position dict and the last written
    // ids), so its type slots come from korvex::gc_slots.
    nb::class_<HashMatchCore> cls(m, "_HashMatchCore", nb::type_slots(korvex::gc_slots<HashMatchCore>),
                                  "Text index that scores a document by the number of distinct query terms it\n"
                                  "holds (lower-cased word tokens, no stemming). Index kind \"lookup\".");
    // Each argument accepts None here, so the bound functions raise their own errors for it;
    // `fit`, for example, turns a None corpus into raise_none_len.
    cls.def("__init__", &init_core, "stopwords_lang"_a.none() = "english");

    // Counts the ids list, not the document rows, so an index loaded without ids reports 0 until
    // an add gives its documents ids from their positions.
    cls.def_prop_ro("size", [](HashMatchCore &s) { return nb::len(ids_list(s)); },
                    "Number of ids held (documents added with ids).");
    cls.def_prop_ro("is_trained", [](const HashMatchCore &s) { return s.is_trained; });
    cls.def_prop_ro("index_type", [](const HashMatchCore &) { return "lookup"; });
    cls.def_prop_ro("ids", [](HashMatchCore &s) { return s.ids; }, "The index's own list of document ids.");
    cls.def_prop_ro("stopwords_lang", [](HashMatchCore &s) { return s.stopwords_lang; });
    cls.def_prop_ro("vocab_size", [](const HashMatchCore &s) { return static_cast<int64_t>(s.vocab.size()); });
    // term_indices is reserved with one slot per document row entry, and each row holds distinct
    // terms, so its length is the posting count.
    cls.def_prop_ro("nnz", [](const HashMatchCore &s) { return static_cast<int64_t>(s.term_indices.size()); },
                    "Number of (term, document) postings held by the index.");
    cls.def_prop_ro("memory_bytes", &memory_bytes,
                    "Bytes reserved by the native structures, per part: vocabulary nodes, buckets and\n"
                    "out-of-line keys, and the capacity of the four CSR arrays. The ids list and id map\n"
                    "are not included.");

    // A corpus of a different length than the held ids gets new default ids (its positions); a
    // corpus of equal length keeps the held ids, and an empty corpus raises ValueError.
    cls.def("fit", &fit, "corpus"_a.none(), "parallel"_a.none() = false,
            "Index `corpus` (a list of str) from scratch. Large corpora build in parallel when\n"
            "`parallel` is true.");
    // Before the first fit, add stores the ids and builds through fit, putting the old ids back if
    // nothing was indexed; afterwards, ids already held raise and the new rows are appended after
    // the last document.
    cls.def("add", &add, "ids"_a.none(), "texts"_a.none(), "parallel"_a.none() = false, "Append documents to the index.");
    // When one id appears twice in a call, its later text is the one kept; terms not yet known
    // extend the vocabulary.
    cls.def("update", &update, "ids"_a.none(), "texts"_a.none(),
            "Give documents the index holds new texts, keeping their ids and positions.");
    // Repeated ids count once, an empty list is a no-op, and naming every document resets the
    // index.
    cls.def("delete", &delete_ids, "ids"_a.none(),
            "Remove documents; the survivors keep their order and are renumbered from 0.");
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
    // Bound as a classmethod, so `load` receives the class it is called on.
    korvex::def_classmethod(cls, "load", &load, "cls"_a, "directory"_a.none(), "base_dir"_a.none() = nb::none(),
                            "Load an index saved by save().");
    bind_savepoint(m, cls);
    korvex::guard_load(cls);
    korvex::refuse_pickling(cls);
    // Runs after every function and method has been defined on the module and the class.
    korvex::account_calls(m);  // last: every function and method is defined
}
