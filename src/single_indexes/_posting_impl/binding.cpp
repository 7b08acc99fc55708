// The _posting_impl module: the _TextCore class, its signatures and its
// garbage-collector hooks. The work is in build.cpp, search.cpp and persist.cpp.
#include <nanobind/nanobind.h>

#include "core.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/args.hpp"
#include "korvex/files.hpp"
#include "korvex/gc.hpp"
#include "korvex/load_checks.hpp"
#include "korvex/pyobj.hpp"

namespace posting_impl {

// The single module-wide instance, tied to the module object by G.bind(m) during setup.
korvex::ModuleGlobals G;

}  // namespace posting_impl

using namespace posting_impl;

// Module setup runs once at import: each helper module is imported here and stored as a module
// attribute, so any failed import makes importing this module fail.
NB_MODULE(_posting_impl, m) {
    // The holder lives until setup returns, so every step below, including the class definition,
    // runs under it.
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    korvex::setting_range_error();  // its errors unpickle anywhere
    G.bind(m);
    m.doc() = "Postings text index: stemmed \\w+ terms in int64 CSR postings, scored by term presence.";
    m.attr("json") = korvex::import_module("json");
    m.attr("logging") = korvex::import_module("logging");
    // Fetched once: getLogger takes logging's module lock, which an exception landing
    // right after it is taken (a signal handler's) leaves held for good.
    m.attr("logger") = korvex::import_module("logging").attr("getLogger")("korvex_engine.indexes._posting_impl");
    m.attr("re") = korvex::import_module("re");
    m.attr("np") = korvex::import_module("numpy");
    korvex::require_numpy();
    m.attr("Stemmer") = korvex::import_module("Stemmer");
    m.attr("SearchResult") = korvex::import_module("korvex_engine._types").attr("SearchResult");
    m.attr("batch_hash_search") =
        korvex::import_module("korvex_engine.kernels.posting_search").attr("batch_hash_search");
    nb::object persistence = korvex::import_module("korvex_engine._persistence");
    // Copies these four persistence helpers onto this module under the same names.
    for (const char *name : {"read_config", "write_config", "resolve_directory", "reject_legacy_pickle"})
        m.attr(name) = persistence.attr(name);
    m.attr("load_stopwords") = korvex::import_module("korvex_engine._stopwords").attr("load_stopwords");
    // The \w+ token pattern is compiled once at import and kept as a module attribute.
    m.attr("_TOKEN_RE") = korvex::import_module("re").attr("compile")("\\w+");

    // gc_slots supplies the type slots that hook instances into Python's garbage collector.
    nb::class_<TextCore> cls(m, "_TextCore", nb::type_slots(korvex::gc_slots<TextCore>),
                             "Postings text index (kind \"lookup\"): each document becomes its set of stemmed\n"
                             "\\w+ terms; a query scores the number of its tokens whose stem a document holds.");
    // Both languages default to 'english'; nb::sig only sets the signature Python introspection
    // shows.
    cls.def("__init__", &init,
            nb::sig("def __init__(self, stopwords_lang: str | None = 'english', stemmer_lang: str | None = 'english') "
                    "-> None"));
    cls.def("fit", &fit, nb::sig("def fit(self, corpus: list, parallel: object = False) -> None"),
            "Build the index from `corpus` (document p = corpus[p]); held ids are kept when the\n"
            "document count is unchanged.");
    cls.def("add", &add, nb::sig("def add(self, ids: list, texts: list, parallel: object = False) -> None"),
            "Append documents with their ids; the first add builds the index through `fit`.\n"
            "Every argument is checked before anything changes.");
    cls.def("update", &update, nb::sig("def update(self, ids: list, texts: list) -> None"),
            "Replace the texts of held documents, keeping their positions.");
    cls.def("delete", &delete_ids, nb::sig("def delete(self, ids: list) -> None"),
            "Remove documents; survivors close up from position 0 in their order. Deleting every\n"
            "document empties the index.");
    cls.def("search", &search,
            nb::sig("def search(self, query: str, k: int, parallel: object = True, candidates: object = None) "
                    "-> list"),
            "Top k documents of one query as SearchResult records (rank, id, score).");
    cls.def("search_raw", &search_raw,
            nb::sig("def search_raw(self, queries: object, k: int, parallel: object = True, "
                    "candidates: object = None) -> tuple"),
            "Positions (int64) and scores (float64) of the top k documents per query, -1 / 0.0\n"
            "in empty slots; `candidates` restricts every query to those positions.");
    cls.def("save", &save, nb::sig("def save(self, directory: str, base_dir: object = None) -> None"),
            "Write the index directory (kind \"lookup\").");
    // Bound as a classmethod, so it is called on the class and returns a new _TextCore.
    korvex::def_classmethod(cls, "load", &load,
                            nb::sig("def load(cls, directory: str, base_dir: object = None) -> _TextCore"),
                            "Read an index directory written by `save`, validating what it reads.");
    korvex::guard_load(cls);
    // size counts the held ids list through PyObject_Length rather than reading n_docs; a negative
    // length means a Python error is already set, and it is raised.
    cls.def_prop_ro("size", [](TextCore &s) {
        const Py_ssize_t n = PyObject_Length(s.ids.ptr());
        if (n < 0)
            korvex::raise_current();
        return n;
    });
    // Reports the fitted flag that fit sets and that update and delete require before they run.
    cls.def_prop_ro("is_trained", [](TextCore &s) { return s.fitted; });
    // A constant, the same kind string the save docstring names.
    cls.def_prop_ro("index_type", [](TextCore &) { return "lookup"; });
    // Hands out the held list object itself, so a caller's changes to it reach the index; delete
    // checks that list's length again after running Python code for this reason.
    cls.def_prop_ro("ids", [](TextCore &s) { return s.ids; });
    bind_savepoint(m, cls);
    korvex::refuse_pickling(cls);
    korvex::account_calls(m);  // last: every function and method is defined
}
