"""SQLFilter: documents, metadata, grants, candidate positions, cache, persistence, threads."""

import collections
import json
import os
import sqlite3
import threading

import numpy as np
import pytest
import sqlglot
from sqlglot import exp

from korvex_engine import _filter_store as FS
from korvex_engine._filter_parser import FilterError
from korvex_engine._filter_store import SQLFilter
from korvex_engine._filter_tree import MetadataFilter

TABLES = {"docs", "metadata", "metadata_multi", "doc_access"}
INDEXES = {
    "idx_metadata_multi_key_value",
    "idx_metadata_multi_pos_key_value",
    "idx_doc_access_role",
    "idx_doc_access_pos_role",
}


def rows(store, sql):
    return sorted(store._conn.execute(sql).fetchall(), key=repr)


def snapshot(store):
    """Everything a write could change: every table's rows and the column list."""
    return (
        rows(store, "SELECT * FROM docs"),
        rows(store, "SELECT * FROM metadata"),
        rows(store, "SELECT * FROM metadata_multi"),
        rows(store, "SELECT * FROM doc_access"),
        [r[1] for r in store._conn.execute("PRAGMA table_info(metadata)")],
    )


@pytest.fixture
def store():
    """Five documents at positions 0..4 with scalar and multi-valued metadata and grants."""
    s = SQLFilter()
    s.add(
        ["a", "b", "c", "d", "e"],
        [
            {"year": 2019, "kind": "paper", "tags": ["ml", "nlp"]},
            {"year": 2020, "kind": "blog", "tags": ["ml"]},
            {"year": 2021, "kind": "paper", "tags": []},
            {"year": 2022, "kind": "note", "tags": ("db",)},
            {"year": None, "kind": "paper"},
        ],
    )
    s.grant(["a", "b"], ["staff"])
    s.grant(["c"], ["admin"])
    return s


def positions(store, *args, **kwargs):
    return store.positions(*args, **kwargs).tolist()


# --- core ------------------------------------------------------------------


def test_new_store_schema_and_independence():
    s, t = SQLFilter(), SQLFilter()
    master = s._conn.execute("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").fetchall()
    assert {n for ty, n in master if ty == "table"} == TABLES
    assert {n for ty, n in master if ty == "index"} == INDEXES
    assert [r[1] for r in s._conn.execute("PRAGMA table_info(metadata)")] == ["position"]
    assert s.schema() == (set(), set()) and s.size == 0 and s.ids == []
    s.add(["x"], [{"year": 1}])
    t.positions()
    t._cache["probe"] = 1
    s.add(["y"])
    assert t.size == 0 and t.schema() == (set(), set()) and "probe" in t._cache


def test_wrappers_keep_the_body_identity():
    assert SQLFilter.add.__name__ == "add"
    assert SQLFilter.add.__qualname__ == "SQLFilter.add"
    assert SQLFilter.add.__doc__ == SQLFilter.add.__wrapped__.__doc__
    assert SQLFilter.positions.__wrapped__.__name__ == "positions"
    assert isinstance(SQLFilter.__dict__["size"], property)
    with pytest.raises(TypeError):
        SQLFilter(None)
    assert FS._CACHE_SIZE == 256
    assert FS._AUTHORIZED_TABLES == frozenset(TABLES)
    assert FS._AUTHORIZED_FUNCTIONS == frozenset({"like"})


def test_locked_and_writes_wrap_any_method():
    calls = []

    class Probe:
        def __init__(self):
            self._lock = threading.RLock()
            self._conn = sqlite3.connect(":memory:")
            self._cache = {"stale": 1}

    def body(self, x, *, y=0):
        """probe body"""
        calls.append((self._lock._is_owned(), self._conn.in_transaction))
        return x + y

    p = Probe()
    assert FS._locked(body)(p, 1, y=2) == 3 and p._cache == {"stale": 1}
    assert FS._writes(body)(p, 1) == 1 and p._cache == {}
    assert calls == [(True, False), (True, True)]
    assert FS._writes(body).__wrapped__ is body and FS._writes(body).__doc__ == "probe body"


# --- writes that fail leave no trace -------------------------------------

