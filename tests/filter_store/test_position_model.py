"""Positions after deletes, compactions, adds, updates, grants and saves, against a model.

The model keeps what a store that renumbers its rows on every compaction reports:
each document's position, its id, metadata and roles. Every step is followed by
a comparison of every answer that carries a position, filters on `position` in
each operator and each filter language included, and of the saved file.
"""

import random
import sqlite3

import numpy as np
import pytest

from korvex_engine._filter_store import SQLFilter, _SCHEMA
from korvex_engine._guarded_index import FilteredIndex

ROLES = ["public", "staff", "admin"]
TAGS = ["ml", "db", "nlp", "ir"]


class Model:
    """Documents in position order: [position, id, scalar dict, {multi key: set}, roles]."""

    def __init__(self):
        self.docs = []
        self.counter = 0

    def fresh_ids(self, n):
        out = [f"d{self.counter + i}" for i in range(n)]
        self.counter += n
        return out

    def add(self, ids, metas):
        nxt = self.docs[-1][0] + 1 if self.docs else 0
        for i, (id_, meta) in enumerate(zip(ids, metas)):
            scalar = {k: v for k, v in meta.items() if not isinstance(v, list)}
            multi = {k: set(v) for k, v in meta.items() if isinstance(v, list)}
            self.docs.append([nxt + i, id_, scalar, multi, set()])

    def by_id(self, id_):
        return next(d for d in self.docs if d[1] == id_)

    def update(self, ids, metas):
        for id_, meta in zip(ids, metas):
            d = self.by_id(id_)
            for k, v in meta.items():
                if isinstance(v, list):
                    d[3][k] = set(v)
                else:
                    d[2][k] = v

    def delete(self, ids):
        gone = set(ids)
        self.docs = [d for d in self.docs if d[1] not in gone]

    def compact(self):
        for i, d in enumerate(self.docs):
            d[0] = i

    def grant(self, ids, roles):
        for id_ in ids:
            self.by_id(id_)[4].update(roles)

    def revoke(self, ids, roles):
        for id_ in ids:
            self.by_id(id_)[4].difference_update(roles)

    def positions(self, pred=lambda d: True, roles=None):
        return [d[0] for d in self.docs if pred(d) and (roles is None or d[4] & set(roles))]


def random_meta(rng):
    meta = {"year": rng.choice([None, 2019, 2020, 2021, 2022]), "kind": rng.choice(["paper", "blog"])}
    if rng.random() < 0.7:
        meta["tags"] = rng.sample(TAGS, rng.randint(0, 2))
    return meta


def position_filters(model, rng):
    """(filter, predicate on a model document) pairs reading `position` in every form and language."""
    top = (model.docs[-1][0] + 2) if model.docs else 3
    a, b = sorted(rng.randrange(top) for _ in range(2))
    some = sorted({rng.randrange(top) for _ in range(3)})
    digit = str(rng.randrange(1, 10))
    return [
        (f"position < {a}", lambda d: d[0] < a),
        (f"position >= {b}", lambda d: d[0] >= b),
        (f"position = {a}", lambda d: d[0] == a),
        (f"position != {a}", lambda d: d[0] != a),
        (f"position IN ({', '.join(map(str, some))})", lambda d: d[0] in some),
        (f"position BETWEEN {a} AND {b}", lambda d: a <= d[0] <= b),
        (f"position LIKE '{digit}%'", lambda d: str(d[0]).startswith(digit)),
        ("position IS NULL", lambda d: False),
        ("position IS NOT NULL", lambda d: True),
        (f"position > {a} AND kind = 'paper'", lambda d: d[0] > a and d[2].get("kind") == "paper"),
        ({"position": {"$lt": a}}, lambda d: d[0] < a),
        ({"position": {"$in": some}}, lambda d: d[0] in some),
        ({"position": {"$gte": a, "$lte": b}}, lambda d: a <= d[0] <= b),
        ({"position": {"$nin": some}}, lambda d: d[0] not in some),
        ({"$or": [{"position": a}, {"kind": "blog"}]}, lambda d: d[0] == a or d[2].get("kind") == "blog"),
        (lambda s: s.where("position", "<", a), lambda d: d[0] < a),
        (lambda s: s.where("position", "IN", some), lambda d: d[0] in some),
        (lambda s: s.where_between("position", a, b), lambda d: a <= d[0] <= b),
        (lambda s: s.where_like("position", digit + "%"), lambda d: str(d[0]).startswith(digit)),
        (lambda s: s.where_null("position"), lambda d: False),
        (lambda s: s.where("position", ">=", b).where_any("tags", "=", "ml"),
         lambda d: d[0] >= b and "ml" in d[3].get("tags", ())),
    ]


