"""Rows a delete leaves behind: the metadata, multi-valued and access rows of deleted documents.

A delete removes a document's `docs` row at once and the rest later. Every answer must be
the one a store that never held the deleted documents gives, including to SQL text of the
caller's own that reads those tables directly; a document added where a deleted one was must
not inherit its rows; and the rows must neither reach a saved file nor pile up without bound.
"""

import re

import numpy as np
import pytest

from korvex_engine._filter_parser import FilterError
from korvex_engine._filter_store import SQLFilter
from korvex_engine._filter_tree import MetadataFilter

DOCS = [
    ("a", {"year": 2019, "tags": ["ml"]}, ["public"]),
    ("b", {"year": 2020, "only": ["x"]}, ["gone"]),
    ("c", {"year": 2021, "tags": ["db"]}, ["public", "staff"]),
    ("d", {"year": 2022, "tags": ["ml", "ir"]}, ["staff"]),
    ("e", {"year": 2023, "last": ["y"]}, ["tail"]),
]


def build(docs):
    s = SQLFilter()
    # Columns stay once made, as in a store that held every document of DOCS.
    s._ensure_columns({"year"})
    s.add([d[0] for d in docs], [dict(d[1]) for d in docs])
    for id_, _, roles in docs:
        if roles:
            s.grant([id_], roles)
    return s


def answers(s):
    """Every answer that a deleted document's rows could reach, errors included."""
    out = {"ids": s.ids, "size": s.size, "schema": s.schema()}
    for role in ("public", "staff", "gone", "tail"):
        out["roles", role] = s.filter_by_roles([role]).tolist()
    filters = [None, "year >= 2020", {"tags": "ml"}, {"only": "x"}, {"last": "y"},
               lambda s: s.where_any("tags", "=", "db"), lambda s: s.where_any("only", "=", "x")]
    for i, f in enumerate(filters):
        for roles in (None, ["gone"], ["public", "tail"]):
            try:
                out[i, str(roles)] = s.positions(f(s) if callable(f) else f, roles).tolist()
            except FilterError as e:
                out[i, str(roles)] = ("FilterError", str(e))
    return out


@pytest.mark.parametrize(
    "steps",
    [
        [["b"]],
        [["b"], ["d"]],
        [["e"]],  # the last document: its key is the next add's
        [["b"], ["e"]],  # a hole, then the last one
        [["d", "e"], ["c"]],  # the tail in a run, then the new last one
        [["a", "b", "c", "d", "e"]],
    ],
    ids=["middle", "two-middle", "last", "hole-then-last", "tail-run", "all"],
)
@pytest.mark.parametrize("compact", [True, False], ids=["compacted", "gaps"])
def test_answers_and_adds_after_deletes_match_a_store_without_them(steps, compact):
    s = build(DOCS)
    gone = set()
    for ids in steps:
        s.delete(ids)
        gone.update(ids)
        if compact:
            s.compact()
    live = [d for d in DOCS if d[0] not in gone]
    if compact:
        assert answers(s) == answers(build(live))
    # Documents added now take the keys past the last live one: nothing of a
    # deleted document's rows may come with them.
    new = [("n1", {"year": 1999}, ["fresh"]), ("n2", {}, [])]
    s.add([d[0] for d in new], [d[1] for d in new])
    s.grant(["n1"], ["fresh"])
    if compact:
        assert answers(s) == answers(build(live + new))
    new_positions = s._positions_for(["n1", "n2"])
    assert not set(new_positions) & set(s.filter_by_roles(["gone", "tail", "public", "staff"]).tolist())
    assert s.schema()[1] == {k for d in live for k, v in d[1].items() if isinstance(v, list)}
    assert s.positions("year = 1999").tolist() == new_positions[:1]
    assert s.positions("year IS NULL").tolist() == new_positions[1:]


def own_text(store, sql, params):
    """A chain of the caller's own whose SQL reads the other tables without going through `docs`."""
    cls = type("OwnText", (MetadataFilter,), {"to_sql": lambda self: (sql, params)})
    return cls(store, None)


