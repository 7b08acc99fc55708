"""Measure the text→vector cascade and write the search-depth tuner's model files.

    python tools/make_tuner_models.py [--out korvex_engine/tuning/models] [--queries 200]

Writes ``relevance.npz`` (BM25 text side) and ``lookup.npz`` (term-presence text side).
The run is deterministic (fixed seeds, one thread's worth of NumPy work per query) and
takes a few minutes.

What is measured
----------------
A hybrid search runs the text index for its top D documents (the text depth), ranks only
those by exact squared L2 distance to the query vector and keeps the best V (the vector
depth), then fuses the two ranked lists by weighted reciprocal rank (constant 2, text
weight 0.1, vector weight 1.0: the hybrid index's defaults) and returns the top k. The
reference is the same fusion over the *full* rankings: every document that the text side
scores above zero, and every document by exact distance. The recall of a cascade is the
share of the reference top k that it returns, averaged over the queries.

The grid: corpus sizes 1,000 … 100,000 (nested prefixes of one corpus), cutoffs k of
1 … 100 and text depths D of 1 … 4,096. For each point the file stores the recall, the
recall that one more text candidate buys there (its natural log), the recall with the
depth held at the cutoff and at the deepest useful depth, the vector depth per cutoff and
one price (recall per extra candidate worth paying for) per speed preference.

The data
--------
A generated corpus with correlated text and vectors, so that text hits and vector
neighbours overlap as they do for real embeddings of real text:

- 20,000 pronounceable made-up words with a Zipf popularity, 400 topics each owning 80
  words, and a random 64-dimensional embedding per word and per topic;
- a document picks a topic (Zipf over topics) and 12-40 words, 60 % from its topic and
  40 % from the whole vocabulary; its vector is the topic's embedding plus the mean of
  its words' embeddings plus Gaussian noise;
- a query picks a target document among the first N, takes 2-5 of its distinct words
  (sometimes one more word of the same topic) and a vector near the target's.

The text side is the package's own index of each kind with its default settings: the
BM25 relevance index for "relevance" and the postings index (distinct stemmed query terms
present) for "lookup", each asked once per query for its full ranking. The cascade takes
the first D positions of that ranking, exactly what a search at depth D returns.

With ``--through-index`` every cascade is run by the package's hybrid index itself
(``_BraidCore`` over that text index and a quantised vector index fitted on the same
prefix, text and vector depths fixed per grid point), so the models describe what the
hybrid index returns, quantisation and its fusion's tie-breaking included. The reference
stays the fusion of the full, exact rankings.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

SEED = 20241214
CORPUS_SIZES = np.array([1_000, 3_000, 10_000, 30_000, 100_000], dtype=np.int64)
CUTOFFS = np.array([1, 5, 10, 20, 50, 100], dtype=np.int64)
DEPTHS = np.array([1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 4096], dtype=np.int64)
VECTOR_FACTORS = (1, 2, 3, 5, 10)  # vector depth candidates, in multiples of k
RRF_CONSTANT, TEXT_WEIGHT, VECTOR_WEIGHT = 2, 0.1, 1.0
SPEED_PREFERENCES = ("fast", "balanced", "accurate")
PRICES = np.array([1e-3, 1e-4, 1e-5])  # recall one more text candidate must buy
VECTOR_K_CORPUS = 10_000  # corpus size on which the vector depths are chosen
PLATEAU = 0.001  # recall within this of the deepest measured counts as saturated
VALUE_FLOOR = 1e-12
DIM = 64


# ---- corpus -------------------------------------------------------------------------


def make_words(rng, n):
    onsets = list("bcdfghjklmnprstvwz") + ["br", "ch", "cl", "dr", "gr", "kr", "pl", "sh", "st", "tr", "th"]
    vowels = ["a", "e", "i", "o", "u", "ai", "ea", "io", "ou"]
    codas = ["", "", "", "n", "r", "s", "l", "m", "x", "nd", "rt"]
    words, seen = [], set()
    while len(words) < n:
        syllables = rng.integers(2, 5)
        w = "".join(onsets[rng.integers(len(onsets))] + vowels[rng.integers(len(vowels))] for _ in range(syllables))
        w += codas[rng.integers(len(codas))]
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


def zipf_probs(n, s=1.05):
    p = 1.0 / np.arange(1, n + 1) ** s
    return p / p.sum()


def make_corpus(n_docs, rng):
    n_words, n_topics, per_topic = 20_000, 400, 80
    words = make_words(rng, n_words)
    word_emb = rng.normal(size=(n_words, DIM)).astype(np.float32)
    topic_emb = (rng.normal(size=(n_topics, DIM)) * 1.5).astype(np.float32)
    topic_words = np.stack([rng.choice(n_words, per_topic, replace=False) for _ in range(n_topics)])
    global_p, topic_p, inner_p = zipf_probs(n_words), zipf_probs(n_topics, 0.8), zipf_probs(per_topic, 0.9)
    topics = rng.choice(n_topics, size=n_docs, p=topic_p)
    lengths = rng.integers(12, 41, size=n_docs)
    doc_words, texts = [], []
    vectors = np.empty((n_docs, DIM), dtype=np.float32)
    for i in range(n_docs):
        n_topic = int(round(lengths[i] * 0.6))
        ws = np.concatenate([topic_words[topics[i]][rng.choice(per_topic, n_topic, p=inner_p)],
                             rng.choice(n_words, lengths[i] - n_topic, p=global_p)])
        rng.shuffle(ws)
        doc_words.append(ws)
        texts.append(" ".join(words[w] for w in ws))
        vectors[i] = topic_emb[topics[i]] * 0.5 + word_emb[ws].mean(axis=0) * 4.0 + rng.normal(size=DIM) * 0.3
    return dict(words=words, texts=texts, vectors=vectors, doc_words=doc_words, topics=topics,
                topic_words=topic_words)


def make_queries(corpus, n_docs, n_queries, rng):
    words, texts, vecs = corpus["words"], [], []
    targets = rng.choice(n_docs, size=n_queries, replace=False)
    for t in targets:
        own = np.unique(corpus["doc_words"][t])
        picked = list(rng.choice(own, size=min(len(own), int(rng.integers(2, 6))), replace=False))
        if rng.random() < 0.3:
            picked.append(rng.choice(corpus["topic_words"][corpus["topics"][t]]))
        texts.append(" ".join(words[w] for w in picked))
        vecs.append(corpus["vectors"][t] + rng.normal(size=DIM).astype(np.float32) * 0.3)
    return texts, np.asarray(vecs, dtype=np.float32)


# ---- text sides ---------------------------------------------------------------------


class TextSide:
    """The package's own text index of a kind, asked for its full ranking of a query."""

    def __init__(self, kind, texts):
        if kind == "relevance":
            from korvex_engine.indexes._bm25_impl import _RelevanceCore as cls
        else:
            from korvex_engine.indexes._posting_impl import _TextCore as cls
        self._index = cls()
        self._index.fit(list(texts))
        self._n = len(texts)

    def rankings(self, queries, chunk=16):
        """Per query: every position in the index's own order (best first) and its score."""
        for start in range(0, len(queries), chunk):
            pos, scores = self._index.search_raw(list(queries[start:start + chunk]), k=self._n)
            for p, s in zip(pos, scores):
                keep = p >= 0
                yield p[keep], s[keep]


