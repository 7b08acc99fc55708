import pytest

from korvex_engine.indexes._bm25_impl import _RelevanceCore


@pytest.fixture
def abc():
    index = _RelevanceCore()
    index.add(["a", "b", "c"], ["red apples", "green pears", "yellow bananas"])
    return index


def test_add_builds_then_appends(contents):
    index = _RelevanceCore()
    index.add(["a", "b"], ["red apples", "green pears"])
    assert index.size == 2 and index.ids == ["a", "b"] and index.is_trained
    index.add(["c"], ["yellow bananas"])
    assert index.ids == ["a", "b", "c"]
    assert index.search("bananas", 1)[0].id == "c"
    assert contents(index) == (["a", "b", "c"], ["red apples", "green pears", "yellow bananas"])


def test_add_of_own_ids_list(abc):
    abc.add(abc.ids, ["one", "two", "three"])
    assert abc.ids == ["a", "b", "c", "a", "b", "c"]


def test_duplicate_ids(abc, contents):
    abc.add(["a"], ["red cherries"])
    assert abc.ids == ["a", "b", "c", "a"]
    assert [r.id for r in abc.search("red", 2)] == ["a", "a"]
    abc.update(["a"], ["blue cherries"])
    assert contents(abc)[1] == ["red apples", "green pears", "yellow bananas", "blue cherries"]
    abc.delete(["a"])
    assert contents(abc) == (["b", "c"], ["green pears", "yellow bananas"])


@pytest.mark.parametrize(
    "ids, texts, error, message",
    [
        (["d", "e"], ["one text"], ValueError, "ids and texts must have the same length (got 2 ids and 1 texts)"),
        (["d"], [], ValueError, "same length"),
        (("d",), ["text"], TypeError, "Argument 'ids' has incorrect type (expected list, got tuple)"),
        (["d"], ("text",), TypeError, "Argument 'texts' has incorrect type"),
        (None, ["text"], TypeError, "not iterable"),
        (["d"], None, TypeError, "not iterable"),
    ],
)
def test_add_refusals_change_nothing(abc, contents, ids, texts, error, message):
    before = contents(abc)
    with pytest.raises(error) as info:
        abc.add(ids, texts)
    assert message in str(info.value)
    assert contents(abc) == before and abc.size == 3


def test_add_rolls_back_when_the_rebuild_fails(abc, contents):
    before = contents(abc)
    with pytest.raises(AttributeError):
        abc.add(["d"], [42])  # the tokeniser cannot lower-case an int
    assert contents(abc) == before and abc.ids == ["a", "b", "c"]
    assert abc.search("pears", 1)[0].id == "b"


def test_update_replaces_texts_in_place(abc, contents):
    abc.update(["c", "a"], ["purple plums", "fresh figs"])
    assert contents(abc) == (["a", "b", "c"], ["fresh figs", "green pears", "purple plums"])
    assert abc.search("plums", 1)[0].id == "c"


@pytest.mark.parametrize(
    "ids, texts, expected",
    [
        (["a", "a"], ["x words", "y words"], ["y words", "green pears", "yellow bananas"]),
        (["a", "b"], ["x words"], ["x words", "green pears", "yellow bananas"]),
        (["a", "zz"], ["x words"], ["x words", "green pears", "yellow bananas"]),
        (["a"], ["x words", "ignored"], ["x words", "green pears", "yellow bananas"]),
        ([], [], ["red apples", "green pears", "yellow bananas"]),
    ],
)
def test_update_pairs(abc, contents, ids, texts, expected):
    abc.update(ids, texts)
    assert contents(abc)[1] == expected


def test_update_checks_every_id_before_changing_anything(abc, contents):
    before = contents(abc)
    with pytest.raises(ValueError) as info:
        abc.update(["a", "zz", "yy"], ["changed", "new", "new"])
    assert str(info.value) == "ID 'zz' not found in index; use add() to insert new documents."
    assert contents(abc) == before
    abc.delete(["b"])  # a later rebuild must not pick up the refused text
    assert contents(abc) == (["a", "c"], ["red apples", "yellow bananas"])


def test_update_rolls_back_when_the_rebuild_fails(abc, contents):
    before = contents(abc)
    with pytest.raises(AttributeError):
        abc.update(["b"], [None])
    assert contents(abc) == before


@pytest.mark.parametrize(
    "ids, texts, error, message",
    [
        ((), [], TypeError, "Argument 'ids' has incorrect type"),
        ([], None, TypeError, "not iterable"),
        (None, [], TypeError, "not iterable"),
    ],
)
def test_update_argument_errors(abc, ids, texts, error, message):
    with pytest.raises(error, match=message):
        abc.update(ids, texts)


def test_writes_on_an_empty_index():
    index = _RelevanceCore()
    with pytest.raises(ValueError, match="^ID 'a' not found in index; use add"):
        index.update(["a"], ["text"])
    with pytest.raises(ValueError, match="^corpus cannot be empty$"):
        index.update([], [])
    with pytest.raises(ValueError, match=r"^IDs not found in index: \{'a'\}$"):
        index.delete(["a"])
    with pytest.raises(ValueError, match="^Cannot delete all documents from the index.$"):
        index.delete([])
    assert index.size == 0 and not index.is_trained


def test_delete_closes_up_positions(abc, contents):
    abc.delete(["b", "b"])
    assert contents(abc) == (["a", "c"], ["red apples", "yellow bananas"])
    assert abc.search("bananas", 1)[0].id == "c"
    positions, _ = abc.search_raw(["bananas"], 1)
    assert positions.tolist() == [[1]]


def test_delete_keeps_ids_given_by_fit():
    index = _RelevanceCore()
    index.fit(["red apples", "green pears", "yellow bananas"])
    index.delete(["1"])
    assert index.ids == ["0", "2"]
    assert index.search("bananas", 1)[0].id == "2"


def test_delete_of_nothing_rebuilds(abc):
    abc.delete([])
    assert abc.size == 3


@pytest.mark.parametrize(
    "ids, message",
    [
        (["a", "b", "c"], "^Cannot delete all documents from the index.$"),
        (["a", "zz"], r"^IDs not found in index: \{'zz'\}$"),
    ],
)
def test_delete_refusals_change_nothing(abc, contents, ids, message):
    before = contents(abc)
    with pytest.raises(ValueError, match=message):
        abc.delete(ids)
    assert contents(abc) == before
    assert abc.search("apples", 1)[0].id == "a"


@pytest.mark.parametrize("ids, error", [(("a",), TypeError), (None, TypeError), ([["a"]], TypeError)])
def test_delete_argument_errors(abc, ids, error):
    with pytest.raises(error):
        abc.delete(ids)
    assert abc.size == 3
