"""BM25 relevance index against calling bm25s directly, and against the other text indexes.

Data: WordNet 3.0 (Debian's wordnet-base): one document per synset (lemmas and
definition, usage examples removed), queries are usage examples, the relevant
document is the source synset. 100,000 documents and 1,000 queries by default.

Rows:
- bm25s direct: bm25s.tokenize (same stop words and stemmer) + BM25.retrieve on the
  same tokens, the floor our index adds to.
- relevance search_raw / search: our index (raw arrays / SearchResult records).
- with candidates: a 10% random subset of positions (our candidates vs building
  bm25s's weight_mask from them and passing it).
- hash-match / postings: the other text indexes, when built.
Times are the best of --repeat runs; "single" runs the queries one call each.
Also reports the cost of one add() on the full index (a complete rebuild by design).

    python -P bench/relevance.py [--docs 100000] [--queries 1000] [--k 10] [--json out.json]
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _wordnet import corpus_and_queries  # noqa: E402  (bench/ helper)


def best_of(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def round_robin(fns, repeat):
    """Best time and last result of each function, running them in turn."""
    best = {name: float("inf") for name in fns}
    out = {}
    for _ in range(repeat):
        for name, fn in fns.items():
            t = time.perf_counter()
            out[name] = fn()
            best[name] = min(best[name], time.perf_counter() - t)
    return best, out


def quality(positions, relevant, k):
    ranked = np.asarray(positions)[:, :k]
    hit = ranked == relevant[:, None]
    found = hit.any(axis=1)
    rank = np.argmax(hit, axis=1)
    return float(found.mean()), float(np.where(found, 1.0 / (rank + 1), 0.0).mean())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--json", help="also write the rows here")
    args = ap.parse_args()

    from korvex_engine.indexes._bm25_impl import _RelevanceCore  # sets DISABLE_TQDM before bm25s loads

    import bm25s
    import numba
    import Stemmer

    from korvex_engine._stopwords import load_stopwords

    docs, queries, relevant = corpus_and_queries(args.docs, args.queries)
    relevant = np.asarray(relevant)
    k, repeat = args.k, args.repeat
    n_threads = os.cpu_count()
    print(f"{len(docs)} documents, {len(queries)} queries, k={k}; bm25s {bm25s.__version__}, numba "
          f"{numba.__version__}, numpy {np.__version__}; {n_threads} CPUs, numba threads "
          f"{numba.config.NUMBA_NUM_THREADS}, OpenMP threads {os.environ.get('OMP_NUM_THREADS', 'default')}")

    stop, stem = load_stopwords("english"), Stemmer.Stemmer("english")

    def direct_fit():
        model = bm25s.BM25(method="lucene", k1=1.5, b=0.75, backend="numba")
        model.index(bm25s.tokenize(docs, stopwords=stop, stemmer=stem, show_progress=False), show_progress=False)
        return model

    def direct_search(model, qs, parallel, candidates=None):
        mask = None
        if candidates is not None:  # the caller's side of a restricted search
            mask = np.zeros(len(docs), dtype=model.dtype)
            mask[candidates] = 1.0
        tokens = bm25s.tokenize(qs, stopwords=stop, stemmer=stem, show_progress=False, return_ids=False)
        tokens = [t if t else ["\x00"] for t in tokens]
        return model.retrieve(tokens, k=k, show_progress=False, n_threads=-1 if parallel else 0,
                              weight_mask=mask)

    # Warm the JIT (both sides share numba's compiled functions).
    warm = _RelevanceCore()
    warm.fit(docs[:200])
    warm.search_raw(queries[:4], k)
    for parallel in (False, True):
        warm.search_raw(queries[:4], k, parallel=parallel)
        warm.search_raw(queries[:4], k, parallel=parallel, candidates=[0, 1, 2])

    fit_direct, model = best_of(direct_fit, 1)
    index = _RelevanceCore()
    fit_ours, _ = best_of(lambda: index.fit(list(docs)), 1)

    rng = np.random.default_rng(7)
    cands = np.sort(rng.choice(len(docs), len(docs) // 10, replace=False))

    rows = []

    def row(name, batch_s, single_s, positions, base=None, single_base=None, parallel=False):
        rec, mrr = quality(positions, relevant, k) if positions is not None else (float("nan"),) * 2
        r = {"index": name, "parallel": parallel, "batch_ms": batch_s * 1e3,
             "batch_qps": len(queries) / batch_s, "single_ms_per_query": single_s * 1e3 / len(queries),
             "batch_overhead_pct": None if base is None else 100 * (batch_s / base - 1),
             "single_overhead_pct": None if single_base is None else 100 * (single_s / single_base - 1),
             "recall@10": rec, "mrr@10": mrr}
        rows.append(r)
        return r

    single_repeat = max(1, repeat // 2)
    for parallel in (False, True):
        # Peers run round-robin so that load from elsewhere on the machine hits
        # every row alike; each row keeps its best time.
        batch = {
            "direct": lambda: direct_search(model, queries, parallel),
            "raw": lambda: index.search_raw(queries, k, parallel=parallel),
            "records": lambda: index.search(queries, k, parallel=parallel),
            "direct_mask": lambda: direct_search(model, queries, parallel, cands),
            "cands": lambda: index.search_raw(queries, k, parallel=parallel, candidates=cands),
        }
        single = {
            "direct": lambda: [direct_search(model, [q], parallel) for q in queries],
            "raw": lambda: [index.search_raw([q], k, parallel=parallel) for q in queries],
            "records": lambda: [index.search(q, k, parallel=parallel) for q in queries],
            "direct_mask": lambda: [direct_search(model, [q], parallel, cands) for q in queries],
            "cands": lambda: [index.search_raw([q], k, parallel=parallel, candidates=cands) for q in queries],
        }
        tb, outs = round_robin(batch, repeat)
        ts, _ = round_robin(single, single_repeat)
        row("bm25s direct", tb["direct"], ts["direct"], outs["direct"][0], parallel=parallel)
        row("relevance search_raw", tb["raw"], ts["raw"], outs["raw"][0], tb["direct"], ts["direct"], parallel)
        row("relevance search (records)", tb["records"], ts["records"], outs["raw"][0], tb["direct"],
            ts["direct"], parallel)
        row("bm25s direct, weight_mask 10%", tb["direct_mask"], ts["direct_mask"], None, parallel=parallel)
        row("relevance search_raw, candidates 10%", tb["cands"], ts["cands"], None, tb["direct_mask"],
            ts["direct_mask"], parallel)

    peers = [("hash-match", "korvex_engine.indexes._keyword_impl", "_HashMatchCore"),
             ("postings", "korvex_engine.indexes._posting_impl", "_TextCore")]
    for name, module, cls in peers:
        try:
            peer = getattr(importlib.import_module(module), cls)()
        except (ImportError, AttributeError):
            print(f"{name}: not built, skipped")
            continue
        peer.fit(list(docs), parallel=True)
        for parallel in (False, True):
            t_p, (pos, _) = best_of(lambda: peer.search_raw(queries, k, parallel=parallel), repeat)
            s_p, _ = best_of(lambda: [peer.search_raw([q], k, parallel=parallel) for q in queries], single_repeat)
            row(name, t_p, s_p, pos, parallel=parallel)

    add_s, _ = best_of(lambda: index.add(["added"], ["one more document about benchmarks"]), 1)

    header = f"{'index':38} {'par':>3} {'batch ms':>9} {'q/s':>9} {'single ms/q':>11} {'batch +%':>8} " \
             f"{'single +%':>9} {'R@10':>6} {'MRR@10':>6}"
    print(header)
    print("-" * len(header))
    for r in rows:
        pct = lambda v: "" if v is None else f"{v:+.1f}"
        print(f"{r['index']:38} {'yes' if r['parallel'] else 'no':>3} {r['batch_ms']:9.1f} {r['batch_qps']:9.0f} "
              f"{r['single_ms_per_query']:11.3f} {pct(r['batch_overhead_pct']):>8} "
              f"{pct(r['single_overhead_pct']):>9} {r['recall@10']:6.3f} {r['mrr@10']:6.3f}")
    print(f"\nfit of {len(docs)} documents: relevance {fit_ours:.2f} s, bm25s direct {fit_direct:.2f} s")
    print(f"one add() on {len(docs)} documents (full rebuild): {add_s:.2f} s")
    if args.json:
        Path(args.json).write_text(json.dumps({"rows": rows, "fit_s": fit_ours, "fit_direct_s": fit_direct,
                                               "add_s": add_s}, indent=2))


if __name__ == "__main__":
    main()