# ---- measurement --------------------------------------------------------------------


def rrf_top(text_order, vec_order, k):
    """Weighted RRF of two ranked id lists (text first), top k, ties in first-seen order."""
    ids = np.concatenate([text_order, vec_order])
    contrib = np.concatenate([TEXT_WEIGHT / (RRF_CONSTANT + np.arange(len(text_order)) + 1.0),
                              VECTOR_WEIGHT / (RRF_CONSTANT + np.arange(len(vec_order)) + 1.0)])
    uniq, first, inverse = np.unique(ids, return_index=True, return_inverse=True)
    score = np.zeros(len(uniq))
    np.add.at(score, inverse, contrib)
    order = np.lexsort((first, -score))  # by score, then first seen
    return uniq[order[:k]]


def measure(side, doc_vecs, queries, qvecs, n_docs, vector_k):
    """recall[k, d] and the recall with the depth held at k, for one corpus size."""
    recall = np.zeros((len(CUTOFFS), len(DEPTHS)))
    at_cutoff = np.zeros(len(CUTOFFS))
    docs = doc_vecs[:n_docs].astype(np.float64)
    for qi, (text_order, s) in enumerate(side.rankings(queries)):
        # The cascade takes the index's own top D; the reference ranks its matches only.
        matched = text_order[s > 0]
        d = ((docs - qvecs[qi]) ** 2).sum(axis=1)
        vec_full = np.argsort(d, kind="stable")
        # The reference: fusion of the full rankings. Beyond vector rank 5,000 a document
        # gains under 2e-4, far below any top-100 score, so the list is cut there.
        truth = rrf_top(matched, vec_full[:5000], int(CUTOFFS[-1]))

        def cascade(depth, out, col):
            cand = text_order[:depth]
            by_distance = cand[np.argsort(d[cand], kind="stable")]
            for ki, k in enumerate(CUTOFFS):
                got = rrf_top(cand, by_distance[: int(vector_k[ki])], int(k))
                want = truth[: int(k)]
                hit = len(np.intersect1d(got, want)) / len(want)
                if col is None:
                    if depth == k:
                        out[ki] += hit
                else:
                    out[ki, col] += hit

        for di, depth in enumerate(DEPTHS):
            cascade(int(depth), recall, di)
        for k in CUTOFFS:
            cascade(int(k), at_cutoff, None)
    return recall / len(queries), at_cutoff / len(queries)


