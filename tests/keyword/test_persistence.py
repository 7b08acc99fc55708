"""The "lookup" directory: round trips, atomic saves and load-time validation."""

import json
import os
import pickle

import numpy as np
import pytest


FILES = {"indptr.npy", "indices.npy", "vocab.json", "config.json", "ids.json"}


def test_round_trip(fitted, tmp_path, Index):
    fitted.add(["é", 7], ["Café NAÏVE dog", "x"])
    fitted.save(str(tmp_path / "idx"))
    assert set(os.listdir(tmp_path / "idx")) == FILES
    config = json.loads((tmp_path / "idx" / "config.json").read_text())
    assert config == {"index_type": "lookup", "n_docs": 7, "n_terms": fitted.vocab_size, "stopwords": None}
    assert list(config) == ["index_type", "n_docs", "n_terms", "stopwords"]
    assert (tmp_path / "idx" / "vocab.json").read_text().isascii()
    loaded = Index.load("idx", base_dir=str(tmp_path))
    for attr in ("vocab_size", "nnz", "size", "ids", "stopwords_lang", "is_trained"):
        assert getattr(loaded, attr) == getattr(fitted, attr), attr
    queries = ["dog", "café fox", "quick lazy", "x"]
    assert loaded.search(queries, 4) == fitted.search(queries, 4)
    # the rebuilt document rows serve later writes
    loaded.update(["1"], ["café"])
    loaded.delete(["0"])
    assert [r.id for r in loaded.search("café", 5)] == ["1", "é"]


def test_round_trip_of_stop_word_setting(Index, tmp_path):
    index = Index("english")
    index.fit(["the cat"])
    index.save(str(tmp_path))
    assert Index.load(str(tmp_path)).search("the cat", 2)[0].score == 1.0
    config = json.loads((tmp_path / "config.json").read_text())
    del config["stopwords"]
    (tmp_path / "config.json").write_text(json.dumps(config))
    assert Index.load(str(tmp_path)).stopwords_lang == "english"


def test_load_builds_the_calling_subclass(fitted, tmp_path, Index):
    class Sub(Index):
        pass

    fitted.save(str(tmp_path))
    assert type(Sub.load(str(tmp_path))) is Sub

    class Odd(Index):
        def __new__(cls, *args):
            return object()

    with pytest.raises(TypeError):
        Odd.load(str(tmp_path))


def test_saving_untrained_creates_nothing(Index, tmp_path, impl, monkeypatch):
    seen = []
    real = impl.resolve_directory
    monkeypatch.setattr(impl, "resolve_directory", lambda d, b: seen.append((d, b)) or real(d, b))
    with pytest.raises(RuntimeError, match="^Cannot save an unfitted index — call add\\(\\) or fit\\(\\) first\\.$"):
        Index(None).save(str(tmp_path / "new"))
    assert seen == [(str(tmp_path / "new"), None)]
    assert not (tmp_path / "new").exists()


@pytest.mark.parametrize("directory", [b"dir", 3, type("S", (str,), {})("dir")])
def test_directory_must_be_exactly_str(fitted, Index, directory):
    name = type(directory).__name__
    message = f"Argument 'directory' has incorrect type (expected str, got {name})"
    with pytest.raises(TypeError) as info:
        fitted.save(directory)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        Index.load(directory)
    assert str(info.value) == message


def test_save_over_an_old_save_replaces_files_and_keeps_others(fitted, tmp_path, Index):
    fitted.save(str(tmp_path))
    (tmp_path / "notes.txt").write_text("mine")
    fitted.fit(["completely different"])
    fitted.save(str(tmp_path))
    assert set(os.listdir(tmp_path)) == FILES | {"notes.txt"}  # no temporary files left behind
    assert Index.load(str(tmp_path)).vocab_size == 2


def test_save_without_ids_removes_a_stale_ids_file(fitted, tmp_path, Index):
    fitted.save(str(tmp_path / "a"))
    (tmp_path / "a" / "ids.json").unlink()
    loaded = Index.load(str(tmp_path / "a"))
    fitted.save(str(tmp_path / "b"))
    loaded.save(str(tmp_path / "b"))
    assert not (tmp_path / "b" / "ids.json").exists()
    assert Index.load(str(tmp_path / "b")).ids == []


@pytest.mark.parametrize("bad_id", [b"bytes", object()])
def test_unencodable_ids_fail_before_writing(Index, tmp_path, bad_id):
    index = Index(None)
    index.add(["ok", bad_id], ["a", "b"])
    with pytest.raises(TypeError):
        index.save(str(tmp_path / "d"))
    assert not (tmp_path / "d").exists() or os.listdir(tmp_path / "d") == []


def test_tuple_ids_save_as_arrays_and_do_not_load(Index, tmp_path):
    index = Index(None)
    index.add([("a", 1)], ["text"])
    index.save(str(tmp_path))
    assert json.loads((tmp_path / "ids.json").read_text()) == {"ids": [["a", 1]]}
    with pytest.raises(TypeError):
        Index.load(str(tmp_path))


