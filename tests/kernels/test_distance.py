"""Exact top-k squared-L2 kernels over uint8 code rows."""

import numpy as np
import pytest

from korvex_engine.kernels import distance

EMPTY = 2147483647
KERNELS = [distance._search, distance._search_opt]


def brute(vectors, queries, cands):
    """Reference distances of every listed candidate (None for skipped slots)."""
    out = []
    for q, row in zip(queries.astype(np.int64), cands):
        out.append([None if c < 0 or c >= len(vectors) else int(((vectors[c].astype(np.int64) - q) ** 2).sum())
                    for c in row])
    return out


def one_dim(values):
    """Rows of one byte each whose distance to a zero query is value**2."""
    return np.array([[v] for v in values], dtype=np.uint8), np.zeros((1, 1), np.uint8)


@pytest.mark.parametrize(
    "kernel, k, values, expected_ids, expected_dists",
    [
        # four equal distances: the heap's own order vs arrival order
        (distance._search, 4, [2, 2, 2, 2], [1, 2, 0, 3], [4, 4, 4, 4]),
        (distance._search_opt, 4, [2, 2, 2, 2], [0, 1, 2, 3], [4, 4, 4, 4]),
        # eviction among the equally worst entries
        (distance._search, 3, [3, 3, 1, 0], [3, 2, 1], [0, 1, 9]),
        (distance._search_opt, 3, [3, 3, 1, 0], [3, 2, 0], [0, 1, 9]),
        # a candidate equal to the current worst is not admitted
        (distance._search, 1, [5, 5, 5], [0], [25]),
        (distance._search_opt, 1, [5, 5, 5], [0], [25]),
    ],
)
def test_tie_orders(kernel, k, values, expected_ids, expected_dists):
    vectors, queries = one_dim(values)
    bm25 = np.arange(len(values), dtype=np.int32)[None, :]
    ids, dists = kernel(vectors, queries, k, bm25, False)
    assert ids.tolist() == [expected_ids]
    assert dists.tolist() == [expected_dists]
    assert ids.dtype == dists.dtype == np.int32 and ids.flags.c_contiguous


@pytest.mark.parametrize("kernel", KERNELS)
def test_skipped_candidates_and_empty_slots(kernel):
    vectors, queries = one_dim([1, 2, 3])
    bm25 = np.array([[-1, -7, 3, 99, 2, -1, 0]], dtype=np.int32)
    ids, dists = kernel(vectors, queries, 4, bm25, True)
    # entries after unused or out-of-range slots are still scored
    assert ids.tolist() == [[0, 2, -1, -1]]
    assert dists.tolist() == [[1, 9, EMPTY, EMPTY]]


@pytest.mark.parametrize("kernel", KERNELS)
def test_duplicates_zero_columns_and_zero_width(kernel):
    vectors, queries = one_dim([4, 1])
    ids, dists = kernel(vectors, queries, 3, np.array([[1, 0, 1]], np.int32), False)
    assert ids.tolist() == [[1, 1, 0]] and dists.tolist() == [[1, 1, 16]]

    ids, dists = kernel(vectors, queries, 2, np.zeros((1, 0), np.int32), False)
    assert ids.tolist() == [[-1, -1]] and dists.tolist() == [[EMPTY, EMPTY]]

    # zero-width rows: every valid candidate is at distance 0, first k valid in tie order
    flat = np.zeros((5, 0), np.uint8)
    ids, dists = kernel(flat, np.zeros((1, 0), np.uint8), 3, np.array([[4, -1, 2, 0, 1]], np.int32), False)
    assert dists.tolist() == [[0, 0, 0]]
    assert sorted(ids[0].tolist()) == [0, 2, 4]


def test_widest_supported_row_is_exact_and_wider_rows_are_refused():
    dim = 33025
    vectors = np.full((1, dim), 255, np.uint8)
    queries = np.zeros((1, dim), np.uint8)
    for kernel in KERNELS:
        ids, dists = kernel(vectors, queries, 1, np.zeros((1, 1), np.int32), False)
        assert dists.tolist() == [[2147450625]]
    wide = np.zeros((1, dim + 1), np.uint8)
    with pytest.raises(ValueError, match="33026 bytes"):
        distance._search(wide, wide, 1, np.zeros((1, 1), np.int32), False)
    with pytest.raises(ValueError, match="33026 bytes"):
        distance._search_shards(wide, np.zeros(1, np.int64), wide, np.zeros((1, 1, 1), np.int32), 1)


