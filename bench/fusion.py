"""Reciprocal rank fusion and the depth tuner: queries per second.

Rows compared (one batch of Q queries, text rows of width Wt and vector rows of width Wv,
ids drawn from a corpus of N positions, -1 padding at the row ends, k = 10):
  merge_batch, 1 thread / all threads : the native batch kernel (what fuse_batch runs).
  fuse_batch                          : ReciprocalRankFusion.fuse_batch (adds the int64
                                        conversion of both matrices).
  __call__ per query (kernel path)    : one two-list fusion per query, as a single-query
                                        hybrid search runs it.
  _fuse_n_python per query            : the reference n-list path on the same pairs.
  python dict loop per query          : the textbook pure-Python fusion, for scale.
  _process_batch, S shards            : cross-shard fusion of S shards' raw results.
  DepthTuner.predict cached / uncached: the tuner front, one prediction per call.

Usage: python -P bench/fusion.py [--queries 2000] [--text-width 1000] [--vector-width 100]
       [--shards 8] [--repeat 3] [--json out.json]
"""

import argparse
import json
import os
import platform
import time

import numpy as np

from korvex_engine.fusion.rrf import ReciprocalRankFusion
from korvex_engine.kernels import fusion
from korvex_engine.kernels._batching import resolve_num_threads
from korvex_engine.tuning._depth_tuner import default_tuner


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def python_rrf(a, b, k, constant=2, wa=0.1, wb=1.0):
    scores = {}
    for w, ids in ((wa, a), (wb, b)):
        rank = 0
        for i in ids:
            if i < 0:
                continue
            scores[i] = scores.get(i, 0.0) + w / (constant + rank + 1)
            rank += 1
    return sorted(scores.items(), key=lambda e: e[1], reverse=True)[:k]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--text-width", type=int, default=1000)
    ap.add_argument("--vector-width", type=int, default=100)
    ap.add_argument("--shards", type=int, default=8)
    ap.add_argument("--corpus", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    args = ap.parse_args()

    rng = np.random.default_rng(20240611)
    q, wt, wv, k = args.queries, args.text_width, args.vector_width, 10
    text = np.stack([rng.choice(args.corpus, wt, replace=False) for _ in range(q)]).astype(np.int64)
    vec = np.stack([rng.choice(row, wv, replace=False) for row in text]).astype(np.int64)
    text[:, -wt // 10:] = -1  # some short text lists
    rrf = ReciprocalRankFusion(weights=[0.1, 1.0])
    threads = resolve_num_threads(True, q)
    few = max(1, q // 10)  # per-query paths run on a tenth of the batch

    rows = []

    def add(name, seconds, n):
        rows.append({"path": name, "queries": n, "seconds": seconds, "qps": n / seconds})

    add("merge_batch, 1 thread", best_of(args.repeat, lambda: fusion.merge_batch(
        text, vec, k=2, top_k=k, alpha_distance=1.0, alpha_bm25=0.1, parallel=False)), q)
    add(f"merge_batch, {threads} threads", best_of(args.repeat, lambda: fusion.merge_batch(
        text, vec, k=2, top_k=k, alpha_distance=1.0, alpha_bm25=0.1, parallel=True)), q)
    add("fuse_batch, parallel", best_of(args.repeat, lambda: rrf.fuse_batch(text, vec, k, True)), q)
    pairs = [[(text[i], None), (vec[i], None)] for i in range(few)]
    add("__call__ per query (kernel path)", best_of(args.repeat, lambda: [rrf(p, k=k) for p in pairs]), few)
    w = [0.1, 1.0]
    add("_fuse_n_python per query", best_of(args.repeat, lambda: [rrf._fuse_n_python(p, w, k) for p in pairs]), few)
    lists = [(text[i].tolist(), vec[i].tolist()) for i in range(few)]
    add("python dict loop per query", best_of(args.repeat, lambda: [python_rrf(a, b, k) for a, b in lists]), few)

    s = args.shards
    sw_t, sw_v = max(1, wt // s), max(1, wv // s)
    st = rng.integers(0, args.corpus // s, size=(s, q, sw_t))
    sts = -np.sort(-rng.random((s, q, sw_t)), axis=2)
    sv = rng.integers(0, args.corpus // s, size=(s, q, sw_v))
    svs = np.sort(rng.random((s, q, sw_v)).astype(np.float32), axis=2)
    offsets = np.arange(s, dtype=np.int64) * (args.corpus // s)
    add(f"_process_batch, {s} shards", best_of(args.repeat, lambda: fusion._process_batch(
        sv, svs, st, sts, offsets, top_k=k, rrf_k=2, alpha_distance=1.0, alpha_bm25=0.1)), q)

    tuner = default_tuner("relevance")
    sizes = rng.integers(1000, 1_000_000, size=q).tolist()
    add("DepthTuner.predict, uncached", best_of(args.repeat, lambda: [
        tuner.model.predict_one(n, k, "balanced") for n in sizes]), q)
    for n in sizes:
        tuner.predict(n, k)
    add("DepthTuner.predict, cached", best_of(args.repeat, lambda: [tuner.predict(n, k) for n in sizes]), q)

    print(f"Q={q} text width={wt} vector width={wv} k={k} corpus={args.corpus} threads={threads} "
          f"(OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}) numpy {np.__version__} "
          f"python {platform.python_version()}")
    print(f"{'path':<36}{'queries':>9}{'ms':>10}{'queries/s':>14}")
    for r in rows:
        print(f"{r['path']:<36}{r['queries']:>9}{r['seconds'] * 1e3:>10.2f}{r['qps']:>14,.0f}")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"args": vars(args), "threads": threads, "rows": rows}, fh, indent=2)


if __name__ == "__main__":
    main()
