"""Calls of every kind that threads run back to back: searches, writes, saves and
loads of each index kind, filtered or not, and of the filter store. Used by the
fork and exit tests (in child interpreters) and by bench/fork_latency.py.

    ops = workloads(kind, filtered, directory)   # {"search": fn, "write": fn, ...}

Each fn makes one call; a thread loops over it.
"""

import itertools
import os

import numpy as np

KINDS = ["vector", "postings", "hashmatch", "bm25", "hybrid", "streaming"]
OPS = ["search", "write", "save", "load"]

N, DIM = 400, 16
_rng = np.random.default_rng(3)
VECTORS = _rng.normal(size=(N + 64, DIM)).astype(np.float32)
_WORDS = ["w%d" % i for i in range(300)]
TEXTS = [" ".join(_WORDS[j] for j in row) for row in _rng.integers(0, len(_WORDS), (N + 64, 12)).tolist()]
IDS = ["d%d" % i for i in range(N)]
METADATA = [{"n": i % 7, "tag": "t%d" % (i % 3)} for i in range(N)]
ROLES = [["staff"] if i % 2 else ["public"] for i in range(N)]


def _inner(kind):
    if kind == "vector":
        from korvex_engine.indexes._korvex_impl import _KorvexCore as cls
    elif kind == "postings":
        from korvex_engine.indexes._posting_impl import _TextCore as cls
    elif kind == "hashmatch":
        from korvex_engine.indexes._keyword_impl import _HashMatchCore as cls
    elif kind == "bm25":
        from korvex_engine.indexes._bm25_impl import _RelevanceCore as cls
    elif kind == "hybrid":
        from korvex_engine.indexes._braid_impl import _BraidCore
        from korvex_engine.indexes._korvex_impl import _KorvexCore
        from korvex_engine.indexes._posting_impl import _TextCore

        return _BraidCore(text_index=_TextCore(), vector_index=_KorvexCore())
    else:
        from korvex_engine.indexes._sharded_impl import _StreamingCore

        return _StreamingCore()
    return cls()


def _add(index, kind, rows, ids, **kw):
    texts, vectors = [TEXTS[i] for i in rows], VECTORS[rows]
    if kind == "vector":
        index.add(ids, vectors, **kw)
    elif kind == "hybrid":
        index.add(ids, texts=texts, vectors=vectors, **kw)
    elif kind == "streaming":
        index.add(ids, texts, vectors, **kw) if kw or ids is not None else index.add_batch(texts, vectors)
    else:
        index.add(ids, texts, **kw)


def _search(index, kind, **kw):
    vec, text = VECTORS[5], TEXTS[5]
    if kind == "vector":
        return index.search(vec, 10, **kw)
    if kind == "hybrid":
        return index.search(query_text=text, query_vector=vec, k=10, **kw)
    if kind == "streaming":
        return index.search(text, vec, k=10, **kw)
    return index.search(text, 10, **kw)


def build(kind, filtered):
    """A filled index of `kind` ("store" for the filter store alone)."""
    if kind == "store":
        from korvex_engine._filter_store import SQLFilter

        store = SQLFilter()
        store.add(IDS, METADATA)
        store.grant(IDS[1::2], ["staff"])
        return store
    inner = _inner(kind)
    if filtered:
        from korvex_engine._guarded_index import FilteredIndex

        index = FilteredIndex(inner)
        _add(index, kind, list(range(N)), IDS, metadata=METADATA, roles=ROLES)
        return index
    if kind == "streaming":
        inner.add_batch(TEXTS[:N], VECTORS[:N])
    else:
        _add(inner, kind, list(range(N)), IDS)
    return inner


def workloads(kind, filtered, directory):
    """One call of each operation on a fresh index, as functions."""
    index = build(kind, filtered)
    counter = itertools.count()
    saved = os.path.join(directory, "saved")
    index.save(saved)
    cls = type(index)

    if kind == "store":

        def search():
            return index.positions("n >= 2", ["staff"])

        def write():
            i = next(counter)
            index.add(["x%d" % i], [{"n": i % 7}])
            index.grant(["x%d" % i], ["staff"])
            index.delete(["x%d" % i])

    else:
        extra = {"filter": "n >= 2", "roles": ["staff"]} if filtered else {}

        def search():
            return _search(index, kind, **extra)

        def write():
            i = next(counter)
            row = N + i % 64
            if kind == "streaming" and not filtered:
                # Append-only, and every search covers each shard: past a few dozen
                # shards the appends go to a fresh index, so searches stay quick.
                target = index if index.n_shards < 48 else _inner(kind)
                target.add_batch([TEXTS[row]], VECTORS[[row]])
                return
            kw = {"metadata": [{"n": 3}], "roles": [["staff"]]} if filtered else {}
            _add(index, kind, [row], ["x%d" % i], **kw)
            if kind != "streaming":
                index.delete(["x%d" % i])

    def save():
        index.save(os.path.join(directory, "s%d" % (next(counter) % 4)))

    def load():
        return cls.load(saved)

    return {"search": search, "write": write, "save": save, "load": load}
