"""FilteredIndex over a recording stand-in index: aligned writes, filtered search, persistence."""

import collections
import datetime
import gc
import json
import threading
import time
import weakref

import numpy as np
import pytest

from korvex_engine import _registry
from korvex_engine._filter_parser import FilterError
from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex


class ListIndex:
    """A minimal index: ids and texts in lists, positions compacted on delete.

    `search` returns the ids at the allowed positions (all when unrestricted), so a
    misaligned store shows up as a wrong id.
    """

    index_type = "listindex"

    def __init__(self, ids=None, texts=None):
        self.ids = list(ids or [])
        self.texts = list(texts or [])
        self.calls = []
        self.fail_add = None

    @property
    def is_trained(self):
        return bool(self.ids)

    def add(self, ids, texts, parallel=False):
        self.calls.append(("add", list(ids), texts, parallel))
        if self.fail_add:
            raise self.fail_add
        if len(ids) != len(texts):
            raise ValueError("ids and texts differ in length")
        self.ids += ids
        self.texts += texts

    def update(self, ids, texts):
        self.calls.append(("update", list(ids), texts))
        for i, t in zip(ids, texts):
            self.texts[self.ids.index(i)] = t

    def delete(self, ids):
        self.calls.append(("delete", list(ids)))
        missing = [i for i in ids if i not in self.ids]
        if missing:
            raise KeyError(f"IDs not in index: {missing}")
        keep = [p for p, i in enumerate(self.ids) if i not in ids]
        self.ids = [self.ids[p] for p in keep]
        self.texts = [self.texts[p] for p in keep]

    def search(self, query, k=10, candidates=None):
        self.calls.append(("search", query, k, candidates))
        allowed = range(len(self.ids)) if candidates is None else [p for p in candidates if 0 <= p < len(self.ids)]
        return [self.ids[p] for p in allowed][:k]

    def search_raw(self, query, k=10, candidates=None):
        return ("raw", candidates)

    def save(self, directory):
        import pathlib

        d = pathlib.Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        (d / "config.json").write_text(json.dumps({"index_type": "listindex", "ids": self.ids, "texts": self.texts}))

    @classmethod
    def load(cls, directory):
        import pathlib

        cfg = json.loads((pathlib.Path(directory) / "config.json").read_text())
        return cls(cfg["ids"], cfg["texts"])


class BatchOnly:
    """Like the streaming index: add_batch, no add/update/delete/ids."""

    index_type = "batchonly"

    def __init__(self):
        self.batches = []

    def add_batch(self, corpus, vectors=None, parallel=False):
        self.batches.append((corpus, vectors, parallel))

    def search(self, query, k=10, candidates=None):
        return candidates


class RecordingFilter(SQLFilter):
    def __init__(self):
        super().__init__()
        self.grants = []

    def grant(self, ids, roles):
        self.grants.append((list(ids), list(roles)))
        return SQLFilter.grant(self, ids, roles)


@pytest.fixture
def fx():
    idx = FilteredIndex(ListIndex())
    idx.add(
        ["a", "b", "c", "d"],
        ["t0", "t1", "t2", "t3"],
        metadata=[{"year": 2019, "tags": ["x"]}, {"year": 2020}, {"year": 2021, "tags": ["x", "y"]}, {"year": 2022}],
        roles=[["staff", "admin"], None, ["staff"], []],
    )
    return idx


def test_construction_and_properties(fx):
    assert fx.size == 4 and fx.ids == ["a", "b", "c", "d"] and fx.index_type == "filtered"
    assert isinstance(fx.sql_filter, SQLFilter) and isinstance(fx.inner, ListIndex)
    assert fx.is_trained is True
    assert repr(fx) == f"FilteredIndex({fx.inner!r}, size=4)"
    store = SQLFilter()
    assert FilteredIndex(object(), store).sql_filter is store
    bare = FilteredIndex(object())
    assert bare.is_trained is False
    bare.sql_filter.add(["z"])
    assert bare.is_trained is True  # no inner is_trained: the store decides


@pytest.mark.parametrize("make", [SQLFilter, lambda: FilteredIndex(object())], ids=["store", "filtered"])
def test_plain_classes_take_attributes_and_weak_references(make):
    # Frameworks hang their own state on these objects and keep weak caches of them.
    obj = make()
    obj.note = "kept"
    ref = weakref.ref(obj)
    assert ref() is obj and obj.note == "kept"
    del obj
    gc.collect()
    assert ref() is None


