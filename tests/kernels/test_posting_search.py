"""Term-presence scoring over CSR postings."""

import numpy as np
import pytest

from korvex_engine.kernels.posting_search import batch_hash_search

# Six documents. Term postings (ascending positions):
#   run: 0 2 4   cat: 1 2 3   dog: 2 5   sky: 4
VOCAB = {"run": 0, "cat": 1, "dog": 2, "sky": 3}
INDPTR = np.array([0, 3, 6, 8, 9], np.int64)
INDICES = np.array([0, 2, 4, 1, 2, 3, 2, 5, 4], np.int64)
N_DOCS = 6


def search(queries, k, parallel=False, candidates=None, vocab=VOCAB, indptr=INDPTR, indices=INDICES,
           n_docs=N_DOCS):
    tokens = [t for q in queries for t in q]
    offsets = np.cumsum([0] + [len(q) for q in queries]).astype(np.int64)
    return batch_hash_search(tokens, offsets, vocab, indptr, indices, n_docs, k, parallel, candidates)


def reference(queries, k, candidates=None):
    """Score by brute force, rank score-descending then position-ascending."""
    post = [set(INDICES[INDPTR[t]:INDPTR[t + 1]].tolist()) for t in range(len(INDPTR) - 1)]
    allowed = set(range(N_DOCS)) if candidates is None else set(candidates)
    rows = []
    for q in queries:
        score = [sum(d in post[VOCAB[t]] for t in q if t in VOCAB) for d in range(N_DOCS)]
        hits = sorted((-s, d) for d, s in enumerate(score) if s > 0 and d in allowed)[:k]
        rows.append(([d for _, d in hits] + [-1] * k)[:k])
    return rows


@pytest.mark.parametrize(
    "query, k, ids, scores",
    [
        (["run", "run"], 5, [0, 2, 4, -1, -1], [2, 2, 2, 0, 0]),  # repeated token counts twice
        (["run", "cat", "dog"], 4, [2, 0, 1, 3], [3, 1, 1, 1]),  # ties ascend by position
        (["run", "zzz"], 2, [0, 2], [1, 1]),  # unknown token adds nothing
        (["sky", "dog"], 10, [2, 4, 5] + [-1] * 7, [1, 1, 1] + [0] * 7),  # k above n_docs
        (["zzz"], 3, [-1, -1, -1], [0, 0, 0]),
    ],
)
def test_scores_and_order(query, k, ids, scores):
    out_ids, out_scores = search([query], k)
    assert out_ids.tolist() == [ids]
    assert out_scores.tolist() == [[float(s) for s in scores]]
    assert out_ids.dtype == np.int64 and out_scores.dtype == np.float64


def test_two_tokens_with_one_term_id_count_twice():
    vocab = dict(VOCAB, running=0)
    ids, scores = search([["run", "running"]], 1, vocab=vocab)
    assert ids.tolist() == [[0]] and scores.tolist() == [[2.0]]


def test_batch_with_empty_and_unknown_queries():
    ids, _ = search([["run"], [], ["zzz"], ["dog"]], 3, parallel=True)
    assert ids.tolist() == [[0, 2, 4], [-1, -1, -1], [-1, -1, -1], [2, 5, -1]]


@pytest.mark.parametrize(
    "candidates, expected",
    [
        (np.array([4, 1], np.int64), [[4, -1, -1], [1, 4, -1]]),
        ([4, 1], [[4, -1, -1], [1, 4, -1]]),
        (np.array([4, 1, 4], np.uint16), [[4, -1, -1], [1, 4, -1]]),
        (np.array([], np.int64), [[-1, -1, -1], [-1, -1, -1]]),
        (np.array([-1, 6, 13]), [[-1, -1, -1], [-1, -1, -1]]),
        (np.array([5, 2])[::-1], [[2, -1, -1], [2, 5, -1]]),  # strided view
        ((x for x in [1]), "error"),
    ],
)
@pytest.mark.parametrize("parallel", [False, True])
def test_candidate_mask(candidates, expected, parallel):
    queries = [["run", "run"], ["cat", "sky", "dog"]]
    if expected == "error":
        with pytest.raises(TypeError):
            search(queries, 3, parallel, candidates)
        return
    ids, scores = search(queries, 3, parallel, candidates)
    assert ids.tolist() == expected
    # candidates keep their unrestricted scores
    full_ids, full_scores = search(queries, 6, parallel)
    for q in range(2):
        for d, s in zip(ids[q], scores[q]):
            if d >= 0:
                assert s == full_scores[q][full_ids[q].tolist().index(d)]


