"""Code store: training, encoding, row writes, rerank and its directory."""

import json

import numpy as np
import pytest

from korvex_engine.indexes._korvex_impl import _VectorStore


@pytest.fixture
def store(vecs):
    s = _VectorStore()
    s.fit(vecs[:50], False)
    return s


def test_new_store_and_fit(vecs, monkeypatch, mod):
    s = _VectorStore()
    assert not s.is_trained and s.boundaries is None and s.matrix is None
    seen = []
    real = mod.generate_numba
    monkeypatch.setattr(mod, "generate_numba", lambda x, levels: seen.append(levels) or real(x, levels))
    _VectorStore(16).fit(vecs[:10])
    _VectorStore().fit(vecs[:10])
    assert seen == [16, 256]
    s.fit(vecs[:20], True)
    assert s.is_trained and s.matrix.dtype == np.uint8 and s.matrix.shape == (20, 8) and s.matrix.flags["C_CONTIGUOUS"]
    with pytest.raises(ValueError):
        _VectorStore(300)


def test_train_mapped_shares_boundaries(store, vecs):
    other = _VectorStore()
    other._train_mapped(vecs[:50], store.boundaries)
    assert other.boundaries is store.boundaries
    np.testing.assert_array_equal(other.matrix, store.matrix)


@pytest.mark.parametrize(
    "positions, kept",
    [([], list(range(50))), ([2, 2], [i for i in range(50) if i != 2]), ([-1], list(range(49))), (range(50), [])],
)
def test_delete_rows(store, positions, kept):
    before = store.matrix.copy()
    store._delete_rows(positions)
    np.testing.assert_array_equal(store.matrix, before[kept].reshape(-1, 8))
    assert store.is_trained


def test_delete_rows_out_of_range_changes_nothing(store):
    before = store.matrix
    with pytest.raises(IndexError):
        store._delete_rows([1, 50])
    assert store.matrix is before


def test_append_and_update_rows(store, vecs):
    store._append_rows(vecs[:0], False)
    assert store.matrix.shape == (50, 8)
    store._append_rows(vecs[50:53], True)
    assert store.matrix.shape == (53, 8)
    before = store.matrix.copy()
    store._update_row(4, vecs[100:102])  # two rows: only the first is used
    ref = _VectorStore()
    ref._train_mapped(vecs[100:101], store.boundaries)
    np.testing.assert_array_equal(store.matrix[4], ref.matrix[0])
    np.testing.assert_array_equal(np.delete(store.matrix, 4, 0), np.delete(before, 4, 0))
    with pytest.raises(IndexError):
        store._update_row(53, vecs[0])
    with pytest.raises(ValueError):
        store._append_rows(np.zeros((2, 7), np.float32), False)
    assert store.matrix.shape == (53, 8)


def test_search_converts_the_kernel_result(store, vecs):
    cand = np.array([[0, 1, 2, -1], [5, -1, -1, -1]], dtype=np.int32)
    ids, d = store.search(vecs[:2], 3, candidates=cand, parallel=True)
    assert ids.dtype == np.int64 and d.dtype == np.float64 and ids.shape == (2, 3)
    assert ids[0, 0] == 0 and d[0, 0] == 0.0
    assert list(ids[1]) == [5, -1, -1] and list(d[1, 1:]) == [2147483647.0, 2147483647.0]


def test_failed_fit_leaves_the_store_untrained(vecs, monkeypatch, mod):
    def boom(*a):
        raise RuntimeError("encoding failed")

    monkeypatch.setattr(mod, "encode_dataset", boom)
    s = _VectorStore()
    with pytest.raises(RuntimeError, match="encoding failed"):
        s.fit(vecs[:10])
    assert not s.is_trained


def test_save_and_load(tmp_path, store, vecs):
    target = tmp_path / "x" / "y"
    store.save(target)
    store.save(str(target))
    assert json.loads((target / "config.json").read_text()) == {"index_type": "vectorstore"}
    loaded = _VectorStore.load(str(target))
    np.testing.assert_array_equal(loaded.matrix, store.matrix)
    assert loaded.boundaries.dtype == store.boundaries.dtype and loaded.boundaries.shape == store.boundaries.shape
    (target / "config.json").unlink()  # not read by load
    assert _VectorStore.load(str(target)).is_trained
    with pytest.raises(TypeError, match="Argument 'directory' has incorrect type"):
        _VectorStore.load(target)
    (target / "boundaries.npy").unlink()
    with pytest.raises(FileNotFoundError):
        _VectorStore.load(str(target))


def test_sixteen_levels_reload_as_256(tmp_path, vecs, monkeypatch, mod):
    s = _VectorStore(16)
    s.fit(vecs[:20])
    s.save(str(tmp_path))
    loaded = _VectorStore.load(str(tmp_path))
    seen = []
    real = mod.generate_numba
    monkeypatch.setattr(mod, "generate_numba", lambda x, levels: seen.append(levels) or real(x, levels))
    loaded.fit(vecs[:20])
    assert seen == [256]


def test_save_untrained_touches_nothing(tmp_path):
    with pytest.raises(RuntimeError, match="^Cannot save an unfitted index.$"):
        _VectorStore().save(str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()


@pytest.mark.parametrize(
    "name, value",
    [("matrix.npy", np.zeros((3, 8), np.float32)), ("matrix.npy", np.zeros(8, np.uint8)),
     ("boundaries.npy", np.zeros((7, 255), np.float32)), ("boundaries.npy", np.array(["a"] * 8))],
)
def test_load_refuses_crafted_arrays(tmp_path, store, name, value):
    store.save(str(tmp_path))
    np.save(tmp_path / name, value)
    with pytest.raises(ValueError, match="Corrupted code store"):
        _VectorStore.load(str(tmp_path))