def test_grants_follow_first_met_role_order():
    store = RecordingFilter()
    idx = FilteredIndex(ListIndex(), store)
    idx.add(["a", "b", "c"], ["x", "y", "z"], roles=[("staff", "admin"), None, ("staff",)])
    idx.add(["d"], ["w"], roles=[("staff", "staff")])
    idx.add(["e", "f"], ["v", "u"], roles=[None, []])
    assert store.grants == [(["a", "c"], ["staff"]), (["a"], ["admin"]), (["d", "d"], ["staff"])]
    assert store.filter_by_roles(["staff"]).tolist() == [0, 2, 3]


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda i: i.add(["e", "f"], ["x", "y"], metadata=[{}]), ValueError, "metadata length 1 != ids length 2"),
        (lambda i: i.add(["e"], ["x"], roles=[["r"], ["s"]]), ValueError, "roles length 2 != ids length 1"),
        (lambda i: i.add(["e"], ["x"], roles=["staff"]), TypeError, "roles[0] must be a list of role names"),
        (lambda i: i.add(["e"], ["x"], roles=[["staff", 5]]), TypeError, "Role names must be str, got int"),
        (lambda i: i.add(("e",), ["x"]), TypeError, "Argument 'ids' has incorrect type (expected list, got tuple)"),
        (lambda i: i.add(["e"], ["x"], roles="staff"), TypeError, "Argument 'roles'"),
        (lambda i: i.add(["a"], ["x"]), ValueError, "IDs already in filter: ['a']"),
        (lambda i: i.add(["e", "e"], ["x", "y"]), Exception, ""),
        (lambda i: i.add(["e", "f"], ["only one"]), ValueError, "ids and texts differ in length"),
        (lambda i: i.update(["a"], ["x"], metadata=[{}, {}]), ValueError, "metadata length 2 != ids length 1"),
        (lambda i: i.update_metadata(["a"], None), TypeError, "Argument 'metadata'"),
        (lambda i: i.grant(["a"], "staff"), TypeError, "Argument 'roles'"),
        (lambda i: i.revoke("a", ["staff"]), TypeError, "Argument 'ids'"),
        # The store checks every id before the inner index deletes anything.
        (lambda i: i.delete(["a", "zz"]), ValueError, "IDs not in filter: ['zz']. Add them first."),
    ],
)
def test_refused_writes_leave_both_sides_unchanged(fx, call, exc, message):
    before = (fx.ids, list(fx.inner.ids), fx.sql_filter.filter_by_roles(["staff", "admin"]).tolist())
    with pytest.raises(exc) as info:
        call(fx)
    assert message in str(info.value)
    assert (fx.ids, list(fx.inner.ids), fx.sql_filter.filter_by_roles(["staff", "admin"]).tolist()) == before


def test_failed_inner_add_rolls_the_store_back(fx):
    fx.sql_filter.delete(["b"])  # a gap the rollback's compaction also closes
    err = ValueError("inner refused")
    fx.inner.fail_add = err
    with pytest.raises(ValueError) as info:
        fx.add(["e", "f"], ["x", "y"], metadata=[{"year": 1}, {"year": 2}], roles=[["staff"], None])
    assert info.value is err
    assert fx.ids == ["a", "c", "d"] and fx.sql_filter.positions().tolist() == [0, 1, 2]
    fx.inner.fail_add = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        fx.add(["e"], ["x"])
    assert fx.size == 3


def test_inner_without_add_or_update_or_delete():
    idx = FilteredIndex(object())
    with pytest.raises(TypeError, match=r"^object has no add\(\) or add_batch\(\)\.$"):
        idx.add(["a"], metadata=[{"k": 1}])
    assert idx.size == 0 and idx.ids == []
    batch = FilteredIndex(BatchOnly())
    batch.add(["a", "b"], ["t0", "t1"], "vectors", parallel=True, roles=[["r"], None])
    assert batch.inner.batches == [(["t0", "t1"], "vectors", True)]
    assert batch.ids == ["a", "b"] and batch.candidates(roles=["r"]).tolist() == [0]
    with pytest.raises(NotImplementedError, match=r"^BatchOnly does not support update\(\)\.$"):
        batch.update(["a"], metadata=[{"k": 2}])
    with pytest.raises(NotImplementedError, match=r"^BatchOnly does not support delete\(\)\.$"):
        batch.delete(["a"])
    assert batch.ids == ["a", "b"] and batch.sql_filter.schema() == (set(), set())
    with pytest.raises(AttributeError):
        batch.search_raw("q")