FAILING_WRITES = [
    ("duplicate within call", lambda s: s.add(["x", "x"]), ValueError),
    ("id already stored", lambda s: s.add(["z", "a"]), ValueError),
    ("None id", lambda s: s.add(["z", None]), sqlite3.IntegrityError),
    ("int id", lambda s: s.add(["z", 5]), TypeError),
    ("tuple of ids", lambda s: s.add(("z",)), TypeError),
    ("frozenset value", lambda s: s.add(["z"], [{"fresh": 1, "tags": frozenset({"x"})}]), TypeError),
    ("dict value", lambda s: s.add(["z"], [{"fresh": 1, "info": {"a": 1}}]), TypeError),
    ("None element", lambda s: s.add(["z"], [{"fresh": 1, "tags": ["x", None]}]), sqlite3.IntegrityError),
    ("key differing in case", lambda s: s.add(["z"], [{"fresh": 1, "Year": 1}]), sqlite3.OperationalError),
    ("not an identifier", lambda s: s.add(["z"], [{"fresh": 1, "my key": 1}]), ValueError),
    ("key position", lambda s: s.add(["z"], [{"position": 0}]), ValueError),
    ("key POSITION", lambda s: s.add(["z"], [{"POSITION": 0}]), ValueError),
    ("key id", lambda s: s.add(["z"], [{"Id": "b"}]), ValueError),
    ("int scalar key", lambda s: s.add(["z"], [{1: "x"}]), TypeError),
    ("int multi key", lambda s: s.add(["z"], [{1: ["x"]}]), TypeError),
    ("entry without items", lambda s: s.add(["z"], [None]), TypeError),
    ("update unknown ids", lambda s: s.update(["a", "nope", "b"], [{"year": 1}] * 3), ValueError),
    ("update metadata None", lambda s: s.update(["a"], None), TypeError),
    ("update reserved key", lambda s: s.update(["a"], [{"year": 5, "position": 4}]), ValueError),
    ("delete unknown", lambda s: s.delete(["a", "nope"]), ValueError),
    ("grant None role", lambda s: s.grant(["d", "e"], ["viewer", None]), sqlite3.IntegrityError),
    ("grant int role", lambda s: s.grant(["d"], ["viewer", 3]), TypeError),
    ("revoke str roles", lambda s: s.revoke(["a"], "staff"), TypeError),
]


@pytest.mark.parametrize("call,exc", [c[1:] for c in FAILING_WRITES], ids=[c[0] for c in FAILING_WRITES])
def test_failed_write_leaves_no_trace(store, call, exc):
    before = snapshot(store)
    store.positions("year > 0")
    assert store._cache
    with pytest.raises(exc):
        call(store)
    assert snapshot(store) == before
    assert not store._conn.in_transaction
    assert not store._cache
    # The lock was released: another thread can take it at once.
    got = []
    t = threading.Thread(target=lambda: got.append(store._lock.acquire(timeout=5) and store._lock.release() is None))
    t.start()
    t.join()
    assert got == [True]


def test_messages_of_refused_ids(store):
    with pytest.raises(ValueError, match=r"^IDs already in filter: \['a', 'a'\]\. Use update\(\) to replace\.$"):
        store.add(["a", "a"])
    with pytest.raises(ValueError, match=r"^IDs not in filter: \['q', None, 'q'\]\. Add them first\.$"):
        store.update(["q", "a", None, "q"], [{}] * 4)
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        store.delete([1])
    with pytest.raises(TypeError, match=r"^Argument 'ids' has incorrect type \(expected list, got tuple\)$"):
        store.delete(("a",))


class Interrupting(dict):
    def items(self):
        raise KeyboardInterrupt


def test_keyboard_interrupt_in_a_write_rolls_back(store):
    before = snapshot(store)
    with pytest.raises(KeyboardInterrupt):
        store.add(["z1", "z2"], [{"fresh": 1}, Interrupting()])
    assert snapshot(store) == before and not store._conn.in_transaction


def test_rollback_failure_chains_the_write_error():
    s = SQLFilter()

    class BrokenConn:
        in_transaction = True

        def __init__(self, real):
            self.real = real

        def execute(self, *a):
            return self.real.execute(*a)

        def cursor(self):
            return self.real.cursor()

        def commit(self):
            raise RuntimeError("commit failed")

        def rollback(self):
            raise OSError("rollback failed")

    s._conn = BrokenConn(s._conn)
    with pytest.raises(OSError, match="rollback failed") as info:
        SQLFilter.compact(s)
    assert isinstance(info.value.__context__, RuntimeError)


