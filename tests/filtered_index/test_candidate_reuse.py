"""Searches keep what they derive from a filter's positions (a mask, a checked plan, a
shard split) while the store's array lives. Answers must be exactly those of the same
positions handed over as a fresh writable array, which is derived anew on every call:
same positions, same scores, same order, ties included. Writes between searches,
arrays the caller changes or builds by hand, and concurrent searches must never meet a
kept value that no longer fits."""

import importlib
import threading

import numpy as np
import pytest
import sqlglot
from sqlglot import exp

from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex

DIM = 16
WORDS = [f"w{i}" for i in range(60)]

# kind -> (module, class, constructor arguments, documents in the index, how documents are given)
KINDS = {
    # A narrow shortlist makes broad subsets scan through the sliced kernel with a row mask.
    "korvex": ("korvex_engine.indexes._korvex_impl", "_KorvexCore", {"n_candidates": 16}, 2400, "vectors"),
    "postings": ("korvex_engine.indexes._posting_impl", "_TextCore", {}, 600, "texts"),
    "hashmatch": ("korvex_engine.indexes._keyword_impl", "_HashMatchCore", {}, 600, "texts"),
    "relevance": ("korvex_engine.indexes._bm25_impl", "_RelevanceCore", {}, 600, "texts"),
    "braid": ("korvex_engine.indexes._braid_impl", "_BraidCore", {}, 600, "both"),
    "streaming": ("korvex_engine.indexes._sharded_impl", "_StreamingCore", {}, 600, "batch"),
}


def documents(n, seed):
    rng = np.random.default_rng(seed)
    # Few distinct words per document, so many documents tie on a query's score.
    texts = [" ".join(rng.choice(WORDS[: 8 + i % 50], size=4)) for i in range(n)]
    vectors = rng.normal(size=(n, DIM)).astype(np.float32)
    metadata = [{"b": int(b), "even": int(i % 2 == 0)} for i, b in enumerate(rng.integers(0, 100, n))]
    roles = [["r%d" % (i % 4)] for i in range(n)]
    return texts, vectors, metadata, roles


# how documents are given -> the inner index's own arguments for (texts, vectors)
INNER_ARGS = {
    "vectors": lambda t, v: ((v,), {}),
    "texts": lambda t, v: ((t,), {}),
    "both": lambda t, v: ((), {"texts": t, "vectors": v}),
    "batch": lambda t, v: ((t, v), {}),
}


def add(idx, how, first, texts, vectors, metadata, roles):
    args, kwargs = INNER_ARGS[how](texts, vectors)
    idx.add([f"d{first + i}" for i in range(len(texts))], *args, metadata=metadata, roles=roles, **kwargs)


def build(kind, seed=3):
    module, name, kwargs, n, how = KINDS[kind]
    idx = FilteredIndex(getattr(importlib.import_module(module), name)(**kwargs))
    texts, vectors, metadata, roles = documents(n, seed)
    # Three writes: the streaming index gets three shards.
    for part in np.array_split(np.arange(n), 3):
        lo, hi = int(part[0]), int(part[-1]) + 1
        add(idx, how, lo, texts[lo:hi], vectors[lo:hi], metadata[lo:hi], roles[lo:hi])
    return idx


def answer(idx, kind, q, k=10, batch=False, searcher=None, **kw):
    """The search's answer as plain values: (id or position, score) rows."""
    how = KINDS[kind][4]
    search = searcher or idx.search
    rng = np.random.default_rng(q)
    texts = [" ".join(rng.choice(WORDS[:20], size=3)) for _ in range(3 if batch else 1)]
    vecs = rng.normal(size=(len(texts), DIM)).astype(np.float32)
    text, vec = (texts, vecs) if batch else (texts[0], vecs[0])
    if how == "vectors":
        got = search(vec, k, **kw)
    elif how == "texts" and batch:  # a batch of texts goes through the raw search
        positions, scores = (idx.search_raw if searcher is None else idx.inner.search_raw)(texts, k, **kw)
        return np.asarray(positions).tolist(), np.asarray(scores).tolist()
    elif how == "texts":
        got = search(text, k, **kw)
    elif how == "both":
        got = search(query_text=text, query_vector=vec, k=k, **kw)
    else:
        positions, scores = search(text, vec, k=k, **kw)
        return np.asarray(positions).tolist(), np.asarray(scores).tolist()
    rows = got if batch else [got]
    return [[(r.id, r.score) for r in row] for row in rows]