@pytest.mark.parametrize(
    "sql, params",
    [
        ("NOT EXISTS (SELECT 1 FROM metadata_multi x WHERE x.key = ?)", ["only"]),
        ("NOT EXISTS (SELECT 1 FROM metadata x WHERE x.year = ?)", [2020]),
        ("NOT EXISTS (SELECT 1 FROM doc_access a WHERE a.role = ?)", ["gone"]),
    ],
)
@pytest.mark.parametrize("compact", [True, False], ids=["compacted", "gaps"])
def test_caller_sql_reading_the_other_tables_sees_no_deleted_rows(sql, params, compact):
    s = build(DOCS)
    s.delete(["b", "d"])
    if compact:
        s.compact()
    assert s.positions(own_text(s, sql, params)).tolist() == s.positions().tolist()
    ref = build([d for d in DOCS if d[0] not in ("b", "d")])
    assert ref.positions(own_text(ref, sql, params)).tolist() == ref.positions().tolist()


def test_rows_left_by_many_deletes_are_removed_in_bulk():
    """Deleted documents' rows are bounded: past a threshold the delete that crosses it removes them."""
    n = 100_000
    s = SQLFilter()
    ids = [f"d{i}" for i in range(n)]
    s.add(ids, [{"y": i % 7, "t": [f"t{i % 3}"]} for i in range(n)])
    s.grant(ids[::2], ["r"])
    count = lambda t: s._conn.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]  # noqa: E731
    s.delete(ids[1:8_000:2])  # 4,000 deleted: left for later
    s.compact()
    assert count("docs") == n - 4_000 and count("metadata") == n
    rng = np.random.default_rng(0)
    rest = [ids[i] for i in sorted(rng.choice(np.arange(8_000, n), 50_000, replace=False))]
    # A write that fails puts back what it removed, the bulk removal included.
    with pytest.raises(KeyError):
        s._atomic(lambda: (s.delete(rest), s.compact(), {}["stop"]))
    assert count("metadata") == n and s.size == n - 4_000
    s.delete(rest)
    s.compact()
    live = n - 54_000
    assert s.size == live
    for t in ("docs", "metadata"):
        assert count(t) == live
    assert count("doc_access") == len(s.filter_by_roles(["r"]))
    gone = set(ids[1:8_000:2]) | set(rest)
    kept = [i for i in ids if i not in gone]
    assert s.ids == kept
    assert s.positions({"t": "t1"}).tolist() == [p for p, i in enumerate(kept) if int(i[1:]) % 3 == 1]