def other_filters():
    return [
        ("year >= 2021", lambda d: d[2].get("year") is not None and d[2]["year"] >= 2021),
        ({"kind": "blog"}, lambda d: d[2].get("kind") == "blog"),
        (lambda s: s.where_any("tags", "=", "db"), lambda d: "db" in d[3].get("tags", ())),
        (lambda s: s.where("id", "=", "d3"), lambda d: d[1] == "d3"),
        (None, lambda d: True),
    ]


def check(store, model, rng, tmp_path=None, position=True):
    assert store.ids == [d[1] for d in model.docs]
    assert store.size == len(model.docs)
    assert store.positions().tolist() == model.positions()
    for role in ROLES:
        assert store.filter_by_roles([role]).tolist() == model.positions(roles=[role])
        assert store.positions(None, [role]).tolist() == model.positions(roles=[role])
    filters = other_filters()
    if position and store.schema()[0] >= {"year", "kind"}:
        filters += position_filters(model, rng)
    else:
        filters = [f for f in filters if f[0] is None or callable(f[0]) and "tags" in repr(f)]
    for filt, pred in filters:
        if callable(filt):
            filt = filt(store)
        if isinstance(filt, str) and "year" in filt and "year" not in store.schema()[0]:
            continue
        roles = rng.choice([None, ["staff"], ["public", "admin"]])
        got = store.positions(filt, roles).tolist()
        assert got == model.positions(pred, roles), (filt, roles)


def check_saved(store, model, directory):
    store.save(str(directory))
    con = sqlite3.connect(directory / "filter.db")
    try:
        assert [r[0] for r in con.execute("SELECT position FROM docs ORDER BY position")] == [d[0] for d in model.docs]
        assert [r[0] for r in con.execute("SELECT id FROM docs ORDER BY position")] == [d[1] for d in model.docs]
        live = {d[0] for d in model.docs}
        for table in ("metadata", "metadata_multi", "doc_access"):
            assert {r[0] for r in con.execute(f"SELECT position FROM {table}")} <= live
        assert sorted(con.execute("SELECT position, role FROM doc_access")) == sorted(
            (d[0], r) for d in model.docs for r in d[4]
        )
        # The same schema a store built from the schema script has, its added columns included.
        saved = sorted(con.execute("SELECT type, name, tbl_name, sql FROM sqlite_master"))
    finally:
        con.close()
    # The schema is the store's own, as its database holds it (added columns included).
    assert saved == sorted(store._conn.execute("SELECT type, name, tbl_name, sql FROM sqlite_master"))
    ref = sqlite3.connect(":memory:")
    ref.executescript(_SCHEMA)
    expected = sorted(ref.execute("SELECT type, name, tbl_name, sql FROM sqlite_master"))
    ref.close()
    assert [r for r in saved if r[1] != "metadata"] == [r for r in expected if r[1] != "metadata"]


def random_step(store, model, rng, compact_always):
    live = [d[1] for d in model.docs]
    op = rng.choice(["add", "add", "delete", "delete", "update", "grant", "revoke"] + ([] if compact_always else ["compact"]))
    if op == "add" or not live:
        ids = model.fresh_ids(rng.randint(1, 6))
        metas = [random_meta(rng) for _ in ids]
        return "add", ids, metas
    if op == "delete":
        return "delete", rng.sample(live, rng.randint(1, min(4, len(live)))), None
    if op == "update":
        ids = rng.sample(live, rng.randint(1, min(3, len(live))))
        return "update", ids, [random_meta(rng) for _ in ids]
    if op in ("grant", "revoke"):
        return op, rng.sample(live, rng.randint(1, min(5, len(live)))), rng.sample(ROLES, rng.randint(1, 2))
    return "compact", None, None


