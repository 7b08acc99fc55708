"""update / delete: rows, postings and ids kept in step; failures change nothing."""

import random

import pytest


def test_update_replaces_rows_in_place(fitted, postings):
    fitted.update(["1", "3"], ["Brand NEW text", "fox"])
    got = postings(fitted)
    assert got["brand"] == [1] and got["new"] == [1]
    assert got["fox"] == [0, 3]
    assert got["lazy"] == [] and got["jumps"] == []  # terms stay, with empty postings
    assert fitted.ids == ["0", "1", "2", "3", "4"]
    assert [r.id for r in fitted.search("new fox", 5)] == ["0", "1", "3"]


def test_update_keeps_vocabulary_size_and_last_text_wins(Index, postings):
    index = Index(None)
    index.add(["a", "b"], ["solo1 solo2 shared", "shared"])
    size = index.vocab_size
    index.update(["a", "a"], ["first", "second"])
    assert postings(index) == {"solo1": [], "solo2": [], "shared": [1], "first": [], "second": [0]}
    assert index.vocab_size == size + 2


def test_update_with_empty_text_keeps_an_empty_row(fitted):
    fitted.update(["2"], ["the"])  # no stop words here: 'the' is a term
    fitted.update(["2"], [""])
    assert fitted.size == 5
    assert "2" not in [r.id for r in fitted.search("quick dog the", 5)]


def test_update_with_nothing_changes_nothing(fitted, postings):
    before = postings(fitted)
    fitted.update([], [])
    assert postings(fitted) == before


@pytest.mark.parametrize(
    "ids, texts, error, message",
    [
        (["0", "1"], ["one"], ValueError, "ids and texts must be the same length (2 != 1)"),
        (["0"], [5], TypeError, "texts must be str, got int"),
        (["0", "1"], ["fine newterm", None], TypeError, "texts must be str, got NoneType"),
        (["0", "zz", "zz"], ["a", "b", "c"], KeyError, "\"IDs not in index: ['zz', 'zz']\""),
        (None, [], TypeError, "object of type 'NoneType' has no len()"),
        (("0",), ["a"], TypeError, "Argument 'ids' has incorrect type (expected list, got tuple)"),
        ([["x"]], ["a"], TypeError, None),
    ],
)
def test_update_errors_change_nothing(fitted, postings, ids, texts, error, message):
    before = (postings(fitted), fitted.vocab_size)
    with pytest.raises(error) as info:
        fitted.update(ids, texts)
    if message is not None:
        assert str(info.value) == message
    assert (postings(fitted), fitted.vocab_size) == before


def test_untrained_update_and_delete(Index):
    index = Index(None)
    with pytest.raises(RuntimeError, match=r"^Call add\(\) before update\(\)\.$"):
        index.update(None, None)
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        index.delete(None)
    with pytest.raises(RuntimeError, match=r"^Call add\(\) before delete\(\)\.$"):
        index.delete(["a"])


def test_delete_renumbers_survivors(Index, postings):
    index = Index(None)
    index.add(["a", "b", "c"], ["red apple", "green apple", "red pear"])
    index.delete(["b"])
    assert index.ids == ["a", "c"]
    assert postings(index) == {"red": [0, 1], "apple": [0], "green": [], "pear": [1]}
    assert [r.id for r in index.search("pear", 2)] == ["c"]
    index.add(["b"], ["green"])
    assert [r.id for r in index.search("green", 2)] == ["b"]


def test_delete_with_repeats(Index):
    index = Index(None)
    index.add(["a", "b"], ["x", "y"])
    index.delete(["a", "a"])
    assert index.ids == ["b"] and index.is_trained
    index.delete(["b", "b"])
    assert not index.is_trained and index.ids == [] and index.vocab_size == 0


