"""Vector index object: construction, fit, add, update, delete, widths and scale."""

import pickle

import numpy as np
import pytest

from korvex_engine._types import _Parameters
from korvex_engine.indexes._korvex_impl import _KorvexCore


def raw(idx, q, k=5):
    return idx.search_raw(q, k, n_candidates=10_000)


def test_new_index():
    idx = _KorvexCore()
    assert (idx.size, idx.is_trained, idx._params, idx.index_type, idx.ids) == (0, False, None, "korvex", [])
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(idx)


def test_fit_ids(vecs):
    idx = _KorvexCore()
    idx.fit(vecs[:3])
    assert idx.ids == ["0", "1", "2"] and idx.size == 3 and idx.is_trained
    idx.fit(vecs[3:6])  # same row count: ids kept
    assert idx.ids == ["0", "1", "2"]
    idx.ids[:] = ["a", "b", "c"]
    idx.fit(vecs[3:6])
    assert idx.ids == ["a", "b", "c"]
    idx.fit(vecs[:4])  # another row count: the held ids no longer name the rows
    assert idx.ids == ["0", "1", "2", "3"]


def test_first_add_fits_and_copies_ids(vecs):
    ids = ["a", "b"]
    idx = _KorvexCore()
    idx.add(ids, vecs[:2])
    assert idx.ids == ["a", "b"] and idx.ids is not ids and idx.size == 2


def test_add_one_vector_and_repeated_ids(index, vecs):
    index.add(["a"], vecs[200])
    index.add(["a"], vecs[201][None, :])
    assert index.size == 102 and index.ids[-2:] == ["a", "a"]
    index.update(["a"], vecs[300])  # only the later position
    assert raw(index, vecs[300])[0][0, 0] == 101
    assert raw(index, vecs[200])[0][0, 0] == 100
    index.delete(["a"])
    assert index.size == 100 and "a" not in index.ids


@pytest.mark.parametrize(
    "ids, vectors, exc, message",
    [
        ([], [], ValueError, "ids and vectors must be the same length: got 0 ids and 1 vectors"),
        (["a"], np.zeros((2, 3, 4)), ValueError, r"vectors must be 1D or 2D, got shape \(2, 3, 4\)"),
        (["a", "b", "c"], np.zeros((2, 8)), ValueError, "got 3 ids and 2 vectors"),
        (None, np.zeros((1, 8)), TypeError, r"object of type 'NoneType' has no len\(\)"),
        (("a",), np.zeros((1, 8)), TypeError, r"Argument 'ids' has incorrect type \(expected list, got tuple\)"),
        (["a", "b"], np.zeros((2, 5)), ValueError,
         r"vectors must have dimension 8 to match the index, got shape \(2, 5\)"),
        (["a"], np.full((1, 8), np.nan), ValueError, "NaN"),
        (["a"], np.full((1, 8), np.inf), ValueError, "NaN"),
    ],
)
def test_add_refusals_change_nothing(index, ids, vectors, exc, message):
    before = (index.size, list(index.ids), index._matrix.copy())
    with pytest.raises(exc, match=message):
        index.add(ids, vectors)
    assert (index.size, index.ids) == before[:2]
    np.testing.assert_array_equal(index._matrix, before[2])
    assert index.coreindex.rows == index.size


def test_add_is_all_or_nothing_when_the_code_store_fails(index, vecs, monkeypatch, mod):
    def boom(*a):
        raise RuntimeError("encoding failed")

    held = index.ids
    monkeypatch.setattr(mod, "encode_dataset", boom)
    with pytest.raises(RuntimeError, match="encoding failed"):
        index.add(["x", "y"], vecs[200:202])
    assert index.ids is held and len(held) == 100 and index.size == 100 and index.coreindex.rows == 100

    fresh = _KorvexCore()
    with pytest.raises(RuntimeError, match="encoding failed"):
        fresh.add(["x"], vecs[:1])
    assert (fresh.ids, fresh.is_trained, fresh.coreindex.rows, fresh.coreindex.is_trained) == ([], False, 0, False)
    monkeypatch.undo()
    fresh.add(["x"], vecs[:1])
    assert fresh.ids == ["x"] and fresh.coreindex.rows == 1


def test_add_after_rows_without_ids_names_them_by_position(tmp_path, index, vecs):
    index.save(str(tmp_path))
    (tmp_path / "ids.json").unlink()
    loaded = _KorvexCore.load(str(tmp_path))
    assert loaded.ids == [] and loaded.size == 100
    loaded.add(["new"], vecs[500])
    assert loaded.ids[:2] == ["0", "1"] and loaded.ids[-1] == "new" and len(loaded.ids) == 101
    assert loaded.search(vecs[500], 1)[0].id == "new"
    assert loaded.search(vecs[7], 1)[0].id == "7"


def test_add_calls_an_overridden_fit(vecs):
    calls = []

    class Sub(_KorvexCore):
        def fit(self, embeddings, parallel=False, params=None):
            calls.append((embeddings.dtype, embeddings.flags["C_CONTIGUOUS"], parallel, params))
            return super().fit(embeddings, parallel, params)

    s = Sub()
    s.add(["a", "b"], vecs[:2].astype(np.float64), parallel=1)
    assert calls == [(np.float32, True, True, None)]
    assert s.ids == ["a", "b"]


