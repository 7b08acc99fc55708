"""WordNet 3.0 as a retrieval benchmark (Debian package ``wordnet-base``).

Documents: one per synset, its lemmas (underscores as spaces) and its definition, with
the usage examples removed. Queries: the usage examples; the relevant document of a
query is the synset it was taken from. Vectors: TF-IDF over the documents reduced by
truncated SVD and L2-normalised -- a stand-in for sentence embeddings, since no
packaged embedding model is installed here.
"""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np

WORDNET_DIR = Path("/usr/share/wordnet")
_QUOTED = re.compile(r'"([^"]+)"')


def load(max_docs=None, max_queries=2000, seed=0):
    """(docs, queries, relevant): texts, query texts and each query's document position."""
    docs, queries, relevant = [], [], []
    for pos in ("noun", "verb", "adj", "adv"):
        path = WORDNET_DIR / f"data.{pos}"
        if not path.exists():
            raise SystemExit(f"{path} not found: install Debian's wordnet-base package")
        with open(path, encoding="latin-1") as fh:
            for line in fh:
                if line.startswith("  "):
                    continue  # licence header
                head, _, gloss = line.partition(" | ")
                fields = head.split()
                n_words = int(fields[3], 16)
                lemmas = " ".join(fields[4 + 2 * i].replace("_", " ") for i in range(n_words))
                examples = _QUOTED.findall(gloss)
                definition = _QUOTED.sub("", gloss).replace(";", " ").strip()
                doc_id = len(docs)
                docs.append(f"{lemmas}: {definition}")
                for ex in examples:
                    queries.append(ex.strip())
                    relevant.append(doc_id)
    rng = np.random.default_rng(seed)
    if max_docs is not None and max_docs < len(docs):
        keep = np.sort(rng.choice(len(docs), max_docs, replace=False))
        remap = {int(d): i for i, d in enumerate(keep)}
        docs = [docs[d] for d in keep]
        pairs = [(q, remap[r]) for q, r in zip(queries, relevant) if r in remap]
        queries, relevant = [p[0] for p in pairs], [p[1] for p in pairs]
    if max_queries is not None and max_queries < len(queries):
        pick = rng.choice(len(queries), max_queries, replace=False)
        queries = [queries[i] for i in pick]
        relevant = [relevant[i] for i in pick]
    return docs, queries, np.asarray(relevant, dtype=np.int64)


def vectorise(docs, queries, dim=128, seed=0):
    """TF-IDF + truncated SVD vectors (float32, unit length) for documents and queries."""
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
    """Mean recall@k and nDCG@k with one relevant document per query; ``ranked`` is
    (queries, >=k) positions, -1 for empty slots."""
    ranked = np.asarray(ranked)[:, :k]
    hit = ranked == relevant[:, None]
    rank = np.argmax(hit, axis=1)
    found = hit.any(axis=1)
    return float(found.mean()), float(np.where(found, 1.0 / np.log2(rank + 2), 0.0).mean())