def test_delete_everything_resets_but_keeps_stop_words(Index):
    index = Index("english")
    index.add(["a", "b"], ["the cat", "a dog"])
    index.delete(["b", "a"])
    assert (index.is_trained, index.size, index.nnz, index.vocab_size) == (False, 0, 0, 0)
    assert index.search("cat", 2) == []
    index.add(["z"], ["the owl"])
    assert index.ids == ["z"] and index.vocab_size == 1
    assert index.stopwords_lang == "english"


@pytest.mark.parametrize(
    "ids, error, message",
    [
        (["zz"], KeyError, "\"IDs not in index: {'zz'}\""),
        (["0", "zz"], KeyError, "\"IDs not in index: {'zz'}\""),
        ([["x"]], TypeError, None),
        (("0",), TypeError, "Argument 'ids' has incorrect type (expected list, got tuple)"),
    ],
)
def test_delete_errors_change_nothing(fitted, postings, ids, error, message):
    before = (postings(fitted), list(fitted.ids))
    with pytest.raises(error) as info:
        fitted.delete(ids)
    if message is not None:
        assert str(info.value) == message
    assert (postings(fitted), list(fitted.ids)) == before


def test_empty_delete_changes_nothing_even_without_ids(fitted, postings, tmp_path, Index):
    before = postings(fitted)
    fitted.delete([])
    assert postings(fitted) == before and fitted.size == 5
    fitted.save(str(tmp_path / "x"))
    (tmp_path / "x" / "ids.json").unlink()
    loaded = Index.load(str(tmp_path / "x"))
    loaded.delete([])
    assert loaded.is_trained and [r.id for r in loaded.search("dog", 5)] == ["1", "2", "3"]
    with pytest.raises(KeyError):
        loaded.delete(["0"])


def test_add_to_an_index_loaded_without_ids_keeps_positions_as_ids(fitted, tmp_path, Index):
    fitted.save(str(tmp_path))
    (tmp_path / "ids.json").unlink()
    loaded = Index.load(str(tmp_path))
    with pytest.raises(ValueError, match="IDs already in index"):
        loaded.add(["4"], ["dog"])
    loaded.add(["new"], ["dog"])
    assert loaded.ids == ["0", "1", "2", "3", "4", "new"]
    assert [r.id for r in loaded.search("dog", 9)] == ["1", "2", "3", "new"]
    loaded.delete(["2"])
    assert [r.id for r in loaded.search("dog", 9)] == ["1", "3", "new"]


def test_random_writes_match_a_model(Index, postings, model):
    rng = random.Random(3)
    words = [f"t{i}" for i in range(40)]

    def text():
        return " ".join(rng.choice(words) for _ in range(rng.randint(0, 6)))

    index = Index(None)
    docs = {}  # id -> text, in position order
    next_id = 0
    for step in range(120):
        op = rng.random()
        if not docs or op < 0.4:
            batch = [f"d{next_id + i}" for i in range(rng.randint(0, 4))]
            next_id += len(batch)
            texts = [text() for _ in batch]
            if not docs and not batch:
                continue
            index.add(batch, texts)
            docs.update(zip(batch, texts))
        elif op < 0.7:
            chosen = rng.sample(sorted(docs), rng.randint(1, min(3, len(docs))))
            texts = [text() for _ in chosen]
            index.update(chosen, texts)
            for i, t in zip(chosen, texts):
                docs[i] = t
        else:
            chosen = rng.sample(sorted(docs), rng.randint(1, min(3, len(docs))))
            index.delete(chosen)
            for i in chosen:
                del docs[i]
        assert index.ids == list(docs)
        if not docs:
            assert not index.is_trained
            continue
        got = {t: p for t, p in postings(index).items() if p}
        expected = {}
        for pos, t in enumerate(docs.values()):
            for term in sorted(model.terms(t)):
                expected.setdefault(term, []).append(pos)
        assert got == expected, step
        query = text()
        hits = [(r.id, r.score) for r in index.search(query, 5)]
        order = list(docs)
        assert hits == [(order[p], s) for p, s in model.search(list(docs.values()), query, 5)]
