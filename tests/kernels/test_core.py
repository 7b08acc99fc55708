"""Binary stage: sign bits against medians, weighted and Hamming shortlists, writes, persistence."""

import json
import pickle

import numpy as np
import pytest

from korvex_engine.kernels import core
from korvex_engine.kernels.core import _CoreIndex, _require_finite


def bits(x, medians):
    return np.asarray(x, dtype=np.float32) > np.asarray(medians, dtype=np.float32)


RANKINGS = ["weighted", "hamming"]


def weights(queries, medians, ranking="weighted", planes=2):
    """Per query and dimension, what a mismatching bit costs: 1 for Hamming; for the
    weighted ranking |q - m| scaled so the largest finite one is 2**planes - 1, rounded
    half up in float32 (weight 1 everywhere for a query on every median)."""
    a = np.abs(np.asarray(queries, np.float32) - np.asarray(medians, np.float32))
    w = np.ones(a.shape, dtype=np.int64)
    if ranking == "hamming":
        return w
    top = 2**planes - 1
    for i, row in enumerate(a):
        finite = row[np.isfinite(row)]
        amax = finite.max() if finite.size else np.float32(0)
        if amax > 0:
            with np.errstate(invalid="ignore", over="ignore"):
                v = row * (np.float32(top) / amax) + np.float32(0.5)
                w[i] = np.where(v >= 1, np.minimum(top, np.floor(np.nan_to_num(v, posinf=top))), 0)
    return w


def brute_shortlist(queries, data, medians, k, allowed=None, ranking="weighted"):
    """Reference: ascending distance (mismatching bits, each weighed by the query's
    weight of its dimension), ties by ascending position."""
    qb, db = bits(queries, medians), bits(data, medians)
    qw = weights(queries, medians, ranking)
    positions = np.arange(len(data)) if allowed is None else np.asarray(allowed)
    ids, dists = [], []
    for q, w in zip(qb, qw):
        h = ((db[positions] != q) * w).sum(axis=1)
        order = np.lexsort((positions, h))[:k]
        ids.append(positions[order])
        dists.append(h[order])
    return np.array(ids, dtype=np.int64).reshape(len(qb), -1), np.array(dists).reshape(len(qb), -1)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    # Few distinct values per dimension: many equal Hamming distances, so ties matter.
    return rng.integers(-2, 3, size=(3000, 70)).astype(np.float32)


@pytest.fixture(scope="module")
def fitted(data):
    c = _CoreIndex()
    c.fit(data, False)
    return c


@pytest.fixture(params=RANKINGS)
def ranked(request, fitted):
    """The fitted stage under each ranking (back to the default afterwards)."""
    fitted.ranking = request.param
    yield fitted
    fitted.ranking = "weighted"


@pytest.mark.parametrize("ranking", RANKINGS)
@pytest.mark.parametrize("dim", [1, 63, 64, 65, 128, 200, 256, 384, 512])
@pytest.mark.parametrize("parallel", [False, True])
def test_search_full_matches_reference(dim, parallel, ranking):
    rng = np.random.default_rng(dim)
    x = rng.integers(-1, 2, size=(2500, dim)).astype(np.float32)
    c = _CoreIndex()
    c.fit(x, parallel)
    c.ranking = ranking
    q = x[:40] + rng.normal(scale=0.1, size=(40, dim)).astype(np.float32)
    ids, dists = c.search_full(q, 300, parallel, want_distances=True)
    ref_ids, ref_d = brute_shortlist(q, x, c.medians, 300, ranking=ranking)
    assert ids.dtype == np.int32 and ids.flags["C_CONTIGUOUS"] and ids.shape == (40, 300)
    np.testing.assert_array_equal(ids, ref_ids)
    np.testing.assert_array_equal(dists, ref_d)


LEVELS = ["portable", "popcnt", "avx2", "avx512"]


