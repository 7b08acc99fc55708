"""Streaming sharded index: search cost as the shard count grows at a fixed total size,
and the cost of add_batch as the index grows (each batch copies all earlier code rows).

Data: WordNet synsets as documents and their usage examples as queries, TF-IDF + truncated
SVD vectors (bench/_wordnet.py, vectors from bench/_textvec.py).

Usage: python -P bench/streaming.py [--docs 32000] [--queries 1000] [--k 10]
       [--shards 1,4,16] [--batches 16] [--json out.json]
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _textvec  # noqa: E402
import _wordnet  # noqa: E402

from korvex_engine.indexes._sharded_impl import _StreamingCore  # noqa: E402


def build(docs, vecs, n_shards):
    s = _StreamingCore()
    bounds = np.linspace(0, len(docs), n_shards + 1).astype(int)
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        s.add_batch(docs[lo:hi], vecs[lo:hi])
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=32000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--shards", default="1,4,16")
    ap.add_argument("--batches", type=int, default=16, help="batches of the add_batch growth table")
    ap.add_argument("--json")
    args = ap.parse_args()
    k = args.k

    docs, queries, rel = _wordnet.corpus_and_queries(args.docs, args.queries)
    rel = np.asarray(rel)
    dvec, qvec = _textvec.vectorise(docs, queries)
    print(f"WordNet sample: {len(docs)} documents, {len(queries)} queries, k={k}, threads {os.cpu_count()}")

    search_rows = []
    print(f"\n{'shards':>6s} {'build s':>8s} {'batch QPS':>10s} {'single QPS':>11s} {'recall@k':>9s}")
    for n_shards in [int(x) for x in args.shards.split(",")]:
        t0 = time.perf_counter()
        s = build(docs, dvec, n_shards)
        build_s = time.perf_counter() - t0
        s.search(queries[:2], qvec[:2], k=k)  # warm up: the BM25 kernels compile on first use
        t0 = time.perf_counter()
        P, _ = s.search(queries, qvec, k=k)
        batch_s = time.perf_counter() - t0
        n1 = min(200, len(queries))
        t0 = time.perf_counter()
        for i in range(n1):
            s.search(queries[i], qvec[i], k=k)
        single_s = time.perf_counter() - t0
        recall, _ = _textvec.recall_ndcg(P, rel, k)
        search_rows.append({"shards": n_shards, "build_s": build_s, "batch_qps": len(queries) / batch_s,
                            "single_qps": n1 / single_s, "recall": recall})
        print(f"{n_shards:6d} {build_s:8.2f} {len(queries) / batch_s:10.0f} {n1 / single_s:11.0f} {recall:9.4f}")

    print(f"\nadd_batch as the index grows ({args.batches} equal batches)")
    print(f"{'batch':>5s} {'rows before':>11s} {'add_batch ms':>13s}")
    add_rows = []
    s = _StreamingCore()
    bounds = np.linspace(0, len(docs), args.batches + 1).astype(int)
    for i, (lo, hi) in enumerate(zip(bounds[:-1], bounds[1:])):
        t0 = time.perf_counter()
        s.add_batch(docs[lo:hi], dvec[lo:hi])
        ms = (time.perf_counter() - t0) * 1e3
        add_rows.append({"batch": i, "rows_before": int(lo), "ms": ms})
        print(f"{i:5d} {lo:11d} {ms:13.1f}")
    if args.json:
        Path(args.json).write_text(json.dumps({"search": search_rows, "add_batch": add_rows}, indent=2))


if __name__ == "__main__":
    main()
