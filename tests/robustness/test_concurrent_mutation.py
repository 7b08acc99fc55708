"""Arrays that native code reads after releasing the interpreter lock, changed by
Python code meanwhile.

A second thread keeps rewriting a caller's array (ids, offsets, postings ranges,
vectors) while a kernel runs on it. The answer may then be meaningless, but the
call must return or raise ValueError/RuntimeError: it must never read or write
outside an array (the sanitizer build reports that even when nothing crashes).
A result array made through a rebound module attribute must not be overrun either.
"""

import pytest

PRELUDE = """
import threading


def race(call, target, states, rounds=30, refusal=""):
    # Runs call() `rounds` times while another thread copies each of `states` into
    # `target` in turn, for as long as the calls last. A ValueError or RuntimeError
    # is a clean refusal when its message contains `refusal`.
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            for s in states:
                target[...] = s

    t = threading.Thread(target=writer)
    t.start()
    try:
        for _ in range(rounds):
            try:
                call()
            except (ValueError, RuntimeError) as e:
                if refusal not in str(e):
                    raise
    finally:
        stop.set()
        t.join()


def bad_ids(good, dtype):
    # The same ids pushed far out of range, both ways.
    info = np.iinfo(dtype)
    return [good, np.full_like(good, info.max), np.full_like(good, info.min), good + (info.max // 2)]


def bad_indptr(good, n_indices):
    # Ranges far past the end of indices, and ranges that run over its end.
    over = np.empty_like(good)
    over[0::2], over[1::2] = n_indices - 10, n_indices + 100
    return [good, good + 5_000_000, over]


# The only refusal a rewritten indptr may cause: its check with the lock held.
# Anything read outside indices would show up as some other complaint about it.
RANGE_REFUSAL = "is not a range of indices"
"""

DISTANCE = """
from korvex_engine.kernels import distance
vectors = rng.integers(0, 256, (3000, 96), dtype=np.uint8)
queries = rng.integers(0, 256, (64, 96), dtype=np.uint8)
good = rng.integers(0, 3000, (64, 600)).astype(np.int32)
cand = good.copy()
race(lambda: distance.{fn}(vectors, queries, 10, cand, {parallel}), cand, bad_ids(good, np.int32))
"""

SHARDS = """
from korvex_engine.kernels import distance
all_bytes = rng.integers(0, 256, (3000, 96), dtype=np.uint8)
queries = rng.integers(0, 256, (64, 96), dtype=np.uint8)
offsets = np.array([0, 1500], dtype=np.int64)
good = rng.integers(0, 1500, (2, 64, 400)).astype(np.int32)
cand = good.copy()
call = lambda: distance._search_shards(all_bytes, offsets, queries, cand, 10)
{race}
"""

MERGE = """
from korvex_engine.kernels import fusion
good = rng.integers(0, 5000, (400, 200)).astype(np.int64)
text, vec = good.copy(), good[:, ::-1].copy()
race(lambda: fusion.merge(text, vec, top_k=20, parallel={parallel}), text, bad_ids(good, np.int64))
"""

PROCESS = """
from korvex_engine.kernels import fusion
good = rng.integers(0, 500, (3, 200, 100)).astype(np.int64)
vi, ti = good.copy(), good[:, :, ::-1].copy()
vs = rng.random((3, 200, 100)).astype(np.float32)
ts = rng.random((3, 200, 100))
offsets = np.array([0, 500, 1000], dtype=np.int64)
call = lambda: fusion._process_batch(vi, vs, ti, ts, offsets, top_k=20, parallel={parallel})
{race}
"""

PACKING = """
from korvex_engine.kernels import packing
good = rng.normal(size=(20000, 48)).astype(np.float32)
x = good.copy()
bad = good.copy()
bad[::7] = np.nan
race(lambda: packing.generate_numba(x, 256), x, [good, bad], rounds=10)
"""

ENCODE = """
from korvex_engine.kernels import packing
x = rng.normal(size=(20000, 48)).astype(np.float32)
good = packing.generate_numba(x, 256)
bounds = good.copy()
race(lambda: packing.encode_dataset(x, bounds, True), bounds,
     [good, good[:, ::-1].copy(), np.full_like(good, np.nan), np.full_like(good, 1e30)], rounds=10)
"""

VECTOR_MATRIX = """
from korvex_engine.indexes._korvex_impl import _KorvexCore
index = _KorvexCore()
data = rng.normal(size=(3000, 64)).astype(np.float32)
index.add(["d%d" % i for i in range(3000)], data)
matrix = index._matrix
good = matrix.copy()
race(lambda: index.search_raw(data[:64], 10, parallel=True), matrix, [good, 255 - good, np.zeros_like(good)])
"""