@pytest.mark.parametrize("ranking", RANKINGS)
@pytest.mark.parametrize("simd", LEVELS)
@pytest.mark.parametrize("dim", [64, 128, 256, 512, 96, 192, 384, 640, 1000])  # every word count's own path
@pytest.mark.parametrize("width", [50, 300])
def test_every_popcount_path_agrees(simd, dim, width, ranking, monkeypatch):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(1500, dim)).astype(np.float32)
    c = _CoreIndex()
    c.fit(x)
    c.ranking = ranking
    if LEVELS.index(simd) > LEVELS.index(core.SIMD):
        pytest.skip(f"CPU lacks {simd}")
    monkeypatch.setenv("KORVEX_SIMD", simd)
    got = c.search_full(x[:20], width, True, want_distances=True)
    ref = brute_shortlist(x[:20], x, c.medians, width, ranking=ranking)
    np.testing.assert_array_equal(got[0], ref[0])
    np.testing.assert_array_equal(got[1], ref[1])


@pytest.fixture(scope="module")
def long_stage():
    # Enough rows for a single query's scan to be split over threads; few distinct
    # distances, so the threshold distance is shared by many rows across slices.
    rng = np.random.default_rng(11)
    x = rng.integers(-1, 2, size=(140000, 24)).astype(np.float32)
    c = _CoreIndex()
    c.fit(x, True)
    return x, c


@pytest.mark.parametrize("ranking", RANKINGS)
@pytest.mark.parametrize("width", [50, 63, 64, 1000])
def test_results_do_not_depend_on_threads_or_row_split(long_stage, width, ranking):
    x, c = long_stage
    c.ranking = ranking
    q = x[:3]
    serial = c.search_full(q, width, False, want_distances=True)
    for n in (1, 2, 3):
        par = c.search_full(q[:n], width, True, want_distances=True)
        np.testing.assert_array_equal(par[0], serial[0][:n])
        np.testing.assert_array_equal(par[1], serial[1][:n])
    ref = brute_shortlist(q, x, c.medians, width, ranking=ranking)
    np.testing.assert_array_equal(serial[0], ref[0])
    np.testing.assert_array_equal(serial[1], ref[1])
    allowed = np.delete(np.arange(140000), [5, 77, 1000])
    sub = c.search_subset(q[:1], width, allowed[::-1], True, want_distances=True)
    ref = brute_shortlist(q[:1], x, c.medians, width, allowed, ranking=ranking)
    np.testing.assert_array_equal(sub[0], ref[0])


@pytest.mark.parametrize("ranking", RANKINGS)
def test_large_batches_match_single_queries(long_stage, ranking):
    # Enough queries for the largest query groups at any thread count.
    x, c = long_stage
    c.ranking = ranking
    q = x[np.random.default_rng(5).integers(0, len(x), 700)]
    batch = c.search_full(q, 300, True, want_distances=True)
    for i in (0, 15, 16, 17, 511, 699):
        one = c.search_full(q[i : i + 1], 300, False, want_distances=True)
        np.testing.assert_array_equal(batch[0][i], one[0][0])
        np.testing.assert_array_equal(batch[1][i], one[1][0])
    ref = brute_shortlist(q[-2:], x, c.medians, 300, ranking=ranking)
    np.testing.assert_array_equal(batch[0][-2:], ref[0])


def test_medians_are_per_dimension_medians(data):
    for n in (1, 2, 5, 6):  # odd and even counts
        c = _CoreIndex()
        c.fit(data[:n] + np.arange(70, dtype=np.float32) * 0.01)
        np.testing.assert_allclose(c.medians, np.median(data[:n] + np.arange(70, dtype=np.float32) * 0.01, axis=0),
                                   rtol=1e-6)
    assert c.medians.dtype == np.float32 and c.rows == 6 and c.dim == 70


def test_untrained_stage():
    c = _CoreIndex()
    assert c.medians is None and c.rows == 0 and c.dim is None and not c.is_trained
    with pytest.raises(RuntimeError):
        c.search_full(np.zeros((1, 3), np.float32), 1, False)
    with pytest.raises(RuntimeError):
        c.append(np.zeros((1, 3), np.float32), False)
    with pytest.raises(RuntimeError):
        c.save("/nonexistent/never")