FILTERS = ["b < 0", "b < 1", "b < 10", "b < 37", "b < 50", "b < 90", "b < 100",
           "even = 1", {"b": {"$gte": 95}}]


@pytest.fixture(scope="module", params=list(KINDS))
def built(request):
    return request.param, build(request.param)


@pytest.mark.parametrize("batch", [False, True])
def test_kept_values_answer_as_fresh_arrays(built, batch):
    kind, idx = built
    rng = np.random.default_rng(11)
    cases = [(f, None) for f in FILTERS] + [(None, ["r1"]), ("b < 50", ["r0", "r2"]), (None, [])]
    for q in range(3):
        for f, roles in cases:
            allowed = idx.candidates(f, roles)
            assert not allowed.flags.writeable
            fresh = answer(idx, kind, q, batch=batch, candidates=np.array(allowed))
            first = answer(idx, kind, q, batch=batch, filter=f, roles=roles)
            again = answer(idx, kind, q, batch=batch, filter=f, roles=roles)  # the kept values
            assert first == fresh, (f, roles)
            assert again == fresh, (f, roles)
        k = int(rng.integers(1, 30))
        # A filter allowing every document searches as no filter does.
        assert answer(idx, kind, q, k=k, batch=batch, filter="b < 100") == answer(idx, kind, q, k=k, batch=batch)


@pytest.mark.parametrize("kind", ["postings", "hashmatch"])
def test_restricted_ranking_is_the_full_ranking_restricted(kind):
    """Term-count scores tie a lot; a restriction keeps the full ranking's order."""
    idx = build(kind)
    n = idx.size
    for f in FILTERS[1:6]:
        allowed = set(idx.candidates(f).tolist())
        for q in range(4):
            full = answer(idx, kind, q, k=n)[0]
            expected = [hit for hit in full if int(hit[0][1:]) in allowed and hit[1] > 0][:10]
            got = [hit for hit in answer(idx, kind, q, filter=f)[0] if hit[1] > 0]
            assert got == expected


def check_all(idx, kind, filters=FILTERS):
    for f in filters:
        fresh = answer(idx, kind, 5, candidates=np.array(idx.candidates(f)))
        assert answer(idx, kind, 5, filter=f) == fresh, f
    assert answer(idx, kind, 5, filter="b < 100") == answer(idx, kind, 5)


@pytest.mark.parametrize("kind", list(KINDS))
def test_writes_between_searches(kind):
    idx = build(kind)
    check_all(idx, kind)
    texts, vectors, metadata, roles = documents(150, seed=9)
    add(idx, KINDS[kind][4], idx.size, texts, vectors, metadata, roles)
    check_all(idx, kind)
    if kind == "streaming":
        return  # appends only
    idx.delete([f"d{i}" for i in range(0, 400, 7)])
    check_all(idx, kind)
    idx.update_metadata(["d1", "d2", "d3"], [{"b": 99}, {"b": 0}, {"b": 42}])
    check_all(idx, kind)


@pytest.mark.parametrize("kind", ["korvex", "postings", "hashmatch", "relevance", "braid"])
def test_old_positions_after_the_inner_index_changed(kind):
    """A caller may hold a store's array past a write and hand it to the inner index."""
    idx = build(kind)
    inner = idx.inner
    # Fewer arrays than an index keeps values for, so every one is found again.
    held = [idx.candidates(f) for f in ("b < 10", "b < 50", "b < 100", "even = 1")]
    searcher = inner.search
    for arr in held:
        answer(idx, kind, 2, searcher=searcher, candidates=arr)  # kept for these rows

    def same_as_fresh():
        for arr in held:
            assert answer(idx, kind, 2, searcher=searcher, candidates=arr) == answer(
                idx, kind, 2, searcher=searcher, candidates=np.array(arr))

    # Rows rewritten in place: as many rows as before, other contents.
    ids = [f"d{i}" for i in range(0, 400, 3)]
    texts, vectors, _, _ = documents(len(ids), seed=6)
    args, kwargs = INNER_ARGS[KINDS[kind][4]](texts, vectors)
    idx.update(ids, *args, **kwargs)
    same_as_fresh()
    idx.delete([f"d{i}" for i in range(idx.size - 300, idx.size)])
    for arr in held:
        assert answer(idx, kind, 2, searcher=searcher, candidates=arr) == answer(
            idx, kind, 2, searcher=searcher, candidates=np.array(arr))
    texts, vectors, metadata, roles = documents(500, seed=4)
    add(idx, KINDS[kind][4], 10_000, texts, vectors, metadata, roles)  # now more rows than before
    for arr in held:
        assert answer(idx, kind, 2, searcher=searcher, candidates=arr) == answer(
            idx, kind, 2, searcher=searcher, candidates=np.array(arr))


