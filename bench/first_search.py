"""The first searches of a process: BM25 serial and parallel, and a hybrid index's.

bm25s's numba kernels are compiled at a process's first search of each kind; the
package keeps them in numba's disk cache, so a later process loads them. Each round
makes an empty cache directory (NUMBA_CACHE_DIR), runs one fresh process there (as
the first on a machine) and then another (a later one), for the BM25 index and then,
beside a second empty directory, for a hybrid index. Times are each process's own
clock around the call; the table shows the median of the rounds. Goal: the later
process's first searches take at most 15% of the first's, under 1 s.

    .venv/bin/python -P bench/first_search.py [--docs 3000] [--rounds 3]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

_CHILD = r"""
import json, sys, time
kind, n_docs = sys.argv[1], int(sys.argv[2])
start = time.perf_counter()
import numpy as np
if kind == "bm25":
    from korvex_engine.indexes._bm25_impl import _RelevanceCore
else:
    from korvex_engine.indexes._braid_impl import _BraidCore
out = {"import " + kind: time.perf_counter() - start}
docs = [f"doc {i} apples {i % 7} pears {i % 13} w{i % 101}" for i in range(n_docs)]
queries = [f"apples {i % 7} w{i}" for i in range(64)]


def timed(name, fn):
    t = time.perf_counter()
    fn()
    out[name] = time.perf_counter() - t


if kind == "bm25":
    index = _RelevanceCore()
    index.fit(docs)
    timed("first serial", lambda: index.search(queries[0], 10))
    timed("first parallel", lambda: index.search_raw(queries, 10, parallel=True))
    timed("second serial", lambda: index.search(queries[1], 10))
else:
    rng = np.random.default_rng(0)
    index = _BraidCore()
    index.add([str(i) for i in range(n_docs)], docs, rng.normal(size=(n_docs, 64)).astype(np.float32))
    qvec = rng.normal(size=(64, 64)).astype(np.float32)
    timed("hybrid first", lambda: index.search(queries[0], qvec[0], k=10))
    timed("hybrid second", lambda: index.search(queries[1], qvec[1], k=10))
print(json.dumps(out))
"""


def run(kind, docs, cache):
    env = {**os.environ, "NUMBA_CACHE_DIR": cache}
    proc = subprocess.run([sys.executable, "-P", "-c", _CHILD, kind, str(docs)], env=env, capture_output=True,
                          text=True, timeout=900)
    if proc.returncode:
        sys.exit(proc.stderr[-3000:])
    return json.loads(proc.stdout.splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--docs", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    figures = {"first": {}, "later": {}}
    for _ in range(args.rounds):
        for kind in ("bm25", "hybrid"):
            with tempfile.TemporaryDirectory() as cache:
                for process in ("first", "later"):
                    for name, seconds in run(kind, args.docs, cache).items():
                        figures[process].setdefault(name, []).append(seconds)
    for process in figures.values():
        process["serial + parallel"] = [s + p for s, p in zip(process["first serial"], process["first parallel"])]
    median = {process: {name: statistics.median(v) for name, v in rows.items()} for process, rows in figures.items()}

    import bm25s
    import numba

    print(f"First searches in fresh processes: {args.docs} documents, median of {args.rounds} rounds, each "
          f"beside an empty cache; numba {numba.__version__}, bm25s {bm25s.__version__}, "
          f"{numba.config.NUMBA_NUM_THREADS} threads, load {os.getloadavg()[0]:.1f}")
    print(f"{'':26}{'first process':>15}{'later process':>15}{'later/first':>13}")
    rows = ["first serial", "first parallel", "serial + parallel", "second serial", "hybrid first", "hybrid second"]
    for name in rows + ["import bm25"]:
        first, later = median["first"][name], median["later"][name]
        label = "import of the BM25 module" if name == "import bm25" else name
        print(f"{label:26}{first * 1e3:>12,.1f} ms{later * 1e3:>12,.1f} ms{later / first:>12.1%}")
    print("Goal: the later process's serial + parallel and hybrid first searches at most 15% of the first "
          "process's, under 1 s.")


if __name__ == "__main__":
    main()
