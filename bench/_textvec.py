"""Vectors and scores for the real-text benchmarks (WordNet, bench/_wordnet.py).

No packaged sentence-embedding model is installed here, so document and query vectors
are TF-IDF over the documents reduced by truncated SVD and L2-normalised: a stand-in that
puts texts sharing rare words near each other.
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