@pytest.mark.parametrize(
    "bad, exc",
    [
        (np.zeros((0, 4), np.float32), ValueError),
        (np.zeros(4, np.float32), ValueError),
        (np.array([[1.0, np.nan]], np.float32), ValueError),
        (np.array([[1.0, np.inf]], np.float32), ValueError),
    ],
)
def test_fit_refuses_bad_embeddings(bad, exc, fitted):
    c = _CoreIndex()
    with pytest.raises(exc):
        c.fit(bad)
    assert not c.is_trained


def test_train_from_params_keeps_medians_by_reference(data, fitted):
    c = _CoreIndex()
    c._train_from_params(data[:10], fitted.medians, False)
    assert c.medians is fitted.medians
    np.testing.assert_array_equal(c.search_full(data[:4], 10, False)[0], fitted.search(data[:4], 10, np.tile(
        np.arange(10), (4, 1)), False)[0])
    with pytest.raises(ValueError, match="fit_values has 3 values"):
        c._train_from_params(data[:10], np.zeros(3, np.float32), False)
    assert c.rows == 10  # a refused retrain leaves the stage as it was


def test_writes_match_a_stage_built_from_the_final_rows(data, fitted):
    c = _CoreIndex()
    c._train_from_params(data[:100], fitted.medians, False)
    c.append(data[100:160], True)
    c.update_vector(5, data[2000])
    c.update_vector(-1, data[2001][None, :])  # a 2-D vector: its first row
    c.delete_rows([7, 3, 3, 150])
    rows = np.concatenate([data[:100], data[100:160]])
    rows[5], rows[-1] = data[2000], data[2001]
    rows = np.delete(rows, [3, 7, 150], axis=0)
    ref = _CoreIndex()
    ref._train_from_params(rows, fitted.medians, False)
    assert c.rows == ref.rows == 157
    q = data[2000:2010]
    np.testing.assert_array_equal(c.search_full(q, 157, False, want_distances=True)[1],
                                  ref.search_full(q, 157, False, want_distances=True)[1])
    np.testing.assert_array_equal(c.search_full(q, 157, False)[0], ref.search_full(q, 157, False)[0])


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda c: c.delete_rows([0, 10]), IndexError),
        (lambda c: c.delete_rows([-11]), IndexError),
        (lambda c: c.update_vector(10, np.zeros(70, np.float32)), IndexError),
        (lambda c: c.update_vector(0, np.zeros(69, np.float32)), ValueError),
        (lambda c: c.update_vector(0, np.full(70, np.nan, np.float32)), ValueError),
        (lambda c: c.append(np.zeros((2, 69), np.float32), False), ValueError),
        (lambda c: c.append(np.full((2, 70), np.inf, np.float32), False), ValueError),
    ],
)
def test_refused_writes_change_nothing(call, exc, data):
    c = _CoreIndex()
    c.fit(data[:10])
    before = c.search_full(data[:10], 10, False, want_distances=True)
    with pytest.raises(exc):
        call(c)
    after = c.search_full(data[:10], 10, False, want_distances=True)
    assert c.rows == 10
    np.testing.assert_array_equal(before[0], after[0])


def test_search_subset(data, ranked):
    fitted = ranked
    allowed = np.array([2999, 5, 17, 17, 1000, 3, 42])
    ids, d = fitted.search_subset(data[:6], 4, allowed, True, want_distances=True)
    ref = brute_shortlist(data[:6], data, fitted.medians, 4, np.unique(allowed), ranking=fitted.ranking)
    np.testing.assert_array_equal(ids, ref[0])
    np.testing.assert_array_equal(d, ref[1])
    # Wider than the subset: one column per distinct allowed position.
    assert fitted.search_subset(data[:2], 100, allowed, False)[0].shape == (2, 6)
    assert fitted.search_subset(data[:2], 5, [], False)[0].shape == (2, 0)
    with pytest.raises(IndexError):
        fitted.search_subset(data[:2], 5, [3000], False)
    with pytest.raises(ValueError):
        fitted.search_subset(data[:2], 5, [[1, 2]], False)


