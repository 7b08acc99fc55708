"""Fixtures shared by the hybrid and streaming index tests: small Python sides that
record every call, a recording tuner, and a tiny real-text corpus with vectors."""

from __future__ import annotations

import numpy as np
import pytest

from korvex_engine._types import PredictionResult


class Recorder:
    """Base of the fake sides: every public call is appended to ``calls``; the side
    holds ids only (``_ids``), which also give its size and trained state."""

    def __init__(self, ids=()):
        self.calls = []
        self._ids = list(ids)

    @property
    def ids(self):
        return self._ids

    @property
    def size(self):
        return len(self._ids)

    @property
    def is_trained(self):
        return bool(self._ids)

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def names(self):
        return [c[0] for c in self.calls]


class FakeText(Recorder):
    """A text side holding ids only. ``search_raw`` ranks positions in order, or returns
    ``self.result`` when set."""

    index_type = "relevance"

    def __init__(self, ids=(), result=None):
        super().__init__(ids)
        self.result = result

    def search_raw(self, queries, k, parallel=False, candidates=None):
        self._record("search_raw", queries, k=k, parallel=parallel, candidates=candidates)
        if self.result is not None:
            return self.result
        n = len(queries)
        pos = np.full((n, k), -1, np.int64)
        m = min(k, self.size)
        pos[:, :m] = np.arange(m)
        return pos, np.where(pos >= 0, 1.0, 0.0)

    def fit(self, corpus, parallel=False):
        self._record("fit", corpus, parallel=parallel)
        self._ids = [str(i) for i in range(len(corpus))]

    def add(self, ids, texts, parallel=False):
        self._record("add", ids, texts, parallel)
        self._ids.extend(ids)

    def update(self, ids, texts):
        self._record("update", ids, texts)

    def delete(self, ids):
        self._record("delete", ids)
        gone = set(ids)
        self._ids = [i for i in self._ids if i not in gone]


class FakeVector(Recorder):
    """A vector side holding ids only; ``fail`` names a method that raises."""

    index_type = "korvex"

    def __init__(self, ids=(), fail=None):
        super().__init__(ids)
        self.fail = fail

    def _maybe_fail(self, name):
        if self.fail == name:
            raise RuntimeError(f"vector {name} failed")

    def search_raw(self, vectors, k, candidates=None, parallel=False):
        self._record("search_raw", vectors, k=k, candidates=candidates, parallel=parallel)
        n = len(vectors)
        if candidates is not None and np.ndim(candidates) == 2:
            pos = np.asarray(candidates)[:, :k][:, ::-1].copy()  # reverse the text order
            pos = np.sort(pos, axis=1)[:, ::-1]
        else:
            pos = np.tile(np.arange(min(k, self.size))[::-1], (n, 1))
        return pos.astype(np.int64), np.where(pos >= 0, 1.0, 2147483647.0)

    def fit(self, vectors, parallel=False, **kw):
        self._record("fit", vectors, parallel=parallel, **kw)
        self._maybe_fail("fit")
        self._ids = [str(i) for i in range(len(vectors))]

    def add(self, ids, vectors, parallel=False):
        self._record("add", ids, vectors, parallel)
        self._maybe_fail("add")
        self._ids.extend(ids)

    def update(self, ids, vectors):
        self._record("update", ids, vectors)
        self._maybe_fail("update")

    def delete(self, ids):
        self._record("delete", ids)
        gone = set(ids)
        self._ids = [i for i in self._ids if i not in gone]


class FakeTuner:
    """Answers text_k = 3·k, vector_k = 2·k and a recall that depends on the corpus size."""

    speed_preferences = property(lambda self: ["fast", "balanced", "accurate"])

    def __init__(self, recall=lambda n: 0.9):
        self.predictions = []
        self.recall = recall

    def predict(self, corpus_size, top_k, speed_preference="balanced"):
        self.predictions.append((corpus_size, top_k, speed_preference))
        if top_k < 1:
            raise ValueError(f"{corpus_size} passages returning {top_k} results is not a question this can answer")
        return PredictionResult(text_k=3 * top_k, vector_k=2 * top_k, top_k=min(top_k, corpus_size),
                                expected_recall=self.recall(corpus_size))


@pytest.fixture
def fake_tuner(monkeypatch):
    """Replaces the tuner lookup of both modules; records the kinds asked for."""
    from korvex_engine.indexes import _braid_impl, _sharded_impl

    tuner = FakeTuner()
    tuner.kinds = []

    def lookup(kind):
        tuner.kinds.append(kind)
        return tuner if kind == "relevance" else None

    monkeypatch.setattr(_braid_impl, "default_tuner", lookup)
    monkeypatch.setattr(_sharded_impl, "default_tuner", lookup)
    return tuner


# Small corpus with distinctive words; vectors place each document near one of four
# directions so that text and vector sides agree on the obvious answers.
DOCS = [
    "apple orchard harvest in autumn",
    "banana plantation tropical export",
    "cherry blossom spring festival",
    "durian market smell controversy",
    "apple pie recipe with cinnamon",
    "banana bread baking at home",
    "cherry tomato garden growing",
    "durian season southeast asia",
]


def doc_vectors(n=len(DOCS), dim=8, seed=7):
    rng = np.random.default_rng(seed)
    centers = np.eye(dim, dtype=np.float32)[:4] * 4.0
    return (centers[np.arange(n) % 4] + rng.normal(0, 0.3, (n, dim))).astype(np.float32)


@pytest.fixture
def corpus():
    return list(DOCS), doc_vectors()