@pytest.mark.parametrize("inner", [collections.deque(), datetime.date(2020, 1, 1)], ids=["deque", "date"])
def test_refusals_name_the_bare_class(inner):
    # Static extension types carry their module in the C-level type name; the
    # messages use the class's own __name__.
    idx = FilteredIndex(inner)
    name = type(inner).__name__
    with pytest.raises(TypeError, match=rf"^{name} has no add\(\) or add_batch\(\)\.$"):
        idx.add(["a"])
    with pytest.raises(NotImplementedError, match=rf"^{name} does not support update\(\)\.$"):
        idx.update(["a"])
    with pytest.raises(NotImplementedError, match=rf"^{name} does not support delete\(\)\.$"):
        idx.delete(["a"])
    assert idx.size == 0


def test_module_globals_are_read_at_each_call(monkeypatch):
    from korvex_engine import _guarded_index

    class Store(SQLFilter):
        pass

    monkeypatch.setattr(_guarded_index, "SQLFilter", Store)
    assert type(FilteredIndex(object()).sql_filter) is Store


def test_update_routes(fx):
    fx.update(["a"], metadata=[{"year": 1999}])
    assert [c for c in fx.inner.calls if c[0] == "update"] == []
    fx.update(["b"], ["new text"])
    assert fx.inner.texts[1] == "new text" and fx.candidates("year = 1999").tolist() == [0]
    fx.update_metadata(["c"], [{"year": 1999}])
    assert fx.candidates("year = 1999").tolist() == [0, 2]


def test_delete_keeps_positions_aligned(fx):
    fx.delete(["b"])
    assert fx.ids == fx.inner.ids == ["a", "c", "d"]
    assert fx.search("q", 10, filter="year >= 2021") == ["c", "d"]
    assert fx.search("q", 10, roles=["staff"]) == ["a", "c"]
    fx.grant(["d"], ["staff"])
    fx.revoke(["a"], ["staff"])
    assert fx.search("q", 10, roles=["staff"]) == ["c", "d"]


@pytest.mark.parametrize(
    "kwargs,expected_candidates",
    [
        ({}, None),
        ({"filter": "year >= 2020"}, [1, 2, 3]),
        ({"filter": {"year": {"$lt": 2021}}, "roles": ["staff"]}, [0]),
        ({"roles": []}, []),
        ({"filter": "year > 3000"}, []),
        ({"candidates": [5, 2, 2, 9999]}, [5, 2, 2, 9999]),
        ({"candidates": np.array([2, 1, 2, 9, 1]), "filter": "year >= 2020"}, [1, 2]),
        ({"candidates": [2, 5], "roles": ["staff", "admin"]}, [2]),
    ],
)
def test_search_restriction(fx, kwargs, expected_candidates):
    fx.search("q", 3, **kwargs)
    call = fx.inner.calls[-1]
    assert call[:3] == ("search", "q", 3)
    raw = fx.search_raw("q", 3, **kwargs)[1]
    for got in (call[3], raw):
        if expected_candidates is None:
            assert got is None
        else:
            assert got.dtype == np.int64 and got.tolist() == expected_candidates


def test_search_argument_checks(fx):
    with pytest.raises(ValueError, match=r"^candidates passed to FilteredIndex must be a 1D array of positions\.$"):
        fx.search("q", candidates=np.zeros((2, 2), dtype=np.int64))
    with pytest.raises(ValueError, match="1D array"):
        fx.search("q", candidates=3)
    with pytest.raises(TypeError, match="Argument 'roles'"):
        fx.search("q", roles="staff")
    with pytest.raises(FilterError):
        fx.search("q", filter="year >", candidates=np.zeros((2, 2)))  # the filter is checked first
    with pytest.raises(TypeError):
        fx.search("q", 3, [1], filter="year > 0")  # candidates twice
    assert fx.candidates() is None
    allowed = fx.candidates("year > 0", ["staff"])
    assert allowed is fx.candidates("year > 0", ["staff"]) and not allowed.flags.writeable


