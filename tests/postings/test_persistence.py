"""Postings index: save and load."""

import json

import numpy as np
import pytest

from korvex_engine._registry import _ENGINE_REGISTRY, load_engine_from_directory
from korvex_engine.indexes import _posting_impl
from korvex_engine.indexes._posting_impl import _TextCore


@pytest.fixture
def built():
    t = _TextCore()
    t.add(["a", "b", 7], ["The cat runs", "caf\u00e9 dog", "cats and dogs running"])
    return t


def state(index, tmp_path, name):
    index.save(name, str(tmp_path))
    d = tmp_path / name
    return {f.name: f.read_bytes() for f in sorted(d.iterdir())}


def test_round_trip(built, tmp_path):
    built.save(str(tmp_path / "idx"))
    d = tmp_path / "idx"
    config = json.loads((d / "config.json").read_text())
    assert list(config.items()) == [("index_type", "lookup"), ("n_docs", 3), ("n_terms", 4),
                                    ("stopwords", "english"), ("stemmer", "english")]
    assert "\\u00e9" in (d / "vocab.json").read_text()  # non-ASCII escaped
    assert sorted(f.name for f in d.iterdir()) == ["config.json", "ids.json", "indices.npy", "indptr.npy",
                                                   "vocab.json"]
    loaded = _TextCore.load("idx", str(tmp_path))
    assert loaded.ids == ["a", "b", 7] and loaded.size == 3 and loaded.is_trained
    for q in ("cat", "caf\u00e9 dogs", "run dog cat"):
        assert loaded.search(q, 5) == built.search(q, 5)
    assert state(loaded, tmp_path, "again") == state(built, tmp_path, "first")
    loaded.delete([7])
    loaded.update(["a"], ["dog"])
    assert [r.id for r in loaded.search("dog", 5)] == ["a", "b"]


def test_load_on_a_subclass_and_through_the_registry(built, tmp_path):
    class Sub(_TextCore):
        pass

    built.save(str(tmp_path))
    assert type(Sub.load(str(tmp_path))) is Sub
    assert _ENGINE_REGISTRY["lookup"] is _TextCore
    assert load_engine_from_directory(str(tmp_path)).ids == ["a", "b", 7]


def test_null_languages_and_missing_language_keys(tmp_path):
    t = _TextCore(None, "english")
    t.add(["a"], ["the end"])
    t.save(str(tmp_path))
    assert json.loads((tmp_path / "config.json").read_text())["stopwords"] is None
    assert [r.id for r in _TextCore.load(str(tmp_path)).search("the", 2)] == ["a"]  # still no stop words
    config = json.loads((tmp_path / "config.json").read_text())
    del config["stopwords"], config["stemmer"]
    (tmp_path / "config.json").write_text(json.dumps(config))
    assert _TextCore.load(str(tmp_path)).search("the", 2) == []  # english stop words again


def test_fit_only_index_keeps_its_term_sets_across_save_and_load(tmp_path):
    t = _TextCore(None)
    t.add(["x"], ["old"])
    t.save(str(tmp_path))  # leaves an ids.json behind
    fit_only = _TextCore(None)
    fit_only.fit(["alpha beta", "beta"])
    fit_only.save(str(tmp_path))
    assert not (tmp_path / "ids.json").exists()  # the stale file would pair old ids with new postings
    loaded = _TextCore.load(str(tmp_path))
    assert loaded.size == 0 and [r.id for r in loaded.search("beta", 3)] == ["0", "1"]
    loaded.add(["c"], ["gamma"])
    loaded.update(["0"], ["gamma"])
    assert [r.id for r in loaded.search("gamma", 5)] == ["0", "c"]
    assert [r.id for r in loaded.search("alpha beta", 5)] == ["1"]
    loaded.delete(["1"])
    assert loaded.ids == ["0", "c"]


def test_unfitted_save_creates_nothing(tmp_path):
    for t in (_TextCore(), _TextCore(None)):
        with pytest.raises(RuntimeError, match="^Cannot save an unfitted index \u2014 call add\\(\\) or fit\\(\\) first.$"):
            t.save("sub", str(tmp_path))
    assert not (tmp_path / "sub").exists()
    with pytest.raises(TypeError, match="Argument 'directory' has incorrect type"):
        _TextCore().save(tmp_path)


