"""Writes whose arguments change the caller's lists while they are read (a value's
__conform__ runs as the entry is converted, a roles entry's __bool__ as it is
checked) finish or fail cleanly in child interpreters: the entries are read from a
snapshot, never past the end of a list that shrank or beyond the checked length."""

PRELUDE = """
from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._keyword_impl import _HashMatchCore


def fresh():
    store = SQLFilter()
    store.add(["a", "b", "c"], [{"n": 1}, {"n": 2}, {"n": 3}])
    return store


class Shrinks:
    # Empties (and optionally refills) the given lists when the database module adapts it.
    def __init__(self, *lists, refill=0):
        self.lists, self.refill = lists, refill

    def __conform__(self, protocol):
        for target in self.lists:
            target.clear()
            target.extend({"n": 9} for _ in range(self.refill))
        return 5


def emptied(call, *lists, **kw):
    # The first entry holds the value that empties the lists; the write reads all of
    # them as given, and the store stays readable.
    store = fresh()
    lists[0][0]["m"] = Shrinks(*lists, **kw)
    call(store)
    assert store.positions({"m": 5}).size == 1
    assert store.positions({"n": 9}).size == 0
    return store.ids


class Grows(list):
    # A roles entry that lengthens the caller's roles list when it is tested.
    def __bool__(self):
        ROLES.extend([["r"]] * 5000)
        return True


def roles_grown():
    global ROLES
    ROLES = [Grows(["a"])]
    index = FilteredIndex(_HashMatchCore(), SQLFilter())
    index.add(["x"], ["some text"], roles=ROLES)
    assert index.search("some text", 1, roles=["a"])[0].id == "x"
    assert index.search("some text", 1, roles=["r"]) == []
"""

CASES = [
    ("add, metadata emptied",
     "emptied(lambda s: s.add(ids, metas), metas := [{}, {}, {}], ids := ['x', 'y', 'z'])", None),
    ("add, metadata refilled longer", "emptied(lambda s: s.add(['x', 'y'], metas), metas := [{}, {}], refill=500)",
     None),
    ("update, metadata emptied", "emptied(lambda s: s.update(['a', 'b', 'c'], metas), metas := [{}, {}, {}])",
     None),
    ("filtered add, metadata emptied",
     "emptied(lambda s: FilteredIndex(_HashMatchCore(), s).add(['x', 'y'], ['one', 'two'], metadata=metas), "
     "metas := [{}, {}])", None),
    ("filtered add, roles grown", "roles_grown()", None),
]


def test_write_reads_a_snapshot_of_its_lists(table, case):
    table.check(case)
