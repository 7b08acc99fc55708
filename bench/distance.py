"""Exact uint8 squared-L2 rerank: GB/s of code bytes scanned, beside FAISS's 8-bit
scalar quantizer computing distances over the same candidates.

Data: make_blobs(n + n_queries, 128, centers=1000, cluster_std=8, center_box=(-10, 10),
random_state=20240611), quantised per dimension to 256 levels (quantile boundaries),
first rows as queries. Each query gets C random candidate rows and k = 10.

Rows compared:
  korvex _search / _search_opt, random rows : candidates gathered from the whole code
      matrix, as the vector index reranks its shortlist.
  korvex _search, contiguous                : the same candidate codes laid out one query's
      candidates after another (the layout FAISS scans).
  faiss IVF-SQ8 (direct), preassigned       : IndexIVFScalarQuantizer(QT_8bit_direct, L2)
      whose list q holds exactly query q's candidate codes, searched with
      search_preassigned (one list per query, queries shared out over the threads):
      FAISS's SQ8 distance computation plus its top-k heap over the same candidates, on
      the contiguous layout.

Usage: python -P bench/distance.py [--n 100000] [--queries 4000] [--candidates 1000]
       [--repeat 3] [--json out.json]
"""

import argparse
import json
import os
import platform
import time

import numpy as np

from korvex_engine.kernels import core, distance


def quantise(x, levels=256):
    qs = np.quantile(x[: min(len(x), 50000)], np.linspace(0, 1, levels + 1)[1:-1], axis=0)
    codes = np.empty(x.shape, np.uint8)
    for j in range(x.shape[1]):
        codes[:, j] = np.searchsorted(qs[:, j], x[:, j], side="right")
    return codes


def best_time(fn, repeat):
    fn()  # warm up (page in, thread pool start)
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=4000)
    ap.add_argument("--candidates", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    args = ap.parse_args()

    from sklearn.datasets import make_blobs

    nq, n, C, k = args.queries, args.n, args.candidates, args.k
    x, _ = make_blobs(n + nq, 128, centers=1000, cluster_std=8, center_box=(-10, 10), random_state=20240611)
    codes = quantise(x.astype(np.float32))
    queries, base = np.ascontiguousarray(codes[:nq]), np.ascontiguousarray(codes[nq:])
    dim = base.shape[1]
    rng = np.random.default_rng(0)
    cands = np.stack([rng.choice(n, C, replace=False) for _ in range(nq)]).astype(np.int32)
    packed = np.ascontiguousarray(base[cands.reshape(-1)])  # query q's candidates at rows q*C..q*C+C-1
    packed_cands = np.arange(nq * C, dtype=np.int32).reshape(nq, C)
    scanned = nq * C * dim

    try:
        import faiss
    except ImportError:
        faiss = None

    n_all = os.cpu_count() or 1
    rows = []

    def run(name, fn, threads):
        t = best_time(fn, args.repeat)
        rows.append({"kernel": name, "threads": threads, "seconds": t, "GB/s": scanned / t / 1e9,
                     "Mdist/s": nq * C / t / 1e6})

    ref = distance._search(base, queries, k, cands, True)
    for threads, parallel in ((1, False), (n_all, True)):
        run("korvex _search, random rows", lambda: distance._search(base, queries, k, cands, parallel), threads)
        run("korvex _search_opt, random rows", lambda: distance._search_opt(base, queries, k, cands, parallel),
            threads)
        run("korvex _search, contiguous", lambda: distance._search(packed, queries, k, packed_cands, parallel),
            threads)
        if faiss is not None:
            index = faiss.IndexIVFScalarQuantizer(faiss.IndexFlatL2(dim), dim, nq,
                                                  faiss.ScalarQuantizer.QT_8bit_direct, faiss.METRIC_L2, False)
            index.is_trained = True
            for q in range(nq):
                ids = cands[q].astype(np.int64)
                block = np.ascontiguousarray(packed[q * C:(q + 1) * C])
                index.invlists.add_entries(q, C, faiss.swig_ptr(ids), faiss.swig_ptr(block))
            index.nprobe = 1
            assign = np.arange(nq, dtype=np.int64)[:, None]
            fq = queries.astype(np.float32)
            D, I = index.search_preassigned(fq, k, assign, None)
            # same k-th distances (ties may pick other rows)
            assert np.array_equal(D[:, -1].astype(np.int64), ref[1][:, -1].astype(np.int64))
            if threads == 1:
                faiss.omp_set_num_threads(1)
                run("faiss IVF-SQ8 direct, preassigned", lambda: index.search_preassigned(fq, k, assign, None), 1)
            else:
                # search_preassigned is serial in FAISS's default mode (search() splits the
                # queries over threads itself); time both ways of running it in parallel and
                # keep the faster: FAISS's own OpenMP modes, and query slices on a thread pool.
                faiss.omp_set_num_threads(threads)
                best = None
                for mode in (1, 2, 3):
                    index.parallel_mode = mode
                    t = best_time(lambda: index.search_preassigned(fq, k, assign, None), args.repeat)
                    best = t if best is None else min(best, t)
                index.parallel_mode = 0
                faiss.omp_set_num_threads(1)
                from concurrent.futures import ThreadPoolExecutor

                bounds = np.linspace(0, nq, threads + 1).astype(int)
                with ThreadPoolExecutor(threads) as pool:
                    def sliced():
                        list(pool.map(lambda i: index.search_preassigned(
                            fq[bounds[i]:bounds[i + 1]], k, assign[bounds[i]:bounds[i + 1]], None), range(threads)))
                    t = best_time(sliced, args.repeat)
                faiss.omp_set_num_threads(threads)
                best = min(best, t)
                rows.append({"kernel": "faiss IVF-SQ8 direct, preassigned", "threads": threads, "seconds": best,
                             "GB/s": scanned / best / 1e9, "Mdist/s": nq * C / best / 1e6})
            del index

    info = {
        "n": n, "queries": nq, "candidates": C, "k": k, "dim": dim, "cpu_threads": n_all,
        "machine": platform.processor() or platform.machine(),
        # The L2 loop has a portable and an AVX2 path; KORVEX_SIMD caps the CPU's level.
        "korvex_simd": f"cpu {core.SIMD}, KORVEX_SIMD={os.environ.get('KORVEX_SIMD', '')!r}",
        "faiss": (f"{faiss.__version__}, SIMD level {faiss.SIMDConfig.get_level_name()}"
                  if faiss is not None and hasattr(faiss, "SIMDConfig") else getattr(faiss, "__version__", "absent")),
        "numpy": np.__version__,
    }
    print(f"uint8 squared-L2 rerank: {nq} queries x {C} candidates x {dim} bytes, k={k}, n={n}")
    print("; ".join(f"{key}={val}" for key, val in info.items() if key not in ("n", "queries", "candidates", "k", "dim")))
    print(f"{'kernel':40s} {'threads':>7s} {'ms':>9s} {'GB/s':>7s} {'Mdist/s':>8s}")
    for r in rows:
        print(f"{r['kernel']:40s} {r['threads']:7d} {r['seconds'] * 1e3:9.1f} {r['GB/s']:7.2f} {r['Mdist/s']:8.1f}")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"info": info, "rows": rows}, fh, indent=2)


if __name__ == "__main__":
    main()