class _GivenAnswers(SQLFilter):
    """A store whose query answers with the values set on it, frozen as any store's answer is."""

    def _query_positions(self, compiled, roles):
        return self.values


_ANSWERS = _GivenAnswers()
_ANSWERS.add(["x"], [{"y": 1}])
_UNCACHED = sqlglot.parse_one("y > 0", read="sqlite", into=exp.Condition)  # a new array on every call


def frozen(values):
    _ANSWERS.values = np.asarray(values, dtype=np.int64)
    return _ANSWERS.positions(_UNCACHED)


@pytest.mark.parametrize("kind", list(KINDS))
def test_arrays_the_caller_changes_or_builds(kind):
    idx = build(kind)
    n = idx.size
    rng = np.random.default_rng(5)
    searcher = idx.search

    def same_as_fresh(arr):
        assert answer(idx, kind, 1, searcher=searcher, candidates=arr) == answer(
            idx, kind, 1, searcher=searcher, candidates=np.array(arr))

    # A writable array changed in place between searches.
    arr = np.arange(0, n, 2, dtype=np.int64)
    same_as_fresh(arr)
    arr[:] = np.arange(1, n, 2)
    same_as_fresh(arr)
    # A read-only array that owns its memory can be made writable again.
    arr = np.sort(rng.choice(n, n // 2, replace=False)).astype(np.int64)
    arr.setflags(write=False)
    same_as_fresh(arr)
    arr.setflags(write=True)
    arr[: n // 4] = np.arange(n // 4)
    arr.setflags(write=False)
    same_as_fresh(arr)
    # A read-only view of a writable array follows its base.
    base = np.arange(n, dtype=np.int64)
    view = base[::3]
    view.setflags(write=False)
    same_as_fresh(view)
    base[:] = base[::-1].copy()
    same_as_fresh(view)
    # Frozen arrays built by hand, in any order, with repeats and outsiders.
    for values in ([5, 3, 3, n + 7, -2, 0], rng.integers(-5, n + 5, n), list(range(n - 1, -1, -2)), [], range(n)):
        same_as_fresh(frozen(values))
        same_as_fresh(frozen(values)[1:])  # a view of one


def test_store_arrays_stay_read_only():
    idx = build("hashmatch")
    arr = idx.candidates("b < 50")
    with pytest.raises(ValueError):
        arr.setflags(write=True)
    with pytest.raises(ValueError):
        arr[0] = 1
    assert arr.dtype == np.int64 and np.all(np.diff(arr) > 0)
    assert idx.candidates("b < 50") is arr
    # Its memory is reachable through `base`, but never as writable memory: neither
    # as a buffer nor by unpickling it into another array.
    assert memoryview(arr.base).readonly
    with pytest.raises(ValueError):
        np.frombuffer(arr.base, dtype=np.int64).setflags(write=True)
    with pytest.raises(TypeError):
        np.empty(0, dtype=np.int64).__setstate__((1, arr.shape, arr.dtype, False, arr.base))
    with pytest.raises(TypeError):
        type(arr.base)()


@pytest.mark.parametrize("kind", ["korvex", "postings", "hashmatch", "relevance", "streaming"])
def test_new_arrays_at_old_addresses(kind):
    """Arrays of other contents made right after one dies may reuse its address."""
    idx = build(kind)
    n = idx.size
    rng = np.random.default_rng(8)
    for _ in range(12):
        values = np.sort(rng.choice(n, int(rng.integers(1, n)), replace=False))
        got = answer(idx, kind, 4, candidates=frozen(values))
        assert got == answer(idx, kind, 4, candidates=values.copy())


@pytest.mark.parametrize("kind", ["korvex", "hashmatch", "streaming"])
def test_concurrent_searches(kind):
    """More filters than any index keeps, from several threads at once."""
    idx = build(kind)
    filters = [f"b < {s}" for s in range(0, 101, 5)]
    expected = {f: answer(idx, kind, 6, candidates=np.array(idx.candidates(f))) for f in filters}
    failures = []

    def run(seed):
        order = np.random.default_rng(seed).permutation(len(filters))
        for i in list(order) * 2:
            f = filters[i]
            got = answer(idx, kind, 6, filter=f)
            if got != expected[f]:
                failures.append(f)

    threads = [threading.Thread(target=run, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
