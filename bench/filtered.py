"""Filtered vs unfiltered search latency through FilteredIndex, per inner index kind.

Data: 100,000 WordNet 3.0 synset documents (bench/_wordnet.py) and 200 of their usage
examples as queries. Vectors: TF-IDF + truncated SVD of the same texts, 128 dimensions
(bench/_textvec.py; latency does not depend on where vectors come from). Metadata: `bucket` =
position % 1000, so the filter "bucket < S" keeps exactly S/1000 of the documents;
roles: one of 10 per document.

Each query runs alone (one search call per query, k = 10), as a serving loop would.
Rows per kind:
  unfiltered          : no filter, no roles (the inner search, through the wrapper).
  bucket < S (hit)    : the filter's positions come from the store's cache, as they do
                        for any repeated filter.
  bucket < S (miss)   : the cache is emptied before every query, so each search also
                        compiles the filter and runs the position query.
  roles (hit)         : roles=["r3"] (10% of the documents), no filter.
Columns: the filter's share of the documents, mean and median latency in ms, and the
mean relative to unfiltered.

Usage: python -P bench/filtered.py [--docs 100000] [--queries 200] [--json out.json]
       [--kinds korvex,postings,hashmatch,relevance,braid,streaming]
"""

import argparse
import importlib
import json
import os
import platform
import sys
import time

import numpy as np

from korvex_engine._guarded_index import FilteredIndex

sys.path.append(os.path.dirname(os.path.abspath(__file__)))  # after the standard library
import _textvec  # noqa: E402
import _wordnet  # noqa: E402

KINDS = {
    "korvex": ("korvex_engine.indexes._korvex_impl", "_KorvexCore", "vectors"),
    "postings": ("korvex_engine.indexes._posting_impl", "_TextCore", "texts"),
    "hashmatch": ("korvex_engine.indexes._keyword_impl", "_HashMatchCore", "texts"),
    "relevance": ("korvex_engine.indexes._bm25_impl", "_RelevanceCore", "texts"),
    "braid": ("korvex_engine.indexes._braid_impl", "_BraidCore", "both"),
    "streaming": ("korvex_engine.indexes._sharded_impl", "_StreamingCore", "batch"),
}


def build(kind, docs, vectors):
    module, name, how = KINDS[kind]
    cls = getattr(importlib.import_module(module), name)
    idx = FilteredIndex(cls())
    n = len(docs)
    ids = [f"doc{i}" for i in range(n)]
    meta = [{"bucket": i % 1000} for i in range(n)]
    roles = [[f"r{i % 10}"] for i in range(n)]
    if how == "vectors":
        idx.add(ids, vectors, metadata=meta, roles=roles)
    elif how == "texts":
        idx.add(ids, docs, metadata=meta, roles=roles)
    elif how == "both":
        idx.add(ids, texts=docs, vectors=vectors, metadata=meta, roles=roles)
    else:
        idx.add(ids, docs, vectors, metadata=meta, roles=roles)
    return idx, how


def one_search(idx, how, text, vec, **kw):
    if how == "vectors":
        return idx.search(vec, 10, **kw)
    if how == "texts":
        return idx.search(text, 10, **kw)
    if how == "both":
        return idx.search(query_text=text, query_vector=vec, k=10, **kw)
    return idx.search(text, vec, k=10, **kw)


def timed(idx, how, queries, qvecs, clear_cache=False, **kw):
    one_search(idx, how, queries[0], qvecs[0], **kw)  # warm-up (JIT, caches)
    times = []
    for text, vec in zip(queries, qvecs):
        if clear_cache:
            idx.sql_filter._cache.clear()
        t0 = time.perf_counter()
        one_search(idx, how, text, vec, **kw)
        times.append(time.perf_counter() - t0)
    return np.array(times) * 1e3


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--json")
    args = ap.parse_args()

    docs, queries, _ = _wordnet.corpus_and_queries(args.docs, args.queries)
    vectors, qvecs = _textvec.vectorise(docs, queries)
    print(
        f"FilteredIndex, {len(docs):,} WordNet documents, {len(queries)} queries one at a time, k=10, "
        f"OMP threads {os.environ.get('OMP_NUM_THREADS', os.cpu_count())}, Python {platform.python_version()}"
    )
    header = f"{'kind':<10} {'restriction':<20} {'share':>6} {'mean ms':>8} {'p50 ms':>8} {'vs unf.':>8}"
    print(header)
    print("-" * len(header))
    rows = []
    for kind in args.kinds.split(","):
        try:
            t0 = time.perf_counter()
            idx, how = build(kind, docs, vectors)
            build_s = time.perf_counter() - t0
        except ImportError as e:
            print(f"{kind:<10} skipped: {e}")
            continue
        base = timed(idx, how, queries, qvecs)
        cases = [("unfiltered", 1.0, base)]
        for s in (1, 10, 100, 500):
            f = f"bucket < {s}"
            cases.append((f"{f} (hit)", s / 1000, timed(idx, how, queries, qvecs, filter=f)))
            cases.append((f"{f} (miss)", s / 1000, timed(idx, how, queries, qvecs, clear_cache=True, filter=f)))
        cases.append(("roles (hit)", 0.1, timed(idx, how, queries, qvecs, roles=["r3"])))
        for name, share, t in cases:
            rows.append(dict(kind=kind, restriction=name, share=share, mean_ms=t.mean(), p50_ms=np.median(t),
                             build_s=build_s))
            print(f"{kind:<10} {name:<20} {share:>6.1%} {t.mean():>8.3f} {np.median(t):>8.3f} "
                  f"{t.mean() / base.mean():>7.2f}x")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(rows, fh, indent=2)


if __name__ == "__main__":
    main()