@pytest.mark.parametrize("reload", [True, False], ids=["reloaded", "kept"])
@pytest.mark.parametrize("seed", range(6))
def test_bare_store_matches_the_model(seed, reload, tmp_path):
    """Deletes without compaction leave visible gaps; compactions close them; loads keep them.
    Filters on position (which move the rows) run on some steps only, so that deletes,
    compactions, adds and saves also meet rows that have not moved for several steps;
    a store kept (never reloaded) keeps its row keys in memory all along."""
    rng = random.Random(seed + (0 if reload else 50))
    store, model = SQLFilter(), Model()
    for step in range(45):
        op, ids, arg = random_step(store, model, rng, compact_always=False)
        if op == "add":
            store.add(ids, arg)
            model.add(ids, arg)
        elif op == "delete":
            store.delete(ids)
            model.delete(ids)
        elif op == "update":
            store.update(ids, arg)
            model.update(ids, arg)
        elif op == "compact":
            store.compact()
            model.compact()
        else:
            getattr(store, op)(ids, arg)
            getattr(model, op)(ids, arg)
        saving = step % 9 == 8
        check(store, model, rng, position=not saving and rng.random() < 0.4)
        if saving:
            directory = tmp_path / f"s{step}"
            check_saved(store, model, directory)
            if reload:
                store = SQLFilter.load(str(directory))
            check(store, model, rng, position=rng.random() < 0.5)


class ListIndex:
    """Ids in a list, compacted on delete; search returns the ids at the allowed positions."""

    index_type = "listindex"

    def __init__(self):
        self.ids = []

    is_trained = True

    def add(self, ids, texts=None):
        self.ids += ids

    def update(self, ids, texts=None):
        pass

    def delete(self, ids):
        gone = set(ids)
        self.ids = [i for i in self.ids if i not in gone]

    def search(self, query, k=10, candidates=None):
        allowed = range(len(self.ids)) if candidates is None else candidates
        return [self.ids[int(p)] for p in allowed][:k]

    def save(self, directory):
        import json, os
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "ids.json"), "w") as f:
            json.dump(self.ids, f)


@pytest.mark.parametrize("seed", range(4))
def test_filtered_index_matches_the_model(seed, tmp_path):
    """Through FilteredIndex every delete compacts: positions stay 0..n-1 and aligned with the inner index."""
    rng = random.Random(100 + seed)
    inner = ListIndex()
    index, model = FilteredIndex(inner), Model()
    for step in range(40):
        op, ids, arg = random_step(index._filter, model, rng, compact_always=True)
        if op == "add":
            roles = [rng.sample(ROLES, rng.randint(0, 2)) for _ in ids]
            index.add(ids, metadata=arg, roles=roles)
            model.add(ids, arg)
            for id_, granted in zip(ids, roles):
                model.grant([id_], granted)
        elif op == "delete":
            index.delete(ids)
            model.delete(ids)
            model.compact()
        elif op == "update":
            index.update_metadata(ids, arg)
            model.update(ids, arg)
        elif op == "compact":
            continue
        else:
            getattr(index, op)(ids, arg)
            getattr(model, op)(ids, arg)
        store = index._filter
        assert inner.ids == [d[1] for d in model.docs]
        # Not every step reads position (which moves the rows): saves and writes
        # also meet rows left where they were over several deletes.
        reads = step % 10 != 9 and rng.random() < 0.4
        check(store, model, rng, position=reads)
        for filt, pred in (position_filters(model, rng)[:6] if reads else []) + other_filters()[:2]:
            if isinstance(filt, str) and not store.schema()[0] >= {"year", "kind"}:
                continue
            if callable(filt):
                filt = filt(store)
            roles = rng.choice([None, ["staff"]])
            assert index.candidates(filt, roles).tolist() == model.positions(pred, roles), filt
            if roles is not None or filt is not None:
                assert index.search("q", k=1000, filter=filt, roles=roles) == [
                    d[1] for d in model.docs if pred(d) and (roles is None or d[4] & set(roles))
                ]
        if step % 10 == 9:
            check_saved(store, model, tmp_path / f"f{step}" / "filter")


