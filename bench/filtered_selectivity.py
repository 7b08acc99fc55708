"""What a cached filter costs each index kind inside a FilteredIndex, by selectivity.

Every kind is searched unfiltered and with filters allowing 1%, 10%, 50% and 100% of the
documents; each filtered figure is a ratio to the unfiltered search of the same index in
the same run. The filters' positions come from the store's cache (each filter is asked
once before timing), so no SQLite work is timed: what is left is what the index does with
the positions.

Data (synthetic, so the sizes need no corpus): texts of 8-24 words drawn from 20,000
made-up words with Zipf frequencies, queries of 3 words of a random document; vectors
64-d, 1,000 Gaussian clusters. Metadata `b` = a random permutation of the positions
modulo 1000, so "b < S" allows exactly S/1000 of the documents, scattered.
Sizes: 1,000,000 documents for the vector index, 300,000 for the others; the streaming
index holds them in 6 shards of 50,000 (its default BM25 + vector shards); the hybrid
index is hash-match + vector.

Single: one query per call (k = 10), the five cases taken in turn for every query (in a
rotating order), so load on the machine falls on all of them alike; medians of --rounds
calls each.
Batch: one call of --batch queries; medians of --batch-rounds calls.

Usage: python -P bench/filtered_selectivity.py [--kinds vector,postings,hashmatch,bm25,hybrid,streaming]
       [--vector-docs 1000000] [--docs 300000] [--rounds 1000] [--batch 200] [--batch-rounds 9]
       [--json out.json]
"""

import argparse
import json
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np

sys.path.append(str(Path(__file__).resolve().parents[1] / "tools"))  # after the standard library

from make_tuner_models import make_words  # noqa: E402

from korvex_engine._guarded_index import FilteredIndex  # noqa: E402

SHARES = (10, 100, 500, 1000)  # "b < S" allows S/1000 of the documents
DIM = 64
N_QUERIES = 200


def texts_and_queries(n, n_queries, rng):
    words = np.array(make_words(rng, 20_000))
    p = 1.0 / np.arange(1, len(words) + 1) ** 1.05
    lengths = rng.integers(8, 25, size=n)
    flat = rng.choice(len(words), size=int(lengths.sum()), p=p / p.sum())
    starts = np.concatenate([[0], np.cumsum(lengths)])
    drawn = words[flat]
    texts = [" ".join(drawn[starts[i]:starts[i + 1]]) for i in range(n)]
    queries = [" ".join(rng.choice(drawn[starts[t]:starts[t + 1]], 3)) for t in rng.integers(0, n, n_queries)]
    return texts, queries


def vectors(n, rng, centers=1000):
    c = rng.normal(scale=4.0, size=(centers, DIM)).astype(np.float32)
    out = c[rng.integers(0, centers, n)]
    out += rng.normal(size=out.shape).astype(np.float32)
    return out


def metadata(n, rng):
    return [{"b": b} for b in (rng.permutation(n) % 1000).tolist()]


def build(kind, args, rng):
    from korvex_engine.indexes._bm25_impl import _RelevanceCore
    from korvex_engine.indexes._braid_impl import _BraidCore
    from korvex_engine.indexes._keyword_impl import _HashMatchCore
    from korvex_engine.indexes._korvex_impl import _KorvexCore
    from korvex_engine.indexes._posting_impl import _TextCore
    from korvex_engine.indexes._sharded_impl import _StreamingCore

    n = args.vector_docs if kind == "vector" else args.docs
    ids = [f"d{i}" for i in range(n)]
    meta = metadata(n, rng)
    qvecs = vectors(N_QUERIES, rng)
    if kind == "vector":
        idx = FilteredIndex(_KorvexCore())
        idx.add(ids, vectors(n, rng), metadata=meta)
        return idx, n, qvecs, None
    texts, queries = texts_and_queries(n, N_QUERIES, rng)
    if kind in ("postings", "hashmatch", "bm25"):
        cls = {"postings": _TextCore, "hashmatch": _HashMatchCore, "bm25": _RelevanceCore}[kind]
        idx = FilteredIndex(cls())
        idx.add(ids, texts, metadata=meta)
    elif kind == "hybrid":
        idx = FilteredIndex(_BraidCore(text_index=_HashMatchCore()))
        idx.add(ids, texts=texts, vectors=vectors(n, rng), metadata=meta)
    else:
        idx = FilteredIndex(_StreamingCore())
        vecs = vectors(n, rng)
        for part in np.array_split(np.arange(n), 6):
            lo, hi = int(part[0]), int(part[-1]) + 1
            idx.add(ids[lo:hi], texts[lo:hi], vecs[lo:hi], metadata=meta[lo:hi])
    return idx, n, qvecs, queries


