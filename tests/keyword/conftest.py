"""Fixtures for the hash-match index tests: a small corpus, a pure-Python model of
what the index must hold, and readers of a saved directory."""

import json
import re
from pathlib import Path

import numpy as np
import pytest

from korvex_engine.indexes import _keyword_impl
from korvex_engine.indexes._keyword_impl import _HashMatchCore


@pytest.fixture
def impl():
    return _keyword_impl


@pytest.fixture
def Index():
    return _HashMatchCore


@pytest.fixture
def corpus():
    return [
        "The quick brown fox",          # 0
        "jumps over the lazy dog",      # 1
        "quick quick dog",              # 2
        "a fox and a dog",              # 3
        "nothing in common here",       # 4
    ]


@pytest.fixture
def fitted(Index, corpus):
    index = Index(None)
    index.fit(list(corpus))
    return index


def _read_saved(directory):
    directory = Path(directory)
    vocab = json.loads((directory / "vocab.json").read_text())
    indptr = np.load(directory / "indptr.npy")
    indices = np.load(directory / "indices.npy")
    config = json.loads((directory / "config.json").read_text())
    return vocab, indptr, indices, config


@pytest.fixture
def postings(tmp_path):
    """term -> list of positions of a (trained) index, read from a save."""
    counter = iter(range(10**6))

    def read(index):
        directory = tmp_path / f"snap{next(counter)}"
        index.save(str(directory))
        vocab, indptr, indices, _ = _read_saved(directory)
        assert indptr.dtype == np.int64 and indices.dtype == np.int32
        return {term: indices[indptr[t]:indptr[t + 1]].tolist() for term, t in vocab.items()}

    return read


@pytest.fixture
def read_saved():
    return _read_saved


@pytest.fixture
def terms_of(Index, postings):
    """The set of terms the index makes of one text (stop words per `lang`)."""

    def terms(text, lang=None):
        index = Index(lang)
        index.fit([text])
        return set(postings(index))

    return terms


def model_terms(text, stop=()):
    return {t for t in re.findall(r"\w+", text.lower()) if t not in stop}


def model_search(docs, query, k, candidates=None, stop=()):
    """Brute-force ranking: distinct matching terms, ties by lower position.
    `docs` holds texts or, for speed, their term sets."""
    q = model_terms(query, stop)
    scored = []
    for pos, doc in enumerate(docs):
        if candidates is not None and pos not in candidates:
            continue
        c = len(q & (doc if isinstance(doc, set) else model_terms(doc, stop)))
        if c:
            scored.append((-c, pos))
    scored.sort()
    return [(pos, float(-c)) for c, pos in scored[:k]]


@pytest.fixture
def model():
    class Model:
        terms = staticmethod(model_terms)
        search = staticmethod(model_search)

    return Model
