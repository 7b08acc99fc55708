"""Saved "korvex" directories: layout, round trip, legacy settings and refusals."""

import json
from pathlib import Path

import numpy as np
import pytest

from korvex_engine._registry import _ENGINE_REGISTRY, load_engine_from_directory
from korvex_engine.indexes._korvex_impl import _KorvexCore


def test_layout_and_round_trip(tmp_path, index, vecs):
    index.save(str(tmp_path / "idx"))
    d = tmp_path / "idx"
    assert sorted(p.name for p in d.iterdir()) == ["bytes", "config.json", "coreindex", "ids.json", "index_meta.json"]
    assert json.loads((d / "config.json").read_text()) == {"index_type": "korvex"}
    assert json.loads((d / "bytes" / "config.json").read_text()) == {"index_type": "vectorstore"}
    assert (d / "ids.json").read_text() == json.dumps(index.ids)
    meta = json.loads((d / "index_meta.json").read_text())
    assert list(meta) == ["n_candidates", "d_scale"] and meta["n_candidates"] == 44

    loaded = _KorvexCore.load(str(d))
    assert loaded.ids == index.ids and loaded.size == index.size
    np.testing.assert_array_equal(loaded._matrix, index._matrix)
    np.testing.assert_array_equal(loaded._params.boundaries, index._params.boundaries)
    q = vecs[300:320]
    assert loaded.search(q, 5) == index.search(q, 5)
    np.testing.assert_array_equal(loaded.search_raw(q, 5)[0], index.search_raw(q, 5)[0])
    index.save(str(d))  # saving again over the same directory


def test_registry_and_base_dir(tmp_path, index, vecs):
    index.save("sub", base_dir=str(tmp_path))
    assert _ENGINE_REGISTRY["korvex"] is _KorvexCore
    loaded = load_engine_from_directory(tmp_path / "sub")
    assert type(loaded) is _KorvexCore and loaded.search(vecs[3], 1)[0].id == "d3"
    assert _KorvexCore.load("sub", base_dir=tmp_path).size == 100