def test_store_saved_by_a_build_that_renumbers_rows_loads(tmp_path):
    """A file with dense positions (and one with gaps) written with plain sqlite3 loads and keeps working."""
    for gaps in (False, True):
        directory = tmp_path / ("gaps" if gaps else "dense")
        directory.mkdir()
        con = sqlite3.connect(directory / "filter.db")
        con.executescript(_SCHEMA)
        con.execute("ALTER TABLE metadata ADD COLUMN year")
        positions = [0, 2, 3, 7] if gaps else [0, 1, 2, 3]
        for p, id_ in zip(positions, "abcd"):
            con.execute("INSERT INTO docs VALUES (?, ?)", (p, id_))
            con.execute("INSERT INTO metadata VALUES (?, ?)", (p, 2000 + p))
            con.execute("INSERT INTO doc_access VALUES (?, 'staff')", (p,))
        con.commit()
        con.close()
        store = SQLFilter.load(str(directory))
        assert store.positions().tolist() == positions
        assert store.positions("position > 1").tolist() == [p for p in positions if p > 1]
        store.delete(["b"])
        store.compact()
        assert store.positions().tolist() == [0, 1, 2]
        assert store.positions("year >= 2003", ["staff"]).tolist() == ([1, 2] if gaps else [2])
        assert store.positions("position >= 1").tolist() == [1, 2]
        store.add(["e"], [{"year": 1}])
        assert store.positions().tolist() == [0, 1, 2, 3] and store.ids == ["a", "c", "d", "e"]
        assert store.where("position", "=", 3).positions().tolist() == [3]


def test_rolled_back_writes_keep_positions(tmp_path):
    """A refused write after a compaction leaves every position as it was."""
    store = SQLFilter()
    store.add([f"d{i}" for i in range(8)], [{"year": i} for i in range(8)])
    store.delete(["d1", "d4"])
    store.compact()
    before = store.positions("year >= 0").tolist()
    with pytest.raises(ValueError):
        store.add(["d9", "d9"])
    with pytest.raises(ValueError):
        store.delete(["d0", "nope"])

    def boom():
        store.delete(["d0"])
        store.compact()
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        store._atomic(boom)
    assert store.positions("year >= 0").tolist() == before == [0, 1, 2, 3, 4, 5]
    assert store.positions("position >= 4").tolist() == [4, 5]
    assert store.ids == ["d0", "d2", "d3", "d5", "d6", "d7"]


def file_rows(path):
    con = sqlite3.connect(path)
    try:
        master = con.execute("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid").fetchall()
        rows = {t: con.execute(f"SELECT rowid, * FROM {t} ORDER BY rowid").fetchall()
                for t in ("docs", "metadata", "metadata_multi", "doc_access")}
    finally:
        con.close()
    return master, rows