class HybridRunner:
    """Runs cascades through the hybrid index over one corpus prefix."""

    def __init__(self, side, texts, doc_vecs, n_docs):
        from korvex_engine.indexes._braid_impl import _BraidCore
        from korvex_engine.indexes._korvex_impl import _KorvexCore

        self._braid = _BraidCore
        # A fresh text index of the side's class filled by add, so that it holds ids and
        # its size (which the hybrid's depths are capped by) is the document count.
        ids = [str(i) for i in range(n_docs)]
        self._text = type(side._index)()
        self._text.add(ids, list(texts[:n_docs]))
        self._vector = _KorvexCore()
        self._vector.add(ids, np.ascontiguousarray(doc_vecs[:n_docs], dtype=np.float32))

    def top(self, queries, qvecs, depth, vector_k, k):
        index = self._braid(text_index=self._text, vector_index=self._vector, text_k=int(depth),
                            vector_k=int(vector_k))
        return [np.array([int(r.id) for r in row], dtype=np.int64)
                for row in index.search(list(queries), qvecs, k=int(k))]


def reference_tops(side, doc_vecs, queries, qvecs, n_docs):
    """Per query, the top of the fusion of the full, exact rankings (as in measure)."""
    docs = doc_vecs[:n_docs].astype(np.float64)
    out = []
    for qi, (text_order, s) in enumerate(side.rankings(queries)):
        d = ((docs - qvecs[qi]) ** 2).sum(axis=1)
        out.append(rrf_top(text_order[s > 0], np.argsort(d, kind="stable")[:5000], int(CUTOFFS[-1])))
    return out


def measure_index(runner, truth, queries, qvecs, vector_k, depths=DEPTHS, cutoffs=CUTOFFS):
    """recall[k, d] and the recall with the depth held at k, measured through the index."""
    recall = np.zeros((len(cutoffs), len(depths)))
    at_cutoff = np.zeros(len(cutoffs))

    def score(depth, ki, k):
        got = runner.top(queries, qvecs, depth, vector_k[ki], k)
        return np.mean([len(np.intersect1d(g, t[: int(k)])) / int(k) for g, t in zip(got, truth)])

    for ki, k in enumerate(cutoffs):
        for di, depth in enumerate(depths):
            recall[ki, di] = score(depth, ki, k)
        at_cutoff[ki] = score(int(k), ki, k)
    return recall, at_cutoff


def choose_vector_k_index(kind, corpus):
    """choose_vector_k, with the deep cascades run through the hybrid index."""
    n = VECTOR_K_CORPUS
    queries, qvecs = make_queries(corpus, n, 100, np.random.default_rng(SEED - 1))
    side = TextSide(kind, corpus["texts"][:n])
    truth = reference_tops(side, corpus["vectors"], queries, qvecs, n)
    runner = HybridRunner(side, corpus["texts"], corpus["vectors"], n)
    out = []
    for k in CUTOFFS:
        best = {}
        for f in VECTOR_FACTORS:
            r, _ = measure_index(runner, truth, queries, qvecs, [int(k) * f], depths=DEPTHS[-1:], cutoffs=[k])
            best[f] = r[0, 0]
        top = max(best.values())
        out.append(int(k) * min(f for f in VECTOR_FACTORS if best[f] >= top - 0.01))
    return np.maximum.accumulate(np.asarray(out, dtype=np.int64))


def choose_vector_k(side, doc_vecs, queries, qvecs, n_docs):
    """Smallest multiple of k whose deep-cascade recall is within 0.01 of the best."""
    out = []
    for k in CUTOFFS:
        best = {}
        for f in VECTOR_FACTORS:
            vk = np.full(len(CUTOFFS), int(k) * f)
            r, _ = measure(side, doc_vecs, queries, qvecs, n_docs, vk)
            best[f] = r[list(CUTOFFS).index(k), -1]
        top = max(best.values())
        out.append(int(k) * min(f for f in VECTOR_FACTORS if best[f] >= top - 0.01))
    return np.maximum.accumulate(np.asarray(out, dtype=np.int64))


def value_per_candidate(curve):
    """Recall one more text candidate buys at each depth node (non-increasing)."""
    r = np.maximum.accumulate(curve)
    slopes = np.diff(r) / np.diff(DEPTHS)
    last = slopes[-1] * DEPTHS[-2] / DEPTHS[-1]
    v = np.minimum.accumulate(np.append(slopes, last))
    return np.maximum(v, VALUE_FLOOR)