def test_save_refusals(tmp_path, index):
    with pytest.raises(RuntimeError, match="^Cannot save an unfitted KorvexEngine \u2014 call fit\\(\\) first\\.$"):
        _KorvexCore().save(str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()
    for call in (lambda: index.save(tmp_path), lambda: _KorvexCore.load(tmp_path)):
        with pytest.raises(TypeError, match=r"Argument 'directory' has incorrect type \(expected str, got PosixPath\)"):
            call()
    index.ids[0] = object()  # ids that JSON cannot hold: nothing is written
    with pytest.raises(TypeError):
        index.save(str(tmp_path / "bad"))
    assert not (tmp_path / "bad").exists()


def test_emptied_index_saves_without_ids_and_drops_stale_ones(tmp_path, index):
    index.save(str(tmp_path))
    scale = json.loads((tmp_path / "index_meta.json").read_text())["d_scale"]
    index.delete(list(index.ids))
    index.save(str(tmp_path))
    assert not (tmp_path / "ids.json").exists()
    loaded = _KorvexCore.load(str(tmp_path))
    assert (loaded.ids, loaded.size, loaded.is_trained) == ([], 0, True)
    assert json.loads((tmp_path / "index_meta.json").read_text())["d_scale"] == scale
    loaded.save(str(tmp_path / "again"))
    assert json.loads((tmp_path / "again" / "index_meta.json").read_text())["d_scale"] == scale


@pytest.mark.parametrize(
    "meta, width",
    [({"k_hamming": 64}, 64), ({"n_candidates": None, "k_hamming": 64}, 44), ({}, 44), ({"n_candidates": 7}, 7)],
)
def test_width_settings(tmp_path, index, meta, width):
    index.save(str(tmp_path))
    (tmp_path / "index_meta.json").write_text(json.dumps(meta))
    loaded = _KorvexCore.load(str(tmp_path))
    loaded.save(str(tmp_path / "out"))
    saved = json.loads((tmp_path / "out" / "index_meta.json").read_text())
    assert saved["n_candidates"] == width
    expected_scale = 2 * float(np.var(index._matrix, axis=0, dtype=np.float64).sum())
    assert saved["d_scale"] == expected_scale  # recomputed from bytes/matrix.npy


def test_mismatched_parts_are_refused(tmp_path, index, vecs, monkeypatch):
    small = _KorvexCore()
    small.add(["a", "b", "c", "d"], vecs[:4])
    small.save(str(tmp_path / "idx"))
    monkeypatch.chdir(tmp_path)
    (tmp_path / "idx" / "ids.json").write_text('["a", "b", "c"]')
    with pytest.raises(ValueError, match=r"^Corrupted index at 'idx': ids\.json has 3 entries but bytes/matrix\.npy "
                                         r"has 4 rows\. Refusing to load a mismatched index\.$"):
        _KorvexCore.load("idx")
    (tmp_path / "idx" / "ids.json").unlink()
    five = _KorvexCore()
    five.fit(vecs[:5])
    five.coreindex.save("idx/coreindex")
    with pytest.raises(ValueError, match=r"^Corrupted index at 'idx': coreindex has 5 rows but bytes/matrix\.npy "
                                         r"has 4 rows\. Refusing to load a mismatched index\.$"):
        _KorvexCore.load("idx")
    wide = _KorvexCore()
    wide.fit(np.zeros((4, 9), np.float32))
    wide.coreindex.save("idx/coreindex")
    with pytest.raises(ValueError, match="coreindex has dimension 9"):
        _KorvexCore.load("idx")


@pytest.mark.parametrize(
    "name, text",
    [
        ("index_meta.json", "[1, 2]"),
        ("index_meta.json", '{"n_candidates": "64"}'),
        ("index_meta.json", '{"n_candidates": NaN}'),
        ("index_meta.json", '{"n_candidates": 1e300}'),
        ("index_meta.json", '{"d_scale": "x"}'),
        ("index_meta.json", '{"d_scale": -1.0}'),
        ("ids.json", '{"a": 1}'),
    ],
)
def test_crafted_settings_are_refused(tmp_path, index, name, text):
    index.save(str(tmp_path))
    (tmp_path / name).write_text(text)
    with pytest.raises(ValueError, match="Corrupted index"):
        _KorvexCore.load(str(tmp_path))


@pytest.mark.parametrize("width, used", [(5.0, 5), (7.9, 7), (True, 1)])
def test_width_loads_back_as_saved(tmp_path, width, used):
    # The constructor keeps any width a search can convert; the directory it saves must load.
    x = np.random.default_rng(11).normal(size=(40, 4)).astype(np.float32)
    idx = _KorvexCore(n_candidates=width)
    idx.fit(x)
    idx.save(str(tmp_path))
    back = _KorvexCore.load(str(tmp_path))
    back.save(str(tmp_path / "again"))
    assert json.loads((tmp_path / "again" / "index_meta.json").read_text())["n_candidates"] == width
    for q in x[:3]:
        assert back.search(q, 3) == idx.search(q, 3) == idx.search(q, 3, candidates=None)
        assert (back.search_raw(q, 3)[0] == idx.search_raw(q, 3, n_candidates=used)[0]).all()


def test_missing_settings_file(tmp_path, index):
    index.save(str(tmp_path))
    (tmp_path / "index_meta.json").unlink()
    with pytest.raises(FileNotFoundError):
        _KorvexCore.load(str(tmp_path))


def test_legacy_ids_pickle_is_never_read(tmp_path, index, monkeypatch, mod):
    index.save(str(tmp_path))
    (tmp_path / "ids.pkl").write_bytes(b"\x80\x04not really a pickle")
    assert _KorvexCore.load(str(tmp_path)).ids == index.ids  # ids.json wins
    (tmp_path / "ids.json").unlink()
    with pytest.raises(ValueError, match="pickle"):
        _KorvexCore.load(str(tmp_path))
    seen = []
    monkeypatch.setattr(mod, "reject_legacy_pickle", lambda d, name: seen.append((d, name)))
    loaded = _KorvexCore.load(str(tmp_path))
    assert seen == [(str(tmp_path), "ids.pkl")] and loaded.ids == []


def test_load_builds_the_calling_subclass_without_init(tmp_path, index):
    class Sub(_KorvexCore):
        def __init__(self, *a, **kw):
            raise AssertionError("load must not run __init__")

    index.save(str(tmp_path))
    loaded = Sub.load(str(tmp_path))
    assert type(loaded) is Sub and loaded.size == 100
