"""A filtered search right after a 1-id delete, for the same filter on the same data
under different column names.

Whether a filter reads the `position` column decides whether the store first moves its
rows to their visible positions; that must follow from the column the filter names, not
from the letters in it. Each column name gets its own FilteredIndex over the vector index
(n documents, 64-d Gaussian vectors, metadata {name: i % 30}). Rep by rep: delete one
early document, then time one search (cache miss) with the filter "<name> < 3". The table
gives the median per name and its ratio to the first name.

Usage: python -P bench/filter_column_names.py [--sizes 100000,300000] [--reps 7]
       [--names version,android,job_position]
"""

import argparse
import os
import platform
import statistics
import time

import numpy as np

from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._korvex_impl import _KorvexCore

DIM = 64


def run(n, name, reps, vecs):
    ids = [f"d{i}" for i in range(n)]
    f = FilteredIndex(_KorvexCore())
    f.add(ids, vecs, metadata=[{name: i % 30} for i in range(n)])
    q = vecs[7]
    flt = f"{name} < 3"
    f.search(q, 10, filter=flt)  # warm-up
    times = []
    for rep in range(reps):
        f.delete([ids[rep]])
        f.sql_filter._cache.clear()
        t0 = time.perf_counter()
        f.search(q, 10, filter=flt)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100000,300000")
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--names", default="version,android,job_position")
    args = ap.parse_args()
    names = args.names.split(",")
    print(f"search after a 1-id delete; Python {platform.python_version()}, {os.cpu_count()} cores, "
          f"load {os.getloadavg()[0]:.1f}")
    head = f"{'docs':>9} " + " ".join(f"{nm + ' ms':>16} {'ratio':>6}" for nm in names)
    print(head)
    print("-" * len(head))
    for n in [int(s) for s in args.sizes.split(",")]:
        vecs = np.random.default_rng(0).normal(size=(n, DIM)).astype(np.float32)
        got = [run(n, nm, args.reps, vecs) for nm in names]
        print(f"{n:>9,} " + " ".join(f"{1000 * t:>16.1f} {t / got[0]:>5.2f}x" for t in got), flush=True)


if __name__ == "__main__":
    main()
