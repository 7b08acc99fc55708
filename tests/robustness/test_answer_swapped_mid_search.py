"""A filter's answer array is shared by every caller, and NumPy lets any of them point
it at other memory (``ndarray.__setstate__``), which lets go of the frozen memory it
held. Searches that read that memory without the interpreter lock must keep it alive
themselves: here one thread swaps the array's memory while another searches with it
(a use after free shows under the sanitizer build)."""

PRELUDE = r"""
import threading
import time

import sqlglot
from sqlglot import exp

from korvex_engine._filter_store import SQLFilter


class _GivenAnswers(SQLFilter):
    def _query_positions(self, compiled, roles):
        return self.values


_STORE = _GivenAnswers()
_STORE.add(["x"], [{"y": 1}])
_UNCACHED = sqlglot.parse_one("y > 0", read="sqlite", into=exp.Condition)  # a new answer on every call


def frozen(values):
    _STORE.values = np.ascontiguousarray(values, dtype=np.int64)
    return _STORE.positions(_UNCACHED)


def swapped_while_searching(search, values, rounds=25, delay=0.001):
    replacement = np.arange(8, dtype=np.int64)
    for _ in range(rounds):
        arr = frozen(values)
        errors = []

        def run(arr=arr):
            try:
                search(arr)
            except (ValueError, TypeError, IndexError) as e:
                errors.append(e)
        t = threading.Thread(target=run)
        t.start()
        time.sleep(delay)
        # The array's memory is let go of here: only the search can still hold it.
        arr.__setstate__((1, replacement.shape, replacement.dtype, False, replacement.tobytes()))
        del arr
        t.join()


def vector_case():
    rows = 200_000
    data = np.random.default_rng(2).normal(size=(rows, 16)).astype("float32")
    index = _KorvexCore(n_candidates=64)
    index.add(["v%d" % i for i in range(rows)], data)
    queries = data[:64]
    swapped_while_searching(lambda arr: index.search(queries, 10, candidates=arr), np.arange(0, rows, 3))


def relevance_case():
    index = make_index("relevance")
    index.search("cat", 3)  # compiled once before the race
    # Mostly positions the index does not hold: a long native pass over the array.
    values = np.arange(3_000_000, dtype=np.int64) % 4_000_000
    swapped_while_searching(lambda arr: index.search("cat dogs", 3, candidates=arr), values, rounds=15)
"""

CASES = [
    ("vector", "vector_case()", None),
    ("relevance", "relevance_case()", None),
]
TIMEOUT = 120.0


def test_answer_memory_swapped_during_a_search(table, case):
    table.check(case)