# --- documents and metadata -------------------------------------------------


def test_positions_follow_append_order_and_gaps():
    s = SQLFilter()
    s.add(["a", "b"])
    s.delete(["b"])
    s.add(["c"])
    assert s._positions_for(["c", "a", "c"]) == [1, 0, 1]
    s.delete(["a"])
    s.add(["d"])
    assert positions(s) == [1, 2] and s.ids == ["c", "d"] and s.size == 2
    s.add([])
    assert s.size == 2


def test_metadata_patch_semantics():
    s = SQLFilter()
    s.add(["a", "b", "c"], [{"year": 2020, "tags": ["a", "b"]}])  # shorter than ids
    s.update(["a"], [{"year": 2021}])
    assert rows(s, "SELECT value FROM metadata_multi WHERE position = 0") == [("a",), ("b",)]
    s.update(["a"], [{"tags": ["c"]}])
    assert rows(s, "SELECT year FROM metadata WHERE position = 0") == [(2021,)]
    assert rows(s, "SELECT value FROM metadata_multi WHERE position = 0") == [("c",)]
    s.update(["b", "b"], [{"n": 1, "tags": ["x"]}, {"n": 2, "tags": ("y", "y")}])
    assert rows(s, "SELECT n FROM metadata WHERE position = 1") == [(2,)]
    assert rows(s, "SELECT value FROM metadata_multi WHERE position = 1") == [("x",), ("y",)]
    s.update(["c"], [{"nums": [1, "1", True], "tags": set()}])
    assert rows(s, "SELECT key, value FROM metadata_multi WHERE position = 2") == [("nums", "1")]
    s.update(["a"], [{"tags": []}, {"extra": 1}])  # longer: the extra entry creates no column
    assert rows(s, "SELECT * FROM metadata_multi WHERE position = 0") == []
    assert s.schema() == ({"year", "n"}, {"tags", "nums"})
    s.update(["a"], [{"year": None, "tags": "not split"}])
    assert rows(s, "SELECT year, tags FROM metadata WHERE position = 0") == [(None, "not split")]


def test_multi_key_not_an_identifier_is_stored_but_unfilterable():
    s = SQLFilter()
    s.add(["a"], [{"my tags": ["x"]}])
    assert s.schema() == (set(), {"my tags"})


# --- deletion, compaction, grants --------------------------------------------


def test_compaction_moves_everything_of_a_document(store, tmp_path):
    store.delete(["a", "c"])
    assert positions(store) == [1, 3, 4]
    store.compact()
    assert store.ids == ["b", "d", "e"] and positions(store) == [0, 1, 2]
    # What the rows hold where anything reads them: in a save, and under a
    # filter on the position column.
    store.save(str(tmp_path / "s"))
    saved = SQLFilter.load(str(tmp_path / "s"))
    for copy in (saved, store):
        assert positions(copy, "position >= 0") == [0, 1, 2]
        assert rows(copy, "SELECT position, year, kind FROM metadata") == [
            (0, 2020, "blog"),
            (1, 2022, "note"),
            (2, None, "paper"),
        ]
        assert rows(copy, "SELECT position, key, value FROM metadata_multi") == [(0, "tags", "ml"), (1, "tags", "db")]
        assert rows(copy, "SELECT position, role FROM doc_access") == [(0, "staff")]
        assert positions(copy, None, ["staff"]) == [0]
    store.compact()  # nothing left to move
    assert positions(store) == [0, 1, 2]


def test_compaction_leaves_the_rows_where_they_are(store):
    """Closing gaps renumbers the reported positions only; the rows move once, in bulk,
    when a save or a filter on the position column reads them."""
    store.delete(["a"])
    before = snapshot(store)
    statements = []
    store._conn.set_trace_callback(statements.append)
    store.compact()
    assert [s for s in statements if s not in ("BEGIN", "COMMIT")] == []
    store._conn.set_trace_callback(None)
    assert snapshot(store) == before
    assert positions(store) == [0, 1, 2, 3] and positions(store, None, ["staff"]) == [0]
    assert positions(store, "position = 1") == [1]
    assert rows(store, "SELECT position, id FROM docs") == [(0, "b"), (1, "c"), (2, "d"), (3, "e")]
    # No working copy of a table is left behind.
    assert store._conn.execute("SELECT name FROM temp.sqlite_master WHERE type = 'table'").fetchall() == []


