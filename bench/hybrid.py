"""Hybrid index quality and speed on WordNet: BM25 side alone, vector side alone, the
hybrid cascade with tuned depths and with deep fixed depths, and queries per second.

Data (bench/_wordnet.py, vectors from bench/_textvec.py): one document per WordNet 3.0
synset (lemmas and definition), queries are the synsets' usage examples, the relevant
document is the source synset. Vectors are TF-IDF + truncated SVD (a stand-in for sentence embeddings;
bench/hybrid_weights.py measures the hybrid with the packaged sentence model).

Rows:
  bm25 alone            the text side's search_raw at k
  vector alone          the vector side's search_raw at k (whole index, no cascade)
  hybrid, tuned         search() with the tuner's depths (the default)
  hybrid, deep          search() with text_k = vector_k = --deep
  hybrid _search_raw    the raw path (rank constant 60), tuned depths
  hybrid, weights 1/1   search() with equal text and vector weights (default: 0.1 / 1.0)
Also the tuner's expected_recall at k beside the recall it stands for, measured: the share
of the top k of a fusion of the full rankings that the tuned cascade returns; the overlap
of the tuned top-k with the deep top-k; single-query and batch throughput.

``--data synthetic`` runs the same rows on the tuner generator's corpus (generated words,
topic-correlated 64-d vectors; a query is three words of its target document and a vector
near the target's), where the vectors carry as much signal as the text.

Usage: python -P bench/hybrid.py [--data wordnet|synthetic] [--docs N] [--queries 2000] [--k 10] [--deep 1000]
       [--single 300] [--json out.json]
"""

import argparse
import json
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _textvec  # noqa: E402
import _wordnet  # noqa: E402

from korvex_engine.indexes._braid_impl import _BraidCore  # noqa: E402


def positions(results, k):
    out = np.full((len(results), k), -1, np.int64)
    for i, row in enumerate(results):
        for j, r in enumerate(row[:k]):
            out[i, j] = int(r.id)
    return out


def tuner_recall(index, queries, qvec, dvec, k, n_ref, chunk=50):
    """Recall in the tuner's sense over the first n_ref queries: the share of the top k of
    a fusion of the *full* rankings (every BM25 match, every document by exact float
    distance; the default fusion, rank constant 2 and weights 0.1 / 1.0) that the tuned
    cascade returns."""
    from korvex_engine.fusion.rrf import ReciprocalRankFusion

    fuse = ReciprocalRankFusion(weights=[0.1, 1.0])
    tuned = index.search(queries[:n_ref], qvec[:n_ref], k=k)
    shares = []
    for start in range(0, n_ref, chunk):
        P, S = index.text_index.search_raw(queries[start:min(start + chunk, n_ref)], k=index.size)
        for j in range(len(P)):
            i = start + j
            matched = P[j][(P[j] >= 0) & (S[j] > 0)]
            order = np.argsort(((dvec - qvec[i]) ** 2).sum(axis=1), kind="stable")[:5000]
            ref, _ = fuse([(matched, np.zeros(len(matched))), (order, np.zeros(len(order)))], k=k)
            ref = set(ref[ref >= 0].tolist())
            got = {int(r.id) for r in tuned[i]}
            shares.append(len(got & ref) / max(1, len(ref)))
    return float(np.mean(shares))


def synthetic(n_docs, n_queries, seed=20241214):
    """Generated text with correlated vectors (the tuner generator's corpus): a query is 3
    distinct words of one target document and a vector near that document's."""
    sys.path.append(str(Path(__file__).resolve().parents[1] / "tools"))
    import make_tuner_models as gen

    rng = np.random.default_rng(seed)
    corpus = gen.make_corpus(n_docs, rng)
    targets = rng.choice(n_docs, size=n_queries, replace=False)
    queries = []
    for t in targets:
        own = np.unique(corpus["doc_words"][t])
        queries.append(" ".join(corpus["words"][w] for w in rng.choice(own, size=min(3, len(own)), replace=False)))
    noise = rng.normal(size=(n_queries, corpus["vectors"].shape[1])).astype(np.float32) * 1.5
    return corpus["texts"], queries, targets.astype(np.int64), corpus["vectors"], corpus["vectors"][targets] + noise


