"""Vectors and scores for the real-text benchmarks (WordNet, bench/_wordnet.py).

`vectorise` is TF-IDF over the documents reduced by truncated SVD and L2-normalised: a
stand-in that puts texts sharing rare words near each other, needing only scikit-learn.
`embed` uses a sentence-embedding model whose weights ship inside its PyPI package
(nothing is downloaded): WordLlama's l2_supercat model, from the `bench` extra.
"""

from __future__ import annotations

import numpy as np


def vectorise(docs, queries, dim=128, seed=0):
    """(document vectors, query vectors), float32, unit length."""
    from sklearn.decomposition import TruncatedSVD
    from sklearn.feature_extraction.text import TfidfVectorizer

    tfidf = TfidfVectorizer(sublinear_tf=True, min_df=2, stop_words="english")
    svd = TruncatedSVD(dim, random_state=seed)
    d = svd.fit_transform(tfidf.fit_transform(docs)).astype(np.float32)
    q = svd.transform(tfidf.transform(queries)).astype(np.float32)
    for m in (d, q):
        m /= np.maximum(np.linalg.norm(m, axis=1, keepdims=True), 1e-12)
    return d, q


def embed(docs, queries, model="wordllama"):
    """(document vectors, query vectors), float32, unit length: "wordllama" (256-d, the
    packaged model) or "tfidf" (`vectorise`, 128-d). ImportError without wordllama."""
    if model == "tfidf":
        return vectorise(docs, queries)
    if model != "wordllama":
        raise ValueError(f"unknown model {model!r}")
    import logging
    import pathlib

    level, handlers = logging.root.level, list(logging.root.handlers)
    import wordllama
    from wordllama import WordLlama

    # The wheel ships the model's files; point the loader at them so nothing is fetched.
    m = WordLlama.load(cache_dir=pathlib.Path(wordllama.__file__).parent, disable_download=True)
    # the package sets up the root logger at import; keep the benchmarks' output to their tables
    logging.root.setLevel(level)
    logging.root.handlers[:] = handlers
    d = np.ascontiguousarray(m.embed(docs, norm=True), dtype=np.float32)
    q = np.ascontiguousarray(m.embed(queries, norm=True), dtype=np.float32)
    return d, q


def recall_ndcg(ranked, relevant, k=10):
    """Mean recall@k and nDCG@k with one relevant document per query; ``ranked`` holds
    (queries, >= k) positions with -1 in empty slots."""
    ranked = np.asarray(ranked)[:, :k]
    relevant = np.asarray(relevant)
    hit = ranked == relevant[:, None]
    rank = np.argmax(hit, axis=1)
    found = hit.any(axis=1)
    return float(found.mean()), float(np.where(found, 1.0 / np.log2(rank + 2), 0.0).mean())


if __name__ == "__main__":
    print(__doc__.splitlines()[0])
