import json
import os
import pickle
from pathlib import Path

import numpy as np
import pytest

from korvex_engine._registry import load_engine_from_directory
from korvex_engine.indexes import _bm25_impl
from korvex_engine.indexes._bm25_impl import _RelevanceCore

QUERIES = ["cat mat", "morning", "fish river", "", "zebra", "dogs"]


def same_results(a, b, **kwargs):
    pa, sa = a.search_raw(QUERIES, 4, **kwargs)
    pb, sb = b.search_raw(QUERIES, 4, **kwargs)
    return np.array_equal(pa, pb) and np.array_equal(sa, sb)


def test_round_trip(tmp_path, make_index):
    index = make_index(ids=[f"id{i}" for i in range(6)], method="robertson", k1=1.2, b=0.6)
    index.save(str(tmp_path / "a"))
    loaded = _RelevanceCore.load(str(tmp_path / "a"))
    assert loaded.ids == index.ids and loaded.size == 6 and loaded.is_trained
    assert same_results(index, loaded)
    assert same_results(index, loaded, candidates=[1, 3, 5])
    assert [r.id for r in loaded.search("fish", 2)] == [r.id for r in index.search("fish", 2)]
    loaded.save(str(tmp_path / "b"))
    for name in ("relevance_meta.json", "corpus.json", "config.json"):
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes()
    assert json.loads((tmp_path / "a" / "config.json").read_text()) == {"index_type": "relevance"}
    # Writes after a load rebuild from the loaded texts.
    loaded.add(["new"], ["fish market"])
    index.add(["new"], ["fish market"])
    assert same_results(index, loaded)


def test_layout_has_no_leftovers(tmp_path, make_index):
    index = make_index()
    index.save(str(tmp_path))
    index.save(str(tmp_path))
    assert sorted(os.listdir(tmp_path)) == ["config.json", "corpus.json", "relevance_meta.json", "relevance_model"]


def test_base_dir_and_registry_load(tmp_path, make_index):
    index = make_index()
    index.save("saved", base_dir=str(tmp_path))
    loaded = load_engine_from_directory(str(tmp_path / "saved"))
    assert type(loaded) is _RelevanceCore and same_results(index, loaded)


def test_corpus_json_is_one_ascii_line_with_escapes(tmp_path):
    index = _RelevanceCore()
    texts = ["caf\u00e9 cr\u00e8me", "emoji \U0001F600 text", 'quote " and \\ slash']
    index.add(["\u00e9t\u00e9", "b", "c"], texts)
    index.save(str(tmp_path))
    raw = (tmp_path / "corpus.json").read_bytes()
    assert raw == (
        b'{"ids": ["\\u00e9t\\u00e9", "b", "c"], "texts": ["caf\\u00e9 cr\\u00e8me", '
        b'"emoji \\ud83d\\ude00 text", "quote \\" and \\\\ slash"]}'
    )
    loaded = _RelevanceCore.load(str(tmp_path))
    assert loaded.ids == ["\u00e9t\u00e9", "b", "c"]
    loaded.save(str(tmp_path / "again"))
    assert (tmp_path / "again" / "corpus.json").read_bytes() == raw


def test_new_index_round_trip(tmp_path):
    _RelevanceCore(stopwords_lang=None).save(str(tmp_path))
    assert not (tmp_path / "corpus.json").exists()
    loaded = _RelevanceCore.load(str(tmp_path))
    assert loaded.size == 0 and not loaded.is_trained
    loaded.fit(["the cat", "a dog"])
    assert loaded.search("the", 1)[0].score > 0  # stop words off, as saved


def test_save_without_ids_removes_an_older_corpus(tmp_path, make_index):
    make_index().save(str(tmp_path))
    _RelevanceCore().save(str(tmp_path))
    assert not (tmp_path / "corpus.json").exists()
    assert os.listdir(tmp_path / "relevance_model") == []
    assert _RelevanceCore.load(str(tmp_path)).size == 0


def test_save_replaces_the_model_files(tmp_path, make_index):
    make_index(method="bm25l").save(str(tmp_path))
    bm25l_files = set(os.listdir(tmp_path / "relevance_model"))
    make_index(method="lucene").save(str(tmp_path))
    lucene_files = set(os.listdir(tmp_path / "relevance_model"))
    assert lucene_files < bm25l_files  # the extra array of the first model is gone
    assert _RelevanceCore.load(str(tmp_path)).is_trained


