// BM25 relevance index (index kind "relevance"): construction, cyclic GC and
// the Python class. The shared declarations are in internal.hpp.
#include "internal.hpp"
#include "korvex/pyobj.hpp"
#include "korvex/shared_lock.hpp"
#include "korvex/shutdown.hpp"
#include "korvex/files.hpp"
#include "korvex/gc.hpp"

using namespace nb::literals;

namespace korvex {
namespace bm25_impl {
namespace {

// ---------------------------------------------------------------- construction

void init_impl(RelevanceCore *self, nb::handle method, nb::handle k1_obj, nb::handle b_obj, nb::handle stopwords_lang,
               nb::handle stemmer_lang) {
    // k1 and b are converted before anything is built, and so is every other step down to the
    // placement new below, so a bad argument or a failing import leaves the object unconstructed.
    // An exact float is read directly; any other value goes through PyFloat_AsDouble, so an int
    // such as 2 is stored as 2.0.
    const double k1 = as_double(k1_obj);
    const double b = as_double(b_obj);
    korvex::check_str_arg(method, "method");
    korvex::check_str_arg(stopwords_lang, "stopwords_lang");
    korvex::check_str_arg(stemmer_lang, "stemmer_lang");

    // The stop-word list and the stemmer are built from the language names here, while the config
    // below records only the names.
    nb::object stopwords = G("load_stopwords")(stopwords_lang);
    nb::object stemmer = G("Stemmer").attr("Stemmer")(stemmer_lang);
    // The config dict holds the constructor arguments, with k1 and b already converted to Python
    // floats, next to the index kind.
    nb::dict config;
    config["index_type"] = kIndexType;
    config["method"] = method;
    config["k1"] = nb::float_(k1);
    config["b"] = nb::float_(b);
    config["stopwords"] = stopwords_lang;
    config["stemmer"] = stemmer_lang;
    // The model is created but not indexed, so is_trained stays false until fit, a write or load
    // sets its scores.
    nb::object model = G("BM25")("method"_a = method, "k1"_a = nb::float_(k1), "b"_a = nb::float_(b),
                                        "backend"_a = "numba");
    nb::object logger = G("logger");

    // The core is constructed in the object's storage only after every fallible call above has
    // succeeded. The fields are then filled by moves, which run no Python code.
    RelevanceCore *c = new (self) RelevanceCore();
    c->method = nb::borrow(method);
    c->k1 = k1;
    c->b = b;
    c->stopwords = std::move(stopwords);
    c->stemmer = std::move(stemmer);
    c->config = std::move(config);
    c->model = std::move(model);
    // ids and corpus start as empty lists, because list_size treats anything that is not a list as
    // an uninitialised core and raises.
    c->ids = nb::list();
    c->corpus = nb::list();
    c->logger = std::move(logger);
}

const char *const kSearchDoc =
    "Search the index with one query (a str) or a batch of query texts.\n"
    "\n"
    "Returns a list of SearchResult records (rank, id, score) for a single query, or one\n"
    "such list per query for a batch.\n"
    "\n"
    "``parallel`` hands the batch to the BM25 backend's own thread pool; it has no effect\n"
    "on a single query.\n"
    "\n"
    "``batch_size`` bounds the peak memory of a large batch by chunking the query axis, the\n"
    "same contract as ``_KorvexCore.search``. Each chunk calls ``_search_raw`` on its own\n"
    "slice, so no intermediate result is sized by more than one chunk's queries. The result\n"
    "is identical, row for row, to an unchunked call, and chunking does nothing for a single\n"
    "query.\n"
    "\n"
    "``candidates`` is one flat array of positions applied to every query (the\n"
    "one-dimensional candidates contract of every text index). It works through the\n"
    "package's native ``weight_mask``, a multiplicative mask that zeroes non-candidate\n"
    "scores before the top-k selection. Since scoring accumulates term by term over a dense\n"
    "score array, a restricted search costs no more accumulation than an unrestricted one;\n"
    "only the final ranking differs. Slots that do not hold a candidate are dropped.";

// The modules and names the index reads at call time, as module globals.
void import_names(nb::module_ &m) {
    // These modules and names are stored as module attributes, and the other sources read them at
    // call time through G.
    m.attr("copy") = korvex::import_module("copy");
    m.attr("json") = korvex::import_module("json");
    m.attr("logging") = korvex::import_module("logging");
    // Fetched once: getLogger takes logging's module lock, which an exception landing
    // right after it is taken (a signal handler's) leaves held for good.
    m.attr("logger") = korvex::import_module("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("Path") = korvex::import_module("pathlib").attr("Path");
    korvex::require_numpy();
    m.attr("np") = korvex::import_module("numpy");
    nb::object os = korvex::import_module("os");
    m.attr("os") = os;
    // The package reads this when it is imported: no progress bars unless the
    // caller asked for them.
    {
        nb::object environ = os.attr("environ");
        // PySequence_Contains returns -1 on error, 0 when the key is absent and 1 when it is
        // present. A value the caller already set, even "0", is left unchanged.
        int has = PySequence_Contains(environ.ptr(), nb::str("DISABLE_TQDM").ptr());
        if (has < 0)
            raise_current();
        if (!has)
            environ["DISABLE_TQDM"] = "1";
    }
    // numba is imported, its threading layer chosen and the pool fork hooks registered before
    // bm25s is imported. The environment setting above also precedes that import.
    m.attr("numba") = korvex::import_module("numba");
    choose_threading_layer(os);
    register_pool_fork_hooks(os);
    // bm25s is imported only after everything above has run, so it sees the environment setting
    // and the numba setup already in place.
    nb::object bm25s = korvex::import_module("bm25s");
    keep_kernels_on_disk();
    // bm25s imports concurrent.futures: the indexes' fork hooks must run before its own.
    korvex::keep_fork_hooks_first();
    m.attr("BM25") = bm25s.attr("BM25");
    m.attr("bm25s") = bm25s;
    m.attr("Stemmer") = korvex::import_module("Stemmer");

    m.attr("SearchResult") = korvex::import_module("korvex_engine._types").attr("SearchResult");
    nb::object persistence = korvex::import_module("korvex_engine._persistence");
    m.attr("read_config") = persistence.attr("read_config");
    m.attr("write_config") = persistence.attr("write_config");
    m.attr("resolve_directory") = persistence.attr("resolve_directory");
    m.attr("reject_legacy_pickle") = persistence.attr("reject_legacy_pickle");
    m.attr("load_stopwords") = korvex::import_module("korvex_engine._stopwords").attr("load_stopwords");
    nb::object batching = korvex::import_module("korvex_engine.kernels._batching");
    m.attr("resolve_batch_size") = batching.attr("resolve_batch_size");
    m.attr("resolve_num_threads") = batching.attr("resolve_num_threads");

    // fit uses this token as the only vocabulary entry when a corpus yields no terms. No text can
    // produce it, so those documents score 0 for every query.
    m.attr("_EMPTY_QUERY_TOKEN") = empty_query_token();
}

void define_class(nb::module_ &m) {
    // gc_slots give the type cyclic GC support, which it needs because the core holds references
    // to Python objects: model, lists, stemmer and logger.
    nb::class_<RelevanceCore> cls(m, "_RelevanceCore", nb::type_slots(korvex::gc_slots<RelevanceCore>),
                                  "Text index ranking documents by BM25 relevance through the bm25s package.\n"
                                  "\n"
                                  "Keeps the caller's ids by position and its own copy of the raw texts; every\n"
                                  "write rebuilds the model from all stored texts. Index kind \"relevance\".");

    cls.def("__init__", &init_impl, nb::arg("method").none() = "lucene", nb::arg("k1").none() = 1.5, nb::arg("b").none() = 0.75,
            nb::arg("stopwords_lang").none() = "english", nb::arg("stemmer_lang").none() = "english");

    // size counts ids, not texts, and raises RuntimeError on a core whose lists are not set.
    cls.def_prop_ro(
        "size", [](RelevanceCore &s) { return list_size(s.ids); }, "Number of indexed documents.");
    // The property returns the index's own list, not a copy, so a caller who mutates it changes
    // the index. add copies its arguments first for this reason.
    cls.def_prop_ro(
        "ids", [](RelevanceCore &s) { return s.ids; }, "The caller's document ids by position (the index's own list).");
    cls.def_prop_ro(
        "is_trained", [](RelevanceCore &s) { return model_is_trained(s.model); },
        "True once the model has been indexed (by fit, a write or load).");
    cls.def_prop_ro(
        "index_type", [](RelevanceCore &) { return nb::str(kIndexType); }, "The index kind, \"relevance\".");

    // parallel is only tested for truthiness. Ids survive a fit only when their count equals the
    // new corpus length; otherwise they become "0", "1" and so on.
    cls.def(
        "fit", [](RelevanceCore &s, nb::handle corpus, nb::handle parallel) { fit_impl(s, corpus, parallel); },
        nb::arg("corpus").none(), nb::arg("parallel").none() = false,
        "Index ``corpus`` (a list of texts) from scratch.\n"
        "\n"
        "``parallel`` is accepted for compatibility with the other text indexes; BM25 indexing\n"
        "is single-threaded in this backend. Ids are kept when their number matches the texts,\n"
        "otherwise they become the decimal positions.");
    // add appends to the stored lists in place, then runs fit through the Python object so a
    // subclass override runs. If that rebuild raises before taking the texts, the appended entries
    // are removed again.
    cls.def(
        "add",
        [](RelevanceCore &s, nb::handle ids, nb::handle texts, nb::handle parallel) {
            add_impl(s, ids, texts, parallel);
        },
        nb::arg("ids").none(), nb::arg("texts").none(), nb::arg("parallel").none() = false,
        "Append documents and rebuild.\n"
        "\n"
        "``parallel`` is accepted for API compatibility and forwarded to fit();\n"
        "BM25 indexing is single-threaded in this backend.");
    // update resolves every id to the last position holding it before it copies the corpus. An
    // unknown id raises ValueError and leaves the texts untouched.
    cls.def(
        "update", [](RelevanceCore &s, nb::handle ids, nb::handle texts) { update_impl(s, ids, texts); },
        nb::arg("ids").none(), nb::arg("texts").none(),
        "Replace the texts of held ids (pairwise) and rebuild; positions and ids stay.\n"
        "Every id is checked before any text changes.");
    // delete raises ValueError when an id is missing or when no document would remain. On a failed
    // rebuild it restores the old lists.
    cls.def(
        "delete", [](RelevanceCore &s, nb::handle ids) { delete_impl(s, ids); }, nb::arg("ids").none(),
        "Remove every position holding one of ``ids`` and rebuild; survivors close up.");
    cls.def(
        "search",
        [](RelevanceCore &s, nb::handle query, nb::handle k, nb::handle parallel, nb::handle batch_size,
           nb::handle candidates) {
            // k is converted before parallel and the candidates, so a bad k raises first.
            const int32_t kk = korvex::to_int32(k);
            const bool par = is_true(parallel);
            if (candidates.is_none())
                return search_impl(s, query, kk, par, batch_size, nullptr);
            // When the mask covers every position, its all flag sends the search down the
            // unrestricted path. The shared_ptr keeps the mask alive for the whole search, because
            // only a raw pointer is passed on.
            std::shared_ptr<const WeightMask> mask = weight_mask(s, candidates);
            return search_impl(s, query, kk, par, batch_size, mask->all ? nullptr : mask.get());
        },
        nb::arg("query").none(), nb::arg("k").none(), nb::arg("parallel").none() = false, nb::arg("batch_size").none() = nb::none(),
        nb::arg("candidates").none() = nb::none(), kSearchDoc);
    cls.def(
        "search_raw",
        [](RelevanceCore &s, nb::handle queries, nb::handle k, nb::handle parallel, nb::handle candidates) {
            // search_raw uses the same conversion order and mask handling as search, but takes no
            // batch size and returns arrays instead of SearchResult records.
            const int32_t kk = korvex::to_int32(k);
            const bool par = is_true(parallel);
            if (candidates.is_none())
                return search_raw_impl(s, queries, kk, par, nullptr);
            std::shared_ptr<const WeightMask> mask = weight_mask(s, candidates);
            return search_raw_impl(s, queries, kk, par, mask->all ? nullptr : mask.get());
        },
        nb::arg("queries").none(), nb::arg("k").none(), nb::arg("parallel").none() = false, nb::arg("candidates").none() = nb::none(),
        "Raw result pair (positions int64, scores float64), one row of k per query.\n"
        "\n"
        "See `search`'s docstring for what `candidates` does.");
    // base_dir defaults to None and is passed with directory to save_impl.
    cls.def(
        "save",
        [](RelevanceCore &s, nb::handle directory, nb::handle base_dir) { save_impl(s, directory, base_dir); },
        nb::arg("directory").none(), nb::arg("base_dir").none() = nb::none(),
        "Write the index as a \"relevance\" directory (config.json, relevance_meta.json,\n"
        "relevance_model/ and, when it holds documents, corpus.json).");
    // load is bound as a classmethod and receives the class it is called on, so a subclass can
    // build an instance of itself.
    korvex::def_classmethod(
        cls, "load", [](nb::handle klass, nb::handle directory, nb::handle base_dir) {
            return load_impl(klass, directory, base_dir);
        },
        nb::arg("cls"), nb::arg("directory").none(), nb::arg("base_dir").none() = nb::none(),
        "Build an index of this class from a directory written by ``save``.");
    bind_savepoint(m, cls);
    korvex::guard_load(cls);
    korvex::refuse_pickling(cls);
}

}  // namespace
}  // namespace bm25_impl
}  // namespace korvex

using namespace korvex::bm25_impl;

NB_MODULE(_bm25_impl, m) {
    // The guard is constructed first and destroyed at the closing brace, so it spans all module
    // setup below.
    korvex::SignalsHeldForSetup hold_signals;  // first: until the last line
    korvex::init_module(m);
    // G is bound to this module before import_names runs, so the attributes stored there are what
    // G("...") returns.
    G.bind(m);
    m.doc() =
        "BM25 relevance index over the bm25s package: caller ids by position, stop words and a\n"
        "Snowball stemmer by language, candidate masks, chunked batch search, rebuild on every\n"
        "write, and the saved \"relevance\" directory.";

    // Module globals are set before the class is defined, so every name a method reads through G
    // already exists once a method can be called.
    import_names(m);
    define_class(m);
    korvex::account_calls(m);  // last: every function and method is defined
}
