import numpy as np
import pytest

from korvex_engine.kernels import fusion


def reference(text, vec, constant, w_text, w_vec, top_k, skip_negative=True):
    """Weighted reciprocal rank fusion of one row pair, ties in first-seen order."""
    table = {}
    for row, w in ((text, w_text), (vec, w_vec)):
        rank = 0
        for i in row:
            if i < 0:
                rank += 0 if skip_negative else 1
                continue
            table[int(i)] = table.get(int(i), 0.0) + w / (constant + rank + 1)
            rank += 1
    best = sorted(table.items(), key=lambda e: e[1], reverse=True)[:top_k]
    ids = np.full(top_k, -1, dtype=np.int64)
    scores = np.zeros(top_k)
    for j, (i, s) in enumerate(best):
        ids[j], scores[j] = i, s
    return ids, scores


@pytest.mark.parametrize("name", ["merge", "merge_batch"])
@pytest.mark.parametrize("skip_negative", [True, False])
def test_merge_matches_reference(name, skip_negative):
    rng = np.random.default_rng(11)
    text = rng.integers(-1, 80, size=(40, 30))
    vec = rng.integers(-1, 80, size=(40, 17))
    ids, scores = getattr(fusion, name)(text, vec, k=60, top_k=25, alpha_distance=1.0, alpha_bm25=0.1,
                                        parallel=False, skip_negative=skip_negative)
    assert ids.shape == scores.shape == (40, 25)
    assert ids.dtype == np.int64 and scores.dtype == np.float64
    for q in range(40):
        want_ids, want_scores = reference(text[q], vec[q], 60, 0.1, 1.0, 25, skip_negative)
        np.testing.assert_array_equal(ids[q], want_ids)
        np.testing.assert_array_equal(scores[q], want_scores)


def test_merge_pads_and_handles_empty_rows():
    text = np.array([[3, 1, -1], [-1, -1, -1]])
    vec = np.array([[1], [-1]])
    ids, scores = fusion.merge(text, vec, k=0, top_k=4)
    assert ids.tolist() == [[1, 3, -1, -1], [-1, -1, -1, -1]]
    assert scores.tolist() == [[1 / 2 + 1.0, 1.0, 0.0, 0.0], [0.0] * 4]
    ids, scores = fusion.merge(text, vec, top_k=0)
    assert ids.shape == scores.shape == (2, 0)
    ids, scores = fusion.merge(np.empty((0, 5), np.int64), np.empty((0, 0), np.int64), top_k=3)
    assert ids.shape == (0, 3)


@pytest.mark.parametrize("name", ["merge", "merge_batch"])
def test_none_flags_read_as_false(name):
    text = np.array([[3, -1, 1]], dtype=np.int64)
    vec = np.array([[1, 2, -1]], dtype=np.int64)
    kernel = getattr(fusion, name)
    for a, b in zip(kernel(text, vec, parallel=None), kernel(text, vec, parallel=False)):
        np.testing.assert_array_equal(a, b)
    for a, b in zip(kernel(text, vec, skip_negative=None), kernel(text, vec, skip_negative=False)):
        np.testing.assert_array_equal(a, b)


def test_parallel_rows_equal_serial_rows():
    rng = np.random.default_rng(3)
    text = rng.integers(-1, 5000, size=(500, 200))
    vec = rng.integers(-1, 5000, size=(500, 100))
    serial = fusion.merge_batch(text, vec, k=2, top_k=50, alpha_bm25=0.1, parallel=False)
    threaded = fusion.merge_batch(text, vec, k=2, top_k=50, alpha_bm25=0.1, parallel=True)
    for a, b in zip(serial, threaded):
        np.testing.assert_array_equal(a, b)


GOOD = np.zeros((2, 3), dtype=np.int64)


