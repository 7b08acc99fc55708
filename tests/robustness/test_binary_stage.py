"""Binary stage (kernels.core): writes or refits from Python callbacks and other threads."""

PRELUDE = """
import threading
import numpy as np
from korvex_engine.kernels.core import _CoreIndex
rng = np.random.default_rng(0)

def stage(rows, dim):
    c = _CoreIndex()
    c.fit(rng.normal(size=(rows, dim)).astype("float32"))
    return c

def race(c, search, fits):
    # One thread refits between two dimensions while this one searches.
    def writer():
        for i in range(60):
            c.fit(fits[i % 2])
    t = threading.Thread(target=writer)
    t.start()
    while t.is_alive():
        try:
            search()
        except (ValueError, RuntimeError):
            pass
    t.join()
"""

RACE = """
c = stage(50, 8)
q = rng.normal(size=(64, 8)).astype("float32")
fits = [rng.normal(size=(50, 50000)).astype("float32"), rng.normal(size=(50, 8)).astype("float32")]
race(c, lambda: {call}, fits)
"""

CASES = [
    # __index__ of a position refits the stage to fewer rows mid-call.
    (
        "delete_rows_index_refits",
        """
c = stage(10, 200)
class Shrinks:
    def __index__(self):
        c.fit(rng.normal(size=(2, 200)).astype("float32"))
        return 0
c.delete_rows([9, Shrinks()])
""",
        "RuntimeError",
    ),
    (
        "delete_rows_index_refits_other_dim",
        """
c = stage(10, 64)
class Regrows:
    def __index__(self):
        c.fit(rng.normal(size=(10, 640)).astype("float32"))
        return 1
c.delete_rows([Regrows(), 9])
""",
        "RuntimeError",
    ),
    (
        "delete_rows_index_raises",
        """
c = stage(10, 16)
class Bad:
    def __index__(self):
        raise KeyError("boom")
c.delete_rows([1, Bad()])
""",
        "KeyError",
    ),
    (
        "update_vector_array_refits",
        """
c = stage(10, 16)
class Refits:
    def __array__(self, dtype=None, copy=None):
        c.fit(rng.normal(size=(3, 32)).astype("float32"))
        return np.zeros(16, dtype="float32")
c.update_vector(9, Refits())
""",
        "ValueError",
    ),
    ("search_full_during_refits", RACE.format(call="c.search_full(q, 5)"), None),
    ("search_subset_during_refits", RACE.format(call="c.search_subset(q, 5, np.arange(10))"), None),
    ("search_matrix_during_refits", RACE.format(call="c.search(q, 5, np.zeros((64, 3), 'int64'))"), None),
]


def test_hostile_call(table, case):
    table.check(case)
