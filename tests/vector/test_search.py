"""Raw and record searches of the vector index."""

import math

import numpy as np
import pytest

from korvex_engine._types import SearchResult
from korvex_engine.indexes._korvex_impl import _KorvexCore

EMPTY = 2147483647.0


def code_distances(idx, q):
    """Squared L2 between the query's codes and every code row (the rerank's exact answer)."""
    from korvex_engine.kernels.packing import encode_dataset

    qc = encode_dataset(np.atleast_2d(q), idx._params.boundaries, False).astype(np.int64)
    m = idx._matrix.astype(np.int64)
    return ((m[None, :, :] - qc[:, None, :]) ** 2).sum(-1)


@pytest.fixture
def small(vecs):
    idx = _KorvexCore()
    idx.add([f"d{i}" for i in range(10)], vecs[:10])
    return idx


def test_single_query_and_batches(index, vecs):
    flat = index.search(vecs[5], 5)
    assert isinstance(flat, list) and len(flat) == 5 and all(isinstance(r, SearchResult) for r in flat)
    assert flat[0].id == "d5" and flat[0].score == 1.0 and [r.rank for r in flat] == [0, 1, 2, 3, 4]
    assert index.search(vecs[5].reshape(1, -1), 5) == flat
    batch = index.search(vecs[5:7], 5)
    assert len(batch) == 2 and batch[0] == flat
    scores = [r.score for r in flat]
    assert scores == sorted(scores, reverse=True)


def test_exact_rerank_with_a_full_shortlist(index, vecs):
    q = vecs[300:340]
    pos, dist = index.search_raw(q, 10, n_candidates=index.size)
    ref = np.sort(code_distances(index, q), axis=1)[:, :10]
    np.testing.assert_array_equal(dist, ref)
    assert pos.dtype == np.int64 and dist.dtype == np.float64
    par = index.search_raw(q, 10, parallel=True, n_candidates=index.size)
    np.testing.assert_array_equal(par[0], pos)


def test_default_width_keeps_recall(vecs):
    idx = _KorvexCore()
    idx.fit(vecs)
    q = vecs[:50] + 0.05
    exact = np.argsort(((vecs[None, :, :] - q[:, None, :]) ** 2).sum(-1), axis=1)[:, :1]
    got, _ = idx.search_raw(q, 1)
    assert (got == exact).mean() >= 0.95


def test_fewer_rows_than_k(small, vecs):
    pos, dist = small.search_raw(vecs[0], 20)
    assert pos.shape == (1, 10) and (pos >= 0).all()
    three = _KorvexCore()
    three.fit(vecs[:3])
    assert [r.rank for r in three.search(vecs[0], 10)] == [0, 1, 2]
    assert [r.id for r in three.search(vecs[0], 10)][0] == "0"


def test_flat_candidates(small, vecs):
    pos, dist = small.search_raw(vecs[:2], 5, candidates=[5, 3, 3, -1, 99])
    assert pos.shape == (2, 2) and set(pos[0]) == {3, 5} and set(pos[1]) == {3, 5}
    recs = small.search(vecs[0], 5, candidates=np.array([4, 4, 2]))
    assert sorted(r.id for r in recs) == ["d2", "d4"]


@pytest.mark.parametrize(
    "cands",
    [
        np.array([7, 2, 2, -4, 80, 0, 99, 7]),  # unsorted, repeats, out of range
        np.array([1, 3, 5, 80]),  # sorted, one past the rows
        np.array([0, 1, 4, 9]),  # already normalised
        np.array([9, 4, 4], np.uint8),
        np.array([3, 200, 2**40, -(2**40)], np.int64),
        np.array([2**64 - 1, 5], np.uint64),  # wraps to -1 in the int64 cast
        np.array([True, False, True]),
        np.arange(20, dtype=np.int32)[::-3],  # not contiguous
        np.array([6.9, 1.2, -0.5]),  # floats are truncated
    ],
)
def test_flat_candidates_of_every_integer_type_normalise_as_numpy_would(small, vecs, cands):
    with np.errstate(all="ignore"):
        a = cands.astype(np.int64)
    allowed = np.unique(a[(a >= 0) & (a < 10)])
    pos, _ = small.search_raw(vecs[:3], 10, candidates=cands)
    assert pos.shape == (3, len(allowed))
    for row in pos:
        assert sorted(row.tolist()) == allowed.tolist()


