"""Hamming shortlist of the binary stage against FAISS IndexBinaryFlat on the same sign bits.

    python -P bench/hamming.py [--sizes 100000 1000000] [--k 4096 100] [--queries 1000] [--json out.json]

Data: make_blobs(n + 10000, 128, centers=1000, cluster_std=8, center_box=(-10, 10),
random_state=20240611); the first 10,000 rows are the query pool. Both peers scan the same
sign bits (value > per-dimension median), so they do the same work. Throughput is code bytes
scanned (queries x rows x 16 bytes) per second, on one thread and on all threads.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import time

import numpy as np

# Both peers bring their own OpenMP runtime; idle workers of one spinning while the
# other runs would distort the figures, so idle threads sleep in both.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--k", type=int, nargs="+", default=[4096, 100])
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--single", type=int, default=50, help="single-query calls timed per row")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json", help="also write the rows as JSON here")
    args = ap.parse_args()

    import faiss
    import sklearn
    from sklearn.datasets import make_blobs

    from korvex_engine.kernels import core

    threads = os.cpu_count() or 1
    try:
        threads = len(os.sched_getaffinity(0))
    except AttributeError:
        pass
    faiss_opts = faiss.get_compile_options() if hasattr(faiss, "get_compile_options") else "?"
    print(f"cpu: {platform.processor() or platform.machine()}, threads: {threads} (ours: OMP max)")
    print(f"OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}")
    print(f"korvex popcount path: {core.SIMD}; faiss {faiss.__version__} ({faiss_opts.strip()}); "
          f"numpy {np.__version__}; scikit-learn {sklearn.__version__}")

    rows_out = []
    header = f"{'n':>9} {'k_h':>5} {'mode':>14} {'peer':>8} {'time ms':>10} {'GB/s':>8} {'same dists':>10}"
    print(header)
    print("-" * len(header))
    for n in args.sizes:
        x, _ = make_blobs(n + 10000, 128, centers=1000, cluster_std=8, center_box=(-10, 10),
                          random_state=20240611)
        x = x.astype(np.float32)
        pool, base = x[:10000], x[10000:]
        del x
        stage = core._CoreIndex()
        stage.fit(base, True)
        stage.ranking = "hamming"  # the same distances as FAISS; the default ranking weighs each bit
        med = stage.medians
        base_bits = np.packbits(base > med, axis=1, bitorder="little")
        fidx = faiss.IndexBinaryFlat(128)
        fidx.add(base_bits)
        queries = pool[: args.queries]
        q_bits = np.packbits(queries > med, axis=1, bitorder="little")
        for k in args.k:
            ours_ids, ours_d = stage.search_full(queries, k, True, want_distances=True)
            f_d, f_ids = fidx.search(q_bits, k)
            same = bool(np.array_equal(np.asarray(f_d, dtype=np.int64), ours_d.astype(np.int64)))
            cases = [
                ("batch, 1 thr", False, 1, queries, q_bits),
                (f"batch, {threads} thr", True, threads, queries, q_bits),
                ("1 query, 1 thr", False, 1, None, None),
                (f"1 query, {threads} thr", True, threads, None, None),
            ]
            for mode, parallel, nthr, qs, qb in cases:
                faiss.omp_set_num_threads(nthr)
                if qs is not None:
                    t_ours = best_of(lambda: stage.search_full(qs, k, parallel), args.repeat)
                    t_faiss = best_of(lambda: fidx.search(qb, k), args.repeat)
                    nq = len(qs)
                else:
                    singles = pool[: args.single]
                    single_bits = np.packbits(singles > med, axis=1, bitorder="little")

                    def run_ours():
                        for i in range(len(singles)):
                            stage.search_full(singles[i : i + 1], k, parallel)

                    def run_faiss():
                        for i in range(len(singles)):
                            fidx.search(single_bits[i : i + 1], k)

                    t_ours = best_of(run_ours, args.repeat)
                    t_faiss = best_of(run_faiss, args.repeat)
                    nq = len(singles)
                for peer, t in (("korvex", t_ours), ("faiss", t_faiss)):
                    gbs = nq * n * 16 / t / 1e9
                    print(f"{n:>9} {k:>5} {mode:>14} {peer:>8} {t * 1e3:>10.2f} {gbs:>8.2f} {str(same):>10}")
                    rows_out.append({"n": n, "k_h": k, "mode": mode, "peer": peer, "seconds": t, "queries": nq,
                                     "gb_per_s": gbs, "same_distances": same})
        faiss.omp_set_num_threads(threads)
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(rows_out, fh, indent=2)


if __name__ == "__main__":
    main()