def test_search_per_query_matrix(data, ranked):
    fitted = ranked
    m = np.array([[9, 4, 4, -1, 3000, 7], [-1, -1, -1, -1, -1, -1], [1, 2, 3, 4, 5, 6]], dtype=np.int64)
    ids, d = fitted.search(data[:3], 10, m, False, want_distances=True)
    assert ids.shape == (3, 6) and ids.dtype == np.int32
    ref0 = brute_shortlist(data[:1], data, fitted.medians, 3, [4, 7, 9], ranking=fitted.ranking)
    np.testing.assert_array_equal(ids[0, :3], ref0[0][0])
    assert list(ids[0, 3:]) == [-1, -1, -1]  # repeats count once, out-of-range entries are unused
    assert (ids[1] == -1).all()
    ref2 = brute_shortlist(data[2:3], data, fitted.medians, 6, [1, 2, 3, 4, 5, 6], ranking=fitted.ranking)
    np.testing.assert_array_equal(ids[2], ref2[0][0])
    # Nested lists and int32 matrices give the same shortlist; order within a row does not matter.
    np.testing.assert_array_equal(fitted.search(data[:3], 10, m[:, ::-1].astype(np.int32), True)[0], ids)
    np.testing.assert_array_equal(fitted.search(data[:3], 10, m.tolist(), False)[0], ids)
    with pytest.raises(ValueError, match="matrix has 2 rows, expected 3"):
        fitted.search(data[:3], 10, m[:2], False)
    with pytest.raises(TypeError):
        fitted.search(data[:3], 10, m.astype(np.float64), False)


@pytest.mark.parametrize("k_h, width", [(0, 0), (-3, 0), (1, 1), (5000, 3000)])
def test_width_is_clamped_to_the_rows(k_h, width, data, fitted):
    ids, d = fitted.search_full(data[:2], k_h, False)
    assert ids.shape == (2, width) and d is None


def test_query_dimension_is_checked(fitted):
    with pytest.raises(ValueError, match="dimension 70"):
        fitted.search_full(np.zeros((2, 69), np.float32), 3, False)
    with pytest.raises(ValueError):
        fitted.search_full(np.zeros(70, np.float32), 3, False)


def test_save_load_round_trip(tmp_path, data, fitted):
    fitted.save(str(tmp_path / "a" / "b"))
    fitted.save(tmp_path / "a" / "b")  # a path object, over an earlier save
    assert sorted(p.name for p in (tmp_path / "a" / "b").iterdir()) == ["codes.npy", "medians.npy", "meta.json"]

    class Sub(_CoreIndex):
        def __init__(self):
            raise AssertionError("load must not run __init__")

    loaded = Sub.load(str(tmp_path / "a" / "b"))
    assert type(loaded) is Sub and loaded.rows == fitted.rows
    np.testing.assert_array_equal(loaded.medians, fitted.medians)
    np.testing.assert_array_equal(loaded.search_full(data[:5], 30, True)[0], fitted.search_full(data[:5], 30, True)[0])


@pytest.mark.parametrize("ranking", RANKINGS)
def test_the_ranking_is_saved_and_an_older_save_loads_weighted(tmp_path, data, ranking):
    c = _CoreIndex()
    c.fit(data[:500])
    c.ranking = ranking
    c.save(str(tmp_path))
    meta = json.loads((tmp_path / "meta.json").read_text())
    assert meta["ranking"] == ranking and meta["version"] == 1
    loaded = _CoreIndex.load(str(tmp_path))
    assert loaded.ranking == ranking
    np.testing.assert_array_equal(loaded.search_full(data[:5], 40, False, want_distances=True)[1],
                                  c.search_full(data[:5], 40, False, want_distances=True)[1])
    # A save written before the stage had a ranking: same codes, the default ranking.
    del meta["ranking"]
    (tmp_path / "meta.json").write_text(json.dumps(meta))
    older = _CoreIndex.load(str(tmp_path))
    assert older.ranking == "weighted"
    c.ranking = "weighted"
    np.testing.assert_array_equal(older.search_full(data[:5], 40, False)[0], c.search_full(data[:5], 40, False)[0])