def test_attribute_forwarding(fx):
    assert fx.texts == ["t0", "t1", "t2", "t3"]
    with pytest.raises(AttributeError) as info:
        fx._private_thing
    assert info.value.args == ("_private_thing",)
    with pytest.raises(AttributeError):
        fx.no_such_attribute
    fx.inner._hidden = 1
    with pytest.raises(AttributeError):
        fx._hidden


@pytest.fixture
def listindex_registered(monkeypatch):
    monkeypatch.setattr(FilteredIndex, "_load_inner", staticmethod(ListIndex.load))


def test_save_load_round_trip(fx, tmp_path, listindex_registered):
    fx.delete(["b"])
    fx.save("saved", base_dir=str(tmp_path))
    d = tmp_path / "saved"
    assert json.loads((d / "config.json").read_text()) == {"index_type": "filtered", "inner_index_type": "listindex"}
    assert sorted(p.name for p in d.iterdir()) == ["config.json", "filter", "inner"]
    loaded = FilteredIndex.load("saved", base_dir=str(tmp_path))
    assert loaded.ids == fx.ids and loaded.size == fx.size and loaded.index_type == "filtered"
    for kwargs in ({}, {"filter": "year >= 2021"}, {"roles": ["staff"]}):
        assert loaded.search("q", 10, **kwargs) == fx.search("q", 10, **kwargs)
    with pytest.raises(TypeError, match="Argument 'directory'"):
        fx.save(tmp_path)
    with pytest.raises(TypeError, match="Argument 'directory'"):
        FilteredIndex.load(tmp_path)


def test_load_checks_are_not_bound_by_the_filter_time_limit(fx, tmp_path, listindex_registered, monkeypatch):
    # The load's own check of the store's positions is no caller's filter: a limit
    # spent before any query starts still lets a sound save load (it used to refuse
    # it as a filter that ran too long), while filtered searches keep their limit.
    from korvex_engine import _filter_store as FS

    fx.delete(["b"])
    fx.save(str(tmp_path / "x"))
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", 1e-9)
    loaded = FilteredIndex.load(str(tmp_path / "x"))
    assert loaded.ids == ["a", "c", "d"]
    with pytest.raises(FilterError, match=r"^Filter query stopped after its time limit of 1e-09 seconds\."):
        loaded.search("q", 10, filter="year >= 2021")
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", None)
    assert loaded.search("q", 10, filter="year >= 2021") == ["c", "d"]


@pytest.mark.parametrize(
    "inner_ids",
    [["a", "c", "d", "extra"], ["a", "c"], ["c", "a", "d"]],
)
def test_load_refuses_misaligned_sides(fx, tmp_path, listindex_registered, inner_ids):
    fx.delete(["b"])
    fx.save(str(tmp_path / "x"))
    ListIndex(inner_ids, ["t"] * len(inner_ids)).save(str(tmp_path / "x" / "inner"))
    message = (
        f"Corrupted index at '{tmp_path / 'x'}': the inner index and the filter hold different ids "
        f"({len(inner_ids)} vs 3). Refusing to load a misaligned index."
    )
    with pytest.raises(ValueError) as info:
        FilteredIndex.load(str(tmp_path / "x"))
    assert str(info.value) == message


def test_inner_without_ids_or_index_type_loads_unchecked(tmp_path, monkeypatch):
    class Plain:
        def save(self, directory):
            import pathlib

            pathlib.Path(directory).mkdir(parents=True, exist_ok=True)

    idx = FilteredIndex(Plain())
    idx.sql_filter.add(["a", "b"])
    idx.save(str(tmp_path))
    assert json.loads((tmp_path / "config.json").read_text())["inner_index_type"] is None
    monkeypatch.setattr(FilteredIndex, "_load_inner", staticmethod(lambda d: Plain()))
    assert FilteredIndex.load(str(tmp_path)).ids == ["a", "b"]


def test_registry_knows_the_filter_kinds():
    assert _registry._ENGINE_REGISTRY["filtered"] is FilteredIndex
    assert _registry._ENGINE_REGISTRY["sql_filter"] is SQLFilter


# --- threads ---------------------------------------------------------------------


class SlowListIndex(ListIndex):
    """Widens the window between the inner write and the store's write."""

    def delete(self, ids):
        super().delete(ids)
        time.sleep(0.002)

    def add(self, ids, texts, parallel=False):
        time.sleep(0.002)
        super().add(ids, texts, parallel)


