"""How many hits a filtered hybrid search returns: the text -> vector cascade only reaches
the allowed documents that share a term with the query, so a selective filter can leave
fewer than k.

Data: 100,000 WordNet 3.0 synset documents (bench/_wordnet.py), 1,000 of their usage
examples as queries, vectors from the packaged wordllama model (TF-IDF + SVD without it;
bench/_textvec.py). FilteredIndex over the hybrid index with its defaults; metadata
`bucket` = position % 1000, so "bucket < S" allows exactly S/1000 of the documents.
Each query runs alone, k = 10.

Columns: the allowed share and count; the mean number of allowed documents that share a
term with the query (those the BM25 side scores above zero); the mean hits returned; the
share of queries answered with fewer than k hits.

Usage: python -P bench/filtered_hits.py [--docs 100000] [--queries 1000] [--k 10] [--json out.json]
"""

import argparse
import json
import sys
from pathlib import Path

import numpy as np

sys.path.append(str(Path(__file__).resolve().parent))  # after the standard library

import _textvec  # noqa: E402
import _wordnet  # noqa: E402

from korvex_engine._guarded_index import FilteredIndex  # noqa: E402
from korvex_engine.indexes._braid_impl import _BraidCore  # noqa: E402

BUCKETS = 1000


def sharing_a_term(text_index, queries, allowed, chunk=100):
    """Per query, how many allowed documents the BM25 side scores above zero."""
    out = []
    for start in range(0, len(queries), chunk):
        _, scores = text_index.search_raw(queries[start:start + chunk], k=len(allowed), candidates=allowed)
        out.extend((scores > 0).sum(axis=1).tolist())
    return np.array(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--json")
    args = ap.parse_args()
    k = args.k

    docs, queries, _ = _wordnet.corpus_and_queries(args.docs, args.queries)
    try:
        dvec, qvec = _textvec.embed(docs, queries, "wordllama")
        model = "wordllama 256d"
    except ImportError:
        dvec, qvec = _textvec.vectorise(docs, queries)
        model = "TF-IDF+SVD 128d"
    hybrid = _BraidCore(top_k=k)
    index = FilteredIndex(hybrid)
    n = len(docs)
    index.add([str(i) for i in range(n)], texts=docs, vectors=dvec, metadata=[{"bucket": i % BUCKETS} for i in range(n)])

    print(f"FilteredIndex(hybrid), {n:,} WordNet documents, {len(queries):,} queries one at a time, k={k}, "
          f"vectors {model}")
    header = f"{'allowed':>8} {'docs':>7} {'sharing a term':>15} {'mean hits':>10} {'< k hits':>9}"
    print(header)
    print("-" * len(header))
    rows = []
    for s in (1, 10, 100, BUCKETS):
        kw = {} if s == BUCKETS else {"filter": f"bucket < {s}"}
        hits = np.array([len(index.search(query_text=q, query_vector=v, k=k, **kw)) for q, v in zip(queries, qvec)])
        allowed = np.flatnonzero(np.arange(n) % BUCKETS < s)
        # every document at once would be a 100,000-wide result per query
        share = sharing_a_term(hybrid.text_index, queries, allowed).mean() if s <= 100 else float("nan")
        rows.append({"allowed_share": s / BUCKETS, "allowed_docs": len(allowed), "sharing_a_term": share,
                     "mean_hits": hits.mean(), "fewer_than_k": (hits < k).mean()})
        r = rows[-1]
        print(f"{r['allowed_share']:>8.1%} {r['allowed_docs']:>7,} {share:>15.1f} {r['mean_hits']:>10.2f} "
              f"{r['fewer_than_k']:>9.1%}")
    if args.json:
        Path(args.json).write_text(json.dumps(rows, indent=2))


if __name__ == "__main__":
    main()