@pytest.mark.parametrize("value", ["Hamming", "", None, 1, b"hamming"])
def test_ranking_accepts_only_its_two_names(value, tmp_path, data):
    c = _CoreIndex()
    assert c.ranking == "weighted"
    with pytest.raises((ValueError, TypeError)):
        c.ranking = value
    assert c.ranking == "weighted"
    c.fit(data[:10])
    c.save(str(tmp_path))
    meta = json.loads((tmp_path / "meta.json").read_text())
    meta["ranking"] = value
    (tmp_path / "meta.json").write_text(json.dumps(meta, default=str))
    if value is None:  # null counts as absent
        assert _CoreIndex.load(str(tmp_path)).ranking == "weighted"
    else:
        with pytest.raises(ValueError, match="ranking"):
            _CoreIndex.load(str(tmp_path))


def test_an_unknown_simd_setting_gives_the_same_shortlist(monkeypatch, data, fitted):
    expected = fitted.search_full(data[:20], 60, True, want_distances=True)
    monkeypatch.setenv("KORVEX_SIMD", "avx-512, please")
    got = fitted.search_full(data[:20], 60, True, want_distances=True)
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_queries_with_non_finite_values_rank_by_the_reference_weights(data, ranked, bad):
    q = data[:3].copy()
    q[0, 5] = bad  # one odd value among ordinary ones
    q[1, :] = bad  # nothing finite at all
    q[2, :] = ranked.medians  # every value on its median
    ids, d = ranked.search_full(q, 50, False, want_distances=True)
    ref = brute_shortlist(q, data, ranked.medians, 50, ranking=ranked.ranking)
    np.testing.assert_array_equal(ids, ref[0])
    np.testing.assert_array_equal(d, ref[1])


def _corrupt(directory, name, value):
    if name == "meta.json":
        (directory / name).write_text(json.dumps(value))
    else:
        np.save(directory / name, value, allow_pickle=True)


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("meta.json", {"format": "korvex-binary-stage", "version": 1, "dim": 70, "rows": 11}, "codes.npy"),
        ("meta.json", {"format": "other", "version": 1, "dim": 70, "rows": 10}, "version 1"),
        ("meta.json", {"format": "korvex-binary-stage", "version": 1, "dim": -1, "rows": 10}, "dim"),
        ("medians.npy", np.zeros(70, np.float64), "medians.npy"),
        ("medians.npy", np.full(70, np.nan, np.float32), "NaN"),
        ("codes.npy", np.zeros((10, 1), np.uint64), "codes.npy"),
        ("codes.npy", np.full((10, 2), 2**63, np.uint64), "bits beyond"),
        ("codes.npy", np.zeros((10, 2), np.int64), "codes.npy"),
    ],
)
def test_load_refuses_crafted_directories(tmp_path, data, name, value, message):
    c = _CoreIndex()
    c.fit(data[:10])
    c.save(str(tmp_path))
    _corrupt(tmp_path, name, value)
    with pytest.raises(ValueError, match=message):
        _CoreIndex.load(str(tmp_path))


def test_load_never_unpickles(tmp_path, data):
    c = _CoreIndex()
    c.fit(data[:10])
    c.save(str(tmp_path))
    np.save(tmp_path / "codes.npy", np.array([object()] * 20, dtype=object).reshape(10, 2), allow_pickle=True)
    with pytest.raises(ValueError):
        _CoreIndex.load(str(tmp_path))
    (tmp_path / "medians.npy").unlink()
    with pytest.raises(FileNotFoundError):
        _CoreIndex.load(str(tmp_path))


def test_pickling_is_refused(fitted):
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(fitted)


@pytest.mark.parametrize(
    "array, ok",
    [
        (np.zeros((3, 4), np.float32), True),
        (np.array([1.0, np.nan]), False),
        (np.array([[1.0], [-np.inf]], np.float32), False),
        (np.zeros((4, 4), np.float32)[:, ::2], True),
        (np.array([1, 2, 3]), True),
        ([[0.5, float("inf")]], False),
    ],
)
def test_require_finite(array, ok):
    if ok:
        assert _require_finite(array, "vectors") is None
    else:
        with pytest.raises(ValueError, match="^vectors contains NaN or infinite values$"):
            _require_finite(array, "vectors")


