"""Bounded filter cost: size caps on every filter form and a time limit on one
position query, so that no filter holds the store's lock for long."""

import sqlite3
import threading
import time

import pytest

from korvex_engine import _filter_parser as FP
from korvex_engine import _filter_store as FS
from korvex_engine._filter_parser import FilterError, compile_filter
from korvex_engine._filter_store import SQLFilter
from korvex_engine._filter_tree import MetadataFilter

CAP = FP._MAX_FILTER_CONDITIONS
TOO_MANY = f"^Filter has more than {CAP} conditions; one filter may combine at most {CAP}. .*'\\$in'"


@pytest.fixture(scope="module")
def big():
    s = SQLFilter()
    n = 20000
    s.add([f"d{i}" for i in range(n)],
          [{"kind": f"v{i % 50}", "year": i, "tags": [f"t{i % 7}"]} for i in range(n)])
    s.grant([f"d{i}" for i in range(0, n, 3)], ["staff"])
    return s


def or_text(n, term="kind = 'v{}'"):
    return " OR ".join(term.format(i) for i in range(n))


def or_dict(n):
    return {"$or": [{"kind": f"v{i}"} for i in range(n)]}


def or_chain(store, n):
    return store.where("kind", "=", "v0").or_(*[store.where("kind", "=", f"v{i}") for i in range(1, n)])


FORMS = {
    "text": lambda s, n: or_text(n, "year = {}"),
    "text-between": lambda s, n: or_text(n, "year BETWEEN {0} AND {0}"),  # BETWEEN's AND is no condition
    "text-and": lambda s, n: " AND ".join(f"year != {i}" for i in range(n)),
    "dict": lambda s, n: or_dict(n),
    "dict-ops": lambda s, n: {"$and": [{"year": {"$gte": -i, "$lte": 10**6 + i}} for i in range(n // 2)]},
    "chain": or_chain,
    "chain-multi": lambda s, n: s.where_any("tags", "=", "t0").or_(
        *[s.where_any("tags", "IN", [f"t{i}", "x"]) for i in range(1, n)]),
}


@pytest.mark.parametrize("form", FORMS)
def test_condition_cap_is_exact_for_every_form(big, form, monkeypatch):
    # The cap, not the time limit, is under test: the largest accepted filter runs in
    # well under a second, but can pass ten under a sanitizer on two loaded cores.
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", None)
    make = FORMS[form]
    accepted = big.positions(make(big, CAP))
    assert accepted.size > 0
    with pytest.raises(FilterError, match=TOO_MANY):
        big.positions(make(big, CAP + 2))
    with pytest.raises(FilterError, match=TOO_MANY):
        big.positions(make(big, CAP + 2), ["staff"])


def test_compiler_refuses_before_building_anything():
    with pytest.raises(FilterError, match=TOO_MANY):
        compile_filter(or_text(CAP + 1), {"kind"}, set())
    with pytest.raises(FilterError, match=TOO_MANY):
        compile_filter(or_dict(CAP + 1), {"kind"}, set())
    # words inside quotes and identifiers are not counted
    text = "kind IN (" + ", ".join(f"'a or b and c {i}'" for i in range(CAP)) + ")"
    assert compile_filter(text, {"kind"}, set()).to_sql()[1][0] == "a or b and c 0"


def test_text_length_cap():
    limit = FP._MAX_FILTER_TEXT
    value = "x" * (limit - len("kind = ''"))
    assert compile_filter(f"kind = '{value}'", {"kind"}, set()).to_sql()[1] == [value]
    with pytest.raises(FilterError, match=f"^Filter text is {limit + 1} characters long; at most {limit} are"):
        compile_filter(f"kind = '{value}x'", {"kind"}, set())


def test_caps_are_read_at_each_call(big, monkeypatch):
    monkeypatch.setattr(FP, "_MAX_FILTER_CONDITIONS", 3)
    monkeypatch.setattr(FP, "_MAX_FILTER_TEXT", 60)
    assert big.positions(or_text(3)).size > 0
    for f in (or_text(4), or_dict(4), or_chain(big, 4)):
        with pytest.raises(FilterError, match="more than 3 conditions"):
            big.positions(f)
    with pytest.raises(FilterError, match="^Filter text is 61 characters long; at most 60 are accepted"):
        big.positions("kind = '" + "v" * 52 + "'")


def HandWritten(text):
    """A chain that renders SQL of its own, whatever its tree says."""

    class HandWritten(MetadataFilter):
        def to_sql(self):
            return text, []

    return HandWritten()


def grouped_or(n):
    """n position tests OR-ed in groups of 100 (SQLite refuses a flat chain past depth 1000)."""
    terms = [f"m.position = {i}" for i in range(n)]
    return " OR ".join("(" + " OR ".join(terms[i:i + 100]) + ")" for i in range(0, n, 100))


def test_hand_written_sql_is_bounded_too(big):
    # two words per condition are allowed for the store's own rendering ...
    assert big.positions(HandWritten(grouped_or(2 * CAP + 1))).size == 2 * CAP + 1
    # ... and no more
    with pytest.raises(FilterError, match=TOO_MANY):
        big.positions(HandWritten(grouped_or(2 * CAP + 2)))


def test_slow_query_is_stopped_and_the_connection_restored(big, monkeypatch):
    big._cache.clear()
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", 0)  # spent before the first progress check
    heavy = " AND ".join(f"year != {i}" for i in range(200))
    with pytest.raises(FilterError, match=r"^Filter query stopped after its time limit of 0 seconds\."):
        big.positions(heavy, ["staff"])
    assert not big._cache
    # neither the progress handler nor the authorizer stays behind
    assert big._conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()[0] > 0
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", None)
    assert big.positions(heavy, ["staff"]).size == len(big.filter_by_roles(["staff"])) - 67
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", 30.0)
    assert big.positions(heavy).size == 20000 - 200


def test_other_errors_are_not_reported_as_slow(big, monkeypatch):
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", 30.0)
    with pytest.raises(sqlite3.DatabaseError, match="not authorized|prohibited"):
        big.positions(HandWritten("m.position IN (SELECT rowid FROM sqlite_master)"))


@pytest.mark.parametrize("form", ["text", "dict", "chain"])
def test_huge_filter_does_not_hold_up_other_callers(big, form):
    """30,000 OR-ed equalities: refused (or answered) in seconds, while small searches
    on another thread keep getting answers within a fraction of a second."""
    huge = {"text": or_text(30000), "dict": or_dict(30000), "chain": or_chain(big, 30000)}[form]
    small = big.where("year", "<", 10)
    stop = threading.Event()
    waits, errors = [], []

    def searcher():
        try:
            while not stop.is_set():
                big._cache.clear()
                t0 = time.perf_counter()
                assert big.positions(small).tolist() == list(range(10))
                waits.append(time.perf_counter() - t0)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    t = threading.Thread(target=searcher)
    t.start()
    try:
        time.sleep(0.05)
        t0 = time.perf_counter()
        try:
            big.positions(huge)
        except FilterError as e:
            assert "$in" in str(e)
        elapsed = time.perf_counter() - t0
        time.sleep(0.05)
    finally:
        stop.set()
        t.join(30)
    assert errors == []
    assert elapsed < 5.0
    assert waits and max(waits) < 1.0
