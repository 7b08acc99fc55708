"""Arrays in the other byte order are never read as if they were native.

Every array argument of every native entry point is swapped to big-endian in
turn. A kernel that reads the caller's buffer directly must refuse it with the
byte-order message; an entry point that converts its input (as it converts any
other dtype) must give exactly the answer of the native array.
"""

import ctypes
import re

import numpy as np
import pytest

from korvex_engine.fusion.rrf import ReciprocalRankFusion
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._keyword_impl import _HashMatchCore
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._posting_impl import _TextCore
from korvex_engine.indexes._sharded_impl import _StreamingCore
from korvex_engine.kernels import core, distance, fusion, packing, posting_search

REFUSED = re.escape("Buffer byte order mismatch, expected native (little-endian) but got big-endian; convert")

rng = np.random.default_rng(0)
V = rng.normal(size=(40, 8)).astype(np.float32)
TEXTS = ["the cat sat on the mat", "dogs chase cats", "a quick brown fox", "lazy dogs sleep", "fox and cat"] * 4
IDS = [f"d{i}" for i in range(len(TEXTS))]
U8 = rng.integers(0, 256, size=(10, 8)).astype(np.uint8)
BOUNDS = packing.generate_numba(V, 16)


def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


def vector_index():
    index = _KorvexCore()
    index.add([f"v{i}" for i in range(40)], V)
    return index


def stage():
    s = core._CoreIndex()
    s.fit(V, False)
    return s


def text_index(cls):
    index = cls()
    index.add(list(IDS), list(TEXTS))
    return index


def braid():
    b = _BraidCore(text_index=_TextCore())
    b.add(list(IDS), list(TEXTS), V[: len(TEXTS)])
    return b


def streaming():
    s = _StreamingCore(text_index_cls=_TextCore)
    s.add_batch(TEXTS[:10], V[:10])
    s.add_batch(TEXTS[10:], V[10 : len(TEXTS)])
    return s


def after_write(make, write, probe, *probe_args):
    """A write, then what a search of the written index returns."""

    def run(*args):
        index = make()
        getattr(index, write)(*args)
        return getattr(index, probe)(*probe_args)

    return run


def call(make, method):
    return lambda *args: getattr(make(), method)(*args)


# (name, function, arguments, positions that must be refused; every other array
# argument of more than one byte per item must be converted exactly)
TARGETS = [
    ("distance._search", distance._search, [U8, U8[:2], 3, np.array([[0, 4, 9], [1, 2, 3]], np.int32), False],
     {3}),
    ("distance._search_opt", distance._search_opt,
     [U8, U8[:2], 3, np.array([[0, 4, 9], [1, 2, 3]], np.int32), False], {3}),
    ("distance._search_shards", distance._search_shards,
     [U8, np.array([0, 5], np.int64), U8[:2], np.array([[[0, 1], [2, 3]], [[0, 4], [1, 1]]], np.int32), 2],
     {1, 3}),
    ("posting_search.batch_hash_search", posting_search.batch_hash_search,
     [["a", "b", "b"], np.array([0, 1, 3], np.int64), {"a": 0, "b": 1}, np.array([0, 2, 3], np.int64),
      np.array([0, 1, 2], np.int64), 3, 2, False, np.array([0, 2], np.int64)],
     {3, 4}),
    ("fusion.merge", fusion.merge, [np.array([[0, 1, 2]]), np.array([[2, 5, 0]]), 60, 3], {0, 1}),
    ("fusion.merge_batch", fusion.merge_batch, [np.array([[0, 1, 2]]), np.array([[2, 5, 0]]), 60, 3], {0, 1}),
    ("fusion._process_batch", fusion._process_batch,
     [np.array([[[1, 2]], [[0, 3]]], np.int64), np.array([[[0.5, 1.0]], [[0.2, 2.0]]], np.float32),
      np.array([[[2, 1]], [[0, -1]]], np.int64), np.array([[[3.0, 1.0]], [[2.0, 0.0]]]),
      np.array([0, 10], np.int64), 3],
     {0, 1, 2, 3, 4}),
    ("rrf.fuse_batch", ReciprocalRankFusion().fuse_batch, [np.array([[0, 1, 2]]), np.array([[2, 5, 0]]), 3], set()),
    ("packing.generate_numba", packing.generate_numba, [V, 16], set()),
    ("packing.encode_dataset", packing.encode_dataset, [V, BOUNDS, False], set()),
    ("stage.fit", after_write(core._CoreIndex, "fit", "search_full", V[:3], 5, False), [V, False], set()),
    ("stage.search_full", call(stage, "search_full"), [V[:3], 5, False], set()),
    ("stage.search_subset", call(stage, "search_subset"), [V[:3], 5, np.array([1, 7, 30]), False], set()),
    ("stage.search", call(stage, "search"), [V[:2], 5, np.array([[1, 7, 30], [2, 3, 4]]), False], set()),
    ("vector.add", after_write(_KorvexCore, "add", "search", V[:2], 5), [[f"v{i}" for i in range(40)], V], set()),
    ("vector.search", call(vector_index, "search"), [V[:2], 5], set()),
    ("vector.search_raw", call(vector_index, "search_raw"), [V[:2], 5, np.arange(10)], set()),
    ("postings.search_raw", call(lambda: text_index(_TextCore), "search_raw"),
     [["cat", "dogs"], 5, True, np.array([1, 2, 4])], set()),
    ("hashmatch.search_raw", call(lambda: text_index(_HashMatchCore), "search_raw"),
     [["cat", "dogs"], 5, True, np.array([1, 2, 4])], set()),
    ("braid.search", lambda q, c: braid().search("cat", q, k=5, candidates=c), [V[3], np.array([1, 3, 4])],
     set()),
    ("streaming.add_batch", after_write(streaming, "add_batch", "search", "cat", V[3], 5), [TEXTS[:4], V[:4]], set()),
    ("streaming.search", call(streaming, "search"), ["cat", V[3], 5], set()),
]

