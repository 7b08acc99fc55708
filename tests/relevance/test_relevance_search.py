import numpy as np
import pytest

from korvex_engine._types import SearchResult
from korvex_engine.indexes._bm25_impl import _RelevanceCore


def rows(results):
    return [[(r.rank, r.id, r.score) for r in row] for row in results]


def test_single_query_gives_flat_list_and_batches_give_nested(make_index):
    index = make_index()
    single = index.search("fish", 2)
    assert isinstance(single, list) and all(isinstance(r, SearchResult) for r in single)
    assert single[0].id == "3" and single[0].rank == 0 and single[0].score > 0
    assert rows(index.search(["fish"], 2)) == [rows([single])[0]]
    assert rows(index.search(("fish", "cat"), 2)) == rows(index.search(["fish", "cat"], 2))


def test_search_raw_types_and_shapes(make_index):
    positions, scores = make_index().search_raw(["cat mat", "morning run"], 3)
    assert positions.dtype == np.int64 and scores.dtype == np.float64
    assert positions.shape == scores.shape == (2, 3)
    assert positions[0, :2].tolist() in ([0, 5], [5, 0])
    assert positions[1, 0] == 4  # two "running" and a "morning"
    assert (np.diff(scores, axis=1) <= 0).all()


def test_rows_always_hold_k_slots_including_zero_scores(make_index, texts):
    index = make_index()
    results = index.search("fish", len(texts))
    assert [r.rank for r in results] == list(range(len(texts)))
    assert sorted(int(r.id) for r in results) == list(range(len(texts)))
    assert [r.score > 0 for r in results] == [True] + [False] * (len(texts) - 1)


@pytest.mark.parametrize("query", ["the and of", "", "zebra"])
def test_queries_without_known_terms_score_zero_everywhere(make_index, query):
    results = make_index().search(query, 4)
    assert len(results) == 4 and all(r.score == 0.0 for r in results)


def test_k_bound(make_index):
    index = make_index(texts=["red apples", "green pears", "yellow bananas"])
    assert index.search_raw(["apples"], 3)[0].shape == (1, 3)
    for call in (lambda: index.search("apples", 4), lambda: index.search_raw(["apples"], 4)):
        with pytest.raises(ValueError, match=r"^k \(4\) exceeds the number of indexed documents \(3\)$"):
            call()


@pytest.mark.parametrize("method", ["search", "search_raw"])
def test_unfitted_index_refuses_any_k(method):
    with pytest.raises(ValueError, match=r"k \(1\) exceeds the number of indexed documents \(0\)"):
        getattr(_RelevanceCore(), method)(["x"], 1)


@pytest.mark.parametrize(
    "k, error, message",
    [("3", TypeError, "an integer is required"), (None, TypeError, "an integer is required"),
     (2**40, OverflowError, "value too large"), (1.0e12, OverflowError, "value too large")],
)
def test_k_conversion_errors(make_index, k, error, message):
    with pytest.raises(error, match=message):
        make_index().search("cat", k)


def test_float_k_truncates(make_index):
    assert len(make_index().search("cat", 2.9)) == 2


def test_zero_k_gives_empty_rows(make_index):
    positions, scores = make_index().search_raw(["cat", "fish"], 0)
    assert positions.shape == scores.shape == (2, 0)


def test_batch_without_length_is_a_type_error(make_index):
    with pytest.raises(TypeError):
        make_index().search((q for q in ["cat"]), 1)


@pytest.mark.parametrize("batch_size", [1, 2, 3, 100, None])
def test_chunking_never_changes_results(make_index, batch_size):
    index = make_index()
    queries = ["cat", "morning", "fish river", "", "mat table", "dogs yard", "the"]
    expected = rows(index.search(queries, 3))
    assert rows(index.search(queries, 3, batch_size=batch_size)) == expected
    assert rows(index.search(queries, 3, batch_size=batch_size, candidates=[0, 2, 5])) == \
        rows(index.search(queries, 3, candidates=[0, 2, 5]))


def test_single_query_never_chunks(make_index):
    index = make_index()
    assert rows([index.search("cat", 3, batch_size=1)]) == rows([index.search("cat", 3)])


@pytest.mark.parametrize(
    "batch_size, error, message",
    [(0, ValueError, "batch_size must be positive, got 0"), (-2, ValueError, "batch_size must be positive"),
     (True, TypeError, "batch_size must be an int or None, got True"),
     (2.0, TypeError, "batch_size must be an int or None, got 2.0")],
)
def test_invalid_batch_size(make_index, batch_size, error, message):
    with pytest.raises(error, match=message):
        make_index().search(["cat", "fish"], 2, batch_size=batch_size)


# ------------------------------------------------------------------ candidates


