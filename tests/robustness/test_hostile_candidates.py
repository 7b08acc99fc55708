"""Candidate restrictions whose conversion runs Python code that writes to the index.

An ``__array__`` (or a sequence's ``__getitem__``) may refit, grow or shrink the
index while a search converts the candidates; the search must then fail cleanly
or answer from a consistent index, and the index must stay usable.
"""

PRELUDE = """
def write(index, kind, nested):
    try:
        if nested == "refit":
            index.fit(V[:3] if kind == "vector" else ["x y", "z w", "q"])
        elif nested == "add":
            new = V[:30] if kind == "vector" else ["cat dog words %d" % i for i in range(30)]
            index.add(["n%d" % i for i in range(30)], new)
        else:
            index.delete(["d%d" % i for i in range(15)])
    except Exception:
        pass
    gc.collect()


class WritesOnArray:
    def __init__(self, index, kind, nested):
        self.index, self.kind, self.nested = index, kind, nested

    def __array__(self, dtype=None, copy=None):
        write(self.index, self.kind, self.nested)
        return np.arange(40, dtype=dtype or "int64")


class WritesOnItem:
    def __init__(self, index, kind, nested):
        self.index, self.kind, self.nested = index, kind, nested

    def __len__(self):
        return 40

    def __getitem__(self, i):
        if i == 0:
            write(self.index, self.kind, self.nested)
        if i >= 40:
            raise IndexError(i)
        return i


def search(index, kind, call, candidates, k=5):
    if kind == "vector":
        return index.search(V[:3], k, candidates=candidates)
    if call == "search":
        return index.search("cat dogs fox words", k, candidates=candidates)
    return index.search_raw(["cat dogs fox words", "mat"], k, candidates=candidates)


def check_usable(index, kind):
    assert index.size == len(index.ids)
    search(index, kind, "search", None, k=1)
    index.add(["after"], V[:1] if kind == "vector" else ["cat after"])
    index.delete(["after"])
"""

CASES = []
for kind in ["hashmatch", "postings", "relevance", "vector"]:
    for call in ["search", "search_raw"] if kind != "vector" else ["search"]:
        for nested in ["refit", "add", "delete"]:
            for wrapper in ["WritesOnArray", "WritesOnItem"]:
                code = f"""
kind = {kind!r}
index = make_index(kind)
try:
    search(index, kind, {call!r}, {wrapper}(index, kind, {nested!r}))
except (ValueError, RuntimeError, TypeError, IndexError, KeyError):
    pass
check_usable(index, kind)
"""
                CASES.append((f"{kind}-{call}-{nested}-{wrapper}", code, None))


def test_candidates_that_write(table, case):
    table.check(case)