POSTINGS = """
from korvex_engine.kernels.posting_search import batch_hash_search
n_docs, n_terms = 20000, 200
lens = rng.integers(200, 600, n_terms)
good_indptr = np.zeros(n_terms + 1, np.int64)
good_indptr[1:] = np.cumsum(lens)
good_indices = np.concatenate([np.sort(rng.choice(n_docs, n, replace=False)) for n in lens]).astype(np.int64)
indptr, indices = good_indptr.copy(), good_indices.copy()
table = {{"t%d" % i: i for i in range(n_terms)}}
tokens = ["t%d" % i for i in rng.integers(0, n_terms, 64 * 30)]
offsets = np.arange(0, 64 * 30 + 1, 30, dtype=np.int64)
call = lambda: batch_hash_search(tokens, offsets, table, indptr, indices, n_docs, 10, {parallel})
{race}
"""

# The postings index's own arrays, reached through the collector and rewritten.
POSTINGS_INDEX = """
import gc
from korvex_engine.indexes._posting_impl import _TextCore
words = ["w%d" % i for i in range(300)]
texts = [" ".join(words[j] for j in rng.integers(0, 300, 40)) for _ in range(5000)]
index = _TextCore()
index.add(["d%d" % i for i in range(5000)], texts)
indptr, indices = [r for r in gc.get_referents(index) if isinstance(r, np.ndarray)]
good = indptr.copy()
queries = [" ".join(words[j] for j in rng.integers(0, 300, 20)) for _ in range(64)]
race(lambda: index.search_raw(queries, 10, True), indptr, bad_indptr(good, len(indices)), rounds=60,
     refusal=RANGE_REFUSAL)
"""

RELEVANCE = """
from korvex_engine.indexes._bm25_impl import _RelevanceCore
words = ["w%d" % i for i in range(300)]
index = _RelevanceCore()
index.add(["d%d" % i for i in range(2000)], [" ".join(words[j] for j in rng.integers(0, 300, 30)) for _ in range(2000)])
good = rng.integers(0, 2000, 200000).astype(np.int64)
cand = good.copy()
race(lambda: index.search_raw(["w1 w2 w3", "w4 w5"], 5, candidates=cand), cand, bad_ids(good, np.int64), rounds=10)
"""

BINARY_STAGE = """
from korvex_engine.kernels.core import _CoreIndex
stage = _CoreIndex()
stage.fit(rng.normal(size=(5000, 64)).astype(np.float32))
queries = rng.normal(size=(64, 64)).astype(np.float32)
good = rng.integers(0, 5000, (64, 800)).astype(np.int64)
matrix = good.copy()
race(lambda: stage.search(queries, 10, matrix, True, True), matrix, bad_ids(good, np.int64))
"""

BINARY_FIT = """
from korvex_engine.kernels.core import _CoreIndex
good = rng.normal(size=(20000, 48)).astype(np.float32)
x = good.copy()
bad = good.copy()
bad[::7] = np.nan
race(lambda: _CoreIndex().fit(x, True), x, [good, bad], rounds=10)
"""

VECTOR_CANDIDATES = """
index = _KorvexCore()
data = rng.normal(size=(3000, 64)).astype(np.float32)
index.add(["d%d" % i for i in range(3000)], data)
good = rng.integers(0, 3000, (64, 300)).astype(np.int64)
cand = good.copy()
race(lambda: index.search_raw(data[:64], 10, candidates=cand, parallel=True), cand, bad_ids(good, np.int64))
"""

CASES = []
for fn in ["_search", "_search_opt"]:
    for parallel in [False, True]:
        CASES.append((f"distance{fn}-{'parallel' if parallel else 'serial'}",
                      DISTANCE.format(fn=fn, parallel=parallel), None))
CASES += [
    ("distance_search_shards-candidates",
     SHARDS.format(race="race(call, cand, bad_ids(good, np.int32))"), None),
    ("distance_search_shards-offsets",
     SHARDS.format(race="race(call, offsets, [np.array([0, 1500]), np.array([2**62, -2**62]), "
                        "np.array([-3000, 2**63 - 1])])"), None),
]
for parallel in [False, True]:
    tag = "parallel" if parallel else "serial"
    CASES.append((f"fusion_merge-{tag}", MERGE.format(parallel=parallel), None))
    CASES.append((f"fusion_process_batch-ids-{tag}",
                  PROCESS.format(parallel=parallel, race="race(call, vi, bad_ids(good, np.int64))"), None))
    CASES.append((f"fusion_process_batch-offsets-{tag}",
                  PROCESS.format(parallel=parallel,
                                 race="race(call, offsets, [np.array([0, 500, 1000]), np.array([-1, -2**62, 2**63 - 1])])"),
                  None))
for parallel in [False, True]:
    tag = "parallel" if parallel else "serial"
    CASES += [
        (f"batch_hash_search-indptr-{tag}",
         POSTINGS.format(parallel=parallel, race="race(call, indptr, bad_indptr(good_indptr, len(indices)), "
                                                 "rounds=100, refusal=RANGE_REFUSAL)"),
         None),
        (f"batch_hash_search-indices-{tag}",
         POSTINGS.format(parallel=parallel,
                         race="race(call, indices, [good_indices, good_indices * 1000, -good_indices - 1])"),
         None),
    ]