@pytest.mark.parametrize("candidates", [[], [-1, -5], [6, 7, 100], np.array([], dtype=np.int64)])
def test_candidates_outside_the_index_blank_everything(make_index, candidates):
    index = make_index()
    positions, scores = index.search_raw(["cat", "fish"], 3, candidates=candidates)
    assert (positions == -1).all() and (scores == 0.0).all()
    assert index.search(["cat", "fish"], 3, candidates=candidates) == [[], []]
    assert index.search("cat", 3, candidates=candidates) == []


def test_repeated_and_out_of_range_candidates_are_ignored(make_index):
    index = make_index()
    a = index.search_raw(["cat", "morning"], 4, candidates=[2, 2, 5])
    b = index.search_raw(["cat", "morning"], 4, candidates=[5, 2, -3, 99])
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    assert set(a[0][a[0] >= 0].ravel().tolist()) <= {2, 5}


def test_candidate_slots_keep_package_order_then_blanks(make_index, texts):
    index = make_index()
    full_pos, full_scores = index.search_raw(["cat mat"], len(texts))
    positions, scores = index.search_raw(["cat mat"], 3, candidates=[5, 1, 3])
    valid = positions[0][positions[0] >= 0].tolist()
    # Valid slots come first, in the package's order for the candidates.
    order = [p for p in full_pos[0].tolist() if p in valid]
    assert valid == order
    n = len(valid)
    assert positions[0, n:].tolist() == [-1] * (3 - n) and not scores[0, n:].any()
    assert 5 in valid  # the best candidate for "cat mat" is the table's mat
    assert scores[0, 0] == pytest.approx(full_scores[0][full_pos[0].tolist().index(5)])
    assert rows([index.search("cat mat", 3, candidates=[5, 1, 3])]) == \
        [[(j, str(p), float(s)) for j, (p, s) in enumerate(zip(positions[0], scores[0])) if p >= 0]]


def test_non_candidates_never_appear_even_when_they_match_best(make_index):
    index = make_index()
    positions, scores = index.search_raw(["fish river"], 6, candidates=[0, 1, 2, 4, 5])
    assert 3 not in positions[0].tolist()
    assert not scores.any()


@pytest.mark.parametrize(
    "candidates",
    [np.array([5, 0], dtype=np.int32), np.array([5, 0], dtype=np.uint8), np.array([5, 0], dtype=np.uint64),
     [np.int16(5), 0], (5, 0), np.array([[5], [0]], dtype=np.int64)[:, 0]],
)
def test_candidate_containers(make_index, candidates):
    index = make_index()
    expected = index.search_raw(["mat"], 2, candidates=[0, 5])
    got = index.search_raw(["mat"], 2, candidates=candidates)
    assert np.array_equal(got[0], expected[0]) and np.array_equal(got[1], expected[1])


def test_huge_unsigned_candidates_are_out_of_range(make_index):
    positions, _ = make_index().search_raw(["mat"], 2, candidates=np.array([2**64 - 1, 2**63], dtype=np.uint64))
    assert (positions == -1).all()


@pytest.mark.parametrize(
    "candidates",
    [[1.0, 2.0], np.array([[0, 1], [2, 3]]), 3, np.int64(3), [0, None], [True, False]],
)
def test_candidates_that_are_not_flat_integer_positions_raise_type_error(make_index, candidates):
    with pytest.raises(TypeError):
        make_index().search_raw(["cat"], 2, candidates=candidates)


def test_records_carry_caller_ids_and_gapless_ranks(make_index):
    index = make_index(ids=[f"doc-{i}" for i in range(6)])
    results = index.search(["cat", "bird"], 6, candidates=[0, 1, 2])
    for row in results:
        assert [r.rank for r in row] == list(range(len(row)))
        assert {r.id for r in row} <= {"doc-0", "doc-1", "doc-2"}


# A signal handler landing in the answer's __len__ raises there; a time limit of the
# caller's own deriving from TypeError used to be dropped by the interpreter's size
# hint, and the search went on as if nothing happened. Either the size is not asked
# or what asking it raised reaches the caller.
@pytest.mark.parametrize("queries", [["apples"], ["apples", "pears"]])
def test_a_callers_type_error_raised_in_the_answers_size_reaches_the_caller(make_index, monkeypatch, queries):
    import bm25s

    class Late(TypeError):
        pass

    asked = []

    def size(self):
        asked.append(self)
        raise Late()

    index = make_index(texts=["red apples", "green pears", "yellow bananas"])
    monkeypatch.setattr(bm25s.Results, "__len__", size)
    try:
        positions, _ = index.search_raw(queries, 2, parallel=False)
    except Late:
        return
    assert not asked, "a Late raised in the answer's __len__ was dropped"
    assert positions.shape == (len(queries), 2)