def test_compaction_without_gaps_runs_nothing(store):
    store.delete(["e"])  # the highest position: no gap
    statements = []
    store._conn.set_trace_callback(statements.append)
    store.compact()
    store._conn.set_trace_callback(None)
    assert [s for s in statements if s not in ("BEGIN", "COMMIT")] == []
    assert store._conn.execute("SELECT name FROM sqlite_temp_master WHERE name = '_remap'").fetchall() == []
    store.add(["f"])
    assert store._positions_for(["f"]) == [4]


def test_grant_and_revoke(store):
    store.grant(["a", "a"], ["staff", "staff"])
    assert rows(store, "SELECT COUNT(*) FROM doc_access WHERE role = 'staff'") == [(2,)]
    store.revoke(["d"], ["staff"])  # not granted: nothing happens
    store.revoke(["a"], ["staff"])
    assert positions(store, None, ["staff"]) == [1]
    assert positions(store) == [0, 1, 2, 3, 4]
    assert store.filter_by_roles(["staff", "admin", "staff"]).tolist() == [1, 2]
    assert store.filter_by_roles([]).tolist() == []
    assert store.filter_by_roles(["staff"]).flags.writeable


def test_deleting_the_last_holder_of_a_multi_key_drops_it(store, tmp_path):
    store.delete(["d"])
    # A delete may leave the rows for later, unreachable: no document holds them,
    # and no save writes them.
    held = "SELECT value FROM metadata_multi JOIN docs USING (position)"
    assert "db" not in {v for (v,) in rows(store, held)}
    store.save(str(tmp_path / "s"))
    assert "db" not in {v for (v,) in rows(store, "SELECT value FROM metadata_multi")}
    assert "db" not in {v for (v,) in rows(SQLFilter.load(str(tmp_path / "s")), "SELECT value FROM metadata_multi")}
    store.update(["a", "b"], [{"tags": []}, {"tags": []}])
    assert store.schema() == ({"year", "kind"}, set())
    with pytest.raises(FilterError):
        store.positions({"tags": "ml"})


# --- candidate positions --------------------------------------------------------


@pytest.mark.parametrize(
    "filter_,roles,expected",
    [
        (None, None, [0, 1, 2, 3, 4]),
        ("year >= 2020", None, [1, 2, 3]),
        ("kind = 'paper' AND year < 2021", None, [0]),
        ({"kind": "paper"}, None, [0, 2, 4]),
        ({"year": {"$gte": 2021}}, ["admin"], [2]),
        (None, ["staff", "admin"], [0, 1, 2]),
        (None, ["Staff"], []),
        ("year > 0", [], []),
        ("position >= 3", None, [3, 4]),
        ("id = 'b'", ["staff"], [1]),
    ],
)
def test_positions_answers(store, filter_, roles, expected):
    out = store.positions(filter_, roles)
    assert out.dtype == np.int64 and out.ndim == 1 and not out.flags.writeable
    assert out.tolist() == expected


def test_chain_forms(store):
    assert store.where("year", ">=", 2020).where("kind", "=", "paper").positions().tolist() == [2]
    assert store.where_any("tags", "=", "ml").positions().tolist() == [0, 1]
    assert store.where_like("kind", "p%").positions().tolist() == [0, 2, 4]
    assert store.where_any_like("tags", "n%").positions().tolist() == [0]
    assert store.where_between("year", 2020, 2021).positions().tolist() == [1, 2]
    assert store.where_null("year").positions().tolist() == [4]
    assert store.where_any("colour", "=", "red").positions().tolist() == []  # unknown multi key: false
    assert store.positions(store.where("YEAR", "=", 2019)).tolist() == [0]
    other = SQLFilter()
    other.add(["q"], [{"year": 2019}])
    assert other.positions(store.where("year", "=", 2019)).tolist() == [0]  # evaluated against `other`
    assert other.positions(MetadataFilter().where("year", "=", 2019)).tolist() == [0]
    with pytest.raises(FilterError, match=r"^Unknown column\(s\) \['colour', 'size'\] in filter\.$"):
        store.where("size", "=", 1).where("colour", "=", "r").where("year", "=", 1).positions()