def test_legacy_pickle_is_handed_to_the_refusal(fitted, tmp_path, Index, impl, monkeypatch):
    fitted.save(str(tmp_path))
    (tmp_path / "ids.json").unlink()
    (tmp_path / "ids.pkl").write_bytes(pickle.dumps(["0"]))
    with pytest.raises(ValueError, match="pickle"):
        Index.load(str(tmp_path))
    calls = []
    monkeypatch.setattr(impl, "reject_legacy_pickle", lambda d, name: calls.append((d, name)))
    loaded = Index.load(str(tmp_path))
    assert calls == [(str(tmp_path), "ids.pkl")]
    assert loaded.ids == []


def test_ids_file_without_key_loads_without_ids(fitted, tmp_path, Index):
    fitted.save(str(tmp_path))
    (tmp_path / "ids.json").write_text("{}")
    assert Index.load(str(tmp_path)).ids == []


@pytest.mark.parametrize("dtype", [np.int32, np.float64, np.uint16])
def test_indptr_of_other_numeric_dtypes_loads(fitted, tmp_path, Index, dtype):
    fitted.save(str(tmp_path))
    np.save(tmp_path / "indptr.npy", np.load(tmp_path / "indptr.npy").astype(dtype))
    assert Index.load(str(tmp_path)).search("dog", 3) == fitted.search("dog", 3)


def _edit(directory, name, change):
    path = directory / name
    if name.endswith(".npy"):
        np.save(path, change(np.load(path)))
    else:
        path.write_text(json.dumps(change(json.loads(path.read_text()))))


def _set(key, value):
    def change(d):
        d[key] = value
        return d

    return change


def _swap_two_ids(v):
    a, b = sorted(v)[:2]
    v[a], v[b] = v[b], v[a]
    v[a] = v[b]
    return v


CRAFTED = [
    ("config.json", _set("n_docs", -1)),
    ("config.json", _set("n_docs", 2)),  # positions 2..4 now out of range
    ("config.json", _set("n_docs", 2**40)),
    ("indices.npy", lambda a: np.where(a == a.max(), 5, a).astype(np.int32)),  # == n_docs
    ("indices.npy", lambda a: a.astype(np.int64) + 2**32),  # would wrap back into range
    ("indices.npy", lambda a: -a - 1),
    ("indices.npy", lambda a: a[::-1].copy()),  # not ascending within terms
    ("indices.npy", lambda a: a.astype(np.float64) + np.nan),
    ("indices.npy", lambda a: a.astype(str)),
    ("indices.npy", lambda a: a.reshape(1, -1)),
    ("indptr.npy", lambda a: a[:-1].copy()),
    ("indptr.npy", lambda a: np.concatenate([a, a[-1:]])),
    ("indptr.npy", lambda a: a + 1),
    ("indptr.npy", lambda a: np.where(np.arange(a.size) == 1, a[-1] + 100, a)),  # jumps past the end
    ("indptr.npy", lambda a: np.where(np.arange(a.size) == 2, -5, a)),
    ("indptr.npy", lambda a: np.full_like(a, 0)),
    ("indptr.npy", lambda a: a.astype(np.float64) * np.nan),
    ("vocab.json", _swap_two_ids),  # one id twice, one missing
    ("vocab.json", lambda v: {k: i + 1 for i, k in enumerate(v)}),
    ("vocab.json", lambda v: {**v, "extra": len(v) + 5}),
    ("ids.json", _set("ids", ["only", "two"])),
    ("ids.json", _set("ids", "01234")),
    ("ids.json", lambda d: ["0", "1", "2", "3", "4"]),
]


@pytest.mark.parametrize("name, change", CRAFTED, ids=[f"{n}-{i}" for i, (n, _) in enumerate(CRAFTED)])
def test_crafted_directories_are_refused(fitted, tmp_path, Index, name, change):
    fitted.save(str(tmp_path))
    _edit(tmp_path, name, change)
    with pytest.raises(ValueError):
        Index.load(str(tmp_path))


@pytest.mark.parametrize(
    "name, change, error",
    [
        ("vocab.json", lambda v: {**{k: i for i, k in enumerate(v)}, "big": 2**31}, OverflowError),
        ("vocab.json", lambda v: list(v), AttributeError),
        ("config.json", lambda d: {k: v for k, v in d.items() if k != "n_docs"}, KeyError),
        ("config.json", _set("n_docs", 2**64), ValueError),
    ],
)
def test_malformed_files_raise_their_errors(fitted, tmp_path, Index, name, change, error):
    fitted.save(str(tmp_path))
    _edit(tmp_path, name, change)
    with pytest.raises(error):
        Index.load(str(tmp_path))


@pytest.mark.parametrize("missing", ["vocab.json", "indptr.npy", "indices.npy"])
def test_missing_files(fitted, tmp_path, Index, missing):
    fitted.save(str(tmp_path))
    (tmp_path / missing).unlink()
    with pytest.raises(FileNotFoundError):
        Index.load(str(tmp_path))


def test_pickled_array_is_never_loaded(fitted, tmp_path, Index):
    fitted.save(str(tmp_path))
    np.save(tmp_path / "indices.npy", np.array([object()], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError):
        Index.load(str(tmp_path))


def test_pickling_is_refused(fitted):
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        pickle.dumps(fitted)


def test_a_postings_index_directory_is_refused(tmp_path, Index):
    from korvex_engine.indexes._posting_impl import _TextCore

    postings_index = _TextCore()
    postings_index.fit(["running dogs", "a cat"])
    postings_index.save(str(tmp_path))
    with pytest.raises(ValueError, match="postings index"):
        Index.load(str(tmp_path))