def encode(values, lo, hi):
    return np.clip(np.rint((values - lo) / (hi - lo) * 65535.0), 0, 65535).astype(np.uint16)


def build_model(kind, corpus, n_queries, log, through_index=False):
    C, K, D = len(CORPUS_SIZES), len(CUTOFFS), len(DEPTHS)
    recall = np.zeros((C, K, D))
    at_cutoff = np.zeros((C, K))
    vector_k = None
    for ci, n in enumerate(CORPUS_SIZES):
        t0 = time.time()
        rng = np.random.default_rng(SEED + 1000 * ci + (0 if kind == "relevance" else 7))
        queries, qvecs = make_queries(corpus, int(n), n_queries, rng)
        side = TextSide(kind, corpus["texts"][:n])
        if vector_k is None and through_index:
            vector_k = choose_vector_k_index(kind, corpus)
            log(f"{kind}: vector depth per cutoff {dict(zip(CUTOFFS.tolist(), vector_k.tolist()))}")
        if vector_k is None:  # chosen once, for every size
            vector_k = choose_vector_k(TextSide(kind, corpus["texts"][:VECTOR_K_CORPUS]), corpus["vectors"],
                                       *make_queries(corpus, VECTOR_K_CORPUS, 100, np.random.default_rng(SEED - 1)),
                                       VECTOR_K_CORPUS)
            log(f"{kind}: vector depth per cutoff {dict(zip(CUTOFFS.tolist(), vector_k.tolist()))}")
        if through_index:
            truth = reference_tops(side, corpus["vectors"], queries, qvecs, int(n))
            runner = HybridRunner(side, corpus["texts"], corpus["vectors"], int(n))
            recall[ci], at_cutoff[ci] = measure_index(runner, truth, queries, qvecs, vector_k)
        else:
            recall[ci], at_cutoff[ci] = measure(side, corpus["vectors"], queries, qvecs, int(n), vector_k)
        log(f"{kind}: corpus {n:>7,}  recall@10 by depth "
            + " ".join(f"{d}:{r:.3f}" for d, r in zip(DEPTHS.tolist(), recall[ci, 2])) + f"  ({time.time() - t0:.0f}s)")

    recall = np.maximum.accumulate(recall, axis=2)
    # deepest useful depth: the first node where every cutoff's recall has saturated
    deepest = np.empty(C)
    at_deep_end = np.empty((C, K))
    for ci, n in enumerate(CORPUS_SIZES):
        ok = np.all(recall[ci] >= recall[ci, :, -1:] - PLATEAU, axis=0)
        di = int(np.argmax(ok))
        deepest[ci] = float(min(DEPTHS[di], n))
        at_deep_end[ci] = recall[ci, :, di]
    values = np.log(np.stack([[value_per_candidate(recall[c, k]) for k in range(K)] for c in range(C)]))
    value_range = np.array([values.min(), values.max()])
    if value_range[1] - value_range[0] < 1e-9:
        value_range[1] = value_range[0] + 1.0
    return {
        "corpus_size": CORPUS_SIZES,
        "cutoff": CUTOFFS,
        "depth": DEPTHS,
        "recall": encode(recall, 0.0, 1.0),
        "recall_range": np.array([0.0, 1.0]),
        "recall_at_deep_end": at_deep_end.astype(np.float32),
        "recall_at_cutoff": at_cutoff.astype(np.float32),
        "recall_needs_corpus": np.full(K, CORPUS_SIZES[0], dtype=np.int64),
        "log_value_per_candidate": encode(values, *value_range),
        "log_value_range": value_range,
        "deepest_depth": deepest,
        "vector_k": vector_k,
        "price": PRICES,
        "speed_preference": np.array(SPEED_PREFERENCES),
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(Path(__file__).resolve().parents[1] / "korvex_engine" / "tuning" / "models"))
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--kinds", nargs="+", default=["relevance", "lookup"])
    ap.add_argument("--through-index", action="store_true",
                    help="run every cascade through the hybrid index instead of a simulation of it")
    args = ap.parse_args(argv)
    os.environ.setdefault("DISABLE_TQDM", "1")

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    corpus = make_corpus(int(CORPUS_SIZES[-1]), np.random.default_rng(SEED))
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for kind in args.kinds:
        arrays = build_model(kind, corpus, args.queries, log, through_index=args.through_index)
        tmp = out / f".{kind}.npz.tmp"
        with open(tmp, "wb") as fh:
            np.savez_compressed(fh, **arrays)
        tmp.replace(out / f"{kind}.npz")
        log(f"wrote {out / (kind + '.npz')}")


if __name__ == "__main__":
    main()