def test_searches_never_see_half_done_writes():
    idx = FilteredIndex(SlowListIndex())
    secret = [f"s{i}" for i in range(20)]
    public = [f"p{i}" for i in range(20)]
    interleaved = [x for pair in zip(secret, public) for x in pair]
    idx.add(interleaved, ["t"] * 40, roles=[["public"] if x.startswith("p") else ["secret"] for x in interleaved])
    stop = threading.Event()
    leaks, errors = [], []

    def writer():
        try:
            for i in range(15):
                idx.delete([secret[i]])
                idx.add([f"n{i}"], ["t"], roles=[["secret"]])
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)
        finally:
            stop.set()

    def searcher():
        try:
            while not stop.is_set():
                got = idx.search("q", 100, roles=["public"])
                leaks.extend(x for x in got if not x.startswith("p"))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=searcher) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == [] and leaks == []
    assert idx.ids == idx.inner.ids


def test_write_inside_a_search_is_refused_not_deadlocked():
    class Reentrant(ListIndex):
        def search(self, query, k=10, candidates=None):
            outer.add(["late"], ["t"])

    outer = FilteredIndex(Reentrant())
    outer.add(["a"], ["t"])
    with pytest.raises(RuntimeError, match="cannot start while this thread is searching"):
        outer.search("q", roles=["x"])
    assert outer.ids == ["a"]


# --- filtered writes are all-or-nothing ----------------------------------
# Every argument is checked before either side changes, and the store's part of a
# write is one transaction kept only when the inner index's part succeeded.


class FailingUpdate(ListIndex):
    def update(self, ids, texts):
        super().update(ids[:1], texts[:1])  # a partial change of its own, then a refusal
        raise RuntimeError("inner update refused")


@pytest.fixture
def idx():
    i = FilteredIndex(ListIndex())
    i.add(["a", "b"], ["apple pie", "banana"], metadata=[{"kind": "x", "tags": ["t"]}, {"kind": "y"}],
          roles=[["pub"], ["sec"]])
    return i


def snapshot(i):
    conn = i.sql_filter._conn
    tables = [conn.execute(f"SELECT * FROM {t} ORDER BY 1, 2").fetchall()
              for t in ("docs", "metadata", "metadata_multi", "doc_access")]
    columns = [r[1] for r in conn.execute("PRAGMA table_info(metadata)")]
    return tables, columns, list(i.inner.ids), list(i.inner.texts)


REFUSED = [
    ("update nested value", lambda i: i.update(["a"], ["cherry tart"], metadata=[{"kind": {"nested": 1}}]),
     TypeError, "metadata[0]['kind'] has type dict"),
    ("update None entry", lambda i: i.update(["a"], ["cherry"], metadata=[None]), TypeError, "metadata[0] must be"),
    ("update 2**70", lambda i: i.update(["a"], ["cherry"], metadata=[{"n": 2**70}]), ValueError, "64-bit"),
    ("update surrogate text", lambda i: i.update(["a"], ["cherry"], metadata=[{"kind": "\udc00"}]), ValueError,
     "lone surrogate"),
    ("update unknown id", lambda i: i.update(["a", "zz"], ["c", "d"], metadata=[{}, {}]), ValueError,
     "IDs not in filter: ['zz']"),
    ("add surrogate role", lambda i: i.add(["c"], ["cherry"], roles=[["ok", "\ud800"]]), ValueError, "Role '\\ud800'"),
    ("add surrogate role later doc", lambda i: i.add(["c", "d"], ["x", "y"], roles=[["pub"], ["\udfff"]]),
     ValueError, "lone surrogate"),
    ("add surrogate id", lambda i: i.add(["c", "\ud800"], ["x", "y"]), ValueError, "ids[1] is not valid Unicode"),
    ("add surrogate multi key", lambda i: i.add(["c"], ["x"], metadata=[{"\udc00": ["a"]}]), ValueError, "key"),
    ("add surrogate multi value", lambda i: i.add(["c"], ["x"], metadata=[{"tags": ["a", "\udc00"]}]), ValueError,
     "lone surrogate"),
    ("add dict in a list", lambda i: i.add(["c"], ["x"], metadata=[{"tags": ["a", {"b": 1}]}]), TypeError,
     "metadata[0]['tags'] has type dict"),
    ("add repeated id", lambda i: i.add(["c", "c"], ["x", "y"]), ValueError, "IDs repeated in ids: ['c']"),
    ("add new column then bad value", lambda i: i.add(["c", "d"], ["x", "y"], metadata=[{"fresh": 1}, {"n": 2**64}]),
     ValueError, "metadata[1]['n']"),
    ("update_metadata bad value", lambda i: i.update_metadata(["a", "b"], [{"kind": "z"}, {"kind": object()}]),
     TypeError, "metadata[1]['kind'] has type object"),
    ("grant surrogate", lambda i: i.grant(["a", "b"], ["pub", "\ud800"]), ValueError, "lone surrogate"),
    ("revoke surrogate", lambda i: i.revoke(["a"], ["\ud800"]), ValueError, "lone surrogate"),
    ("delete surrogate id", lambda i: i.delete(["a", "\ud800"]), ValueError, "ids[1]"),
    ("delete int id", lambda i: i.delete(["a", 3]), TypeError, "Expected str, got int"),
]