@pytest.mark.parametrize("n, gone", [
    (500, [0]),                               # every row shifts by one
    (500, [5, 6, 499]),                       # a few runs, the last row included
    (500, list(range(3, 300, 3))),            # a hundred shifts
    (500, [i for i in range(500) if i % 7]),  # most rows gone
    (8194, list(range(1, 8192, 2))),          # the most shifts a save spells out in its statements
    (9000, list(range(1, 9000, 2))),          # more shifts than a save spells out in its statements
], ids=["first", "few", "many", "most", "largest-inline", "beyond-inline"])
def test_save_of_a_compacted_store_equals_the_save_of_its_moved_rows(tmp_path, n, gone):
    """A save writes the rows at their positions without moving the store's own rows:
    the file is row for row (row ids included) what a store whose rows were moved saves,
    its schema is the store's, and the store keeps answering as before."""

    def build():
        s = SQLFilter()
        ids = [f"d{i}" for i in range(n)]
        s.add(ids, [{"year": i % 13, "kind": f"v{i}", "tags": [TAGS[i % 4], TAGS[(i + 1) % 4]]}
                    for i in range(n)])
        s.grant(ids[::2], ["public"])
        s.grant(ids[::3], ["staff"])
        s.update(ids[10:20], [{"year": 99, "tags": ["ir"]}] * 10)  # later row ids in the multi tables
        s.delete([ids[i] for i in gone])
        s.compact()
        return s

    translated, moved = build(), build()
    moved.positions("position >= 0")  # moves the rows where they are visible
    assert "mapped" in repr(translated._position_keys) and "mapped" not in repr(moved._position_keys)
    before = (translated.ids, translated.positions("year >= 5", ["staff"]).tolist())
    translated.save(str(tmp_path / "t"))
    moved.save(str(tmp_path / "m"))
    assert file_rows(tmp_path / "t" / "filter.db") == file_rows(tmp_path / "m" / "filter.db")
    assert "mapped" in repr(translated._position_keys)
    assert (translated.ids, translated.positions("year >= 5", ["staff"]).tolist()) == before
    loaded = SQLFilter.load(str(tmp_path / "t"))
    n -= len(gone)
    assert loaded.positions().tolist() == list(range(n)) and loaded.ids == translated.ids
    for filt in ["year >= 5", {"tags": {"$in": ["ml"]}}, "position BETWEEN 3 AND 40"]:
        for roles in (None, ["public"]):
            assert loaded.positions(filt, roles).tolist() == translated.positions(filt, roles).tolist()


@pytest.mark.parametrize(
    "sql, expected",
    [
        # Reads the position column through `*`, without naming it.
        ("(SELECT * FROM docs x WHERE x.id = d.id) < (?, '')", [0, 1]),
        ("(?, 'zzz') > (SELECT * FROM docs x WHERE x.id = d.id)", [0, 1, 2]),
        # Names nothing of the position at all: still the same answer.
        ("d.id IN (SELECT id FROM docs x WHERE x.id > 'd0') AND ? > 0", [1, 2, 3]),
    ],
)
def test_caller_sql_reads_visible_positions(sql, expected):
    """A chain class of the caller's own, whose text reads the rows' positions, sees positions after a compaction."""
    from korvex_engine._filter_tree import MetadataFilter

    class OwnText(MetadataFilter):
        def to_sql(self):
            return (sql, [2])

    for roles in (None, ["r"]):
        store = SQLFilter()
        store.add([f"d{i}" for i in range(6)], [{"year": 2000 + i} for i in range(6)])
        store.grant([f"d{i}" for i in range(6)], ["r"])
        store.delete(["d1", "d2"])
        store.compact()
        assert store.positions(OwnText(store, None), roles).tolist() == expected


def test_reads_from_inside_a_write_keep_its_rows():
    """A value's own code that reads the store in the middle of a write after a compaction.

    A position filter then would move the rows under the write's feet: it is refused and
    the write rolls back whole. Other reads see the write's new rows at their positions.
    """
    store = SQLFilter()
    store.add([f"d{i}" for i in range(6)], [{"year": 2000 + i} for i in range(6)])
    store.delete(["d1", "d2"])
    store.compact()
    seen = []

    class Reads:
        def __init__(self, filt):
            self.filt = filt

        def __conform__(self, protocol):
            seen.append(store.positions(self.filt).tolist())
            return 1999

    def rows():
        return sorted(store._conn.execute("SELECT d.id, m.year FROM docs d JOIN metadata m USING (position)"))

    before = rows()
    for write in (
        lambda: store.update(["d4"], [{"year": Reads("position < 3")}]),
        lambda: store.add(["n1", "n2"], [{"year": 5}, {"year": Reads("position >= 0")}]),
        lambda: store._atomic(lambda: store.update(["d3"], [{"year": Reads("position = 1")}])),
    ):
        with pytest.raises(RuntimeError, match="inside a write"):
            write()
        assert rows() == before
        assert store.ids == ["d0", "d3", "d4", "d5"]
        assert store.positions().tolist() == [0, 1, 2, 3]
    assert seen == []
    store.add(["n1", "n2"], [{"year": 5}, {"year": Reads("year IS NULL OR year > 0")}])
    assert seen == [[0, 1, 2, 3, 4, 5]]
    assert store.positions("year = 1999").tolist() == [5]
    assert store.positions("position >= 4").tolist() == [4, 5]
    store.update(["d4"], [{"year": Reads("position < 3")}])  # the rows are in place now
    assert seen[-1] == [0, 1, 2]
    assert store.positions("year = 1999").tolist() == [2, 5]