CASES += [
    ("postings_index-own-indptr", POSTINGS_INDEX, None),
    ("relevance_index-candidates", RELEVANCE, None),
    ("binary_stage_search-matrix", BINARY_STAGE, None),
    ("binary_stage_fit-embeddings", BINARY_FIT, None),
    ("vector_index-candidates", VECTOR_CANDIDATES, None),
    ("packing_generate_numba-vectors", PACKING, None),
    ("packing_encode_dataset-boundaries", ENCODE, None),
    ("vector_index-matrix", VECTOR_MATRIX, None),
]

# Result arrays made through a module attribute that the caller has rebound to a
# factory of arrays with every extent 1; each case puts the attribute back.
SMALL_NUMPY = """
import contextlib, types
full, empty, zeros = np.full, np.empty, np.zeros
one = lambda shape: (1,) * len(shape) if isinstance(shape, tuple) else 1
small = types.SimpleNamespace(
    full=lambda shape, value, dtype=None: full(one(shape), value, dtype=dtype),
    empty=lambda shape, dtype=None: empty(one(shape), dtype=dtype),
    zeros=lambda shape, dtype=None: zeros(one(shape), dtype=dtype),
    int32=np.int32, int64=np.int64, float64=np.float64, ndarray=np.ndarray, asarray=np.asarray,
    array=np.array)


@contextlib.contextmanager
def rebound(module, name, value):
    old = getattr(module, name)
    setattr(module, name, value)
    try:
        yield
    finally:
        setattr(module, name, old)
"""

REBOUND = [
    ("distance-np", """
from korvex_engine.kernels import distance
with rebound(distance, "np", small):
    distance._search(np.zeros((100, 8), np.uint8), np.zeros((50, 8), np.uint8), 10,
                     np.zeros((50, 20), np.int32), False)
""", "RuntimeError"),
    ("distance-np-shards", """
from korvex_engine.kernels import distance
with rebound(distance, "np", small):
    distance._search_shards(np.zeros((100, 8), np.uint8), np.array([0, 50]), np.zeros((50, 8), np.uint8),
                            np.zeros((2, 50, 20), np.int32), 10)
""", "RuntimeError"),
    ("fusion-numpy-empty", """
from korvex_engine.kernels import fusion
with rebound(np, "empty", small.empty):
    fusion.merge(np.zeros((50, 20), np.int64), np.zeros((50, 20), np.int64), top_k=10)
""", "RuntimeError"),
    ("packing-numpy-empty", """
from korvex_engine.kernels import packing
x = rng.normal(size=(500, 16)).astype(np.float32)
b = packing.generate_numba(x, 256)
with rebound(np, "empty", small.empty):
    packing.encode_dataset(x, b, False)
""", "RuntimeError"),
    ("binary-stage-numpy-empty", """
from korvex_engine.kernels.core import _CoreIndex
stage = _CoreIndex()
stage.fit(rng.normal(size=(100, 16)).astype(np.float32))
queries = rng.normal(size=(20, 16)).astype(np.float32)
with rebound(np, "empty", small.empty):
    stage.search_full(queries, 5)
""", "RuntimeError"),
    ("posting_search-np", """
from korvex_engine.kernels import posting_search
with rebound(posting_search, "np", small):
    posting_search.batch_hash_search(["a", "b"] * 20, np.array([0, 10, 20, 30, 40]), {"a": 0, "b": 1},
                                     np.array([0, 2, 4]), np.array([0, 1, 0, 1]), 2, 5)
""", "RuntimeError"),
    ("hashmatch-np", """
from korvex_engine.indexes import _keyword_impl
index = _keyword_impl._HashMatchCore()
index.add(["a", "b"], ["cat dog", "dog fish"])
with rebound(_keyword_impl, "np", small):
    index.search_raw(["cat", "dog", "fish"] * 20, 2)
""", "RuntimeError"),
    ("postings-np", """
from korvex_engine.indexes import _posting_impl
index = _posting_impl._TextCore()
with rebound(_posting_impl, "np", small):
    index.add(["a", "b"], ["cat dog bird", "dog fish"])
""", "RuntimeError"),
    ("relevance-np", """
from korvex_engine.indexes import _bm25_impl
index = _bm25_impl._RelevanceCore()
index.add(["d%d" % i for i in range(50)], ["cat dog %d" % i for i in range(50)])
with rebound(_bm25_impl, "np", small):
    index.search_raw(["cat"], 5, candidates=np.arange(50))
""", "RuntimeError"),
    # A store whose matrix claims more rows than its memory holds.
    ("vector-store-shape", """
from korvex_engine.indexes import _korvex_impl as K

class Lying(np.ndarray):
    shape = property(lambda self: (500000, 16))

class Store:
    def __init__(self, *args):
        self.matrix = None
    is_trained = property(lambda self: self.matrix is not None)
    def fit(self, embeddings, parallel):
        self.matrix = np.zeros((10, 16), np.uint8).view(Lying)

with rebound(K, "_VectorStore", Store):
    K._KorvexCore().fit(rng.normal(size=(10, 16)).astype(np.float32))
""", "*"),
]
CASES += [("rebound-" + name, SMALL_NUMPY + code, expected) for name, code, expected in REBOUND]

TIMEOUT = 120


def test_concurrent_writer_or_rebound_attribute(table, case):
    table.check(case)