@pytest.mark.parametrize("bad", [np.array([1.0, 2.0]), np.array([[1, 2]]), np.int64(3), 2])
def test_candidates_that_are_not_flat_integers_are_refused(bad):
    with pytest.raises(TypeError):
        search([["run"]], 2, candidates=bad)


def test_serial_and_parallel_paths_agree_on_a_random_batch():
    rng = np.random.default_rng(0)
    words = list(VOCAB) + ["zzz"]
    queries = [list(rng.choice(words, rng.integers(0, 6))) for _ in range(200)]
    serial = search(queries, 4, False)
    parallel = search(queries, 4, True)
    for a, b in zip(serial, parallel):
        np.testing.assert_array_equal(a, b)
    assert serial[0].tolist() == reference(queries, 4)
    cands = [0, 2, 5]
    assert search(queries, 4, True, np.array(cands))[0].tolist() == reference(queries, 4, cands)


@pytest.mark.parametrize(
    "kwargs, shape",
    [
        (dict(tokens_flat=[]), (2, 3)),
        (dict(tokens_flat=None), (2, 3)),
        (dict(n_docs=0), (2, 3)),
        (dict(n_docs=-4), (2, 3)),
        (dict(query_offsets=np.array([0])), (0, 3)),
        (dict(k=0), (2, 0)),
        (dict(tokens_flat=["zzz", "qqq"]), (2, 3)),  # nothing resolves: no mask, no buffers
    ],
)
def test_early_exits_never_touch_postings_or_candidates(kwargs, shape):
    args = dict(tokens_flat=["run", "cat"], query_offsets=np.array([0, 1, 2]), hash_table=VOCAB,
                indptr=np.zeros(3, np.int32), indices=None, n_docs=6, k=3, parallel=True,
                candidates=np.array([1.5]))
    args.update(kwargs)
    ids, scores = batch_hash_search(**args)
    assert ids.shape == scores.shape == shape
    assert (ids == -1).all() and (scores == 0).all()


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(k=-1), ValueError, "negative dimensions"),
        (dict(query_offsets=np.array([], np.int64)), ValueError, "negative dimensions"),
        (dict(query_offsets=None), TypeError, "object of type 'NoneType' has no len()"),
        (dict(query_offsets=[0, 1]), TypeError,
         "Argument 'query_offsets' has incorrect type (expected numpy.ndarray, got list)"),
        (dict(tokens_flat=("run",)), TypeError,
         "Argument 'tokens_flat' has incorrect type (expected list, got tuple)"),
        (dict(hash_table=[]), TypeError, "Argument 'hash_table' has incorrect type (expected dict, got list)"),
        (dict(indices=[0]), TypeError, "Argument 'indices' has incorrect type (expected numpy.ndarray, got list)"),
        (dict(hash_table=None), AttributeError, "'NoneType' object has no attribute 'get'"),
        (dict(n_docs="6"), TypeError, "an integer is required"),
        (dict(k=2**31), OverflowError, "value too large to convert to int"),
        (dict(query_offsets=np.array([0.0, 1.0])), TypeError, "cannot be interpreted as an integer"),
        (dict(indptr=INDPTR.astype(np.int32)), ValueError,
         "Buffer dtype mismatch, expected 'const int64_t' but got 'int'"),
        (dict(indices=INDICES.reshape(3, 3)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (dict(indices=None), TypeError, "indices must be an int64 numpy.ndarray"),
        # inconsistent arrays are refused rather than followed out of bounds
        (dict(hash_table={"run": 7}), ValueError, "term id 7"),
        (dict(hash_table={"run": -1}), ValueError, "term id -1"),
        (dict(indptr=np.array([0, 30, 6, 8, 9])), ValueError, "is not a range of indices"),
        (dict(indptr=np.array([5, 3, 6, 8, 9])), ValueError, "is not a range of indices"),
        (dict(indices=np.array([0, 2, 6, 1, 2, 3, 2, 5, 4])), ValueError, "outside 0..n_docs - 1"),
        (dict(indices=np.array([0, -2, 4, 1, 2, 3, 2, 5, 4])), ValueError, "outside 0..n_docs - 1"),
        (dict(indices=np.array([0, 0, 0, 1, 2, 3, 2, 5, 4])), ValueError, "twice within one term"),
        (dict(query_offsets=np.array([0, 5])), ValueError, "outside tokens_flat"),
        (dict(query_offsets=np.array([-3, 1])), ValueError, "outside tokens_flat"),
    ],
)
@pytest.mark.parametrize("parallel", [False, True])
def test_errors(kwargs, exc, message, parallel):
    args = dict(tokens_flat=["run", "run"], query_offsets=np.array([0, 1, 2]), hash_table=VOCAB, indptr=INDPTR,
                indices=INDICES, n_docs=N_DOCS, k=3, parallel=parallel)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        batch_hash_search(**args)
    assert message in str(info.value)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2, 3, 4, 5, 6), {}, "batch_hash_search() takes at least 7 positional arguments (6 given)"),
        ((1,) * 10, {}, "batch_hash_search() takes at most 9 positional arguments (10 given)"),
        ((1,) * 7, {"k": 3}, "batch_hash_search() got multiple values for keyword argument 'k'"),
        ((1,) * 7, {"threads": 3}, "batch_hash_search() got an unexpected keyword argument 'threads'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        batch_hash_search(*args, **kwargs)
    assert str(info.value) == message


def test_read_only_postings_and_subclass_arrays():
    class Arr(np.ndarray):
        pass

    indptr, indices = INDPTR.copy(), INDICES.copy().view(Arr)
    indptr.flags.writeable = False
    ids, _ = search([["dog"]], 2, indptr=indptr, indices=indices)
    assert ids.tolist() == [[2, 5]]


@pytest.mark.parametrize("n_docs", [1, 63, 64, 65, 4095, 4097, 9000])
def test_random_postings_match_a_reference_ranking(n_docs):
    """Positions spread over many 64-position blocks, with and without a mask."""
    rng = np.random.default_rng(n_docs)
    n_terms = 40
    lists = [np.sort(rng.choice(n_docs, rng.integers(0, min(n_docs, 300) + 1), replace=False))
             for _ in range(n_terms)]
    indptr = np.concatenate([[0], np.cumsum([len(p) for p in lists])]).astype(np.int64)
    indices = np.concatenate(lists).astype(np.int64)
    vocab = {f"t{i}": i for i in range(n_terms)}
    queries = [[f"t{i}" for i in rng.integers(0, n_terms + 5, rng.integers(0, 8))] for _ in range(30)]
    cands = rng.choice(n_docs, max(1, n_docs // 3), replace=False)
    for mask in (None, cands):
        allowed = np.ones(n_docs, bool) if mask is None else np.isin(np.arange(n_docs), mask)
        expected_ids, expected_scores = [], []
        for q in queries:
            score = np.zeros(n_docs, np.int64)
            for tok in q:
                if tok in vocab:
                    score[lists[vocab[tok]]] += 1
            order = [d for d in np.lexsort((np.arange(n_docs), -score)) if score[d] > 0 and allowed[d]][:12]
            expected_ids.append(order + [-1] * (12 - len(order)))
            expected_scores.append([float(score[d]) for d in order] + [0.0] * (12 - len(order)))
        for parallel in (False, True):
            tokens = [t for q in queries for t in q]
            offsets = np.cumsum([0] + [len(q) for q in queries]).astype(np.int64)
            ids, scores = batch_hash_search(tokens, offsets, vocab, indptr, indices, n_docs, 12, parallel, mask)
            assert ids.tolist() == expected_ids
            assert scores.tolist() == expected_scores
