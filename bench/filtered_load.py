"""Loading a saved filtered index of n documents, and the part of it that checks the
filter store's positions (0..n-1, what links the store to the inner index): the
store's own count against an unfiltered position query.

    python bench/filtered_load.py [n_documents] [directory]

A directory given is reused when it holds a save already (build once, load with
several builds).
"""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from korvex_engine import _filter_store as FS
from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._posting_impl import _TextCore


def build(n, directory):
    index = FilteredIndex(_TextCore())
    step = 100_000
    for start in range(0, n, step):
        ids = [f"d{i}" for i in range(start, min(n, start + step))]
        index.add(ids, [f"w{i % 1000} w{i % 7}" for i in range(start, start + len(ids))],
                  metadata=[{"kind": f"v{i % 50}", "year": i % 100} for i in range(start, start + len(ids))])
    index.save(str(directory))


def best(fn, runs=3):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    directory = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(tempfile.mkdtemp()) / "filtered"
    if not (directory / "config.json").exists():
        t0 = time.perf_counter()
        build(n, directory)
        print(f"{n:,} documents built and saved in {time.perf_counter() - t0:.1f} s")
    FS._QUERY_TIME_LIMIT = None  # measure, do not stop
    print(f"FilteredIndex.load: {best(lambda: FilteredIndex.load(str(directory))):.2f} s")
    store = SQLFilter.load(str(directory / "filter"))
    size = store.size

    def by_query():
        store._cache.clear()
        assert np.array_equal(store.positions(None, None), np.arange(size))

    print(f"store check, unfiltered position query: {best(by_query):.3f} s")
    if hasattr(store, "_positions_dense"):
        print(f"store check, count of its own: {best(lambda: store._positions_dense()):.3f} s")


if __name__ == "__main__":
    main()