def test_legacy_pickle_is_refused_unread(built, tmp_path, monkeypatch):
    built.save(str(tmp_path))
    (tmp_path / "ids.json").rename(tmp_path / "ids.pkl")
    with pytest.raises(ValueError, match="Refusing to load legacy pickle file 'ids.pkl'"):
        _TextCore.load(str(tmp_path))
    calls = []
    monkeypatch.setattr(_posting_impl, "reject_legacy_pickle", lambda *a: calls.append(a))
    assert _TextCore.load("", str(tmp_path)).size == 0  # should the refusal return, no ids are read
    assert calls == [("", "ids.pkl")]
    built.save(str(tmp_path))  # both files: ids.json wins, the pickle is ignored
    assert _TextCore.load(str(tmp_path)).ids == ["a", "b", 7]


def test_duplicate_ids_in_ids_json_map_to_the_later_position(tmp_path):
    t = _TextCore(None)
    t.add(["a", "a"], ["x", "y"])
    t.save(str(tmp_path))
    loaded = _TextCore.load(str(tmp_path))
    loaded.delete(["a"])
    assert loaded.ids == ["a"] and [r.id for r in loaded.search("x", 2)] == ["a"]


def test_missing_files(built, tmp_path):
    with pytest.raises(FileNotFoundError):
        _TextCore.load(str(tmp_path / "nothing"))
    built.save(str(tmp_path))
    config = json.loads((tmp_path / "config.json").read_text())
    del config["n_docs"]
    (tmp_path / "config.json").write_text(json.dumps(config))
    with pytest.raises(KeyError, match="n_docs"):
        _TextCore.load(str(tmp_path))


def write(d, name, value):
    if name.endswith(".npy"):
        np.save(d / name, value)
    else:
        (d / name).write_text(json.dumps(value))


# Each case breaks one file of a valid directory (3 documents, 4 terms).
CRAFTED = [
    ("indices.npy", lambda a: a.astype(np.int32), "int64"),  # the hash-match backend's dtype
    ("indices.npy", lambda a: np.where(a == a.max(), 99, a), "outside"),
    ("indices.npy", lambda a: a.reshape(1, -1), "one-dimensional"),
    ("indptr.npy", lambda a: a[:-1], "entries for 4 terms"),
    ("indptr.npy", lambda a: a[::-1].copy(), "start at 0"),
    ("indptr.npy", lambda a: np.array([0, 3, 2, a[3], a[4]]), "decreases"),
    ("vocab.json", lambda v: dict(v, extra=9), "stems for 4 terms"),
    ("vocab.json", lambda v: {k: 0 for k in v}, "once each"),
    ("vocab.json", lambda v: {k: str(i) for k, i in v.items()}, "not an integer"),
    ("vocab.json", lambda v: list(v), "JSON object"),
    ("ids.json", lambda j: {"ids": j["ids"]}, "term lists for 3 documents"),  # hash-match layout
    ("ids.json", lambda j: dict(j, ids=j["ids"][:2]), "2 ids for 3 documents"),
    ("ids.json", lambda j: dict(j, doc_terms=[[0], [0], [0]]), "does not match the postings"),
    ("ids.json", lambda j: dict(j, doc_terms=[t[::-1] + [40] for t in j["doc_terms"]]), "match"),
    ("ids.json", lambda j: dict(j, ids=[["x"], "b", "c"]), "dict key"),
    ("config.json", lambda c: dict(c, n_docs=-1), "n_docs"),
    ("config.json", lambda c: dict(c, n_docs=2), "outside"),
    ("config.json", lambda c: dict(c, stemmer=5), "strings or null"),
]


@pytest.mark.parametrize("name, mutate, message", CRAFTED)
def test_crafted_directories_are_refused(tmp_path, name, mutate, message):
    t = _TextCore(None)
    t.add(["a", "b", "c"], ["alpha beta", "beta gamma", "delta"])
    t.save(str(tmp_path))
    path = tmp_path / name
    value = np.load(path) if name.endswith(".npy") else json.loads(path.read_text())
    write(tmp_path, name, mutate(value))
    with pytest.raises(ValueError, match=message):
        _TextCore.load(str(tmp_path))


def test_hash_match_style_directory_without_ids_is_refused(tmp_path):
    t = _TextCore(None)
    t.fit(["alpha beta", "beta"])
    t.save(str(tmp_path))
    np.save(tmp_path / "indices.npy", np.load(tmp_path / "indices.npy").astype(np.int32))
    with pytest.raises(ValueError, match="int64"):
        _TextCore.load(str(tmp_path))