def test_loaded_keys_at_the_top_of_the_integer_range(tmp_path):
    """A file whose last position is SQLite's largest integer: after a compaction, adds go on as positions do."""
    con = sqlite3.connect(tmp_path / "filter.db")
    con.executescript(_SCHEMA)
    for p, id_ in [(0, "a"), (5, "b"), (2**63 - 1, "c")]:
        con.execute("INSERT INTO docs VALUES (?, ?)", (p, id_))
        con.execute("INSERT INTO metadata VALUES (?)", (p,))
        con.execute("INSERT INTO doc_access VALUES (?, 'r')", (p,))
    con.commit()
    con.close()
    store = SQLFilter.load(str(tmp_path))
    store.delete(["b"])
    store.compact()
    store.add(["x"], [{"year": 1}])
    store.grant(["x"], ["r"])
    assert store.ids == ["a", "c", "x"]
    assert store.positions().tolist() == [0, 1, 2]
    assert store.filter_by_roles(["r"]).tolist() == [0, 1, 2]
    assert store.positions("position >= 1 AND year = 1").tolist() == [2]


def test_subclass_attributes_of_its_own():
    """A subclass keeping its own `_keys` (a common name) neither breaks nor shifts positions."""

    class Tracked(SQLFilter):
        def __init__(self):
            super().__init__()
            self._keys = {}

        def add(self, ids, metadata=None):
            super().add(ids, metadata)
            self._keys = dict(self._keys, **dict.fromkeys(ids, True))

    store = Tracked()
    store.add([f"d{i}" for i in range(6)], [{"year": i} for i in range(6)])
    store.delete(["d1", "d2"])
    store.compact()
    store.add(["x"], [{"year": 9}])
    assert list(store._keys) == [f"d{i}" for i in range(6)] + ["x"]
    assert store.positions().tolist() == [0, 1, 2, 3, 4]
    assert store.positions("year >= 3").tolist() == [1, 2, 3, 4]
    assert store.positions("position < 2").tolist() == [0, 1]


def test_positions_for_ids_after_a_compaction():
    """`_positions_for` answers positions, and writes go to the documents at the positions it answers,
    also when a subclass answers them its own way."""

    class ByList(SQLFilter):
        def _positions_for(self, ids):
            order = self.ids
            return [order.index(i) for i in ids]

    for cls in (SQLFilter, ByList):
        store = cls()
        store.add([f"d{i}" for i in range(6)], [{"year": 2000 + i} for i in range(6)])
        store.grant(["d5"], ["staff"])
        store.delete(["d1", "d2"])
        store.compact()
        assert store._positions_for(["d5", "d0", "d3"]) == [3, 0, 1]
        store.grant(["d3"], ["admin"])
        store.revoke(["d5"], ["staff"])
        store.update(["d4"], [{"year": 1}])
        store.delete(["d0"])
        assert store.ids == ["d3", "d4", "d5"]
        assert store.filter_by_roles(["admin"]).tolist() == [1]
        assert store.filter_by_roles(["staff"]).tolist() == []
        assert store.positions("year = 1").tolist() == [2]
        store.compact()
        assert store._positions_for(["d5"]) == [2]
        assert store.positions("position = 0 AND year = 2003", ["admin"]).tolist() == [0]


