"""Records name a position by the index's id at that position. A position the id
list does not reach (the list was shortened from outside) and a position beyond
32 bits (from a subclass's search_raw) are refused the same way by every index."""

PRELUDE = """
from korvex_engine.indexes._braid_impl import _BraidCore


def shortened(kind, error, message):
    # Only position 0 keeps an id; the best match of the query sits further on.
    if kind == "hybrid":
        index = _BraidCore()
        index.add(list(IDS), list(TEXTS), V[: len(IDS)])
        del index.text_index.ids[1:]
        call = lambda: index.search("dogs chase", V[1], k=1)
    else:
        index = make_index(kind)
        del index.ids[1:]
        call = lambda: index.search(V[1:2] if kind == "vector" else "dogs chase", 1)
    try:
        call()
    except error as e:
        assert message in str(e), str(e)
    else:
        raise AssertionError("no error")


def wide(kind):
    class Wide(INDEXES[kind]):
        def search_raw(self, *args, **kwargs):
            return np.array([[2**40, 0]]), np.array([[2.0, 1.0]])

    index = Wide()
    index.add(list(IDS), V[: len(IDS)] if kind == "vector" else list(TEXTS))
    index.ids.clear()  # positions would be named by their decimal text
    index.search(V[:1] if kind == "vector" else "cat", 2)
"""

CASES = [
    ("shortened-postings", "shortened('postings', RuntimeError, 'has no id')\n", None),
] + [
    (f"shortened-{kind}", f"shortened({kind!r}, IndexError, 'list index out of range')\n", None)
    for kind in ["hashmatch", "relevance", "vector", "hybrid"]
] + [(f"wide-{kind}", f"wide({kind!r})\n", "OverflowError") for kind in ["postings", "hashmatch", "vector"]]


def test_positions_the_ids_cannot_name(table, case):
    table.check(case)