@pytest.mark.parametrize(
    "args, kwargs, exc, match",
    [
        ((GOOD.astype(np.int32), GOOD), {}, ValueError, "dtype mismatch"),
        ((GOOD.astype(np.float64), GOOD), {}, ValueError, "dtype mismatch"),
        ((GOOD[0], GOOD), {}, ValueError, "wrong number of dimensions"),
        ((GOOD[:, ::2], GOOD), {}, ValueError, "contiguous"),
        ((GOOD, GOOD[:1]), {}, ValueError, "same number of rows"),
        (([[1, 2]], GOOD), {}, TypeError, None),
        ((GOOD, GOOD), {"top_k": -1}, ValueError, "top_k must be >= 0, got -1"),
        ((GOOD, GOOD), {"k": -1}, ValueError, "k must be >= 0, got -1"),
        ((GOOD, GOOD), {"top_k": 2**31}, OverflowError, None),
        ((GOOD, GOOD), {"alpha_bm25": float("nan")}, ValueError, "alpha_bm25 must be finite"),
        ((GOOD, GOOD), {"alpha_distance": float("inf")}, ValueError, "alpha_distance must be finite"),
        ((GOOD, GOOD), {"alpha_distance": "1"}, TypeError, None),
        # None is checked like any other value, not refused by argument binding
        ((None, GOOD), {}, TypeError, "bytes-like object is required, not 'NoneType'"),
        ((GOOD, None), {}, TypeError, "bytes-like object is required, not 'NoneType'"),
        ((GOOD, GOOD), {"k": None}, TypeError, "^an integer is required$"),
        ((GOOD, GOOD), {"top_k": None}, TypeError, "^an integer is required$"),
        ((GOOD, GOOD), {"alpha_bm25": None}, TypeError, "must be real number, not NoneType"),
    ],
)
def test_merge_rejects_bad_input(args, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        fusion.merge(*args, **kwargs)


# ---- cross-shard fusion --------------------------------------------------------------


def stack(blocks, dtype, fill):
    width = max([1] + [b.shape[1] for b in blocks])
    out = np.full((len(blocks), blocks[0].shape[0], width), fill, dtype=dtype)
    for i, b in enumerate(blocks):
        out[i, :, : b.shape[1]] = b
    return out


def process(shards, offsets, top_k, rrf_k=2, alpha_text=0.1, alpha_vector=1.0, **kw):
    """shards: list of (text_ids, text_scores, vec_ids, vec_values) per shard."""
    return fusion._process_batch(
        stack([s[2] for s in shards], np.int64, -1),
        stack([s[3] for s in shards], np.float32, 0.0),
        stack([s[0] for s in shards], np.int64, -1),
        stack([s[1] for s in shards], np.float64, 0.0),
        np.asarray(offsets, dtype=np.int64),
        top_k=top_k, rrf_k=rrf_k, alpha_distance=alpha_vector, alpha_bm25=alpha_text, **kw)


def test_single_shard_fuses_like_merge():
    rng = np.random.default_rng(5)
    n, wt, wv = 30, 20, 12
    text_ids = np.stack([rng.permutation(100)[:wt] for _ in range(n)])
    text_scores = -np.sort(-rng.random((n, wt)), axis=1)
    vec_ids = np.stack([rng.permutation(row)[:wv] for row in text_ids])
    vec_vals = np.sort(rng.random((n, wv)).astype(np.float32), axis=1)
    ids, scores = process([(text_ids, text_scores, vec_ids, vec_vals)], [1000], top_k=15, rrf_k=60)
    want_ids, want_scores = fusion.merge(text_ids, vec_ids, k=60, top_k=15, alpha_bm25=0.1)
    np.testing.assert_array_equal(ids, np.where(want_ids >= 0, want_ids + 1000, -1))
    np.testing.assert_allclose(scores, want_scores)


def test_text_scores_compare_across_shards():
    # shard 0 matched the query terms; shard 1 had no term overlap (all text scores 0)
    matched = (np.array([[0, 1]]), np.array([[4.0, 2.0]]), np.array([[1, 0]]), np.array([[0.5, 0.7]], np.float32))
    unmatched = (np.array([[0, 1]]), np.array([[0.0, 0.0]]), np.array([[0, 1]]), np.array([[0.6, 0.8]], np.float32))
    ids, scores = process([unmatched, matched], [0, 10], top_k=4, alpha_text=1.0)
    # text ranks: 10, 11, then shard 0's zero-scored 0, 1; vector ranks: 11 (0.5), 0 (0.6), 10 (0.7), 1 (0.8)
    want = {10: 1 / 3 + 1 / 5, 11: 1 / 4 + 1 / 3, 0: 1 / 5 + 1 / 4, 1: 1 / 6 + 1 / 6}
    assert ids[0].tolist() == [11, 10, 0, 1]
    np.testing.assert_allclose(scores[0], [want[i] for i in ids[0]])


def test_process_batch_padding_and_empty_rows():
    shard = (np.array([[5, -1], [-1, -1]]), np.array([[1.0, 0.0], [0.0, 0.0]]),
             np.array([[5, -1], [-1, -1]]), np.array([[0.1, 2147483647.0], [0.0, 0.0]], np.float32))
    ids, scores = process([shard, shard], [0, 100], top_k=3)
    assert ids.dtype == np.int64 and scores.dtype == np.float64
    assert ids.tolist() == [[5, 105, -1], [-1, -1, -1]]
    assert scores[1].tolist() == [0.0] * 3 and scores[0, 2] == 0.0


def test_process_batch_rows_are_independent_of_chunking_and_threads():
    rng = np.random.default_rng(9)
    shards = []
    for _ in range(3):
        t = rng.integers(-1, 50, size=(64, 10))
        v = rng.integers(-1, 50, size=(64, 6))
        shards.append((t, rng.random((64, 10)), v, rng.random((64, 6)).astype(np.float32)))
    whole = process(shards, [0, 50, 100], top_k=8, parallel=True)
    serial = process(shards, [0, 50, 100], top_k=8, parallel=False)
    half = process([tuple(a[:32] for a in s) for s in shards], [0, 50, 100], top_k=8)
    for a, b in zip(whole, serial):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(whole[0][:32], half[0])


def test_process_batch_rejects_bad_input():
    t = np.zeros((2, 3, 4), np.int64)
    ts = np.zeros((2, 3, 4))
    v = np.zeros((2, 3, 1), np.int64)
    vs = np.zeros((2, 3, 1), np.float32)
    off = np.array([0, 10])
    cases = [
        ((v, vs.astype(np.float64), t, ts, off), ValueError, "dtype mismatch"),
        ((v, vs[:, :, :0], t, ts, off), ValueError, "same shape"),
        ((v, vs, t[:1], ts[:1], off), ValueError, "same shards and queries"),
        ((v, vs, t, ts, off[:1]), ValueError, "one shard offset per shard"),
        ((v, vs, t, ts, np.array([0, -5])), ValueError, "shard offsets must be >= 0"),
        ((v, vs, t, ts[0], off), ValueError, "wrong number of dimensions"),
    ]
    for args, exc, match in cases:
        with pytest.raises(exc, match=match):
            fusion._process_batch(*args, top_k=2)
    big = np.full((2, 3, 1), 2**62, np.int64)
    with pytest.raises(ValueError, match="does not fit in 64 bits"):
        fusion._process_batch(big, vs, t, ts, np.array([0, 2**62]), top_k=2)


@pytest.mark.parametrize("field, match", [
    ("vector_ids", "bytes-like object is required, not 'NoneType'"),
    ("offsets", "bytes-like object is required, not 'NoneType'"),
    ("top_k", "^an integer is required$"),
    ("rrf_k", "^an integer is required$"),
    ("alpha_distance", "must be real number, not NoneType"),
])
def test_process_batch_checks_none_like_any_value(field, match):
    ids = np.zeros((1, 1, 1), np.int64)
    args = dict(vector_ids=ids, vector_scores=np.zeros((1, 1, 1), np.float32), text_ids=ids,
                text_scores=np.zeros((1, 1, 1)), offsets=np.zeros(1, np.int64), top_k=1, rrf_k=60,
                alpha_distance=1.0, alpha_bm25=1.0)
    args[field] = None
    with pytest.raises(TypeError, match=match):
        fusion._process_batch(**args)
