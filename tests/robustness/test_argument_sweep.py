"""Hostile arguments, one position at a time, for the native entry points.

Every call starts from a valid one and replaces a single argument: wrong types,
None, objects whose conversions raise, integer extremes, NaN/inf, arrays of the
wrong dtype, rank, layout or size. Any ordinary exception is fine; a crash, a
hang or a SystemError is not. One test per entry point; all calls of the table
run in one child interpreter.
"""

import pytest

PRELUDE = r"""
import tempfile
from korvex_engine.indexes._korvex_impl import _VectorStore
from korvex_engine.kernels import distance, posting_search, core, packing, fusion
from korvex_engine.fusion.rrf import ReciprocalRankFusion
from korvex_engine.tuning._depth_tuner import default_tuner


def make(kind):
    if kind == "vector":
        index = _KorvexCore()
        index.add(["v%d" % i for i in range(40)], V)
        return index
    if kind == "store":
        store = _VectorStore()
        store.fit(V)
        return store
    if kind == "stage":
        stage = core._CoreIndex()
        stage.fit(V)
        return stage
    return make_index(kind)


class Raises:
    # Every conversion the interpreter may try raises.
    def _boom(self, *args, **kwargs):
        raise ZeroDivisionError("conversion")

    __index__ = __int__ = __float__ = __len__ = __iter__ = __bool__ = __hash__ = _boom
    __str__ = __array__ = __fspath__ = __getitem__ = _boom

    def __eq__(self, other):
        raise ZeroDivisionError("conversion")


class LyingLen(list):
    def __len__(self):
        return 10**6


HOSTILE = {
    "None": lambda: None,
    "neg": lambda: -1,
    "int64_max": lambda: 2**63 - 1,
    "int64_min": lambda: -(2**63),
    "beyond_64_bits": lambda: 2**100,
    "nan": lambda: float("nan"),
    "inf": lambda: float("inf"),
    "str": lambda: "cat",
    "object": lambda: object(),
    "raises": lambda: Raises(),
    "lying_len": lambda: LyingLen([1]),
    "list_of_None": lambda: [None],
    "empty_2d": lambda: np.empty((0, 8), "float32"),
    "rank_3": lambda: np.zeros((2, 2, 2), "float32"),
    "rank_0": lambda: np.array(1.0, "float32"),
    "nan_rows": lambda: np.full((2, 8), np.nan, "float32"),
    "strided": lambda: V[:, ::2],
    "zero_strides": lambda: np.lib.stride_tricks.as_strided(np.zeros(1, "float32"), shape=(2**20, 2**20), strides=(0, 0)),
    "objects": lambda: np.array([None, 1], dtype=object),
    "int64_extremes": lambda: np.array([[2**63 - 1, -(2**63)]], "int64"),
    "uint64_max": lambda: np.array([2**64 - 1], "uint64"),
    "wide": lambda: rng.normal(size=(2, 40000)).astype("float32"),
}
"""