def test_failed_serialisation_writes_nothing(tmp_path):
    index = _RelevanceCore()
    index.add([b"bytes-id"], ["some text"])
    with pytest.raises(TypeError):
        index.save(str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "drop, expected",
    [
        ("method", {"method": "robertson"}),
        ("k1", {"k1": 1.5}),
        ("b", {"b": 0.75}),
        ("stopwords", {"stopwords": "english"}),
        ("stemmer", {"stemmer": "english"}),
    ],
)
def test_missing_settings_take_load_defaults(tmp_path, make_index, drop, expected):
    make_index(method="atire", k1=1.1, b=0.5, stopwords_lang=None, stemmer_lang="porter").save(str(tmp_path))
    meta_path = tmp_path / "relevance_meta.json"
    meta = json.loads(meta_path.read_text())
    del meta[drop]
    meta_path.write_text(json.dumps(meta))
    _RelevanceCore.load(str(tmp_path)).save(str(tmp_path / "again"))
    again = json.loads((tmp_path / "again" / "relevance_meta.json").read_text())
    assert {key: again[key] for key in expected} == expected


@pytest.mark.parametrize(
    "change, error",
    [
        ({"method": 3}, TypeError),
        ({"k1": None}, TypeError),
        ({"k1": "2.5"}, None),
        ({"stemmer": "klingon"}, KeyError),
        ({"k1": "nan"}, ValueError),
        ({"b": 1.5}, ValueError),
    ],
)
def test_settings_values(tmp_path, make_index, change, error):
    make_index().save(str(tmp_path))
    meta_path = tmp_path / "relevance_meta.json"
    meta = json.loads(meta_path.read_text())
    meta.update(change)
    meta_path.write_text(json.dumps(meta))
    if error is None:
        _RelevanceCore.load(str(tmp_path)).save(str(tmp_path / "again"))
        assert json.loads((tmp_path / "again" / "relevance_meta.json").read_text())["k1"] == 2.5
    else:
        with pytest.raises(error):
            _RelevanceCore.load(str(tmp_path))


def test_corpus_json_wins_over_a_legacy_pickle(tmp_path, make_index):
    index = make_index()
    index.save(str(tmp_path))
    (tmp_path / "corpus.pkl").write_bytes(b"not even a pickle")
    assert same_results(index, _RelevanceCore.load(str(tmp_path)))


@pytest.mark.parametrize(
    "files, refused",
    [(["corpus.pkl", "ids.pkl"], "corpus.pkl"), (["ids.pkl"], "ids.pkl")],
)
@pytest.mark.parametrize("use_base_dir", [False, True])
def test_legacy_pickles_are_refused_unopened(tmp_path, monkeypatch, files, refused, use_base_dir):
    _RelevanceCore().save(str(tmp_path / "idx"))
    marker = tmp_path / "unpickled"

    class Bomb:
        def __reduce__(self):
            return (Path.touch, (marker,))

    for name in files:
        (tmp_path / "idx" / name).write_bytes(pickle.dumps(Bomb()))
    directory, base = ("idx", str(tmp_path)) if use_base_dir else (str(tmp_path / "idx"), None)
    with pytest.raises(ValueError, match=refused):
        _RelevanceCore.load(directory, base)

    calls = []
    monkeypatch.setattr(_bm25_impl, "reject_legacy_pickle", lambda *args: calls.append(args))
    loaded = _RelevanceCore.load(directory, base_dir=base)
    assert calls == [(directory, refused)]
    assert loaded.size == 0
    assert not marker.exists()


@pytest.mark.parametrize("method", ["save", "load"])
@pytest.mark.parametrize("directory", [Path("x"), b"x", 3])
def test_directory_must_be_a_str(tmp_path, method, directory):
    target = _RelevanceCore() if method == "save" else _RelevanceCore
    with pytest.raises(TypeError, match="Argument 'directory' has incorrect type"):
        getattr(target, method)(directory, str(tmp_path))
    assert os.listdir(tmp_path) == []


def test_subclass_load_builds_the_subclass(tmp_path, make_index):
    class Custom(_RelevanceCore):
        pass

    make_index().save(str(tmp_path))
    loaded = Custom.load(str(tmp_path))
    assert type(loaded) is Custom and loaded.size == 6


def test_subclass_whose_init_skips_the_base_is_refused(tmp_path, make_index):
    class Broken(_RelevanceCore):
        def __init__(self, **kwargs):
            pass

    make_index().save(str(tmp_path))
    with pytest.raises(TypeError):
        Broken.load(str(tmp_path))


