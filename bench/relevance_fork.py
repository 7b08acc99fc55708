"""Parallel BM25 batch search in the process that started numba's thread pool and in
a child forked from it, where numba refuses its pool and the index runs the batch
on threads of its own through bm25s's serial kernel; serial searches beside both.

Data (synthetic, so the size needs no corpus): bench/filtered_selectivity.py's texts
of 8-24 words drawn from 20,000 made-up words with Zipf frequencies, queries of 3
words of a random document. Medians of --rounds calls of one --queries batch, k = 10.

    python -P bench/relevance_fork.py [--docs 300000] [--queries 1000] [--rounds 9]
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from filtered_selectivity import texts_and_queries  # noqa: E402  (bench/ helper)


def median_ms(fn, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return float(np.median(times)) * 1e3


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=300_000)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()

    from korvex_engine.indexes._bm25_impl import _RelevanceCore  # sets DISABLE_TQDM before bm25s loads

    import numba

    texts, queries = texts_and_queries(args.docs, args.queries, np.random.default_rng(20240611))
    index = _RelevanceCore()
    index.fit(texts)
    for parallel in (False, True):  # compiles bm25s's kernels
        index.search_raw(queries[:8], 10, parallel=parallel)
    answer = index.search_raw(queries, 10, parallel=True)

    def figures():
        return (median_ms(lambda: index.search_raw(queries, 10, parallel=True), args.rounds),
                median_ms(lambda: index.search_raw(queries, 10), args.rounds))

    rows = [("process that started the pool",) + figures()]
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        same = all((a == b).all() for a, b in zip(index.search_raw(queries, 10, parallel=True), answer))
        os.write(write, ("%r %r %r" % (figures() + (same,))).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as fh:
        par, ser, same = fh.read().split()
    os.waitpid(pid, 0)
    rows.append(("forked child (own threads)", float(par), float(ser)))

    print(f"{len(texts)} documents, {len(queries)} queries, k=10; numba {numba.__version__} "
          f"({numba.threading_layer()} layer, {numba.config.NUMBA_NUM_THREADS} threads), {os.cpu_count()} CPUs")
    print(f"{'process':<32}{'parallel ms':>13}{'serial ms':>11}{'speed-up':>10}")
    for name, par, ser in rows:
        print(f"{name:<32}{par:>13.1f}{ser:>11.1f}{ser / par:>9.2f}x")
    print(f"child's parallel answers equal the parent's: {same}")


if __name__ == "__main__":
    main()
