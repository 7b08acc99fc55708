"""Postings index: object, tokenisation, fit and add."""

import gc
import logging
import pickle

import pytest

from korvex_engine.indexes._posting_impl import _TextCore


def test_new_index_state_and_read_only_properties():
    t = _TextCore()
    assert (t.is_trained, t.size, t.index_type, t.ids) == (False, 0, "lookup", [])
    assert t.ids is t.ids
    for name in ("size", "ids", "is_trained", "index_type"):
        with pytest.raises(AttributeError):
            setattr(t, name, 1)
    with pytest.raises(AttributeError):
        t.extra = 1
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(t)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((1,), {}, TypeError, "Argument 'stopwords_lang' has incorrect type (expected str, got int)"),
        ((None, b"english"), {}, TypeError, "Argument 'stemmer_lang' has incorrect type (expected str, got bytes)"),
        (("english", "english", 3), {}, TypeError, "takes at most 2 positional arguments (3 given)"),
        ((), {"language": "english"}, TypeError, "unexpected keyword argument 'language'"),
        (("klingon",), {}, ValueError, "klingon"),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        _TextCore(*args, **kwargs)
    assert message in str(info.value)


def test_fit_of_empty_corpus_logs_and_is_fitted(plain, saved, caplog):
    with caplog.at_level(logging.INFO, logger="korvex_engine.indexes._posting_impl"):
        plain.fit([])
    assert plain.is_trained and plain.size == 0
    assert [r.getMessage() for r in caplog.records] == ["_TextCore.fit \u2014 0 docs, 0 terms"]
    files = saved(plain)
    assert files["indptr"] == [0] and files["indices"] == [] and files["vocab"] == {}


def test_term_ids_follow_first_appearance(plain, saved):
    plain.fit(["beta alpha", "gamma alpha"], parallel=True)
    files = saved(plain)
    assert files["vocab"] == {"beta": 0, "alpha": 1, "gamma": 2}
    assert files["indptr"] == [0, 1, 3, 4] and files["indices"] == [0, 0, 1, 1]
    assert files["config"]["n_docs"] == 2 and plain.size == 0 and "ids.json" not in files


@pytest.mark.parametrize(
    "text, stems",
    [
        ("foo_bar42 e-mail", {"foo_bar42", "e", "mail"}),
        ("\u0130stanbul", {"i", "stanbul"}),  # capital I with dot lower-cases to i + combining dot
        ("Cat CAT cat cats", {"cat"}),  # one term, posted once
        ("", set()),
        (" -- !! ", set()),
    ],
)
def test_document_tokenisation(plain, saved, postings, text, stems):
    plain.fit([text, "zzz"])
    files = saved(plain)
    assert {s for s, pos in postings(files).items() if 0 in pos} == stems
    assert all(pos.count(0) <= 1 for pos in postings(files).values())


def test_stop_words_are_tested_before_stemming(saved, postings):
    import Stemmer

    # "abouts" is not a stop word, its stem "about" is; "The" lower-cases to a stop word
    assert Stemmer.Stemmer("english").stemWord("abouts") == "about"
    t = _TextCore("english", "english")
    t.fit(["The abouts", "about"])
    files = saved(t)
    assert postings(files) == {"about": [0]}


def test_refit_renumbers_and_resets_ids_only_when_the_count_changes(plain, saved):
    plain.add(["a", "b"], ["one two", "three"])
    ids = plain.ids
    plain.fit(["four", "five"])  # same count: ids kept
    assert plain.ids is ids and plain.ids == ["a", "b"]
    assert saved(plain)["vocab"] == {"four": 0, "five": 1}
    plain.fit(["x", "y", "z"])  # another count: default ids, never stale ones
    assert plain.ids == ["0", "1", "2"] and plain.size == 3
    assert [r.id for r in plain.search("z", 1)] == ["2"]


def test_fit_errors_leave_the_index_unchanged(plain, saved):
    plain.fit(["keep me"])
    before = saved(plain)
    for bad, exc in [(None, TypeError), (("a",), TypeError), (["ok", None], AttributeError), (["ok", 3], AttributeError)]:
        with pytest.raises(exc):
            plain.fit(bad)
    assert saved(plain) == before


def test_first_add_builds_through_fit(plain, saved):
    plain.add(["a", "b"], ["beta alpha", "gamma alpha"])
    assert plain.is_trained and plain.size == 2 and plain.ids == ["a", "b"]
    other = _TextCore(None, "english")
    other.fit(["beta alpha", "gamma alpha"])
    a, b = saved(plain, "a"), saved(other, "b")
    assert (a["vocab"], a["indptr"], a["indices"]) == (b["vocab"], b["indptr"], b["indices"])

    dup = _TextCore(None)
    dup.add(["a", "a"], ["x", "y"])  # no duplicate check on the first add
    assert dup.ids == ["a", "a"] and [r.id for r in dup.search("y", 3)] == ["a"]


