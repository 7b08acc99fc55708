"""search routes through search_raw by attribute lookup, so a subclass may return
anything from it; search must turn whatever comes back into records or raise."""

PRELUDE = """
def run(kind, raw):
    class Returns(INDEXES[kind]):
        def search_raw(self, *args, **kwargs):
            return raw()

    index = Returns()
    index.add(list(IDS), V[: len(IDS)] if kind == "vector" else list(TEXTS))
    index.search(V[:1] if kind == "vector" else "cat dog", 2)
    index.search(V[:3] if kind == "vector" else ["cat", "dog", "fox"], 2)
"""

RESULTS = {
    "no_rows": "(np.empty((0, 0), 'int64'), np.empty((0, 0)))",
    "no_columns": "(np.empty((1, 0), 'int64'), np.empty((1, 0)))",
    "positions_past_the_end": "(np.array([[10**9, 2**62]]), np.array([[1.0, 2.0]]))",
    "int64_min": "(np.array([[-2**63, 3]]), np.array([[1.0, 2.0]]))",
    "uint64_max": "(np.array([[2**64 - 1, 1]], 'uint64'), np.array([[1.0, 2.0]]))",
    "fewer_scores": "(np.array([[1, 2, 3]]), np.array([[1.0]]))",
    "more_rows": "(np.array([[1], [2], [3], [4]]), np.array([[1.0], [2.0], [3.0], [4.0]]))",
    "one_dimensional": "(np.array([1, 2]), np.array([1.0, 2.0]))",
    "three_dimensional": "(np.zeros((1, 2, 2), 'int64'), np.zeros((1, 2, 2)))",
    "float_positions": "(np.array([[1.5, 2.7]]), np.array([[1.0, 2.0]]))",
    "object_positions": "(np.array([[None, 1]], dtype=object), np.array([[1.0, 2.0]]))",
    "strided": "(np.array([[1, 9, 2, 9]])[:, ::2], np.array([[1.0, 0, 2.0, 0]])[:, ::2])",
    "none": "None",
    "three_items": "(1, 2, 3)",
    "strings": "('ab', 'cd')",
}

CASES = [
    (f"{kind}-{name}", f"run({kind!r}, lambda: {value})\n", "*")
    for kind in ["postings", "hashmatch", "vector"]
    for name, value in RESULTS.items()
]


def test_search_over_subclass_results(table, case):
    table.check(case)
