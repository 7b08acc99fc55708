"""Set-up for the whole suite: bm25s's compiled numba functions are kept on disk and
compiled once, here, before any test or child interpreter needs them (_numba_cache.py)."""

import runpy
from pathlib import Path

import pytest

NUMBA_CACHE = Path(__file__).resolve().with_name("_numba_cache.py")
# The first line of a child interpreter's code that searches a relevance index.
CHILD_SETUP = f"import runpy; runpy.run_path({str(NUMBA_CACHE)!r})['enable']()\n"

_cache = runpy.run_path(str(NUMBA_CACHE))
_cache["enable"]()
_cache["warm"]()


@pytest.fixture(scope="session")
def child_setup():
    """Code that starts a child interpreter with the shared numba cache."""
    return CHILD_SETUP