CASES = [
    pytest.param(fn, args, pos, pos in refused, id=f"{name}[{pos}]")
    for name, fn, args, refused in TARGETS
    for pos, arg in enumerate(args)
    if isinstance(arg, np.ndarray) and arg.dtype.itemsize > 1
]


def same(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if hasattr(a, "id") and hasattr(a, "score"):
        return (a.rank, a.id, a.score) == (b.rank, b.id, b.score)
    return a == b


@pytest.mark.parametrize("fn, args, pos, refused", CASES)
def test_big_endian_argument_is_refused_or_converted(fn, args, pos, refused):
    swapped = list(args)
    swapped[pos] = big_endian(args[pos])
    if refused:
        with pytest.raises(ValueError, match=REFUSED):
            fn(*swapped)
    else:
        assert same(fn(*args), fn(*swapped))


def test_the_reported_misread_is_now_refused():
    vectors, queries = np.arange(4, dtype=np.uint8)[:, None], np.zeros((2, 1), np.uint8)
    bm25 = np.array([[0, 1], [2, 3]], dtype=">i4")
    with pytest.raises(ValueError, match=REFUSED):
        distance._search(vectors, queries, 3, bm25, False)
    ids, _ = distance._search(vectors, queries, 3, bm25.astype("=i4"), False)
    assert ids.tolist() == [[0, 1, -1], [2, 3, -1]]


@pytest.mark.parametrize(
    "ctype, ok",
    [
        (ctypes.c_int32, True),  # exported as '<i': little-endian is native here
        (ctypes.c_int32.__ctype_le__, True),
        (ctypes.c_int32.__ctype_be__, False),  # exported as '>i'
    ],
)
def test_explicit_byte_order_prefixes(ctype, ok):
    bm25 = ((ctype * 2) * 2)((0, 1), (2, 3))
    vectors, queries = np.arange(4, dtype=np.uint8)[:, None], np.zeros((2, 1), np.uint8)
    if ok:
        assert distance._search(vectors, queries, 3, bm25, False)[0].tolist() == [[0, 1, -1], [2, 3, -1]]
    else:
        with pytest.raises(ValueError, match=REFUSED):
            distance._search(vectors, queries, 3, bm25, False)


@pytest.mark.parametrize(
    "indptr, message",
    [
        # a wrong element type keeps the dtype message, whatever its byte order
        (np.array([0, 2, 3], ">i4"), "^Buffer dtype mismatch, expected 'const int64_t' but got 'int'$"),
        (np.array([0, 2, 3], ">f8"), "^Buffer dtype mismatch, expected 'const int64_t' but got 'double'$"),
        (np.array([0, 2, 3], ">i8"), REFUSED),
    ],
)
def test_dtype_message_comes_before_byte_order(indptr, message):
    with pytest.raises(ValueError, match=message):
        posting_search.batch_hash_search(["a"], np.array([0, 1]), {"a": 0}, indptr, np.array([0, 1, 2], np.int64),
                                         3, 2, False, None)
