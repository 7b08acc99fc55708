"""Set-up for the whole suite: the package keeps bm25s's compiled kernels in numba's disk
cache, here build/numba-cache (named before anything imports numba, and inherited by every
child interpreter), and they are compiled once, here, before any test needs them."""

import os
from pathlib import Path

os.environ.setdefault("NUMBA_CACHE_DIR", str(Path(__file__).resolve().parents[1] / "build" / "numba-cache"))

from korvex_engine.indexes._bm25_impl import _RelevanceCore  # noqa: E402


def _compile_kernels():
    """Each kind of search the suite's relevance indexes make: serial and parallel, with
    and without candidates."""
    try:
        index = _RelevanceCore()
        index.fit(["the cat sat", "dogs run far", "fish swim"])
        for parallel in (False, True):
            for candidates in (None, [0, 1]):
                index.search_raw(["cat dogs", "fish"], 2, parallel=parallel, candidates=candidates)
    except Exception:
        pass  # the relevance tests themselves report what is wrong


_compile_kernels()