@pytest.mark.parametrize("dim", [1, 7, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 100, 128, 200, 1000])
def test_distances_match_reference_at_every_tail_length(dim):
    rng = np.random.default_rng(dim)
    vectors = rng.integers(0, 256, (50, dim), dtype=np.uint8)
    queries = rng.integers(0, 256, (3, dim), dtype=np.uint8)
    bm25 = np.tile(np.arange(50, dtype=np.int32), (3, 1))
    ids, dists = distance._search_opt(vectors, queries, 50, bm25, False)
    ref = brute(vectors, queries, bm25)
    for q in range(3):
        assert dists[q].tolist() == sorted(ref[q])
        assert [ref[q][i] for i in ids[q]] == dists[q].tolist()


def test_portable_loop_matches_simd_loop(monkeypatch):
    """The portable distance loop gives the same results as the dispatched SIMD one."""

    def run():
        rng = np.random.default_rng(7)
        out = []
        for dim in (1, 17, 33, 64, 130, 777):
            v = rng.integers(0, 256, (40, dim), dtype=np.uint8)
            q = rng.integers(0, 256, (4, dim), dtype=np.uint8)
            c = rng.integers(-2, 42, (4, 30), dtype=np.int32)
            for a in distance._search(v, q, 8, c, True):
                out.append(a.tolist())
        return out

    runs = []
    for level in ("portable", ""):  # the portable loop, then the best the CPU has
        monkeypatch.setenv("KORVEX_SIMD", level)
        runs.append(run())
    assert runs[0] == runs[1] and runs[0]


@pytest.fixture
def tied_batch():
    """Many queries over few distinct distances, so ties decide the order."""
    rng = np.random.default_rng(3)
    vectors = rng.integers(0, 3, (300, 4), dtype=np.uint8)
    queries = rng.integers(0, 3, (37, 4), dtype=np.uint8)
    bm25 = rng.integers(-3, 320, (37, 60), dtype=np.int32)
    return vectors, queries, bm25


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("threads", [1, 2, 3, 8, 64])
def test_results_do_not_depend_on_thread_count(monkeypatch, tied_batch, kernel, threads):
    vectors, queries, bm25 = tied_batch
    serial = kernel(vectors, queries, 7, bm25, False)
    monkeypatch.setattr(distance, "_resolve_num_threads", lambda parallel, n: threads)
    forced = kernel(vectors, queries, 7, bm25, True)
    for a, b in zip(serial, forced):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("parallel", [False, None, 0, True, 1, "yes"])
def test_parallel_flag_values(tied_batch, parallel):
    vectors, queries, bm25 = tied_batch
    ref = distance._search(vectors, queries, 5, bm25, True)
    got = distance._search(vectors, queries, 5, bm25, parallel)
    for a, b in zip(ref, got):
        np.testing.assert_array_equal(a, b)


def test_heap_and_sorted_agree_without_ties():
    rng = np.random.default_rng(11)
    vectors = rng.integers(0, 256, (2000, 96), dtype=np.uint8)
    queries = rng.integers(0, 256, (20, 96), dtype=np.uint8)
    bm25 = np.stack([rng.permutation(2000)[:300] for _ in range(20)]).astype(np.int32)
    ref = brute(vectors, queries, bm25)
    for q in range(20):  # blank out any candidate that ties an earlier one
        seen = set()
        for j, d in enumerate(ref[q]):
            if d in seen:
                bm25[q, j] = -1
                ref[q][j] = None
            seen.add(d)
        ref[q] = [d for d in ref[q] if d is not None]
    heap = distance._search(vectors, queries, 25, bm25, True)
    opt = distance._search_opt(vectors, queries, 25, bm25, True)
    for a, b in zip(heap, opt):
        np.testing.assert_array_equal(a, b)
    for q in range(20):
        assert heap[1][q].tolist() == sorted(ref[q])[:25]


def test_resolver_is_called_with_flag_and_query_count(monkeypatch):
    calls = []

    def resolver(*args):
        calls.append(args)
        return 1

    monkeypatch.setattr(distance, "_resolve_num_threads", resolver)
    vectors, queries = one_dim([1, 2])
    distance._search(vectors, queries, 1, np.zeros((1, 1), np.int32), "x")
    distance._search_shards(vectors, np.zeros(1, np.int64), np.zeros((3, 1), np.uint8), np.zeros((1, 3, 1), np.int32), 1)
    assert calls == [(True, 1), (True, 3)]
    assert all(type(a[0]) is bool and type(a[1]) is int for a in calls)


def test_inputs_read_only_accepted_never_written():
    vectors, queries = one_dim([1, 2, 3])
    bm25 = np.array([[2, 0, 1]], np.int32)
    for a in (vectors, queries, bm25):
        a.flags.writeable = False
    before = [a.copy() for a in (vectors, queries, bm25)]
    ids, _ = distance._search(vectors, queries, 2, bm25, False)
    assert ids.tolist() == [[0, 1]]
    for a, b in zip(before, (vectors, queries, bm25)):
        np.testing.assert_array_equal(a, b)


