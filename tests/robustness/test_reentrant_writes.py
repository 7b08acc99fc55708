"""Writes whose ids run Python code (__hash__/__eq__) that writes to the same index.

The outer write may fail or succeed, but the interpreter must survive, and the
index must stay usable and consistent afterwards.
"""

PRELUDE = """
def payload(kind, n):
    return V[:n] if kind == "vector" else ["cat dog words %d" % i for i in range(n)]


NESTED = {
    "refit": lambda index, kind: index.fit(V[:3] if kind == "vector" else ["x y", "z w", "q"]),
    "add": lambda index, kind: index.add(["n%d" % i for i in range(30)], payload(kind, 30)),
    "delete": lambda index, kind: index.delete(["d%d" % i for i in range(15)]),
    # the ids property hands out the held list itself
    "clear_ids": lambda index, kind: index.ids.clear(),
    "shrink_ids": lambda index, kind: index.ids.__delitem__(slice(2, None)),
}


class Hostile:
    # Equal to `target`; its n-th comparison (or hash) writes to the index.
    def __init__(self, target, index, kind, nested, where, nth):
        self.target, self.index, self.kind, self.nested, self.where = target, index, kind, nested, where
        self.calls, self.nth = 0, nth

    def fire(self):
        self.calls += 1
        if self.calls == self.nth:
            try:
                NESTED[self.nested](self.index, self.kind)
            except Exception:
                pass
            gc.collect()

    def __hash__(self):
        if self.where == "hash":
            self.fire()
        return hash(self.target)

    def __eq__(self, other):
        if self.where == "eq":
            self.fire()
        return other == self.target


def check_usable(index, kind):
    assert index.size == len(index.ids)
    if kind == "vector":
        index.search(V[:2], 5)
    else:
        index.search_raw(["cat dogs fox", "words"], 3)
    index.add(["after"], payload(kind, 1))
    index.delete(["after"])


class ClearsIds:
    # An id whose every hash empties the index's id list; equal only to itself.
    index = None

    def __hash__(self):
        if self.index is not None:
            self.index.ids.clear()
        return 1

    def __eq__(self, other):
        return self is other


def label(id):
    return id if isinstance(id, str) else "clears"


def writes_with_an_id_that_clears_the_list(kind):
    # Every write below hashes the id that empties the list. A write may be refused;
    # one that goes through leaves exactly the ids it was asked for, and a search
    # finds each of their documents.
    clears = ClearsIds()
    held = [("a", "apple"), (clears, "banana"), ("b", "cherry")]
    index = INDEXES[kind]()
    index.add([i for i, _ in held], [t for _, t in held])
    clears.index = index
    writes = [
        (lambda: index.delete(["a"]), lambda held: held[1:]),
        (lambda: index.add(["c"], ["damson"]), lambda held: held + [("c", "damson")]),
        (lambda: index.delete(["b"]), lambda held: [p for p in held if label(p[0]) != "b"]),
    ]
    for write, expect in writes:
        size = index.size
        try:
            write()
        except (RuntimeError, KeyError):
            assert index.size == size, "a refused write changed the index"
            index.search("apple banana cherry damson", 4)
            continue
        held = expect(held)
        assert [label(i) for i in index.ids] == [label(i) for i, _ in held]
        assert index.size == len(held)
        found = index.search("apple banana cherry damson", 4)
        assert sorted(label(r.id) for r in found) == sorted(label(i) for i, _ in held)
"""

CALLS = {
    "delete": 'index.delete(["d1", h, "d5"])',
    "update": 'index.update(["d1", h, "d5"], payload(kind, 3))',
    "add": 'index.add(["z1", h], payload(kind, 2))',
}

CASES = []
for kind in ["postings", "hashmatch", "relevance", "vector"]:
    for op, call in CALLS.items():
        # the first call comes while the write checks its ids, a later one
        # while it walks the documents it keeps
        combos = [(n, w, i) for n in ["refit", "add", "delete"] for w in ["eq", "hash"] for i in [1, 2]]
        combos += [(n, w, 2) for n in ["clear_ids", "shrink_ids"] for w in ["eq", "hash"]]
        for nested, where, nth in combos:
            code = f"""
kind = {kind!r}
index = make_index(kind)
h = Hostile("d2", index, kind, {nested!r}, {where!r}, {nth})
try:
    {call}
except (KeyError, ValueError, RuntimeError, IndexError):
    pass
h.nth = 0  # disarmed: what follows checks the state the write left
if {nested!r} in ("clear_ids", "shrink_ids"):
    pass  # the id list was broken from outside: only the interpreter must survive
else:
    check_usable(index, kind)
"""
            CASES.append((f"{kind}-{op}-{where}{nth}-{nested}", code, None))
for kind in ["hashmatch", "postings"]:
    CASES.append((f"{kind}-every-hash-clears-ids", f"writes_with_an_id_that_clears_the_list({kind!r})\n", None))


def test_nested_write(table, case):
    table.check(case)