# ------------------------------------------------------- mismatched or crafted


def _edit_corpus(directory, ids=None, texts=None, raw=None):
    path = directory / "corpus.json"
    if raw is not None:
        path.write_text(raw)
        return
    data = json.loads(path.read_text())
    if ids is not None:
        data["ids"] = ids
    if texts is not None:
        data["texts"] = texts
    path.write_text(json.dumps(data))


@pytest.mark.parametrize(
    "edit",
    [
        lambda d: _edit_corpus(d, ids=["a", "b"]),
        lambda d: _edit_corpus(d, texts=["only one"]),
        lambda d: _edit_corpus(d, ids=[str(i) for i in range(7)], texts=["t"] * 7),
        lambda d: _edit_corpus(d, raw='{"texts": ["a"]}'),
        lambda d: _edit_corpus(d, raw='["ids", "texts"]'),
        lambda d: _edit_corpus(d, raw='{"ids": "abcdef", "texts": "abcdef"}'),
        lambda d: (d / "corpus.json").unlink(),
    ],
    ids=["fewer-ids", "fewer-texts", "more-than-model", "ids-missing", "not-object", "not-arrays", "no-corpus"],
)
def test_mismatched_corpus_is_refused(tmp_path, make_index, edit):
    make_index().save(str(tmp_path))
    edit(tmp_path)
    with pytest.raises(ValueError):
        _RelevanceCore.load(str(tmp_path))


def _model(directory):
    return directory / "relevance_model"


def _rewrite_array(directory, name, transform):
    path = _model(directory) / name
    np.save(path, transform(np.load(path)))


def _rewrite_json(directory, name, transform):
    path = _model(directory) / name
    path.write_text(json.dumps(transform(json.loads(path.read_text()))))


def _vocab_out_of_range(vocab):
    vocab[next(k for k in vocab if k)] = 10**6
    return vocab


@pytest.mark.parametrize(
    "tamper",
    [
        lambda d: _rewrite_array(d, "indices.csc.index.npy", lambda a: a + 1000),
        lambda d: _rewrite_array(d, "indices.csc.index.npy", lambda a: a - 1000),
        lambda d: _rewrite_array(d, "indptr.csc.index.npy", lambda a: a[::-1].copy()),
        lambda d: _rewrite_array(d, "indptr.csc.index.npy", lambda a: a[:-1].copy()),
        lambda d: _rewrite_array(d, "data.csc.index.npy", lambda a: a[:-1].copy()),
        lambda d: _rewrite_array(d, "data.csc.index.npy", lambda a: a.reshape(1, -1)),
        lambda d: _rewrite_array(d, "data.csc.index.npy", lambda a: a.astype(np.int32)),
        lambda d: _rewrite_json(d, "vocab.index.json", _vocab_out_of_range),
        lambda d: _rewrite_json(d, "vocab.index.json", lambda v: {**v, "x": "1"}),
        lambda d: _rewrite_json(d, "params.index.json", lambda p: {**p, "num_docs": 1000}),
        lambda d: _rewrite_json(d, "params.index.json", lambda p: {**p, "num_docs": 6.0}),
        lambda d: _rewrite_json(d, "params.index.json", lambda p: {**p, "dtype": "int8"}),
        lambda d: _rewrite_json(d, "params.index.json", lambda p: {**p, "int_dtype": "int8"}),
        lambda d: _rewrite_json(d, "params.index.json", lambda p: {**p, "corpus": [0, 1, 2, 3, 4, 5]}),
        lambda d: _rewrite_json(d, "params.index.json", lambda p: {**p, "method": "bm25l"}),
        lambda d: (_model(d) / "vocab.index.json").unlink(),
    ],
)
def test_crafted_model_is_refused(tmp_path, make_index, tamper):
    make_index().save(str(tmp_path))
    tamper(tmp_path)
    with pytest.raises((ValueError, TypeError, FileNotFoundError)):
        _RelevanceCore.load(str(tmp_path))


def test_pickled_model_array_is_never_unpickled(tmp_path, make_index):
    make_index().save(str(tmp_path))
    marker = tmp_path / "unpickled"

    class Bomb:
        def __reduce__(self):
            return (Path.touch, (marker,))

    payload = np.empty(1, dtype=object)
    payload[0] = Bomb()
    np.save(_model(tmp_path) / "data.csc.index.npy", payload, allow_pickle=True)
    with pytest.raises(ValueError):
        _RelevanceCore.load(str(tmp_path))
    assert not marker.exists()