@pytest.mark.parametrize("parallel", [False, True])
def test_search_per_query_matrix_matches_reference(data, ranked, parallel):
    fitted = ranked
    rng = np.random.default_rng(8)
    m = rng.integers(-50, 3100, size=(40, 120))  # repeats, negatives and positions past the rows
    ids, d = fitted.search(data[:40], 30, m, parallel, want_distances=True)
    for i in range(40):
        allowed = np.unique(m[i][(m[i] >= 0) & (m[i] < 3000)])
        ref = brute_shortlist(data[i : i + 1], data, fitted.medians, 30, allowed, ranking=fitted.ranking)
        np.testing.assert_array_equal(ids[i, : ref[0].shape[1]], ref[0][0])
        np.testing.assert_array_equal(d[i, : ref[0].shape[1]], ref[1][0])
        assert (ids[i, ref[0].shape[1]:] == -1).all()


@pytest.mark.parametrize("ranking", RANKINGS)
@pytest.mark.parametrize("parallel, n_queries", [(False, 1), (True, 1), (True, 40)])
def test_a_misleading_sample_still_gives_the_exact_shortlist(ranking, parallel, n_queries):
    """Wide shortlists start from a bound read off evenly spaced sample rows. Here the
    sampled rows are the query's twins and every other row lies far away, so that
    bound lets too few rows through; the stage must notice and scan again."""
    n, width, dim = 140000, 2000, 64
    rng = np.random.default_rng(5)
    query = rng.normal(size=dim).astype(np.float32)
    x = np.tile(-query, (n, 1)) + rng.normal(scale=0.01, size=(n, dim)).astype(np.float32)
    s = -(-64 * n // width)  # sample rows of a shortlist this wide (kernel rule)
    x[(np.arange(300) * n) // s] = query  # the first 300 sample rows only
    c = _CoreIndex()
    c._train_from_params(x, np.zeros(dim, np.float32), False)
    c.ranking = ranking
    q = np.tile(query, (n_queries, 1))
    ids, d = c.search_full(q, width, parallel, want_distances=True)
    ref = brute_shortlist(q[:1], x, c.medians, width, ranking=ranking)
    for row, dist in zip(ids, d):
        np.testing.assert_array_equal(row, ref[0][0])
        np.testing.assert_array_equal(dist, ref[1][0])
    allowed = np.arange(0, n, 2)
    sub = c.search_subset(q[:1], width, allowed, parallel, want_distances=True)
    ref = brute_shortlist(q[:1], x, c.medians, width, allowed, ranking=ranking)
    np.testing.assert_array_equal(sub[0], ref[0])


def test_wide_searches_stay_exact_across_writes():
    """A wide search keeps its sample of rows for the next one; every write must let
    the next search see the rows as they are."""
    rng = np.random.default_rng(9)
    x = rng.normal(size=(20000, 64)).astype(np.float32)
    extra = rng.normal(size=(3000, 64)).astype(np.float32)
    c = _CoreIndex()
    c.fit(x)
    q = x[:4] + 0.05
    rows = x.copy()

    def check():
        got = c.search_full(q, 1000, True, want_distances=True)
        ref = brute_shortlist(q, rows, c.medians, 1000)
        np.testing.assert_array_equal(got[0], ref[0])
        np.testing.assert_array_equal(got[1], ref[1])

    check()
    c.append(extra, False)
    rows = np.concatenate([rows, extra])
    check()
    c.update_vector(17, -q[0])
    rows[17] = -q[0]
    check()
    c.delete_rows(list(range(0, 23000, 3)))
    rows = np.delete(rows, np.arange(0, 23000, 3), axis=0)
    check()


@pytest.mark.parametrize("simd", ["avx512", "portable"])
@pytest.mark.parametrize("first, more", [(511, 1), (512, 1), (513, 600), (1000, 24)])
def test_writes_around_block_edges_keep_full_scans_exact(first, more, simd, monkeypatch):
    """Full scans may read a second, column-wise copy of the bits kept per block of
    rows: appends into a part-filled block, updates and deletes that shift every
    later row must all reach it."""
    if LEVELS.index(simd) > LEVELS.index(core.SIMD):
        pytest.skip(f"CPU lacks {simd}")
    monkeypatch.setenv("KORVEX_SIMD", simd)
    rng = np.random.default_rng(first + more)
    x = rng.integers(-1, 2, size=(first + more, 70)).astype(np.float32)
    c = _CoreIndex()
    c.fit(x[:first])
    q = x[:5] + 0.1
    rows = x[:first].copy()

    def check():
        for width in (10, len(rows)):
            got = c.search_full(q, width, True, want_distances=True)
            ref = brute_shortlist(q, rows, c.medians, width)
            np.testing.assert_array_equal(got[0], ref[0])
            np.testing.assert_array_equal(got[1], ref[1])

    c.append(x[first:], False)
    rows = x.copy()
    check()
    c.update_vector(len(rows) - 1, -q[0])
    rows[-1] = -q[0]
    check()
    c.delete_rows([0, len(rows) // 2])
    rows = np.delete(rows, [0, len(rows) // 2], axis=0)
    check()


@pytest.mark.parametrize("ranking", RANKINGS)
@pytest.mark.parametrize(
    "allowed",
    [
        np.arange(0, 3000, 10),  # one row in ten: just dense enough to scan every row with a mask
        np.arange(0, 3000, 2),
        np.arange(1600, 3000),  # whole blocks of rows with nothing allowed
        np.delete(np.arange(3000), [0, 511, 512, 2999]),
    ],
    ids=["tenth", "half", "tail", "almost-all"],
)
@pytest.mark.parametrize("width", [10, 300, 5000])
def test_broad_subsets_match_reference(data, allowed, width, ranking):
    c = _CoreIndex()
    c.fit(data)
    c.ranking = ranking
    q = data[:12] + 0.25
    for parallel, n in ((False, 12), (True, 12), (True, 2)):
        got = c.search_subset(q[:n], width, allowed, parallel, want_distances=True)
        ref = brute_shortlist(q[:n], data, c.medians, min(width, len(allowed)), allowed, ranking=ranking)
        np.testing.assert_array_equal(got[0], ref[0])
        np.testing.assert_array_equal(got[1], ref[1])


@pytest.fixture(scope="module")
def many_rows():
    # Twelve blocks of 512 rows and a part-filled one; few distinct values, so ties matter.
    rng = np.random.default_rng(21)
    return rng.integers(-2, 3, size=(6500, 130)).astype(np.float32)


@pytest.mark.parametrize("ranking", RANKINGS)
@pytest.mark.parametrize("simd", ["avx512", "portable"])
@pytest.mark.parametrize("width", [1, 10, 60])
def test_narrow_shortlists_over_many_rows_match_reference(many_rows, width, simd, ranking, monkeypatch):
    """Narrow shortlists over many rows take the column-wise scan on AVX-512 CPUs; every
    level gives the reference shortlist, for all rows and for a broad subset."""
    if LEVELS.index(simd) > LEVELS.index(core.SIMD):
        pytest.skip(f"CPU lacks {simd}")
    monkeypatch.setenv("KORVEX_SIMD", simd)
    c = _CoreIndex()
    c.fit(many_rows)
    c.ranking = ranking
    q = many_rows[:9] + 0.3
    allowed = np.arange(3, 6500, 3)
    for parallel in (False, True):
        got = c.search_full(q, width, parallel, want_distances=True)
        ref = brute_shortlist(q, many_rows, c.medians, width, ranking=ranking)
        np.testing.assert_array_equal(got[0], ref[0])
        np.testing.assert_array_equal(got[1], ref[1])
        got = c.search_subset(q, width, allowed, parallel, want_distances=True)
        ref = brute_shortlist(q, many_rows, c.medians, width, allowed, ranking=ranking)
        np.testing.assert_array_equal(got[0], ref[0])
        np.testing.assert_array_equal(got[1], ref[1])
