// bm25s's compiled kernels kept on disk by numba's own cache, so that a process
// after the first loads them instead of compiling them (seconds per kind of
// search otherwise).
//
// The place is numba's: NUMBA_CACHE_DIR when set, else __pycache__ beside
// bm25s's sources where writable, else the user-wide cache; no cache when none
// is writable. numba drops an entry by itself when bm25s's source, numba's
// version, the Python version or the CPU differ.
//
// The one use of numba's private caching classes: numba names a function's
// cache files after the Python function alone, and bm25s compiles one Python
// function twice (parallel and serial), so each of the two would load the
// other's entry; the file names here carry the flavour. And a cache that
// cannot be read (an entry cut short or overwritten) or written (a full disk)
// never fails a search: it compiles, as without a cache. The test suite checks
// these names against the numba it runs with.
#include "internal.hpp"

using namespace nb::literals;

namespace korvex {
namespace bm25_impl {
namespace {

const char *const kKernelModules[] = {"bm25s.numba.retrieve_utils", "bm25s.numba.selection"};

// Whether `e` is an ordinary failure, rather than a KeyboardInterrupt or
// SystemExit, which go on to the caller.
bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

void log_failure(const char *what, nb::handle function, const nb::python_error &e) {
    nb::handle error = e.value();
    G("logger").attr("warning")("numba's disk cache could not %s %s (%s: %.200s); it is compiled instead", what,
                                function.attr("__qualname__"), nb::handle(error.type()).attr("__name__"), error);
}

// numba's cache of `function` (what Dispatcher.enable_caching makes, made
// whole here before the dispatcher gets it: numba's own names would have the
// two flavours load each other's entries) with the flavour in its file names,
// reading and writing as numba does, but failing never.
nb::object flavoured_cache(nb::handle function, nb::handle caching) {
    nb::object py_func = function.attr("py_func");
    nb::object cache = caching.attr("FunctionCache")(py_func);
    nb::object targetoptions = function.attr("targetoptions");
    const bool parallel = is_true(targetoptions.attr("get")("parallel", false));
    nb::object impl = cache.attr("_impl");
    nb::str base = nb::str("{}-{}").format(impl.attr("filename_base"), parallel ? "parallel" : "serial");
    cache.attr("_cache_file") =
        caching.attr("IndexDataCacheFile")("cache_path"_a = cache.attr("cache_path"), "filename_base"_a = base,
                                           "source_stamp"_a = impl.attr("locator").attr("get_source_stamp")());

    // An entry whose code was compiled for other argument types (its data file
    // overwritten by another entry's, which processes saving two entries of one
    // function at once can leave) is not used: numba would run it as it is.
    nb::object normalize = korvex::import_module("numba.core.sigutils").attr("normalize_signature");
    nb::object load = nb::cpp_function(
        [cache, py_func, normalize](nb::handle sig, nb::handle target_context) -> nb::object {
            try {
                nb::object loaded = cache.attr("load_overload")(sig, target_context);
                if (loaded.is_none())
                    return loaded;
                nb::object wanted = normalize(sig)[0];
                nb::object got = nb::tuple(loaded.attr("signature").attr("args"));
                const int same = PyObject_RichCompareBool(got.ptr(), wanted.ptr(), Py_EQ);
                if (same < 0)
                    raise_current();
                if (same)
                    return loaded;
                G("logger").attr("warning")("numba's disk cache holds %s compiled for other arguments; it is "
                                            "compiled instead",
                                            py_func.attr("__qualname__"));
                return nb::none();
            } catch (nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                log_failure("read", py_func, e);
                return nb::none();
            }
        },
        nb::name("load_overload"));
    // A write after a damaged index (numba reads the index before writing to it)
    // starts the index afresh, so the cache mends itself.
    nb::object save = nb::cpp_function(
        [cache, py_func](nb::handle sig, nb::handle data) {
            try {
                cache.attr("save_overload")(sig, data);
                return;
            } catch (nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                if (e.matches(PyExc_OSError)) {
                    log_failure("write", py_func, e);
                    return;
                }
            }
            try {
                cache.attr("flush")();
                cache.attr("save_overload")(sig, data);
            } catch (nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                log_failure("write", py_func, e);
            }
        },
        nb::name("save_overload"));
    return korvex::import_module("types").attr("SimpleNamespace")(
        "load_overload"_a = load, "save_overload"_a = save, "flush"_a = cache.attr("flush"),
        "cache_path"_a = cache.attr("cache_path"), "enable"_a = cache.attr("enable"),
        "disable"_a = cache.attr("disable"));
}

}  // namespace

void keep_kernels_on_disk() {
    try {
        nb::object caching = korvex::import_module("numba.core.caching");
        nb::object dispatcher = korvex::import_module("numba.core.dispatcher").attr("Dispatcher");
        for (const char *name : kKernelModules) {
            nb::dict names = nb::borrow<nb::dict>(korvex::import_module(name).attr("__dict__"));
            for (auto [key, function] : names) {
                const int is_kernel = PyObject_IsInstance(function.ptr(), dispatcher.ptr());
                if (is_kernel < 0)
                    raise_current();
                if (is_kernel)
                    function.attr("_cache") = flavoured_cache(function, caching);
            }
        }
    } catch (nb::python_error &e) {
        // No writable place (numba's "cannot cache function"), or a numba whose
        // cache differs: the kernels compile in each process, as without a cache.
        if (!is_ordinary(e))
            throw;
        G("logger").attr("debug")("bm25s's kernels are not kept on disk: %r", e.value());
    }
}

}  // namespace bm25_impl
}  // namespace korvex