def test_add_after_fit_gives_default_ids_and_extends_vocab(plain, saved):
    plain.fit(["beta alpha"])
    plain.add(["x"], ["gamma beta delta"])
    assert plain.ids == ["0", "x"] and plain.size == 2
    files = saved(plain)
    assert files["vocab"] == {"beta": 0, "alpha": 1, "gamma": 2, "delta": 3}
    assert files["indptr"] == [0, 2, 3, 4, 5] and files["indices"] == [0, 1, 0, 1, 1]
    assert files["ids.json"]["doc_terms"] == [[0, 1], [0, 2, 3]]


@pytest.mark.parametrize(
    "ids, texts, exc, message",
    [
        (["1"], ["x"], ValueError, "IDs already in index: ['1']. Use update() to replace."),
        (["1", "9", "1"], ["x", "y", "z"], ValueError, "IDs already in index: ['1', '1']. Use update() to replace."),
        (["n"], ["a", "b"], ValueError, "ids and texts must be the same length (1 != 2)"),
        (["n", "m"], ["a"], ValueError, "ids and texts must be the same length (2 != 1)"),
        (None, ["a"], TypeError, "object of type 'NoneType' has no len()"),
        (("n",), ["a"], TypeError, "Argument 'ids' has incorrect type (expected list, got tuple)"),
        (["n", "m"], ["fine", 7], TypeError, "Expected str, got int"),
        (["n", "m"], ["fine", None], AttributeError, "'NoneType' object has no attribute 'lower'"),
        ([["unhashable"]], ["a"], TypeError, "unhashable"),
    ],
)
def test_failed_add_changes_nothing_but_default_ids(plain, saved, ids, texts, exc, message):
    plain.fit(["zero", "one", "two"])
    plain.add(["0", "1", "2"][:0], [])  # gives the default ids, changes nothing else
    before = saved(plain)
    with pytest.raises(exc) as info:
        plain.add(ids, texts)
    assert message in str(info.value)
    assert saved(plain) == before and plain.size == 3
    # a later search sees exactly the old documents
    assert [r.id for r in plain.search("fine one", 5)] == ["1"]


def test_str_subclass_text_accepted_only_by_the_first_add(plain):
    class Text(str):
        pass

    plain.add(["a"], [Text("hello")])
    with pytest.raises(TypeError, match="Expected str, got Text"):
        plain.add(["b"], [Text("world")])
    assert plain.size == 1


def test_stemmer_failure_in_a_batch_leaves_the_index_as_it_was(plain, saved, monkeypatch):
    plain.add(["a"], ["alpha"])
    before = saved(plain)

    class Boom:
        def __init__(self, real):
            self.real, self.calls = real, 0

        def stemWords(self, words):
            self.calls += 1
            if self.calls == 2:
                raise RuntimeError("stemmer down")
            return self.real.stemWords(words)

    import types

    import Stemmer
    from korvex_engine.indexes import _posting_impl

    real = Stemmer.Stemmer
    monkeypatch.setattr(_posting_impl, "Stemmer", types.SimpleNamespace(Stemmer=lambda lang: Boom(real(lang))))
    t = _TextCore(None)
    t.add(["a"], ["alpha"])
    with pytest.raises(RuntimeError, match="stemmer down"):
        t.add(["b", "c"], ["beta", "gamma"])  # second text fails after the first was stemmed
    assert t.ids == ["a"] and saved(t, "again") == before


def test_ids_repeated_in_one_later_add_map_to_the_later_position(plain):
    plain.add(["a"], ["x"])
    plain.add(["b", "b"], ["y", "z"])
    assert plain.ids == ["a", "b", "b"]
    plain.delete(["b"])  # the later position goes; the earlier copy stays
    assert plain.ids == ["a", "b"] and [r.id for r in plain.search("y", 2)] == ["b"]


def test_stop_word_only_document_keeps_a_position(saved):
    t = _TextCore()
    t.add(["a", "b"], ["the and of", "real words"])
    assert t.size == 2 and saved(t)["ids.json"]["doc_terms"][0] == []


class Recording(_TextCore):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def fit(self, corpus, parallel=False):
        self.calls.append(("fit", list(corpus), parallel))
        return super().fit(corpus, parallel)

    def search_raw(self, queries, k, parallel=True, candidates=None):
        self.calls.append(("search_raw", queries, k, parallel, candidates))
        return super().search_raw(queries, k, parallel, candidates)


def test_subclass_overrides_are_used_by_add_and_search():
    t = Recording(None)
    t.add(["a"], ["hello"], parallel=True)
    assert t.calls == [("fit", ["hello"], False)]
    assert [r.id for r in t.search("hello", 3, candidates=None)] == ["a"]
    assert t.calls[-1] == ("search_raw", "hello", 3, True, None)


def test_index_in_a_reference_cycle_is_collected():
    freed = []

    class Marker:
        def __init__(self, index):
            self.index = index

        def __del__(self):
            freed.append(True)

    t = _TextCore(None)
    t.add(["a"], ["x"])
    t.ids.append(Marker(t))  # index -> ids list -> marker -> index
    del t
    gc.collect()
    assert freed == [True]