# (name, object expression, method, valid arguments)
TARGETS = [
    ("vector.add", 'make("vector")', "add", ['["n1", "n2"]', "V[:2]"]),
    ("vector.search", 'make("vector")', "search", ["V[:2]", "5"]),
    ("vector.search_raw", 'make("vector")', "search_raw", ["V[:2]", "5", "np.arange(10)"]),
    ("vector.update", 'make("vector")', "update", ['["v1"]', "V[:1]"]),
    ("vector.delete", 'make("vector")', "delete", ['["v1"]']),
    ("store.search", 'make("store")', "search", ["V[:2]", "5", 'np.zeros((2, 3), "int32")']),
    ("store._update_row", 'make("store")', "_update_row", ["1", "V[0]"]),
    ("store._delete_rows", 'make("store")', "_delete_rows", ["[1]"]),
    ("stage.search_full", 'make("stage")', "search_full", ["V[:2]", "5"]),
    ("stage.search_subset", 'make("stage")', "search_subset", ["V[:2]", "5", "np.arange(5)"]),
    ("stage.search", 'make("stage")', "search", ["V[:2]", "5", 'np.zeros((2, 3), "int64")']),
    ("stage.update_vector", 'make("stage")', "update_vector", ["1", "V[0]"]),
    ("stage.delete_rows", 'make("stage")', "delete_rows", ["[1]"]),
    ("postings.add", 'make("postings")', "add", ['["n1"]', '["new text"]']),
    ("postings.update", 'make("postings")', "update", ['["d1"]', '["new text"]']),
    ("postings.search_raw", 'make("postings")', "search_raw", ['["cat", "dog"]', "5", "True", "[1, 2]"]),
    ("hashmatch.add", 'make("hashmatch")', "add", ['["n1"]', '["new text"]']),
    ("hashmatch.update", 'make("hashmatch")', "update", ['["d1"]', '["new text"]']),
    ("hashmatch.search_raw", 'make("hashmatch")', "search_raw", ['["cat", "dog"]', "5", "True", "[1, 2]"]),
    ("relevance.add", 'make("relevance")', "add", ['["n1"]', '["new text"]']),
    (
        "distance._search",
        "distance",
        "_search",
        ['np.zeros((10, 8), "uint8")', 'np.zeros((2, 8), "uint8")', "3", 'np.zeros((2, 4), "int32")', "False"],
    ),
    (
        "distance._search_shards",
        "distance",
        "_search_shards",
        [
            'np.zeros((10, 8), "uint8")',
            'np.array([0, 5], "int64")',
            'np.zeros((2, 8), "uint8")',
            'np.zeros((2, 2, 4), "int32")',
            "3",
        ],
    ),
    (
        "posting_search.batch_hash_search",
        "posting_search",
        "batch_hash_search",
        [
            '["a", "b"]',
            "np.array([0, 1, 2])",
            '{"a": 0, "b": 1}',
            'np.array([0, 2, 3], "int64")',
            'np.array([0, 1, 2], "int64")',
            "3",
            "2",
            "True",
            "None",
        ],
    ),
    ("packing.encode_dataset", "packing", "encode_dataset", ["V", "packing.generate_numba(V)", "True"]),
    ("fusion.merge", "fusion", "merge", ["np.array([[0, 1, 2]])", "np.array([[2, 1, 0]])", "60", "3"]),
    ("rrf.fuse_batch", "ReciprocalRankFusion()", "fuse_batch", ["np.array([[0, 1]])", "np.array([[1, 0]])", "2"]),
    ("tuner.predict", 'default_tuner("relevance")', "predict", ["1000", "10"]),
]

HOSTILE_NAMES = [
    "None", "neg", "int64_max", "int64_min", "beyond_64_bits", "nan", "inf", "str", "object", "raises",
    "lying_len", "list_of_None", "empty_2d", "rank_3", "rank_0", "nan_rows", "strided", "zero_strides",
    "objects", "int64_extremes", "uint64_max", "wide",
]  # fmt: skip

# A zero-strided batch of 2**20 queries is valid input for a vector search, only
# a very long one (its chunks are copied before their width is checked).
SLOW = {("vector.search", "zero_strides")}

CASES = []
for name, obj, method, args in TARGETS:
    for pos in range(len(args)):
        for hostile in HOSTILE_NAMES:
            if (name, hostile) in SLOW:
                continue
            call = list(args)
            call[pos] = f"HOSTILE[{hostile!r}]()"
            code = f"getattr({obj}, {method!r})({', '.join(call)})\n"
            CASES.append((f"{name}[{pos}]={hostile}", code, "*"))


TIMEOUT = 60


@pytest.mark.parametrize("target", [t[0] for t in TARGETS])
def test_no_crash(table, target):
    failures = []
    for case, _, _ in CASES:
        if case.startswith(target + "["):
            try:
                table.check(case)
            except AssertionError as e:
                failures.append(f"{case}: {e}")
    assert not failures, "\n".join(failures)