V = np.zeros((4, 8), np.uint8)
Q = np.zeros((2, 8), np.uint8)
B = np.zeros((2, 3), np.int32)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((V, Q, 0, B, False), {}, ValueError, "k must be positive"),
        ((V, np.zeros((2, 16), np.uint8), -3, B, False), {}, ValueError, "k must be positive"),
        ((V, np.zeros((2, 16), np.uint8), 1, B, False), {}, ValueError,
         "dim mismatch: vectors has dim 8, queries has dim 16"),
        ((V, Q, 1, np.zeros((3, 3), np.int32), False), {}, ValueError, "bm25 has 3 rows, expected 2 (one per query)"),
        ((V, Q, 1, None, False), {}, ValueError, "bm25 has 0 rows, expected 2 (one per query)"),
        ((V, Q, "3", B, False), {}, TypeError, "an integer is required"),
        ((V, Q, 2**31, B, False), {}, OverflowError, "value too large to convert to int"),
        ((V, Q, 1, B.astype(np.int64), False), {}, ValueError, "Buffer dtype mismatch"),
        ((V[0], Q, 1, B, False), {}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ((np.zeros((8, 8), np.uint8)[:, ::2], Q[:, :4], 1, B, False), {}, ValueError, "contiguous"),
        ((V, Q, 1, B), {}, TypeError, "_search() takes exactly 5 positional arguments (4 given)"),
        ((V, Q, 1, B, False, 1), {}, TypeError, "_search() takes exactly 5 positional arguments (6 given)"),
        ((V,), {"queries": Q, "k": 1, "bm25": B, "parallel": 0, "vectors": V}, TypeError,
         "_search() got multiple values for keyword argument 'vectors'"),
        ((V, Q, 1, B, 0), {"extra": 1}, TypeError, "_search() got an unexpected keyword argument 'extra'"),
    ],
)
def test_search_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        distance._search(*args, **kwargs)
    assert message in str(info.value)


def test_parallel_truth_test_error_propagates():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        distance._search_opt(V, Q, 1, B, Bad())


def test_keywords_float_k_and_zero_queries():
    vectors, queries = one_dim([0, 1, 2])
    ids, dists = distance._search_opt(bm25=np.array([[2, 1, 0]], np.int32), parallel=None, k=2.9,
                                      queries=queries, vectors=vectors)
    assert ids.tolist() == [[0, 1]]
    for q, b in [(np.zeros((0, 1), np.uint8), np.zeros((0, 5), np.int32)), (np.zeros((0, 1), np.uint8), None)]:
        ids, dists = distance._search(vectors, q, 3, b, True)
        assert ids.shape == dists.shape == (0, 3) and ids.dtype == np.int32


# ---- per-shard kernel ------------------------------------------------------------

def shards_fixture():
    """150 global rows at distance row**2 % 1000 from a zero query; shards start at 0 and 100."""
    vals = (np.arange(150) % 16).astype(np.uint8)
    return vals[:, None], np.array([0, 100], np.int64), np.zeros((1, 1), np.uint8)


def test_shards_addressing_and_early_end():
    all_bytes, offsets, queries = shards_fixture()
    cands = np.full((2, 1, 4), -1, np.int32)
    cands[0, 0, :3] = [120, 5, -1]  # 120: a row of shard 1, still scored as local 120
    cands[1, 0, :] = [3, 60, 2, -1]  # 60 -> global 160: skipped, scan goes on
    ids, dists = distance._search_shards(all_bytes, offsets, queries, cands, 3)
    assert ids[0, 0].tolist() == [5, 120, -1]
    assert dists[0, 0].tolist() == [25, (120 % 16) ** 2, EMPTY]
    assert ids[1, 0].tolist() == [2, 3, -1]
    assert dists[1, 0].tolist() == [(102 % 16) ** 2, (103 % 16) ** 2, EMPTY]

    row_end = np.array([[[5, -1, 7]], [[-1, 1, 2]]], np.int32)
    ids, dists = distance._search_shards(all_bytes, offsets, queries, row_end, 2)
    assert ids[0, 0].tolist() == [5, -1]  # 7 is never read
    assert ids[1, 0].tolist() == [-1, -1] and dists[1, 0].tolist() == [EMPTY, EMPTY]


