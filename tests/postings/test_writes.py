"""Postings index: update and delete."""

import pytest

from korvex_engine.indexes._posting_impl import _TextCore


@pytest.fixture
def abc():
    t = _TextCore(None)
    t.add(["a", "b", "c"], ["alpha common", "beta common", "gamma common"])
    return t


def hits(index, query, k=10):
    return [r.id for r in index.search(query, k)]


def test_update_replaces_terms_and_keeps_positions(abc, saved, postings):
    abc.update(["b"], ["delta"])
    assert hits(abc, "beta") == [] and hits(abc, "delta") == ["b"]
    assert hits(abc, "common") == ["a", "c"] and abc.ids == ["a", "b", "c"]
    files = saved(abc)
    # beta keeps its id with an empty range; delta is new
    assert files["vocab"] == {"alpha": 0, "common": 1, "beta": 2, "gamma": 3, "delta": 4}
    assert postings(files)["beta"] == [] and postings(files)["delta"] == [1]
    assert files["ids.json"]["doc_terms"][1] == [4]


def test_update_appends_the_position_at_the_end_of_a_range(abc, saved, postings):
    abc.update(["a"], ["common again"])
    assert postings(saved(abc))["common"] == [1, 2, 0]
    assert hits(abc, "common") == ["a", "b", "c"]  # scores never depend on stored order


@pytest.mark.parametrize(
    "ids, texts, query_hits",
    [
        (["b", "b"], ["one", "two"], {"one": [], "two": ["b"], "beta": []}),  # last text wins
        (["a", "b"], ["one"], {"one": ["a"], "beta": ["b"]}),  # extra id: held, unchanged
        (["a"], ["one", "two"], {"one": ["a"], "two": []}),  # extra text ignored
        ([], [], {"beta": ["b"]}),
        (["c"], ["the"], {"gamma": []}),
    ],
)
def test_update_pairs(abc, ids, texts, query_hits):
    abc.update(ids, texts)
    for query, expected in query_hits.items():
        assert hits(abc, query) == expected
    assert abc.size == 3


@pytest.mark.parametrize(
    "ids, texts, exc, message",
    [
        (["a", "zz", "yy", "zz"], ["x", "y", "z", "w"], KeyError, "IDs not in index: ['zz', 'yy', 'zz']"),
        (None, ["x"], TypeError, "'NoneType' object is not iterable"),
        (["a"], None, TypeError, "'NoneType' object is not iterable"),
        (["a"], ("x",), TypeError, "Argument 'texts' has incorrect type (expected list, got tuple)"),
        (["a", "b"], ["new words", 5], TypeError, "Expected str, got int"),
        (["a", "b"], ["new words", None], AttributeError, "'NoneType' object has no attribute 'lower'"),
        ([{}], ["x"], TypeError, "unhashable"),
    ],
)
def test_failed_update_changes_nothing(abc, saved, ids, texts, exc, message):
    before = saved(abc)
    with pytest.raises(exc) as info:
        abc.update(ids, texts)
    assert message in (info.value.args[0] if exc is KeyError else str(info.value))
    assert saved(abc) == before
    assert hits(abc, "new") == [] and hits(abc, "alpha") == ["a"]


def test_delete_renumbers_survivors(abc, saved):
    abc.delete(["b"])
    assert abc.ids == ["a", "c"] and abc.size == 2
    assert abc.search_raw("gamma", 1)[0].tolist() == [[1]]
    files = saved(abc)
    assert files["config"]["n_docs"] == 2 and len(files["vocab"]) == 4  # beta keeps its id
    abc.add(["d"], ["epsilon beta"])
    assert saved(abc)["vocab"]["epsilon"] == 4 and hits(abc, "beta") == ["d"]


def test_delete_repeated_id_and_every_id(abc):
    abc.delete(["a", "a", "b"])
    assert abc.ids == ["c"] and abc.search_raw("gamma", 1)[0].tolist() == [[0]]
    abc.delete(["c"])
    assert (abc.is_trained, abc.size, abc.ids) == (False, 0, [])
    assert abc.search("gamma", 3) == []
    with pytest.raises(RuntimeError, match="Cannot save an unfitted index \u2014 call add\\(\\) or fit\\(\\) first."):
        abc.save("/nonexistent/never/created")
    abc.add(["n"], ["fresh"])
    assert abc.is_trained and hits(abc, "fresh") == ["n"]


def test_delete_of_nothing_changes_nothing(abc, saved):
    before = saved(abc)
    abc.delete([])
    assert saved(abc) == before and abc.is_trained
    empty = _TextCore(None)
    empty.fit([])
    empty.delete([])
    assert empty.is_trained
    fit_only = _TextCore(None)
    fit_only.fit(["x", "y"])
    fit_only.delete([])
    assert fit_only.is_trained and sorted(r.id for r in fit_only.search("x y", 5)) == ["0", "1"]


@pytest.mark.parametrize(
    "ids, exc, message",
    [
        (["a", "zz"], KeyError, "IDs not in index: {'zz'}"),
        (None, TypeError, "'NoneType' object is not iterable"),
        ("a", TypeError, "Argument 'ids' has incorrect type (expected list, got str)"),
    ],
)
def test_failed_delete_changes_nothing(abc, saved, ids, exc, message):
    before = saved(abc)
    with pytest.raises(exc) as info:
        abc.delete(ids)
    assert message in (info.value.args[0] if exc is KeyError else str(info.value))
    assert saved(abc) == before


@pytest.mark.parametrize("op, args, message", [("update", ([], []), "Call add() before update()."),
                                               ("delete", ([],), "Call add() before delete().")])
def test_writes_need_a_fitted_index(op, args, message):
    t = _TextCore(None)
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            getattr(t, op)(*args)
        assert str(info.value) == message
        t.add(["a"], ["x"])
        t.delete(["a"])  # emptied again