def test_update(index, vecs):
    index.update(["d1", "d2", "zzz"], vecs[400:402])  # surplus id ignored
    assert raw(index, vecs[400])[0][0, 0] == 1 and raw(index, vecs[401])[0][0, 0] == 2
    index.update([], vecs[0])
    before = index._matrix.copy()
    with pytest.raises(KeyError) as e:
        index.update(["d3", "nope", "d4"], vecs[402:405])
    assert e.value.args == ("nope",)
    # every id is looked up first: the pair before the missing id is not applied either
    np.testing.assert_array_equal(index._matrix, before)
    assert raw(index, vecs[3])[0][0, 0] == 3
    with pytest.raises(ValueError, match=r"vectors must have dimension 8 to match the index, got shape \(1, 3\)"):
        index.update(["d5"], [1.0, 2.0, 3.0])
    with pytest.raises(KeyError):
        _KorvexCore().update(["a"], vecs[0])


def test_delete(index, vecs):
    size = index.size
    with pytest.raises(KeyError, match=r"IDs not in index: \{'x'\}"):
        index.delete(["x", "d1"])
    assert index.size == size
    index.delete(["d1", "d3"])
    assert index.ids[:4] == ["d0", "d2", "d4", "d5"] and index.coreindex.rows == index.size == 98
    assert raw(index, vecs[4])[0][0, 0] == 2
    _KorvexCore().delete([])  # nothing to delete on an untrained index


def test_delete_everything_keeps_settings(index):
    before = _meta(index)
    index.delete(list(index.ids))
    assert (index.size, index.is_trained, index.ids) == (0, True, [])
    assert _meta(index) == before


@pytest.mark.parametrize(
    "rows, width", [(1, 1), (3, 2), (100, 44), (1000, 437), (9387, 4095), (9388, 4096), (10000, 4096)]
)
def test_default_width(rows, width):
    idx = _KorvexCore()
    idx.fit(np.random.default_rng(rows).normal(size=(rows, 2)).astype(np.float32))
    assert _width(idx) == width


def _width(idx):
    return _meta(idx)["n_candidates"]


def _meta(idx):
    import json
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        idx.save(d)
        with open(f"{d}/index_meta.json") as fh:
            return json.load(fh)


def test_width_is_resolved_once(vecs, monkeypatch, mod):
    x = np.random.default_rng(0).normal(size=(10000, 2)).astype(np.float32)
    idx = _KorvexCore()
    idx.fit(x[:1000])
    idx.add([str(i) for i in range(9000)], x[1000:])
    assert _width(idx) == 437
    fixed = _KorvexCore(n_candidates=64)
    fixed.fit(x[:1000])
    fixed.add(["a"], x[0])
    assert _width(fixed) == 64
    monkeypatch.setattr(mod, "MAX_DEFAULT_N_CANDIDATES", 100)
    capped = _KorvexCore()
    capped.fit(x[:1000])
    assert _width(capped) == 100


def test_d_scale(vecs):
    one = _KorvexCore()
    one.fit(vecs[:1])
    assert _meta(one)["d_scale"] == 1.0
    same = _KorvexCore()
    same.fit(np.ones((5, 8), np.float32))
    assert _meta(same)["d_scale"] == 1.0
    idx = _KorvexCore()
    idx.fit(vecs)
    m = idx._matrix
    assert _meta(idx)["d_scale"] == 2 * float(np.var(m, axis=0, dtype=np.float64).sum())


@pytest.mark.parametrize("rows, dim", [(3000, 5), (2000, 9), (1500, 130), (700, 300)])
def test_d_scale_is_numpys_variance_to_the_bit(rows, dim):
    # Widths below, inside and beyond NumPy's summation blocks; the scale must be the
    # very double that NumPy's float64 variance gives, or every score drifts from it.
    x = np.random.default_rng(rows + dim).normal(size=(rows, dim)).astype(np.float32)
    idx = _KorvexCore()
    idx.fit(x)
    expected = 2 * float(np.var(idx._matrix, axis=0, dtype=np.float64).sum())
    assert _meta(idx)["d_scale"] == expected
    top = idx.search(x[0], 1)[0]
    d = idx.search_raw(x[0], 1)[1][0, 0]
    assert top.score == float(np.exp(-d / expected))


def test_d_scale_samples_large_indexes():
    x = np.random.default_rng(3).normal(size=(100_001, 2)).astype(np.float32)
    idx = _KorvexCore()
    idx.fit(x)
    m = idx._matrix
    sample = m[np.random.default_rng(42).choice(100_001, size=100_000, replace=False)]
    first = _meta(idx)["d_scale"]
    assert first == 2 * float(np.var(sample, axis=0, dtype=np.float64).sum())
    idx.fit(x)
    assert _meta(idx)["d_scale"] == first  # the same sample on every call


def test_params_share_quantisation(index, vecs):
    p = index._params
    assert isinstance(p, _Parameters)
    assert p.fit_values is index.coreindex.medians
    other = _KorvexCore()
    other.fit(vecs[100:200], params=p)
    assert other._params.boundaries is p.boundaries and other._params.fit_values is p.fit_values
