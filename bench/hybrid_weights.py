"""Hybrid quality on WordNet per embedding model and fusion weights: recall@10 of the BM25
side alone, the vector side alone, and hybrid search at several text / vector weights.

Data (bench/_wordnet.py): 100,000 WordNet 3.0 synset documents (lemmas and definition),
2,000 of their usage examples as queries, the relevant document of a query being its
source synset. Vectors (bench/_textvec.py): "wordllama", the sentence-embedding model
shipped inside the wordllama wheel (256-d), and "tfidf", a TF-IDF + SVD stand-in (128-d).
The BM25 side is built once and shared; every hybrid row runs search() with the tuner's
depths (the default) and only the weights changed; 0.1 / 1.0 is the default.

Usage: python -P bench/hybrid_weights.py [--docs 100000] [--queries 2000] [--k 10]
       [--models wordllama,tfidf] [--json out.json]
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.append(str(Path(__file__).resolve().parent))  # after the standard library

import _textvec  # noqa: E402
import _wordnet  # noqa: E402

from korvex_engine.indexes._braid_impl import _BraidCore  # noqa: E402
from korvex_engine.indexes._bm25_impl import _RelevanceCore  # noqa: E402
from korvex_engine.indexes._korvex_impl import _KorvexCore  # noqa: E402

WEIGHTS = [(0.1, 1.0), (0.3, 1.0), (1.0, 1.0), (1.0, 0.3), (1.0, 0.1)]  # (text, vector); the first is the default


def positions(results, k):
    out = np.full((len(results), k), -1, np.int64)
    for i, row in enumerate(results):
        for j, r in enumerate(row[:k]):
            out[i, j] = int(r.id)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--models", default="wordllama,tfidf")
    ap.add_argument("--json")
    args = ap.parse_args()
    k = args.k

    docs, queries, rel = _wordnet.corpus_and_queries(args.docs, args.queries)
    ids = [str(i) for i in range(len(docs))]
    t0 = time.perf_counter()
    text = _RelevanceCore()
    text.add(ids, docs)
    text_s = time.perf_counter() - t0
    bm25 = _textvec.recall_ndcg(text.search_raw(queries, k=k)[0], rel, k)[0]

    rows = []
    for model in args.models.split(","):
        try:
            t0 = time.perf_counter()
            dvec, qvec = _textvec.embed(docs, queries, model)
            embed_s = time.perf_counter() - t0
        except ImportError as e:
            print(f"{model}: skipped ({e})")
            continue
        vector = _KorvexCore()
        vector.add(ids, dvec)
        row = {"model": f"{model} {dvec.shape[1]}d", "embed_s": embed_s, "bm25": bm25,
               "vectors": _textvec.recall_ndcg(vector.search_raw(qvec, k=k)[0], rel, k)[0]}
        for wt, wv in WEIGHTS:
            hybrid = _BraidCore(text_index=text, vector_index=vector, top_k=k, alpha_text=wt, alpha_vector=wv)
            row[f"{wt:g}/{wv:g}"] = _textvec.recall_ndcg(positions(hybrid.search(queries, qvec, k=k), k), rel, k)[0]
        rows.append(row)

    print(f"WordNet: {len(docs):,} documents, {len(queries):,} queries, recall@{k}; "
          f"threads {os.cpu_count()}, BM25 build {text_s:.1f} s")
    names = [f"{wt:g}/{wv:g}" for wt, wv in WEIGHTS]
    header = f"{'vectors':<16} {'BM25 alone':>10} {'vectors alone':>13} " + " ".join(
        f"{'hybrid ' + n:>13}" for n in names)
    print(header)
    print("-" * len(header))
    for r in rows:
        print(f"{r['model']:<16} {r['bm25']:>10.3f} {r['vectors']:>13.3f} " + " ".join(
            f"{r[n]:>13.3f}" for n in names))
    print("hybrid t/v: search() with alpha_text = t, alpha_vector = v, tuned depths; 0.1/1 is the default")
    if args.json:
        Path(args.json).write_text(json.dumps(rows, indent=2))


if __name__ == "__main__":
    main()
