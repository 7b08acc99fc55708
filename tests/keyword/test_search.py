"""Distinct-term-count search: ranking, padding, candidates, batching, errors."""

import random

import numpy as np
import pytest

from korvex_engine._types import SearchResult


def test_untrained_search_answers_empty(Index):
    index = Index(None)
    assert index.search("anything", 3) == []
    assert index.search(["a", "b"], 3) == [[], []]
    assert index.search([], 3) == []
    assert index.search(iter(["a"]), 3, batch_size=0) == [[]]  # batch_size not looked at
    with pytest.raises(RuntimeError, match=r"^Call add\(\) or fit\(\) before search\(\)\.$"):
        index.search_raw(["a"], 3)


def test_results_rank_by_distinct_matches_then_position(fitted):
    # "quick" twice in the query and in document 2 still counts once.
    hits = fitted.search("quick dog fox QUICK", 10)
    assert hits == [
        SearchResult(rank=0, id="0", score=2.0),  # quick, fox
        SearchResult(rank=1, id="2", score=2.0),  # quick, dog
        SearchResult(rank=2, id="3", score=2.0),  # fox, dog
        SearchResult(rank=3, id="1", score=1.0),  # dog
    ]
    assert all(isinstance(r.score, float) and isinstance(r.rank, int) for r in hits)


def test_search_raw_pads_rows_to_k(fitted):
    ids, scores = fitted.search_raw(["lazy", "zebra", "", None, "the the"], 3)
    assert ids.dtype == np.int64 and scores.dtype == np.float64
    assert ids.shape == scores.shape == (5, 3)
    assert ids.tolist() == [[1, -1, -1], [-1, -1, -1], [-1, -1, -1], [-1, -1, -1], [0, 1, -1]]
    assert scores.tolist()[0] == [1.0, 0.0, 0.0] and scores.tolist()[4] == [1.0, 1.0, 0.0]


@pytest.mark.parametrize("k, shape", [(0, (2, 0)), (2.9, (2, 2)), (50, (2, 50))])
def test_k_shapes(fitted, k, shape):
    ids, scores = fitted.search_raw(["dog", "fox"], k)
    assert ids.shape == scores.shape == shape
    assert (ids[:, 4:] == -1).all() and (scores[:, 4:] == 0.0).all()


def test_k_zero_gives_empty_lists(fitted):
    assert fitted.search("dog", 0) == []
    assert fitted.search(["dog", "fox"], 0) == [[], []]


