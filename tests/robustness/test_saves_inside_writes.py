"""A save of a filter store from inside a write of the same store (`_atomic`), whose rows
are not committed yet: the copy cannot read a database with a write under way, so the save
is refused at once, and the write rolled back as any failed write, instead of waiting for
good. Run in child interpreters: a save that waits hangs."""

PRELUDE = """
import os, sqlite3, tempfile
from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex


def store():
    s = SQLFilter()
    ids = ["d%d" % i for i in range(12)]
    s.add(ids, [{"n": i, "tags": ["t%d" % (i % 3)]} for i in range(12)])
    s.grant(ids[::2], ["r"])
    s.delete(["d3", "d4"])  # rows left for later
    s.compact()
    return s


def answers(s):
    return s.ids, s.size, s.schema(), s.positions({"tags": "t1"}, ["r"]).tolist(), s.filter_by_roles(["r"]).tolist()


def refused_inside(write, save=lambda s, d: s.save(d)):
    s = store()
    before = answers(s)
    target = os.path.join(tempfile.mkdtemp(), "saved")
    try:
        s._atomic(lambda: (write(s), save(s, target)))
    except RuntimeError as e:
        assert "inside a write" in str(e), e
    else:
        raise AssertionError("saved inside a write")
    assert answers(s) == before
    assert not os.path.exists(os.path.join(target, "filter.db"))
    s.save(target)  # once the write has ended
    assert answers(SQLFilter.load(target)) == before
"""

CASES = [
    ("after add", "refused_inside(lambda s: s.add(['x'], [{'n': 1}]))", None),
    ("after delete", "refused_inside(lambda s: s.delete(['d5', 'd11']))", None),
    ("after delete and compact", "refused_inside(lambda s: (s.delete(['d0']), s.compact()))", None),
    ("after grant", "refused_inside(lambda s: s.grant(['d1'], ['r']))", None),
    ("after update", "refused_inside(lambda s: s.update(['d1'], [{'n': 5}]))", None),
    ("filtered index save", "refused_inside(lambda s: s.delete(['d6']), "
                            "lambda s, d: FilteredIndex(type('I', (), {'save': lambda self, d: None})(), s).save(d))",
     None),
    ("before any write", "refused_inside(lambda s: None)", None),
    ("outside a write", "s = store(); d = os.path.join(tempfile.mkdtemp(), 's'); s.save(d); "
                        "assert answers(SQLFilter.load(d)) == answers(s)", None),
]
TIMEOUT = 30.0


def test_save_inside_a_write_is_refused(table, case):
    table.check(case)
