"""Postings index: search and search_raw."""

import numpy as np
import pytest

from korvex_engine._types import SearchResult
from korvex_engine.indexes._posting_impl import _TextCore


@pytest.fixture
def index():
    t = _TextCore()
    t.add(["a", "b", "c", "d"], ["The cat runs", "a dog", "cats and dogs running", "sky"])
    return t


def test_unfitted_index():
    t = _TextCore()
    assert t.search("anything", 3, candidates="never looked at") == []
    with pytest.raises(TypeError, match=r"Argument 'query' has incorrect type \(expected str, got list\)"):
        t.search(["q"], 3)
    with pytest.raises(RuntimeError, match=r"^Call fit\(\) before search\(\)\.$"):
        t.search_raw("q", 3)


@pytest.mark.parametrize(
    "query, expected",
    [
        ("running", [("a", 1.0), ("c", 1.0)]),  # same stem as runs / running
        ("RUNNING run", [("a", 2.0), ("c", 2.0)]),  # case folded, repeats count
        ("cat cat cat", [("a", 3.0), ("c", 3.0)]),
        ("dog sky", [("b", 1.0), ("c", 1.0), ("d", 1.0)]),  # ties ascend by position
        ("dogs THE sky", [("b", 1.0), ("c", 1.0), ("d", 1.0)]),  # upper-case stop word dropped
        ("unicorn", []),
        ("the and of", []),
        ("", []),
    ],
)
def test_search_scores_and_order(index, query, expected):
    got = index.search(query, 10)
    assert [(r.id, r.score) for r in got] == expected
    assert [r.rank for r in got] == list(range(len(got)))
    assert all(type(r) is SearchResult and type(r.score) is float for r in got)


def test_k_limits_and_zero_k(index):
    assert [r.id for r in index.search("cat dog", 1)] == ["c"]
    assert index.search("cat", 0) == []
    ids, scores = index.search_raw(["cat", "dog"], 0)
    assert ids.shape == scores.shape == (2, 0)
    with pytest.raises(ValueError):
        index.search("cat", -1)


def test_search_raw_batches(index):
    ids, scores = index.search_raw(["cat", "unicorn", "dog cat"], 3, parallel=True)
    assert ids.tolist() == [[0, 2, -1], [-1, -1, -1], [2, 0, 1]]
    assert scores.tolist() == [[1, 1, 0], [0, 0, 0], [2, 1, 1]]
    assert ids.dtype == np.int64 and scores.dtype == np.float64
    single = index.search_raw("dog cat", 3)
    listed = index.search_raw(["dog cat"], 3, False)
    for a, b in zip(single, listed):
        np.testing.assert_array_equal(a, b)
    empty = index.search_raw([], 4)
    assert empty[0].shape == (0, 4)
    assert index.search_raw(("cat", "dog"), 1)[0].tolist() == [[0], [1]]
    assert index.search_raw(iter(["sky"]), 1)[0].tolist() == [[3]]


def test_candidates(index):
    assert [r.id for r in index.search("cat dog", 5, candidates=np.array([0, 1]))] == ["a", "b"]
    assert index.search("cat", 5, candidates=np.array([], np.int64)) == []
    assert index.search("cat", 5, candidates=np.array([-1, 4, 11])) == []
    # a query without tokens never looks at the candidates
    assert index.search("the", 5, candidates=np.array([1.5])) == []
    with pytest.raises(TypeError):
        index.search("cat", 5, candidates=np.array([1.5]))


@pytest.mark.parametrize(
    "queries, exc, message",
    [
        (["ok", 3], TypeError, "Expected str, got int"),
        (["ok", None], TypeError, "doesn't apply to a 'NoneType' object"),
        (None, TypeError, "'NoneType' object is not iterable"),
        (5, TypeError, "not iterable"),
    ],
)
def test_search_raw_rejects_non_str_queries(index, queries, exc, message):
    with pytest.raises(exc, match=message):
        index.search_raw(queries, 2)


def test_str_subclass_queries_are_refused(index):
    class Q(str):
        pass

    with pytest.raises(TypeError, match="Argument 'query' has incorrect type"):
        index.search(Q("cat"), 2)
    for queries in (Q("cat"), [Q("cat")]):  # a lone str is a batch of one, tokenised like any other
        with pytest.raises(TypeError, match="Expected str, got Q"):
            index.search_raw(queries, 2)


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ("3", TypeError, "an integer is required"),
        (2**31, OverflowError, "value too large to convert to int"),
    ],
)
def test_k_conversion(index, value, exc, message):
    for call in (index.search, index.search_raw):
        with pytest.raises(exc, match=message):
            call("cat", value)
    assert len(index.search("cat dog", 2.7)) == 2


class _FailingTruth:
    def __bool__(self):
        raise RuntimeError("truth test failed")


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((["q"], "3"), TypeError, "an integer is required"),
        ((["q"], 3, _FailingTruth()), RuntimeError, "truth test failed"),
        ((["q"], 3, True), TypeError, r"Argument 'query' has incorrect type"),
    ],
)
def test_search_converts_k_and_parallel_before_testing_the_query(args, exc, message):
    for t in (_TextCore(), _fitted()):
        with pytest.raises(exc, match=message):
            t.search(*args)


def _fitted():
    t = _TextCore()
    t.fit(["cat"])
    return t


def test_fit_only_index_names_documents_by_position():
    t = _TextCore(None)
    t.fit(["x", "y x"])
    assert [(r.id, r.score) for r in t.search("x y", 5)] == [("1", 2.0), ("0", 1.0)]


class Raw(_TextCore):
    result = None

    def search_raw(self, queries, k, parallel=True, candidates=None):
        return self.result


@pytest.mark.parametrize(
    "result, exc, message",
    [
        ([np.zeros((1, 1)), np.zeros((1, 1))], TypeError, "Expected tuple, got list"),
        (None, TypeError, "'NoneType' object is not iterable"),
        ((np.zeros((1, 1)),), ValueError, "need more than 1 value to unpack"),
        ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    ],
)
def test_search_checks_what_an_override_returns(result, exc, message):
    t = Raw(None)
    t.add(["a"], ["x"])
    t.result = result
    with pytest.raises(exc) as info:
        t.search("x", 1)
    assert message in str(info.value)


def test_search_never_reads_past_a_shrunken_ids_list(index):
    index.ids.pop()  # the list is handed out, so a caller can break it
    assert [r.id for r in index.search("dog", 5)] == ["b", "c"]
    with pytest.raises(RuntimeError, match="ids list"):
        index.search("sky", 5)


@pytest.mark.parametrize(
    "result",
    [
        ([[1, 0, -1, 1]], [[3, 2, 0, 9]]),  # plain lists
        (np.array([[1, 0, -1, 1]], np.int32), np.array([[3, 2, 0, 9]], np.float32)),
        (np.array([[1, 0, -1, 1]]), np.array([[3.0, 2.0, 0.0, 9.0]])),
        (np.array([[9, 9, 9, 9], [1, 0, -1, 1]])[::-1], np.array([[3.0, 2, 0, 9], [0, 0, 0, 0]])),  # strided
    ],
)
def test_search_reads_any_raw_pair_an_override_returns(result):
    t = Raw(None)
    t.add(["a", "b"], ["x", "y"])
    t.result = result
    assert [(r.rank, r.id, r.score) for r in t.search("x", 4)] == [(0, "b", 3.0), (1, "a", 2.0)]