def test_shards_negative_offset_and_tie_order():
    rows = np.zeros((4, 2), np.uint8)
    ids, _ = distance._search_shards(rows, np.array([-2], np.int64), np.zeros((1, 2), np.uint8),
                                     np.array([[[0, 1, 2, 3, 4, 5]]], np.int32), 4)
    # local 0 and 1 land before row 0 and are skipped; the other four tie
    assert ids.tolist() == [[[3, 4, 2, 5]]]
    huge = np.array([2**63 - 1], np.int64)
    ids, _ = distance._search_shards(rows, huge, np.zeros((1, 2), np.uint8), np.array([[[5]]], np.int32), 1)
    assert ids.tolist() == [[[-1]]]


def test_shards_shapes_and_thread_independence(monkeypatch):
    assert [a.shape for a in distance._search_shards(np.zeros((0, 3), np.uint8), np.zeros(2, np.int64), np.zeros((0, 3), np.uint8),
                                                     np.zeros((2, 0, 4), np.int32), 5)] == [(2, 0, 5)] * 2
    assert [a.shape for a in distance._search_shards(np.zeros((1, 3), np.uint8), np.zeros(0, np.int64),
                                                     np.zeros((4, 3), np.uint8), np.zeros((0, 4, 2), np.int32),
                                                     5)] == [(0, 4, 5)] * 2
    rng = np.random.default_rng(5)
    all_bytes = rng.integers(0, 4, (500, 6), dtype=np.uint8)
    queries = rng.integers(0, 4, (23, 6), dtype=np.uint8)
    cands = rng.integers(-1, 260, (3, 23, 40), dtype=np.int32)
    offsets = np.array([0, 200, 300], np.int64)
    monkeypatch.setattr(distance, "_resolve_num_threads", lambda p, n: 1)
    one = distance._search_shards(all_bytes, offsets, queries, cands, 6)
    monkeypatch.setattr(distance, "_resolve_num_threads", lambda p, n: 5)
    five = distance._search_shards(all_bytes, offsets, queries, cands, 6)
    for a, b in zip(one, five):
        np.testing.assert_array_equal(a, b)
    # each (shard, query) row equals _search on that shard's rows, cut at the first negative entry
    for s in range(3):
        for q in range(23):
            row = cands[s, q]
            stop = np.argmax(row < 0) if (row < 0).any() else len(row)
            g = row[:stop].astype(np.int64) + offsets[s]
            keep = g < len(all_bytes)
            local = np.where(keep, row[:stop], -1).astype(np.int32)
            shifted = np.vstack([all_bytes[offsets[s]:], np.zeros((offsets[s], 6), np.uint8)])
            ids, dists = distance._search(shifted, queries[q:q + 1], 6, local[None, :], False)
            assert one[0][s, q].tolist() == ids[0].tolist()
            assert one[1][s, q].tolist() == dists[0].tolist()


A = np.zeros((4, 8), np.uint8)
O = np.zeros(3, np.int64)
Q5 = np.zeros((5, 8), np.uint8)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((A, O, Q5, np.zeros((3, 5, 1), np.int32), 0), ValueError, "vector_k must be positive"),
        ((A, O, np.zeros((5, 16), np.uint8), np.zeros((3, 5, 1), np.int32), 1), ValueError,
         "dim mismatch: all_bytes has dim 8, queries has dim 16"),
        ((A, O, Q5, np.zeros((2, 5, 1), np.int32), 1), ValueError,
         "candidates_3d has 2 shards, expected 3 (len(shard_offsets))"),
        ((A, O, Q5, np.zeros((3, 4, 1), np.int32), 1), ValueError, "candidates_3d has 4 query rows, expected 5"),
        ((A, O.astype(np.int32), Q5, np.zeros((3, 5, 1), np.int32), 1), ValueError, "Buffer dtype mismatch"),
        ((A, O, Q5, np.zeros((3, 5), np.int32), 1), ValueError, "wrong number of dimensions (expected 3, got 2)"),
        ((A, O, Q5, np.zeros((3, 5, 1), np.int32)), TypeError,
         "_search_shards() takes exactly 5 positional arguments (4 given)"),
        ((A, O, Q5, np.zeros((3, 5, 1), np.int32), None), TypeError, "an integer is required"),
    ],
)
def test_shards_errors(args, exc, message):
    with pytest.raises(exc) as info:
        distance._search_shards(*args)
    assert message in str(info.value)


def test_docstrings_open_with_signature():
    for name, summary in [("_search", "Binary-heap top-k L2 search over candidate lists."),
                          ("_search_opt", "Sorted-insertion top-k L2 search -- same contract as `_search`."),
                          ("_search_shards", "Per-shard binary-heap top-k L2 search.")]:
        doc = getattr(distance, name).__doc__
        first, _, rest = doc.partition("\n")
        assert first.startswith(name + "(") and rest.strip().startswith(summary)