@pytest.mark.parametrize(
    "k, error, message",
    [
        ("3", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (2**31, OverflowError, "value too large to convert to int"),
        (-(2**31) - 1, OverflowError, "value too large to convert to int"),
        (2**64, OverflowError, None),
        (-1, ValueError, None),
    ],
)
def test_bad_k(fitted, k, error, message):
    for call in (lambda: fitted.search("dog", k), lambda: fitted.search_raw(["dog"], k)):
        with pytest.raises(error) as info:
            call()
        if message is not None:
            assert str(info.value) == message


@pytest.mark.parametrize(
    "queries, message",
    [
        (["dog", 5], "queries must be str, got int"),
        (b"dog", "queries must be str, got int"),
        (["dog", b"x"], "queries must be str, got bytes"),
    ],
)
def test_query_elements_must_be_str(fitted, queries, message):
    for call in (fitted.search, fitted.search_raw):
        with pytest.raises(TypeError) as info:
            call(queries, 2)
        assert str(info.value) == message


def test_query_not_iterable(fitted):
    with pytest.raises(TypeError):
        fitted.search(5, 2)


def test_str_subclass_is_a_single_query(fitted):
    class Text(str):
        pass

    assert [r.id for r in fitted.search(Text("lazy"), 2)] == ["1"]


def test_searching_adds_no_terms(fitted):
    before = fitted.vocab_size
    fitted.search(["unseen words here", "zebra"], 3)
    assert fitted.vocab_size == before


@pytest.mark.parametrize(
    "candidates, expected",
    [
        (None, ["0", "2"]),
        (np.array([0, 3]), ["0"]),
        (np.array([], dtype=np.int64), []),
        (np.array([-1, 5, 99]), []),
        ([[3, 2], [2, 2]], ["2"]),  # 2-D: the union of its entries
        ([2.0, 1.0], ["2"]),
    ],
)
def test_candidates_restrict_without_rescoring(fitted, candidates, expected):
    hits = fitted.search("quick", 5, candidates=candidates)
    assert [r.id for r in hits] == expected
    full = {r.id: r.score for r in fitted.search("quick", 5)}
    assert all(full[r.id] == r.score for r in hits)


@pytest.mark.parametrize("batch", [["dog"], ["dog", "fox", "zzz"]])
@pytest.mark.parametrize("parallel", [True, False])
def test_candidates_conversion_error_passes_through(fitted, batch, parallel):
    with pytest.raises((TypeError, ValueError)):
        fitted.search_raw(batch, 2, parallel=parallel, candidates=["x"])
    # candidates are only looked at once some query has a known term
    ids, _ = fitted.search_raw(["zzz"] * len(batch), 2, parallel=parallel, candidates=["x"])
    assert (ids == -1).all()


def test_search_goes_through_a_subclass_search_raw(Index, corpus):
    class Sub(Index):
        def search_raw(self, queries, k, parallel=True, candidates=None):
            ids = np.full((len(queries), k), -1, dtype=np.int64)
            ids[:, 0] = 4
            return ids, np.ones((len(queries), k))

    index = Sub(None)
    index.fit(list(corpus))
    assert index.search(["zzz", "yyy"], 2) == [[SearchResult(0, "4", 1.0)]] * 2


@pytest.mark.parametrize("bad", [(1,), (1, 2, 3)])
def test_search_raw_result_must_be_a_pair(Index, corpus, bad):
    class Sub(Index):
        def search_raw(self, queries, k, parallel=True, candidates=None):
            return bad

    index = Sub(None)
    index.fit(list(corpus))
    with pytest.raises(ValueError):
        index.search("dog", 2)


def test_positions_report_as_text_without_ids(Index, tmp_path, corpus):
    index = Index(None)
    index.fit(list(corpus))
    index.save(str(tmp_path))
    (tmp_path / "ids.json").unlink()
    loaded = Index.load(str(tmp_path))
    assert loaded.ids == []
    assert [r.id for r in loaded.search("dog", 5)] == ["1", "2", "3"]


@pytest.fixture(scope="module")
def random_corpus():
    rng = random.Random(11)
    vocab = [f"w{i}" for i in range(400)]
    docs = [" ".join(rng.choice(vocab) for _ in range(rng.randint(0, 15))) for _ in range(2000)]
    queries = [" ".join(rng.choice(vocab) for _ in range(rng.randint(0, 6))) for _ in range(200)]
    return docs, queries


def test_batches_match_brute_force_for_every_split(Index, random_corpus, model):
    docs, queries = random_corpus
    index = Index(None)
    index.fit(list(docs))
    cand = set(range(0, 2000, 3))
    sets = [model.terms(d) for d in docs]
    expected = [model.search(sets, q, 8) for q in queries]
    expected_c = [model.search(sets, q, 8, candidates=cand) for q in queries]
    variants = [
        dict(parallel=True),
        dict(parallel=False),
        dict(parallel=True, batch_size=1),
        dict(parallel=True, batch_size=7),
        dict(parallel=False, batch_size=1000),
    ]
    for kw in variants:
        got = index.search(list(queries), 8, **kw)
        assert [[(int(r.id), r.score) for r in row] for row in got] == expected, kw
        got_c = index.search(list(queries), 8, candidates=np.array(sorted(cand)), **kw)
        assert [[(int(r.id), r.score) for r in row] for row in got_c] == expected_c, kw


def test_bad_batch_size_is_refused(fitted):
    with pytest.raises(TypeError, match="batch_size must be an int or None"):
        fitted.search(["dog", "fox"], 2, batch_size=1.5)
    with pytest.raises(ValueError, match="batch_size must be positive, got 0"):
        fitted.search(["dog"], 2, batch_size=0)


def test_terms_left_without_postings_match_nothing(Index):
    index = Index(None)
    index.add(["a", "b"], ["unique words", "other"])
    index.delete(["a"])
    assert index.search("unique words", 3) == []
    ids, _ = index.search_raw(["unique"], 2)
    assert ids.tolist() == [[-1, -1]]


def test_writes_during_a_search_in_another_thread_never_corrupt(Index, random_corpus):
    import threading

    docs, queries = random_corpus
    index = Index(None)
    index.fit(list(docs))
    expected = index.search_raw(list(queries), 5)
    done = threading.Event()
    results = []

    def searcher():
        for _ in range(5):
            results.append(index.search_raw(list(queries) * 5, 5, parallel=True))
        done.set()

    thread = threading.Thread(target=searcher)
    thread.start()
    refused = 0
    while not done.is_set():
        try:
            index.update(["0"], [docs[0]])  # same text: content never changes
        except RuntimeError as e:
            assert "another thread" in str(e)
            refused += 1
    thread.join()
    for ids, scores in results:
        assert np.array_equal(ids[: len(queries)], expected[0])
        assert np.array_equal(scores[: len(queries)], expected[1])
