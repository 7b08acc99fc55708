"""Postings text index on real text: build, incremental add, and search throughput,
beside the hash-match index and bm25s on the same corpus.

Data: WordNet 3.0 (bench/_wordnet.py): 100,000 synset documents and 1,000 usage
examples as queries (recall@10 / MRR@10 of the source synset). Every engine drops
English stop words.

Rows:
  build   100,000 documents with ids (postings: add; hash-match: add, parallel=True;
          bm25s: tokenize + index).
  add     1,000 new documents appended to the 100,000-document index. bm25s has no
          incremental add: its row is a full re-index of the 101,000 documents.
  search  search_raw of all 1,000 queries in one call, k = 10, parallel=False and
          parallel=True (all OpenMP threads); bm25s retrieve with n_threads 0 / all;
          "one at a time" is search() called once per query.
  growth  the cost of adding 1,000 documents to a postings (and hash-match) index
          of growing size: every postings add rebuilds both CSR arrays, so the cost
          grows with the postings already held.

Times are the best of --repeat runs after one warm-up (build rows: --repeat runs).

Usage: python -P bench/postings.py [--docs 100000] [--queries 1000] [--repeat 3] [--json out.json]
"""

import argparse
import json
import os
import platform
import sys
import time

import numpy as np

from korvex_engine.indexes._keyword_impl import _HashMatchCore
from korvex_engine.indexes._posting_impl import _TextCore


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hashmatch as _keyword  # noqa: E402  # shared helpers: WordNet data, timing, quality, threads
best_time, quality, set_threads = _keyword.best_time, _keyword.quality, _keyword.set_threads


def timed_once(setup, action, repeat):
    """Best time of `action(state)` over fresh `setup()` states (setup not timed)."""
    best = None
    for _ in range(repeat):
        state = setup()
        t0 = time.perf_counter()
        action(state)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--add", type=int, default=1_000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    args = ap.parse_args()

    threads = _keyword._gomp.omp_get_max_threads()
    docs, queries, relevant = _keyword._wordnet.corpus_and_queries(args.docs + args.add, args.queries)
    queries_rel = [(q, r) for q, r in zip(queries, relevant) if r < args.docs]
    queries, relevant = [q for q, _ in queries_rel], [r for _, r in queries_rel]
    base, extra = docs[:args.docs], docs[args.docs:args.docs + args.add]
    base_ids = [f"d{i}" for i in range(len(base))]
    extra_ids = [f"n{i}" for i in range(len(extra))]
    k, rows = args.k, []

    def row(kind, engine, setting, seconds, per, **more):
        rows.append(dict(kind=kind, engine=engine, setting=setting, seconds=seconds, rate=per / seconds, **more))

    engines = {
        "postings": lambda: _TextCore(),
        "hash-match": lambda: _HashMatchCore("english"),
    }
    built = {}
    for name, make in engines.items():
        def build(make=make, name=name):
            index = make()
            index.add(list(base_ids), list(base), True)
            built[name] = index
        row("build", name, "add", timed_once(lambda: None, lambda _: build(), args.repeat), len(base))

    def add_to(name):
        def setup():
            index = engines[name]()
            index.add(list(base_ids), list(base), True)
            return index
        return timed_once(setup, lambda index: index.add(list(extra_ids), list(extra), True), args.repeat)

    for name in engines:
        row("add", name, f"+{len(extra)} to {len(base)}", add_to(name), len(extra))

    import bm25s

    def bm25_build(texts):
        model = bm25s.BM25(backend="numba")
        model.index(bm25s.tokenize(texts, stopwords="en", show_progress=False), show_progress=False)
        return model

    row("build", "bm25s", "tokenize + index", best_time(lambda: bm25_build(base), args.repeat), len(base))
    row("add", "bm25s", f"re-index {len(base) + len(extra)}", best_time(lambda: bm25_build(base + extra), args.repeat),
        len(extra))

    # ---- search
    for name, index in built.items():
        ids, _ = index.search_raw(queries, k, False)
        recall, mrr = quality(np.asarray(ids).tolist(), relevant, k)
        row("search", name, "parallel=False", best_time(lambda: index.search_raw(queries, k, False), args.repeat),
            len(queries), recall=recall, mrr=mrr)
        row("search", name, f"parallel=True, {threads} thr",
            best_time(lambda: index.search_raw(queries, k, True), args.repeat), len(queries))
        row("search", name, "one at a time", best_time(lambda: [index.search(q, k) for q in queries], args.repeat),
            len(queries))
    model = bm25_build(base)
    q_tokens = bm25s.tokenize(queries, stopwords="en", return_ids=False, show_progress=False)
    known = set(model.vocab_dict)
    q_tokens = [[w for w in q if w in known] or [next(iter(known))] for q in q_tokens]
    for t in (0, threads):
        def run(t=t):
            return model.retrieve(q_tokens, k=k, n_threads=t, show_progress=False)
        more = {}
        if t == 0:
            more["recall"], more["mrr"] = quality(np.asarray(run().documents).tolist(), relevant, k)
        row("search", "bm25s (numba)", f"n_threads={t}", best_time(run, args.repeat), len(queries), **more)

    # ---- growth of the incremental add
    sizes = [s for s in (len(base) // 8, len(base) // 4, len(base) // 2, len(base)) if s > 0]
    for size in sizes:
        for name in engines:
            def setup(name=name, size=size):
                index = engines[name]()
                index.add(base_ids[:size], base[:size], True)
                return index
            sec = timed_once(setup, lambda index: index.add(list(extra_ids), list(extra), True), args.repeat)
            row("growth", name, f"+{len(extra)} to {size}", sec, len(extra))

    print(f"# WordNet: {len(base)} documents (+{len(extra)} added), {len(queries)} queries, k={k}; "
          f"{threads} OpenMP threads, {os.cpu_count()} CPUs, {platform.processor() or platform.machine()}")
    print(f"# numpy {np.__version__}, bm25s {bm25s.__version__}, python {platform.python_version()}")
    print()
    print(f"{'kind':7} {'engine':14} {'setting':24} {'seconds':>9} {'per second':>12} {'recall@10':>9} {'MRR@10':>7}")
    for r in rows:
        rec = f"{r['recall']:.3f}" if "recall" in r else ""
        mr = f"{r['mrr']:.3f}" if "mrr" in r else ""
        print(f"{r['kind']:7} {r['engine']:14} {r['setting']:24} {r['seconds']:9.4f} {r['rate']:12,.0f} "
              f"{rec:>9} {mr:>7}")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(dict(rows=rows, threads=threads), fh, indent=2)


if __name__ == "__main__":
    main()
