"""Filters far beyond every bound (1.5 million values in one IN list, 1.5 million roles)
are refused with FilterError in child interpreters: no value count may size a native
stack allocation, and none reaches SQLite's own variable limit."""

PRELUDE = """
from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine._filter_parser import FilterError

N = 1_500_000
store = SQLFilter()
store.add(["a", "b"], [{"kind": "x", "tags": ["t"]}, {"kind": "y", "tags": ["u"]}])
store.grant(["a"], ["r0"])
VALUES = list(range(N))
ROLES = ["r%d" % i for i in range(N)]


class Inner:
    def search(self, query, candidates=None):
        return candidates


def refused(call):
    try:
        call()
    except FilterError as e:
        assert "values" in str(e) or "conditions" in str(e), e
        raise
"""

CASES = [
    ("chain IN", "refused(lambda: store.positions(store.where('kind', 'IN', VALUES)))", "FilterError"),
    ("chain multi IN", "refused(lambda: store.positions(store.where_any('tags', 'IN', VALUES)))", "FilterError"),
    ("dict $in", "refused(lambda: store.positions({'kind': {'$in': VALUES}}))", "FilterError"),
    ("dict $nin tuple", "refused(lambda: store.positions({'kind': {'$nin': tuple(VALUES)}}))", "FilterError"),
    ("dict multi $in", "refused(lambda: store.positions({'tags': {'$in': VALUES}}))", "FilterError"),
    ("roles alone", "refused(lambda: store.positions(None, ROLES))", "FilterError"),
    ("roles and filter", "refused(lambda: store.positions(\"kind = 'x'\", ROLES))", "FilterError"),
    ("filtered search roles", "refused(lambda: FilteredIndex(Inner(), store).search('q', roles=ROLES))",
     "FilterError"),
    ("values and roles together",
     "refused(lambda: store.positions({'kind': {'$in': VALUES[:200000]}}, ROLES[:60000]))", "FilterError"),
]
TIMEOUT = 60.0


def test_oversized_filter_is_refused(table, case):
    table.check(case)