def timed(fn):
    t0 = time.perf_counter()
    value = fn()
    return value, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", choices=["wordnet", "synthetic"], default="wordnet")
    ap.add_argument("--docs", type=int, default=200_000, help="documents (WordNet: a sample of the synsets)")
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--deep", type=int, default=1000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--single", type=int, default=300, help="queries timed one at a time")
    ap.add_argument("--ref-queries", type=int, default=200, help="queries of the full-ranking reference")
    ap.add_argument("--json")
    args = ap.parse_args()
    k = args.k

    if args.data == "wordnet":
        docs, queries, rel = _wordnet.corpus_and_queries(args.docs, args.queries)
        rel = np.asarray(rel)
        dvec, qvec = _textvec.vectorise(docs, queries, args.dim)
        described = f"WordNet: {len(docs)} documents, {len(queries)} queries, vectors TF-IDF+SVD dim {args.dim}"
    else:
        docs, queries, rel, dvec, qvec = synthetic(min(args.docs, 100_000), args.queries)
        described = (f"synthetic: {len(docs)} generated documents with correlated 64-d vectors, "
                     f"{len(queries)} queries")
    ids = [str(i) for i in range(len(docs))]

    index = _BraidCore(top_k=k)
    _, build_s = timed(lambda: index.add(ids, docs, dvec))
    deep = _BraidCore(text_index=index.text_index, vector_index=index.vector_index, text_k=args.deep,
                      vector_k=args.deep, top_k=k)

    for parallel in (False, True):  # warm up: the BM25 kernels compile on first use of each path
        index.search(queries[:2], qvec[:2], k=k, parallel=parallel)
    equal = _BraidCore(text_index=index.text_index, vector_index=index.vector_index, top_k=k, alpha_text=1.0,
                       alpha_vector=1.0)
    rows = []

    def row(name, ranked, seconds):
        r, n = _textvec.recall_ndcg(ranked, rel, k)
        rows.append({"method": name, "recall@k": r, "ndcg@k": n, "qps_batch": len(queries) / seconds})

    (P, _), s = timed(lambda: index.text_index.search_raw(queries, k=k))
    row("bm25 alone", P, s)
    (P, _), s = timed(lambda: index.vector_index.search_raw(qvec, k=k))
    row("vector alone", P, s)
    tuned, s = timed(lambda: index.search(queries, qvec, k=k))
    row("hybrid, tuned depths", positions(tuned, k), s)
    deep_res, s = timed(lambda: deep.search(queries, qvec, k=k))
    row(f"hybrid, depths {args.deep}", positions(deep_res, k), s)
    (P, _), s = timed(lambda: index._search_raw(queries, qvec, k))
    row("hybrid _search_raw (rrf 60)", P, s)
    eq, s = timed(lambda: equal.search(queries, qvec, k=k))
    row("hybrid, tuned, weights 1/1", positions(eq, k), s)

    t_pos, d_pos = positions(tuned, k), positions(deep_res, k)
    overlap = np.mean([len(set(a[a >= 0]) & set(b[b >= 0])) / max(1, (b >= 0).sum()) for a, b in zip(t_pos, d_pos)])
    measured = tuner_recall(index, queries, qvec, dvec, k, min(args.ref_queries, len(queries)))

    n1 = min(args.single, len(queries))
    _, s1 = timed(lambda: [index.search(queries[i], qvec[i], k=k) for i in range(n1)])
    _, s1p = timed(lambda: index.search(queries, qvec, k=k, parallel=True))

    print(f"{described}, k={k}")
    print(f"threads: {os.cpu_count()}  build (add of all documents): {build_s:.1f} s")
    print(f"{'method':32s} {'recall@k':>9s} {'nDCG@k':>8s} {'QPS (batch)':>12s}")
    for r in rows:
        print(f"{r['method']:32s} {r['recall@k']:9.4f} {r['ndcg@k']:8.4f} {r['qps_batch']:12.0f}")
    print(f"tuner expected_recall at k={k}: {index.expected_recall:.4f}; measured (fusion of full rankings, "
          f"{min(args.ref_queries, len(queries))} queries): {measured:.4f}")
    print(f"overlap of tuned top-{k} with depth-{args.deep} top-{k}: {overlap:.4f}")
    print(f"single-query QPS (search one at a time, {n1} queries): {n1 / s1:.0f}")
    print(f"batch QPS with parallel=True: {len(queries) / s1p:.0f}")
    if args.json:
        Path(args.json).write_text(json.dumps({
            "docs": len(docs), "queries": len(queries), "k": k, "rows": rows,
            "expected_recall": index.expected_recall, "measured_recall": measured, "overlap_vs_deep": overlap,
            "single_qps": n1 / s1, "batch_parallel_qps": len(queries) / s1p,
            "machine": platform.processor(), "threads": os.cpu_count()}, indent=2))


if __name__ == "__main__":
    main()