def searcher(kind, idx, qvecs, queries):
    """search(i, batch, **kw): query i alone, or the whole query set as one batch."""
    if kind == "vector":
        return lambda i, batch, **kw: idx.search(qvecs if batch else qvecs[i], 10, **kw)
    if kind in ("postings", "hashmatch", "bm25"):
        # The text indexes take a batch through their raw search.
        return lambda i, batch, **kw: (idx.search_raw(queries, 10, **kw) if batch else idx.search(queries[i], 10, **kw))
    if kind == "hybrid":
        return lambda i, batch, **kw: idx.search(query_text=queries if batch else queries[i],
                                                 query_vector=qvecs if batch else qvecs[i], k=10, **kw)
    return lambda i, batch, **kw: idx.search(queries if batch else queries[i], qvecs if batch else qvecs[i], k=10,
                                             **kw)


def timed_rounds(search, cases, rounds, batch):
    """Median seconds per case. Every round takes the cases in turn with the same query,
    starting one case further each round: the first search of a query finds its data
    out of cache, and that falls on every case alike."""
    times = {name: [] for name, _ in cases}
    for r in range(rounds):
        for name, kw in cases[r % len(cases):] + cases[:r % len(cases)]:
            t0 = time.perf_counter()
            search(r % N_QUERIES, batch, **kw)
            times[name].append(time.perf_counter() - t0)
    return {name: float(np.median(t)) for name, t in times.items()}


def main():
    global N_QUERIES
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kinds", default="vector,postings,hashmatch,bm25,hybrid,streaming")
    ap.add_argument("--vector-docs", type=int, default=1_000_000)
    ap.add_argument("--docs", type=int, default=300_000)
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--batch", type=int, default=N_QUERIES)
    ap.add_argument("--batch-rounds", type=int, default=9)
    ap.add_argument("--json")
    args = ap.parse_args()
    N_QUERIES = args.batch

    print(f"FilteredIndex, cached filters, k=10; OMP threads {os.environ.get('OMP_NUM_THREADS', os.cpu_count())}, "
          f"Python {platform.python_version()}, load average {os.getloadavg()[0]:.1f} at start")
    cols = ["unfiltered"] + [f"{s / 10:g}%" for s in SHARES]
    header = f"{'kind':<10} {'docs':>9} {'mode':<7} {'unf. ms':>8} " + " ".join(f"{c:>7}" for c in cols[1:])
    print(header)
    print("-" * len(header))
    rows = []
    for kind in args.kinds.split(","):
        rng = np.random.default_rng(20241215)
        idx, n, qvecs, queries = build(kind, args, rng)
        search = searcher(kind, idx, qvecs, queries)
        cases = [("unfiltered", {})] + [(f"{s / 10:g}%", {"filter": f"b < {s}"}) for s in SHARES]
        for _, kw in cases:  # warm: compiled code, the store's cache, kept masks
            search(0, False, **kw)
            search(0, True, **kw)
        for mode, rounds, batch in (("single", args.rounds, False), ("batch", args.batch_rounds, True)):
            med = timed_rounds(search, cases, rounds, batch)
            base = med["unfiltered"]
            ratios = {c: med[c] / base for c in cols[1:]}
            rows.append(dict(kind=kind, docs=n, mode=mode, unfiltered_ms=base * 1e3,
                             ratios=ratios, load=os.getloadavg()[0]))
            print(f"{kind:<10} {n:>9,} {mode:<7} {base * 1e3:>8.3f} " +
                  " ".join(f"{ratios[c]:>6.2f}x" for c in cols[1:]), flush=True)
        del idx
    print(f"load average {os.getloadavg()[0]:.1f} at end")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(rows, fh, indent=2)


if __name__ == "__main__":
    main()