@pytest.mark.parametrize("call,exc,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_write_changes_neither_side(idx, call, exc, message):
    before = snapshot(idx)
    with pytest.raises(exc) as info:
        call(idx)
    assert message in str(info.value)
    assert snapshot(idx) == before
    assert idx.sql_filter._conn.in_transaction is False
    # both sides still take writes
    idx.add(["later"], ["text"], metadata=[{"kind": "z"}], roles=[["pub"]])
    assert idx.ids == idx.inner.ids == ["a", "b", "later"]


def test_failing_inner_update_keeps_the_metadata():
    i = FilteredIndex(FailingUpdate())
    i.add(["a", "b"], ["apple", "banana"], metadata=[{"kind": "x"}, {"kind": "y"}])
    with pytest.raises(RuntimeError, match="inner update refused"):
        i.update(["a", "b"], ["cherry", "date"], metadata=[{"kind": "new", "fresh": 1}, {"tags": ["t"]}])
    assert i.sql_filter.positions("kind = 'x'").tolist() == [0]
    assert i.sql_filter.schema() == ({"kind"}, set())


def test_metadata_and_inner_update_land_together(idx):
    idx.update(["a"], ["cherry"], metadata=[{"kind": "q", "tags": ["u", "v"]}])
    assert idx.inner.texts == ["cherry", "banana"]
    assert idx.sql_filter.positions({"kind": "q"}).tolist() == [0]
    assert idx.sql_filter.positions("'v' IN tags").tolist() == [0]


def test_grants_are_part_of_the_add():
    store = SQLFilter()
    i = FilteredIndex(ListIndex(), store)
    i.inner.fail_add = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        i.add(["a"], ["x"], metadata=[{"kind": "x"}], roles=[["pub", "staff"]])
    assert store.size == 0 and store.filter_by_roles(["pub", "staff"]).size == 0
    assert store.schema() == (set(), set())
    i.inner.fail_add = None
    i.add(["a"], ["x"], roles=[["pub", "staff"]])
    assert store.filter_by_roles(["staff"]).tolist() == [0]


def test_atomic_joins_store_writes():
    s = SQLFilter()
    s.add(["a"])

    def work():
        s.add(["b"], [{"n": 1}])
        s.grant(["b"], ["r"])
        with pytest.raises(ValueError):
            s.add(["c"], [{"n": 2**70}])  # refused alone: its savepoint is undone, the rest stays
        s.update(["a"], [{"n": 5}])
        raise LookupError("give up")

    with pytest.raises(LookupError):
        s._atomic(work)
    assert s.ids == ["a"] and s.schema() == (set(), set()) and not s._conn.in_transaction
    s._atomic(lambda: (s.add(["b"], [{"n": 1}]), s.grant(["b"], ["r"])))
    assert s.ids == ["a", "b"] and s.positions("n = 1", ["r"]).tolist() == [1]


class DuckStore:
    """A store of another class: no transaction of its own to join."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args: self.calls.append((name,) + args)


def test_a_store_of_another_class_still_takes_every_write():
    store = DuckStore()
    i = FilteredIndex(ListIndex(), store)
    i.add(["a", "b"], ["x", "y"], metadata=[{}, {}], roles=[["r"], None])
    i.update(["a"], ["z"], metadata=[{"k": 1}])
    i.delete(["b"])
    assert [c[0] for c in store.calls] == ["add", "grant", "update", "delete", "compact"]
    assert i.inner.ids == ["a"] and i.inner.texts == ["z"]