class Watched(_KorvexCore):
    pass


@pytest.mark.parametrize("cands", [[], [-1, 10, 99]])
def test_empty_flat_candidates_return_empty_without_searching(small, vecs, cands, monkeypatch, mod):
    calls = []
    monkeypatch.setattr(mod, "_search", lambda **kw: calls.append(kw))
    pos, dist = small.search_raw(vecs[:2], 3, candidates=cands)
    assert pos.shape == (2, 3) and (pos == -1).all() and (dist == EMPTY).all()
    assert small.search_raw(vecs[:2], 0, candidates=cands)[0].shape == (2, 1)
    assert small.search(np.zeros(3), 5, candidates=cands) == []  # wrong dimension, never compared
    assert small.search(np.zeros((3, 3)), 5, candidates=cands) == [[], [], []]
    assert calls == []


def test_per_query_candidates(small, vecs):
    m = np.array([[0, 1, 2, 3], [4, -1, 5, -1]])
    pos, dist = small.search_raw(vecs[:2], 10, candidates=m)
    assert pos.shape == (2, 4)
    assert pos[0, 0] == 0 and set(pos[0]) == {0, 1, 2, 3}
    assert set(pos[1, :2]) == {4, 5} and list(pos[1, 2:]) == [-1, -1] and list(dist[1, 2:]) == [EMPTY, EMPTY]
    nested = small.search_raw(vecs[:2], 10, candidates=m.tolist())
    np.testing.assert_array_equal(nested[0], pos)
    with pytest.raises(ValueError):
        small.search_raw(vecs[:3], 10, candidates=m)  # one row per query


def test_width_argument_is_per_call(small, vecs):
    pos, _ = small.search_raw(vecs[:1], 5, n_candidates=1)
    assert pos.shape == (1, 5) and (pos >= 0).all()
    pos, _ = small.search_raw(vecs[:1], 5, n_candidates=1000)
    assert pos.shape == (1, 5)
    assert small.search_raw(vecs[:1], 5)[0].shape == (1, 5)


@pytest.mark.parametrize("cands", [None, [1, 2, 3]])
@pytest.mark.parametrize("query", [np.zeros((2, 5)), np.zeros((2, 1, 8))])
def test_query_dimension_errors(small, query, cands):
    shape = str(query.shape).replace("(", r"\(").replace(")", r"\)")
    with pytest.raises(ValueError, match=f"^query vectors must have dimension 8 to match the index, got shape {shape}$"):
        small.search_raw(query, 3, candidates=cands)
    with pytest.raises(ValueError, match="query vectors must have dimension 8"):
        small.search(query, 3, candidates=cands)


@pytest.mark.parametrize("cands, tail", [(5, r"\(\)$"), (np.zeros((2, 2, 2), np.int64), r"\(2, 2, 2\)$")])
def test_candidate_dimension_errors(small, vecs, cands, tail):
    with pytest.raises(ValueError, match="^candidates must be 1D or 2D, got shape " + tail):
        small.search_raw(vecs[:1], 3, candidates=cands)
    with pytest.raises(ValueError, match="^candidates must be 1D or 2D, got shape " + tail):
        small.search(vecs[:1], 3, candidates=cands)


def test_unfitted_and_empty_indexes(small, vecs):
    for call in (lambda i: i.search(vecs[0], 3), lambda i: i.search_raw(vecs[0], 3)):
        with pytest.raises(RuntimeError, match=r"^Cannot search an unfitted index\.$"):
            call(_KorvexCore())
    with pytest.raises(ValueError, match="k must be positive"):
        small.search_raw(vecs[0], 0)
    with pytest.raises(ValueError, match="k must be positive"):
        small.search(vecs[0], 0)
    small.delete(list(small.ids))
    with pytest.raises(ValueError):
        small.search(vecs[0], 3)
    assert small.search(vecs[0], 3, candidates=[0, 1]) == []
    pos, dist = small.search_raw(vecs[:2], 3, candidates=[0, 1])
    assert pos.shape == (2, 1) and (pos == -1).all()