@pytest.mark.parametrize(
    "call,name",
    [
        (lambda s: s.where(None, "=", 1), "column"),
        (lambda s: s.where("year", 1, 1), "op"),
        (lambda s: s.where_like("kind", 5), "pattern"),
        (lambda s: s.where_between(b"year", 1, 2), "column"),
        (lambda s: s.where_null(None), "column"),
        (lambda s: s.positions(None, "staff"), "roles"),
        (lambda s: s.filter_by_roles(None), "roles"),
    ],
)
def test_argument_types(store, call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        call(store)


def test_cache_identity_and_sharing(store):
    first = store.positions("year >= 2020", ["staff", "admin"])
    assert store.positions("  year >= 2020\n", ["admin", "staff", "admin"]) is first
    with pytest.raises(ValueError, match="read-only"):
        first[0] = 99
    d1 = store.positions({"kind": "paper", "year": {"$gt": 0}})
    assert store.positions({"year": {"$gt": 0}, "kind": "paper"}) is d1
    assert store.positions("year > 0", None) is not store.positions("year > 0", [])
    empty = store.positions("year > 0", [])
    assert store._cache[(("sql", "year > 0"), ())] is empty
    chain = store.where("year", ">", 0)
    assert store.positions(chain) is store.positions(store.where("year", ">", 0))
    assert len(store._cache) == 5


def test_uncacheable_filters_are_recomputed(store):
    tree = sqlglot.parse_one("year > 2020", read="sqlite", into=exp.Condition)
    a, b = store.positions(tree), store.positions(tree)
    assert a.tolist() == [2, 3] and a is not b and not a.flags.writeable
    assert not store._cache
    with pytest.raises(FilterError):
        store.positions("year >", [])  # validated even though roles match nothing


@pytest.mark.parametrize("values", [(1, 1.0), (1.0, 1), (True, 1.0), (1.0, True)])
def test_cache_keys_tell_value_types_apart(values):
    s = SQLFilter()
    # Multi-valued values have text affinity: 1 and True compare as '1', 1.0 as '1.0'.
    s.add(["int", "real"], [{"n": ["1"]}, {"n": ["1.0"]}])
    expected = [s._query_positions(s.where_any("n", "=", v), None).tolist() for v in values]
    assert expected[0] != expected[1]
    assert [s.positions(s.where_any("n", "=", v)).tolist() for v in values] == expected


def test_cache_invalidation_and_eviction(store, monkeypatch):
    cached = store.positions("year > 0")
    store.positions("year > 0")
    with pytest.raises(ValueError):
        store.add(["a"])  # fails, still empties the cache
    assert store.positions("year > 0") is not cached
    store.grant([], ["x"])
    assert not store._cache

    monkeypatch.setattr(FS, "_CACHE_SIZE", 4)
    keep = store.positions("year > 1")
    for i in range(2, 5):
        store.positions(f"year > {i}")
    assert store.positions("year > 1") is keep  # a hit saves it from eviction
    store.positions("year > 5")
    assert len(store._cache) == 4
    assert (("sql", "year > 2"), None) not in store._cache
    assert store.positions("year > 1") is keep


def test_cache_is_keyed_on_the_sql_that_runs(store):
    note = store.where("kind", "=", "note")

    class ClaimsAnotherKey(MetadataFilter):
        def to_sql(self):
            return "1", []

        def cache_key(self):
            return note.cache_key()

    renders = []

    class RendersTwoWays(MetadataFilter):
        """The note filter on its first rendering, everything afterwards."""

        def to_sql(self):
            renders.append(1)
            return note.to_sql() if len(renders) == 1 else ("1", [])

    assert store.positions(ClaimsAnotherKey(), ["staff"]).tolist() == [0, 1]
    assert store.positions(note, ["staff"]).tolist() == []
    assert store.positions(ClaimsAnotherKey()).tolist() == [0, 1, 2, 3, 4]
    assert store.positions(note).tolist() == [3]
    store._cache.clear()
    assert store.positions(RendersTwoWays()).tolist() == [3]  # rendered once, run as rendered
    assert store.positions(MetadataFilter()).tolist() == [0, 1, 2, 3, 4]
    assert store.positions(note).tolist() == [3]


def test_chain_subclasses_may_decline_the_cache(store):
    class Uncached(MetadataFilter):
        def cache_key(self):
            return None

    class BadKey(MetadataFilter):
        def cache_key(self):
            return ["chain"]

    assert store.positions(Uncached()).tolist() == [0, 1, 2, 3, 4] and not store._cache
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        store.positions(BadKey())


def test_schema_runs_exactly_its_two_statements(store):
    seen = []
    store._conn.set_trace_callback(seen.append)
    try:
        assert store.schema() == ({"year", "kind"}, {"tags"})
    finally:
        store._conn.set_trace_callback(None)
    assert seen == ["PRAGMA table_info(metadata)", "SELECT DISTINCT key FROM metadata_multi"]


def test_module_globals_are_read_at_each_call(store, monkeypatch):
    compiled = []
    real = FS.compile_filter
    monkeypatch.setattr(FS, "compile_filter", lambda text, *a, **kw: compiled.append(text) or real(text, *a, **kw))
    assert positions(store, "kind = 'note'") == [3]
    assert compiled == ["kind = 'note'"]

    monkeypatch.setattr(FS, "_AUTHORIZED_FUNCTIONS", frozenset())
    with pytest.raises(sqlite3.DatabaseError, match="not authorized|prohibited"):
        store.positions("kind LIKE 'n%'")
    monkeypatch.undo()
    assert positions(store, "kind LIKE 'n%'") == [3]

    class Cache(collections.OrderedDict):
        pass

    monkeypatch.setattr(FS, "OrderedDict", Cache)
    assert type(SQLFilter()._cache) is Cache


def test_positions_with_filter_reenters_the_lock(store):
    done = []
    t = threading.Thread(target=lambda: done.append(store.positions("kind = 'note'").tolist()))
    t.start()
    t.join(10)
    assert done == [[3]]


@pytest.mark.parametrize(
    "action,arg1,arg2,allowed",
    [
        (sqlite3.SQLITE_SELECT, None, None, True),
        (sqlite3.SQLITE_READ, "metadata", "year", True),
        (sqlite3.SQLITE_READ, "doc_access", "role", True),
        (sqlite3.SQLITE_READ, "Metadata", "year", False),
        (sqlite3.SQLITE_READ, "sqlite_master", "sql", False),
        (sqlite3.SQLITE_READ, None, None, False),
        (sqlite3.SQLITE_FUNCTION, None, "LIKE", True),
        (sqlite3.SQLITE_FUNCTION, None, "like", True),
        (sqlite3.SQLITE_FUNCTION, None, "load_extension", False),
        (sqlite3.SQLITE_FUNCTION, None, "", False),
        (sqlite3.SQLITE_FUNCTION, None, None, False),
        (sqlite3.SQLITE_INSERT, "docs", None, False),
        (sqlite3.SQLITE_PRAGMA, "table_info", None, False),
        (sqlite3.SQLITE_ATTACH, "x.db", None, False),
    ],
)
def test_authorizer(action, arg1, arg2, allowed):
    expected = sqlite3.SQLITE_OK if allowed else sqlite3.SQLITE_DENY
    assert FS._filter_authorizer(action, arg1, arg2, "main", None) == expected


# --- role isolation under hostile input ----------------------------------------


def Rendering(text):
    """A chain whose SQL is whatever a caller wants it to be."""

    class Rendering(MetadataFilter):
        def to_sql(self):
            return text, []

        def cache_key(self):
            return None

    return Rendering()


@pytest.mark.parametrize(
    "text",
    [
        "1 OR 1",
        "m.position >= 0 OR m.position IN (SELECT position FROM doc_access)",
        "d.id = ')' OR d.id != 'x'",
        "m.\"kind\" = 'it''s (' OR 1",
    ],
)
def test_filter_text_cannot_widen_roles(store, text):
    assert store.positions(Rendering(text), ["admin"]).tolist() == [2]
    assert store.positions(Rendering(text), []).tolist() == []


def test_to_sql_must_give_text(store):
    class Odd(MetadataFilter):
        def to_sql(self):
            return None, []

    with pytest.raises(TypeError, match="must give its SQL text as str, got NoneType"):
        store.positions(Odd(), ["admin"])


@pytest.mark.parametrize(
    "text",
    ["1) OR (1", "1 OR 1) --", "1 OR 1 /* x", "1; DELETE FROM doc_access", "'open", "1 OR (1", "[x"],
)
def test_filter_text_that_escapes_its_bracket_is_refused(store, text):
    with pytest.raises(FilterError, match="self-contained"):
        store.positions(Rendering(text), ["admin"])
    assert store.size == 5 and store.filter_by_roles(["staff"]).tolist() == [0, 1]


@pytest.mark.parametrize(
    "text",
    [
        "m.position IN (SELECT rowid FROM sqlite_master)",
        "m.position IN (SELECT old FROM _remap)",
        "m.position = abs(-1)",
        "load_extension('x') IS NULL",
    ],
)
def test_authorizer_refuses_what_the_store_does_not_serve(store, text):
    store._conn.execute("CREATE TEMP TABLE IF NOT EXISTS _remap (old INTEGER PRIMARY KEY, new INTEGER NOT NULL)")
    with pytest.raises(sqlite3.DatabaseError, match="not authorized|prohibited"):
        store.positions(Rendering(text))
    assert store._conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()[0] > 0  # authorizer removed


@pytest.mark.parametrize(
    "filter_",
    [
        "kind = 'paper' OR 1 = 1) OR (1 = 1",
        "year IN (SELECT position FROM doc_access)",
        "1 = 1; DROP TABLE docs",
    ],
)
def test_hostile_filter_text_is_refused(store, filter_):
    with pytest.raises(FilterError):
        store.positions(filter_, ["admin"])
    assert store.size == 5


@pytest.mark.parametrize("role", ["admin' OR '1'='1", "') OR 1=1 --", "%", "*"])
def test_hostile_role_names_match_literally(store, role):
    assert store.positions(None, [role]).tolist() == []
    store.grant(["e"], [role])
    assert store.positions(None, [role]).tolist() == [4]


# --- persistence -------------------------------------------------------------


def test_save_load_round_trip(store, tmp_path):
    store.delete(["b"])  # keep a gap
    target = tmp_path / "nested" / "filter"
    store.save(str(target))
    assert sorted(os.listdir(target)) == ["config.json", "filter.db"]
    assert json.loads((target / "config.json").read_text()) == {"index_type": "sql_filter"}
    loaded = SQLFilter.load(str(target))
    assert type(loaded) is SQLFilter and not loaded._cache
    assert loaded.ids == store.ids and loaded.size == store.size and loaded.schema() == store.schema()
    for f, r in [(None, None), ("year >= 2020", None), (None, ["staff"]), ({"kind": "paper"}, ["admin"])]:
        assert loaded.positions(f, r).tolist() == store.positions(f, r).tolist()
    before = (target / "filter.db").read_bytes()
    loaded.add(["new"])
    loaded.compact()
    assert (target / "filter.db").read_bytes() == before


class _OwnValueError(ValueError):
    """A time-limit class of the caller's own deriving from ValueError."""


class _OwnTypeError(TypeError):
    """A time-limit class of the caller's own deriving from TypeError."""


@pytest.mark.parametrize("exc_type", [_OwnValueError, _OwnTypeError])
def test_load_passes_the_callers_exception_on(store, tmp_path, monkeypatch, exc_type):
    """A column name the identifier check refuses makes the load refuse the file; an
    exception of the caller's class raised during that check is the caller's."""
    store.save(str(tmp_path / "s"))
    raised = exc_type("from the caller")

    def boom(name):
        raise raised

    monkeypatch.setattr(FS, "validate_identifier", boom)
    with pytest.raises(BaseException) as info:
        SQLFilter.load(str(tmp_path / "s"))
    assert info.value is raised
    monkeypatch.undo()
    assert SQLFilter.load(str(tmp_path / "s")).ids == store.ids


# What config.json may hold when the store loads: it is never read.
CONFIGS = [
    '{"index_type": "korvex"}',
    '{"index_type": "sql_filter", "other": 1}',
    "not json at all",
    None,
]


@pytest.mark.parametrize("config", CONFIGS)
def test_save_replaces_and_load_reads_only_filter_db(store, tmp_path, config):
    store.save(str(tmp_path))
    store.delete(["a", "b", "c"])
    store.save(str(tmp_path))
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []
    if config is None:
        (tmp_path / "config.json").unlink()
    else:
        (tmp_path / "config.json").write_text(config)
    assert SQLFilter.load(str(tmp_path)).ids == ["d", "e"]

    class Sub(SQLFilter):
        pass

    assert type(Sub.load(str(tmp_path))) is Sub


def test_failed_save_keeps_the_previous_file(store, tmp_path):
    store.save(str(tmp_path))
    before = (tmp_path / "filter.db").read_bytes()
    store._conn.close()
    with pytest.raises(sqlite3.ProgrammingError):
        store.save(str(tmp_path))
    assert (tmp_path / "filter.db").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json", "filter.db"]


def test_load_refusals(tmp_path):
    with pytest.raises(FileNotFoundError):
        SQLFilter.load(str(tmp_path / "missing"))
    assert not (tmp_path / "missing").exists()
    with pytest.raises(FileNotFoundError):
        SQLFilter.load(str(tmp_path))
    assert list(tmp_path.iterdir()) == []
    (tmp_path / "filter.db").write_bytes(b"this is not a database" * 100)
    with pytest.raises(ValueError, match="filter.db cannot be read"):
        SQLFilter.load(str(tmp_path))
    for bad in (tmp_path, None):
        with pytest.raises(TypeError, match="Argument 'directory'"):
            SQLFilter.load(bad)
        with pytest.raises(TypeError, match="Argument 'directory'"):
            SQLFilter().save(bad)


CRAFTED = [
    ("trigger", "CREATE TRIGGER t AFTER INSERT ON docs BEGIN DELETE FROM doc_access; END"),
    ("view", "CREATE VIEW v AS SELECT * FROM docs"),
    ("extra table", "CREATE TABLE secrets (x)"),
    ("extra index", "CREATE INDEX idx_extra ON docs(id)"),
    ("dropped index", "DROP INDEX idx_doc_access_pos_role"),
    ("odd column name", 'ALTER TABLE metadata ADD COLUMN "a b"'),
    ("typed column", "ALTER TABLE metadata ADD COLUMN later INTEGER DEFAULT 5"),
    ("generated column", "ALTER TABLE metadata ADD COLUMN g AS (position * 2)"),
    ("negative position", "INSERT INTO docs VALUES (-1, 'neg')"),
    ("negative grant", "INSERT INTO doc_access VALUES (-3, 'admin')"),
    ("text position", "INSERT INTO metadata_multi VALUES ('x', 'k', 'v')"),
    ("blob id", "INSERT INTO docs VALUES (9, x'00')"),
]


@pytest.mark.parametrize("sql", [c[1] for c in CRAFTED], ids=[c[0] for c in CRAFTED])
def test_load_refuses_crafted_databases(store, tmp_path, sql):
    store.save(str(tmp_path))
    db = tmp_path / "filter.db"
    conn = sqlite3.connect(str(db))
    conn.executescript(sql)
    conn.close()
    before = db.read_bytes()
    with pytest.raises(ValueError, match="Refusing to load the filter store"):
        SQLFilter.load(str(tmp_path))
    assert db.read_bytes() == before


def test_load_accepts_columns_added_by_the_store(store, tmp_path):
    store.update(["a"], [{"extra_col": 1, "_x9": "y"}])
    store.save(str(tmp_path))
    assert SQLFilter.load(str(tmp_path)).schema() == store.schema()


# --- threads -------------------------------------------------------------------


def test_threads_adding_and_querying():
    s = SQLFilter()
    errors = []

    def writer(w):
        try:
            for i in range(25):
                ids = [f"w{w}-{i}-{j}" for j in range(4)]
                s.add(ids, [{"w": w, "tags": [f"t{j}"]} for j in range(4)])
                s.grant(ids[:2], [f"role{w}"])
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    def reader(w):
        try:
            for i in range(40):
                got = s.positions(None, [f"role{w}"]) if i % 2 else s.positions(None)
                assert np.all(np.diff(got) > 0)
                s.where_any("tags", "=", "t1").positions() if "t1" in s.schema()[1] else None
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(4)]
    threads += [threading.Thread(target=reader, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []
    assert s.size == 400 and positions(s) == list(range(400)) and len(set(s.ids)) == 400
    for w in range(4):
        got = s.positions(None, [f"role{w}"]).tolist()
        assert len(got) == 50 and all(s.ids[p].startswith(f"w{w}-") for p in got)


def test_save_load_with_unusual_directory_names(store, tmp_path):
    target = tmp_path / "we?ird #dir %20 ü"
    store.save(str(target))
    assert SQLFilter.load(str(target)).ids == store.ids
