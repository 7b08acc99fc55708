"""Keeps bm25s's compiled numba functions on disk, shared by every process of a test
run and by the runs after it.

bm25s compiles its scoring and top-k functions on first use in each process: 5-7 s on
an idle machine, far more on a busy one, while the suite runs itself and many child
interpreters. `enable()` turns on numba's disk cache for those functions (in
build/numba-cache unless NUMBA_CACHE_DIR names another place); numba drops an entry
by itself when the package's source or numba's version changes. `warm()` compiles
the variants the relevance index uses, so that processes started later only load them.

Children run it with ``runpy.run_path(<this file>)["enable"]()`` before their first search.
"""

import os
from pathlib import Path

CACHE_DIR = Path(__file__).resolve().parents[1] / "build" / "numba-cache"


def enable():
    os.environ.setdefault("NUMBA_CACHE_DIR", str(CACHE_DIR))
    from numba.core import config
    from numba.core.dispatcher import Dispatcher

    if config.CACHE_DIR != os.environ["NUMBA_CACHE_DIR"]:
        config.reload_config()  # numba was imported before the variable was set

    # The index module first: it settles the package's progress-bar setting before
    # the package is imported.
    import korvex_engine.indexes._bm25_impl  # noqa: F401
    from bm25s.numba import retrieve_utils, selection

    for module in (retrieve_utils, selection):
        for function in vars(module).values():
            if isinstance(function, Dispatcher):
                _enable_caching(function)


def _enable_caching(function):
    """Dispatcher.enable_caching, with the file name telling the compile options apart.

    numba names a function's cache files after the Python function alone, and the
    package compiles one Python function twice (parallel and serial): with one name
    each variant loaded whichever the other had saved, so "parallel" searches could
    run serially (or serial ones in the thread pool) depending on which came first.
    """
    from numba.core.caching import FunctionCache, IndexDataCacheFile

    cache = FunctionCache(function.py_func)
    flavour = "parallel" if function.targetoptions.get("parallel") else "serial"
    cache._cache_file = IndexDataCacheFile(
        cache_path=cache.cache_path,
        filename_base="%s-%s" % (cache._impl.filename_base, flavour),
        source_stamp=cache._impl.locator.get_source_stamp(),
    )
    function._cache = cache


def warm():
    from korvex_engine.indexes._bm25_impl import _RelevanceCore

    try:
        index = _RelevanceCore()
        index.fit(["the cat sat", "dogs run far", "fish swim"])
        index.search("cat dogs", 2)
        index.search("cat dogs", 2, candidates=[0, 1])
        index.search_raw(["cat dogs", "fish"], 2, parallel=True)
    except Exception:
        pass  # the relevance tests themselves report what is wrong
