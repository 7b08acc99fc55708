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


def race(call, target, states, rounds=30):
    # Runs call() `rounds` times while another thread copies each of `states` into
    # `target` in turn, for as long as the calls last.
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
            except (ValueError, RuntimeError):
                pass  # a clean refusal of what the writer left behind
    finally:
        stop.set()
        t.join()


def bad_ids(good, dtype):
    # The same ids pushed far out of range, both ways.
    info = np.iinfo(dtype)
    return [good, np.full_like(good, info.max), np.full_like(good, info.min), good + (info.max // 2)]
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
CASES += [
    ("packing_generate_numba-vectors", PACKING, None),
    ("packing_encode_dataset-boundaries", ENCODE, None),
    ("vector_index-matrix", VECTOR_MATRIX, None),
]

# Result arrays made through a module attribute that the caller has rebound.
SMALL_NUMPY = """
import types
full, empty, zeros = np.full, np.empty, np.zeros
small = types.SimpleNamespace(
    full=lambda shape, value, dtype=None: full((1,) * len(shape), value, dtype=dtype),
    empty=lambda shape, dtype=None: empty((1,) * len(shape), dtype=dtype),
    zeros=lambda shape, dtype=None: zeros((1,) * len(shape), dtype=dtype),
    int32=np.int32, int64=np.int64, float64=np.float64, ndarray=np.ndarray, asarray=np.asarray)
"""

REBOUND = [
    ("distance-np", """
from korvex_engine.kernels import distance
distance.np = small
distance._search(np.zeros((100, 8), np.uint8), np.zeros((50, 8), np.uint8), 10,
                 np.zeros((50, 20), np.int32), False)
""", "RuntimeError"),
    ("distance-np-shards", """
from korvex_engine.kernels import distance
distance.np = small
distance._search_shards(np.zeros((100, 8), np.uint8), np.array([0, 50]), np.zeros((50, 8), np.uint8),
                        np.zeros((2, 50, 20), np.int32), 10)
""", "RuntimeError"),
    ("fusion-numpy-empty", """
from korvex_engine.kernels import fusion
np.empty = small.empty
fusion.merge(np.zeros((50, 20), np.int64), np.zeros((50, 20), np.int64), top_k=10)
""", "RuntimeError"),
    ("packing-numpy-empty", """
from korvex_engine.kernels import packing
x = rng.normal(size=(500, 16)).astype(np.float32)
b = packing.generate_numba(x, 256)
np.empty = small.empty
packing.encode_dataset(x, b, False)
""", "RuntimeError"),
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

K._VectorStore = Store
K._KorvexCore().fit(rng.normal(size=(10, 16)).astype(np.float32))
""", "*"),
]
CASES += [("rebound-" + name, SMALL_NUMPY + code, expected) for name, code, expected in REBOUND]

TIMEOUT = 120


def test_concurrent_writer_or_rebound_attribute(table, case):
    table.check(case)