@pytest.mark.parametrize("live, batch", [(1_000, 100), (3_000, 7)], ids=["hundreds", "few-at-a-time"])
def test_a_small_store_under_steady_turnover_keeps_few_deleted_rows(live, batch):
    """The oldest documents go and new ones come, the size staying put: the rows the deleted ones
    leave are removed in bulk before they outnumber a quarter of the documents by much, so that
    a small store's queries never read many times more rows than it holds; and the keys they held
    are not kept for good (every later delete and answer walks through them)."""
    s = SQLFilter()
    count = lambda t: s._conn.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]  # noqa: E731
    meta = lambda i: {"y": i % 7, "t": [f"t{i % 3}", "u"]}  # noqa: E731
    ids = [f"d{i}" for i in range(live)]
    s.add(ids, [meta(i) for i in range(live)])
    s.grant(ids, ["r"])
    worst = most_holes = 0
    for step in range(1, 9_000 // batch + 1):
        gone, ids = ids[:batch], ids[batch:]
        s.delete(gone)
        s.compact()
        new = [f"d{live + (step - 1) * batch + i}" for i in range(batch)]
        s.add(new, [meta(int(i[1:])) for i in new])
        s.grant(new, ["r"])
        ids += new
        worst = max(worst, count("metadata") - s.size)
        holes = re.search(r"(\d+) holes", repr(s._position_keys))
        most_holes = max(most_holes, int(holes.group(1)) if holes else 0)
    assert worst <= max(1_024, live // 4) + batch
    assert most_holes <= max(1_024, live) + batch
    assert count("doc_access") - s.size <= max(1_024, live // 4) + batch
    assert s.size == live and s.ids == ids
    assert s.positions({"t": "t1"}, ["r"]).tolist() == [p for p, i in enumerate(ids) if int(i[1:]) % 3 == 1]


class DeletesOnBind:
    """A metadata value whose binding deletes a document of the store writing it."""

    def __init__(self, store, victim):
        self.store, self.victim = store, victim

    def __conform__(self, protocol):
        self.store.delete([self.victim])
        return "v"


@pytest.mark.parametrize("victim", ["new", "a"], ids=["the-document-being-added", "another"])
def test_a_delete_from_inside_another_write_is_refused(victim):
    s = build(DOCS[:1])
    with pytest.raises(RuntimeError, match="inside another of its writes"):
        s.add(["new"], [{"tags": [DeletesOnBind(s, victim)]}])
    assert s.ids == ["a"]
    s.add(["next"], [{}])
    assert s.positions({"tags": "v"}).tolist() == []
    assert s.positions({"tags": "ml"}).tolist() == [0]


class WritesOnBind:
    """A metadata value whose binding runs another write of the store writing it."""

    def __init__(self, write):
        self.write = write

    def __conform__(self, protocol):
        self.write()
        return "v"


NESTED_WRITES = {
    "add": lambda s: s.add(["inner"], [{"tags": ["q"]}]),
    "update": lambda s: s.update(["a"], [{"tags": ["q"]}]),
    "grant": lambda s: s.grant(["a"], ["q"]),
    "revoke": lambda s: s.revoke(["a"], ["public"]),
    "compact": lambda s: s.compact(),
}


@pytest.mark.parametrize("nested", list(NESTED_WRITES))
@pytest.mark.parametrize("outer", ["add", "update"])
def test_a_write_run_inside_another_write_goes_with_it(nested, outer):
    # The inner write joins the outer one: kept when it is, undone when it fails,
    # never committing the outer write's rows half-way.
    def run(s, fail):
        values = [{"tags": [WritesOnBind(lambda: NESTED_WRITES[nested](s))]}, {"bad": object() if fail else 1}]
        if outer == "add":
            s.add(["n1", "n2"], values)
        else:
            s.update(["c", "d"], values)

    s = build(DOCS)
    s.delete(["b"])
    before = answers(s)
    with pytest.raises(Exception, match="cannot be stored"):
        run(s, True)
    assert answers(s) == before
    run(s, False)
    done = build(DOCS)
    done.delete(["b"])
    done._atomic(lambda: run(done, False))
    assert answers(s) == answers(done) != before


@pytest.mark.parametrize("order", ["reversed", "shuffled", "descending-runs"])
@pytest.mark.parametrize("compact_last", [True, False], ids=["compacted", "gaps"])
def test_positions_of_ids_in_any_order_after_deletes(order, compact_last):
    # The ids of a write come in the caller's order, not the rows' order: each
    # key out of order is translated on its own, wherever the holes lie.
    n = 3_000
    s = SQLFilter()
    ids = [f"d{i}" for i in range(n)]
    s.add(ids, [{} for _ in ids])
    s.delete(ids[1:1_000:2] + ids[1_500:1_600])
    s.compact()
    s.delete(ids[2:900:8] + ids[2_990:2_995])
    if compact_last:
        s.compact()
    live = s.ids
    if compact_last:
        where = {i: p for p, i in enumerate(live)}
    else:
        # Gaps stay where the last deletes were, until a compaction closes them.
        gone = set(ids[2:900:8] + ids[2_990:2_995])
        before = [i for i in ids if i not in set(ids[1:1_000:2] + ids[1_500:1_600])]
        where = {i: p for p, i in enumerate(before) if i not in gone}
    asked = {
        "reversed": live[::-1],
        "shuffled": [live[i] for i in np.random.default_rng(3).permutation(len(live))],
        "descending-runs": [i for start in range(0, len(live), 50)[::-1] for i in live[start:start + 50]],
    }[order]
    assert s._positions_for(asked) == [where[i] for i in asked]