def test_scores_and_ids(tmp_path, small, vecs):
    pos, dist = small.search_raw(vecs[0], 4)
    recs = small.search(vecs[0], 4)
    scale = 2 * float(np.var(small._matrix, axis=0, dtype=np.float64).sum())
    assert [r.score for r in recs] == pytest.approx([math.exp(-d / scale) for d in dist[0]])
    assert [r.id for r in recs] == [f"d{p}" for p in pos[0]]

    ints = _KorvexCore()
    ints.add([10, 20, 30], vecs[:3])
    assert ints.search(vecs[1], 1)[0].id == 20

    small.save(str(tmp_path))
    (tmp_path / "index_meta.json").write_text('{"n_candidates": 10, "d_scale": 2.0}')
    (tmp_path / "ids.json").unlink()
    loaded = _KorvexCore.load(str(tmp_path))
    pos, dist = loaded.search_raw(vecs[0], 4)
    recs = loaded.search(vecs[0], 4)
    assert [r.score for r in recs] == [math.exp(-d / 2.0) for d in dist[0]]
    assert [r.id for r in recs] == [str(p) for p in pos[0]]


def test_chunked_search_equals_one_pass(index, vecs):
    q = vecs[200:203]
    whole = index.search(q, 4)
    assert index.search(q, 4, batch_size=1) == whole
    m = np.array([[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11]])
    assert index.search(q, 4, batch_size=2, candidates=m) == index.search(q, 4, candidates=m)
    for bad, exc in ((0, ValueError), ("2", TypeError)):
        with pytest.raises(exc):
            index.search(q, 4, batch_size=bad)
        with pytest.raises(exc):
            index.search(q[0], 4, batch_size=bad)


def test_search_goes_through_an_overridden_search_raw(vecs):
    calls = []

    class Sub(_KorvexCore):
        def search_raw(self, vectors, k, candidates=None, parallel=False, n_candidates=None):
            calls.append(len(vectors))
            return super().search_raw(vectors, k, candidates, parallel, n_candidates)

    class Bad(_KorvexCore):
        def search_raw(self, *a, **kw):
            return [np.zeros((1, 1), np.int64), np.zeros((1, 1))]

    s = Sub()
    s.fit(vecs[:50])
    s.search(vecs[:3], 2, batch_size=1)
    assert calls == [1, 1, 1]
    b = Bad()
    b.fit(vecs[:5])
    with pytest.raises(TypeError):
        b.search(vecs[0], 1)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"search_raw\(\) takes at least 2 positional arguments \(0 given\)"),
        ((1, 2, 3, 4, 5, 6), {}, r"search_raw\(\) takes at most 5 positional arguments \(6 given\)"),
        ((np.zeros(8),), {"k": 1, "bogus": 1}, r"search_raw\(\) got an unexpected keyword argument 'bogus'"),
        ((np.zeros(8), 1), {"k": 1}, r"search_raw\(\) got multiple values for keyword argument 'k'"),
        ((np.zeros(8), "3"), {}, "an integer is required"),
        ((np.zeros(8), 2**40), {}, "value too large to convert to int"),
    ],
)
def test_argument_binding(small, args, kwargs, message):
    with pytest.raises((TypeError, OverflowError), match=message):
        small.search_raw(*args, **kwargs)


def test_float_k_truncates(small, vecs):
    assert small.search_raw(vecs[0], 2.9)[0].shape == (1, 2)


@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("cands", [None, [1, 2, 3], np.array([[0, 1], [2, -1]]), []])
def test_non_finite_queries_are_refused(small, vecs, bad, cands):
    queries = vecs[:2].copy()
    queries[1, 3] = bad
    with pytest.raises(ValueError, match="^query vectors contains NaN or infinite values$"):
        small.search_raw(queries, 3, candidates=cands)
    with pytest.raises(ValueError, match="^query vectors contains NaN or infinite values$"):
        small.search(queries, 3, candidates=cands)
    with pytest.raises(ValueError, match="NaN or infinite"):
        small.search(queries[1], 3, candidates=cands if cands is None or np.ndim(cands) == 1 else cands[1:])
    # a float64 value beyond float32 becomes an infinity on conversion
    with pytest.raises(ValueError, match="NaN or infinite"):
        small.search_raw(np.full(8, 1e300), 3, candidates=cands)
    # finite queries still search, and the dimension check still comes first
    assert small.search_raw(vecs[:2], 3)[0].shape == (2, 3)
    wrong_dim = np.full((2, 5), np.nan)
    with pytest.raises(ValueError, match="query vectors must have dimension 8"):
        small.search_raw(wrong_dim, 3, candidates=cands)