@pytest.mark.parametrize("gaps", [False, True], ids=["dense", "gaps"])
def test_deletes_after_a_load(tmp_path, gaps):
    """A loaded store deletes as a built one does: when its positions are 0..n-1 only the
    deleted keys are kept (its other keys are never read back), and with gaps it still
    answers the renumbered positions; each delete, compaction, add and save agrees."""
    built = SQLFilter()
    ids = [f"d{i}" for i in range(40)]
    built.add(ids, [{"year": i % 4} for i in range(40)])
    built.grant(ids[::3], ["r"])
    if gaps:
        built.delete(["d7", "d8"])
    built.save(str(tmp_path / "a"))
    store, model = SQLFilter.load(str(tmp_path / "a")), Model()
    model.add(ids, [{"year": i % 4} for i in range(40)])
    model.grant(ids[::3], ["r"])
    if gaps:
        model.delete(["d7", "d8"])
    rng = random.Random(7)
    for step, gone in enumerate([["d0"], ["d39", "d20"], ["d5", "d6", "d30"], ["d1"]]):
        store.delete(gone)
        model.delete(gone)
        if step % 2 == 0:
            store.compact()
            model.compact()
        if not gaps:
            assert "holes" in repr(store._position_keys)
        check(store, model, rng, position=False)
        if step == 1:
            store.add(["n1", "d0"], [{"year": 9}, {"year": 8}])
            model.add(["n1", "d0"], [{"year": 9}, {"year": 8}])
            check(store, model, rng, position=False)
        if step == 2:
            check_saved(store, model, tmp_path / f"s{step}")
    check(store, model, rng)


def compacted_store(column):
    """Docs d0..d7 with {column: i, "note": text full of position words}; d1 and d2 deleted and
    the store compacted, so its row keys are no longer its visible positions."""
    store = SQLFilter()
    store.add([f"d{i}" for i in range(8)],
              [{column: i, "note": "position oid rowid _rowid_ *", "tags": ["position"]} for i in range(8)])
    store.delete(["d1", "d2"])
    store.compact()
    assert "mapped" in repr(store._position_keys)
    return store


@pytest.mark.parametrize("column", ["android", "job_position", "thyroid", "deposition", "Positional", "rowid_x"])
@pytest.mark.parametrize("form", ["sql", "quoted", "dict", "chain", "value", "multi"])
def test_filters_that_do_not_read_position_leave_the_rows(column, form):
    """Whether a filter reads `position` follows from the columns it names, never from its
    letters: a filter on another column, or a value that spells the word, moves no rows
    (the store keeps translating its keys) and answers the visible positions."""
    store = compacted_store(column)
    filt, expected = {
        "sql": (f"{column} >= 4", [2, 3, 4, 5]),
        "quoted": (f'"{column}" >= 4 OR note = \'oid\'', [2, 3, 4, 5]),
        "dict": ({column: {"$gte": 4}}, [2, 3, 4, 5]),
        "chain": (store.where(column, ">=", 4), [2, 3, 4, 5]),
        "value": ("note = 'position oid rowid _rowid_ *'", [0, 1, 2, 3, 4, 5]),
        "multi": (store.where_any("tags", "=", "position"), [0, 1, 2, 3, 4, 5]),
    }[form]
    assert store.positions(filt).tolist() == expected
    assert "mapped" in repr(store._position_keys)


@pytest.mark.parametrize("filt", [
    "position >= 1", "POSITION >= 1", '"Position" >= 1', {"position": {"$gte": 1}},
    "position >= 1 AND android >= 0", "NOT (position < 1)",
])
def test_filters_on_position_read_visible_positions(filt):
    """A filter that names the position builtin, in any case or spelling, still sees the
    positions the store reports after a compaction."""
    store = compacted_store("android")
    assert store.positions(filt).tolist() == [1, 2, 3, 4, 5]
    assert store.where("Position", ">=", 1).positions().tolist() == [1, 2, 3, 4, 5]
