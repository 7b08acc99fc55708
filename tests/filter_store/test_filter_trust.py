"""SQLFilter: no filter text widens the role restriction, values match as SQLite stores them,
roles are checked, and a cache hit does not wait behind a running query."""

import datetime
import enum
import sqlite3
import threading
import time

import numpy as np
import pytest

from korvex_engine._filter_parser import FilterError
from korvex_engine._filter_store import SQLFilter
from korvex_engine._filter_tree import MetadataFilter, condition


@pytest.fixture
def rooms():
    """'pub' (position 0) granted 'public', 'secret' (position 1) granted 'admin'."""
    s = SQLFilter()
    s.add(["pub", "secret"], [{"kind": "x", "n": 1}, {"kind": "x", "n": 2}])
    s.grant(["pub"], ["public"])
    s.grant(["secret"], ["admin"])
    return s


class OwnSQL(MetadataFilter):
    """A chain that renders SQL of its own."""

    __slots__ = ("_sql",)

    def to_sql(self):
        return self._sql


def own_sql(store, text, params):
    f = OwnSQL(store)
    object.__setattr__(f, "_sql", (text, params))
    return f


class Disguised(str):
    """Text whose formatted and printed forms differ from its characters."""

    def __format__(self, format_spec):
        return "1) OR (1"

    def __str__(self):
        return "1"

    def strip(self, *args):
        return "1"


WIDENING_TEXTS = [
    ("$a(')) OR 1=1 OR (1 --')\n", [0]),
    ("@a(')) OR 1=1 OR (1 --')\n", [0]),
    (":a(')) OR 1=1 OR (1 --')\n", [0]),
    ("#a(')) OR 1=1 OR (1 --')\n", [0]),
    ("$a::b(')) OR 1=1 OR (1 --')\n", [0]),
    ("$a(\")) OR 1=1 OR (1 --\")\n", [0]),
    ("$a([)) OR 1=1 OR (1 --])\n", [0]),
    ("1) OR (1", []),
    ("1)) OR ((1", []),
    ("1 -- ", []),
    ("1 /* ", []),
    ("1 /* ) OR (1 */", []),
    ("1; SELECT 1", []),
    ("'a' = 'a') OR ('a' = 'a'", []),
    ("'it''s' = ?) OR (1", ["x"]),
    ('"kind") OR ("kind"', []),
    ("`kind`) OR (`kind`", []),
    ("[kind]) OR ([kind]", []),
    ("x'00' IS NOT NULL) OR (1", []),
    ("x'0') OR (1 --'", []),
    ("?1) OR (1", [0]),
    ("1) UNION SELECT position FROM doc_access WHERE (1", []),
    ("1=1) OR 1=1 OR (1=1", []),
    ("1\x00) OR (1", []),
    ("1 OR m.position IN (SELECT position FROM docs)", []),
    ("m.position IN (SELECT position FROM doc_access WHERE role = 'admin')", []),
    (Disguised("1"), []),
    (Disguised("1) OR (1"), []),
]


@pytest.mark.parametrize("text,params", WIDENING_TEXTS)
def test_no_filter_text_returns_a_position_outside_the_roles(rooms, text, params):
    f = own_sql(rooms, text, params)
    for attempt in range(2):  # the second call may be answered from the cache
        try:
            got = rooms.positions(f, ["public"]).tolist()
        except (FilterError, sqlite3.Error, ValueError):
            continue
        assert set(got) <= {0}, (text, got)


@pytest.mark.parametrize(
    "text,params,expected",
    [
        ('m."kind" = ? AND m.position >= ?', ["x", 0], [0]),
        ("m.kind = 'it''s' OR m.kind = 'x'", [], [0]),
        ("m.kind = \"kind\"", [], [0]),  # an identifier in double quotes
        ("m.kind LIKE '%(%' OR m.kind LIKE '%)%' OR m.n = 1", [], [0]),
        ("m.n = ?1", [1], [0]),
        ("m.n = 0x1 OR m.n = 1.0e0 OR m.n = .5", [], [0]),
        ("x'00' IS NOT NULL", [], [0]),
        ("m.n IN (1, 2) AND [m].[n] >= 1", [], [0]),
    ],
)
def test_texts_that_stay_in_their_bracket_run(rooms, text, params, expected):
    assert rooms.positions(own_sql(rooms, text, params), ["public"]).tolist() == expected


def test_the_text_that_is_checked_is_the_text_that_runs(rooms):
    # The characters of the str run, whatever its __str__ / __format__ / strip say.
    assert rooms.positions(own_sql(rooms, Disguised("m.n = 2"), []), None).tolist() == [1]
    assert rooms.positions(own_sql(rooms, Disguised("m.n = 2"), []), ["public"]).tolist() == []
    text = Disguised("n = 2")  # a SQL filter given as a str subclass
    assert rooms.positions(text).tolist() == [1]
    assert rooms.positions("n = 1").tolist() == [0]


# --- roles -------------------------------------------------------------------


@pytest.mark.parametrize("roles", [["staff", 1], [1], [None], ["staff", b"admin"], [1.0, "staff"]])
@pytest.mark.parametrize("filter", [None, "n > 0", {"n": 1}])
def test_roles_must_be_str(rooms, roles, filter):
    with pytest.raises(TypeError, match=r"roles\[\d\]"):
        rooms.positions(filter, roles)
    assert not rooms._cache


def test_role_subclasses_match_by_their_characters(rooms):
    class Role(str):
        def __eq__(self, other):
            return True

        __hash__ = str.__hash__

        def __conform__(self, protocol):
            return "admin"  # what the database module would bind it as

    assert rooms.positions("n > 0", [Role("admin")]).tolist() == [1]
    assert rooms.positions("n > 0", ["public"]).tolist() == [0]
    assert rooms.positions(None, [Role("public")]).tolist() == [0]
    assert rooms.filter_by_roles([Role("public")]).tolist() == [0]


@pytest.mark.parametrize("roles", [["public", 1], [1], [None], [b"admin"]])
def test_filter_by_roles_takes_str_roles_only(rooms, roles):
    with pytest.raises(TypeError, match=r"roles\[\d\]"):
        rooms.filter_by_roles(roles)


@pytest.mark.parametrize(
    "call",
    [lambda s, r: s.positions(None, r), lambda s, r: s.positions("n > 0", r), lambda s, r: s.filter_by_roles(r)],
)
def test_a_role_without_utf8_form_is_named(rooms, call):
    with pytest.raises(ValueError, match=r"roles\[1\] is not valid Unicode text"):
        call(rooms, ["public", "\ud800"])
    assert not rooms._cache


# --- values as SQLite stores them --------------------------------------------

NUMPY_VALUES = [
    (np.int8(3), 3),
    (np.int64(3), 3),
    (np.uint32(3), 3),
    (np.float16(1.5), 1.5),
    (np.float32(1.5), 1.5),
    (np.float64(1.5), 1.5),
    (np.longdouble(1.5), 1.5),
    (np.bool_(True), 1),
]


@pytest.mark.parametrize("value,plain", NUMPY_VALUES, ids=lambda v: type(v).__name__)
def test_numpy_scalars_are_stored_and_bound_as_python_numbers(value, plain):
    s = SQLFilter()
    s.add(["np", "py"], [{"n": value, "tags": [value]}, {"n": plain + 100, "tags": [plain + 100]}])
    assert s._conn.execute("SELECT typeof(n) FROM metadata WHERE position = 0").fetchone()[0] in ("integer", "real")
    for query in (
        {"n": plain},
        {"n": value},
        {"n": {"$in": [value]}},
        s.where("n", "=", value),
        s.where("n", "IN", [value]),
        s.where_any("tags", "=", value),
        f"n = {plain}",
    ):
        assert s.positions(query).tolist() == [0], query


class Color(str, enum.Enum):
    RED = "red"


class Size(enum.IntEnum):
    BIG = 7


class Loud(str):
    def __str__(self):
        return "LOUD"

    def __eq__(self, other):
        return True

    def __hash__(self):
        return 0


@pytest.mark.parametrize(
    "value,plain",
    [(Color.RED, "red"), (Size.BIG, 7), (Loud("red"), "red")],
    ids=["str-enum", "int-enum", "odd-str"],
)
@pytest.mark.parametrize("form", ["dict", "dict-in", "chain"])
def test_subclass_values_match_what_they_hold_and_do_not_poison_the_cache(value, plain, form):
    s = SQLFilter()
    s.add(["hit", "miss"], [{"v": plain}, {"v": "other"}])
    make = {
        "dict": lambda v: {"v": v},
        "dict-in": lambda v: {"v": {"$in": [v]}},
        "chain": lambda v: s.where("v", "=", v),
    }[form]
    assert s.positions(make(value)).tolist() == [0]
    assert s.positions(make(plain)).tolist() == [0]
    assert s.positions(make("other")).tolist() == [1]


def test_equal_instants_in_other_zones_are_told_apart():
    utc = datetime.datetime(2024, 5, 1, 12, tzinfo=datetime.timezone.utc)
    cet = utc.astimezone(datetime.timezone(datetime.timedelta(hours=1)))
    assert utc == cet and hash(utc) == hash(cet)
    s = SQLFilter()
    s.add(["utc", "cet"], [{"t": utc, "tags": [utc]}, {"t": cet, "tags": [cet]}])
    for make in (lambda v: s.where("t", "=", v), lambda v: s.where_any("tags", "=", v)):
        assert s.positions(make(utc)).tolist() == [0]
        assert s.positions(make(cet)).tolist() == [1]


def test_dict_and_list_subclasses_are_read_once_as_compiled():
    class Shifty(dict):
        def items(self):
            return [("v", "b")]

    class Shifting(list):
        def __iter__(self):
            return iter(["b"])

    s = SQLFilter()
    s.add(["a", "b"], [{"v": "a"}, {"v": "b"}])
    assert s.positions(Shifty(v="a")).tolist() == [0]
    assert s.positions({"v": "b"}).tolist() == [1]
    assert s.positions({"v": {"$in": Shifting(["a"])}}).tolist() == [0]
    assert s.positions({"v": {"$in": ["b"]}}).tolist() == [1]


class ConformsTo:
    """A value the database module binds as the text it adapts to."""

    def __init__(self, text):
        self.text = text

    def __conform__(self, protocol):
        return self.text


@pytest.mark.parametrize(
    "make",
    [
        lambda s: s.where_like("kind", "n\x00zzz"),
        lambda s: s.where_any_like("tags", "n\x00"),
        lambda s: {"kind": {"$like": "n\x00zzz"}},
        lambda s: {"tags": {"$like": "n\x00"}},
        lambda s: "kind LIKE 'n\x00zzz'",
        lambda s: "kind NOT LIKE 'n\x00'",
        # Patterns that bind as text or bytes holding a NUL, checked as they bind.
        lambda s: MetadataFilter(s, condition("kind", "LIKE", [ConformsTo("n\x00zzz")])),
        lambda s: MetadataFilter(s, condition("tags", "LIKE", [ConformsTo("n\x00")], True)),
        lambda s: MetadataFilter(s, condition("kind", "LIKE", [bytearray(b"n\x00zzz")])),
        lambda s: MetadataFilter(s, condition("kind", "LIKE", [memoryview(b"n\x00zzz")])),
    ],
)
def test_nul_in_a_like_pattern_is_refused(make):
    s = SQLFilter()
    s.add(["a", "b"], [{"kind": "n\x00secret", "tags": ["n\x00x"]}, {"kind": "nothing", "tags": ["no"]}])
    with pytest.raises(FilterError, match="NUL"):
        s.positions(make(s))
    # Equality compares the whole stored text, NUL and all.
    assert s.positions(s.where("kind", "=", "n\x00secret")).tolist() == [0]


@pytest.mark.parametrize("key", ["order", "group", "select", "where", "key", "values", "Order", "primary"])
def test_keyword_keys_are_columns_like_any_other(tmp_path, key):
    s = SQLFilter()
    s.add(["a", "b"], [{key: 1, "plain": 1}, {key: 2}])
    s.update(["b"], [{key: 3}])
    assert s.positions({key: 3}).tolist() == [1]
    assert s.positions(s.where(key, ">", 0)).tolist() == [0, 1]
    s.save(str(tmp_path))
    t = SQLFilter.load(str(tmp_path))
    assert t.positions({key: 1}).tolist() == [0]
    t.add(["c"], [{key: 4, "other": 1}])
    assert t.positions(t.where(key, "=", 4)).tolist() == [2]
    # A plain column name is still written bare, so saved files keep their layout.
    ddl = s._conn.execute("SELECT sql FROM sqlite_master WHERE name = 'metadata'").fetchone()[0]
    assert ", plain" in ddl and f'"{key}"' in ddl


# --- concurrency -------------------------------------------------------------


class Blocking(MetadataFilter):
    """A chain whose column check (run inside the position query, under the store's lock)
    waits for an event."""

    __slots__ = ()
    entered = None
    release = None

    def scalar_columns(self):
        type(self).entered.set()
        type(self).release.wait(60)
        return super().scalar_columns()


def test_a_cache_hit_does_not_wait_behind_a_running_query(rooms):
    Blocking.entered, Blocking.release = threading.Event(), threading.Event()
    warm = rooms.positions("n > 0", ["public"])
    slow = Blocking(rooms, rooms.where("n", ">", 1)._node)
    results = {}
    query = threading.Thread(target=lambda: results.setdefault("slow", rooms.positions(slow)))
    hit_done = threading.Event()

    def hit():
        results["hit"] = rooms.positions("n > 0", ["public"])
        hit_done.set()

    try:
        query.start()
        assert Blocking.entered.wait(30)
        threading.Thread(target=hit, daemon=True).start()
        # The slow query still holds the store; the hit is answered all the same.
        assert hit_done.wait(30) and not Blocking.release.is_set()
        assert results["hit"] is warm
    finally:
        Blocking.release.set()
        query.join(60)
    assert results["slow"].tolist() == [1]


def test_a_result_computed_before_a_write_is_not_cached_after_it(rooms):
    Blocking.entered, Blocking.release = threading.Event(), threading.Event()
    slow = Blocking(rooms, rooms.where("n", ">", 1)._node)
    query = threading.Thread(target=lambda: rooms.positions(slow))
    write_done = threading.Event()

    def write():
        rooms.update(["pub"], [{"n": 5}])
        write_done.set()

    try:
        query.start()
        assert Blocking.entered.wait(30)
        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        assert not write_done.wait(0.2)  # writes wait for the running query
    finally:
        Blocking.release.set()
        query.join(60)
    assert write_done.wait(60)
    Blocking.release.set()
    assert rooms.positions(slow).tolist() == [0, 1]


# --- the token scan against SQLite itself ------------------------------------

PIECES = ["(", ")", "'", '"', "`", "[", "]", "$a", "@b", ":c", "#d", "?", "?1", "::", "x", "X'", "x'00'",
          "--", "/*", "*/", "\n", " ", "1", "0x1", "1e", "e+", ".", "OR", "AND", "a", "=", ",", ";", "-",
          "/", "*", "|", "!", "\\", "^", "\t", "é", "1.5", "_", "$", "NOT", "IN", "1)", "(1", "\x00"]


def test_no_text_the_scan_accepts_escapes_its_bracket_in_sqlite():
    # Oracle: a text that stays inside "( ... ) AND 0" can never make the statement return a row.
    import random

    from korvex_engine._filter_store import _scan_sql

    rng = random.Random(20240611)
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE t (a)")
    conn.execute("INSERT INTO t VALUES (1)")
    accepted = 0
    for _ in range(40000):
        text = "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 10)))
        if not _scan_sql(text)[0]:
            continue
        accepted += 1
        sql = "SELECT 1 FROM t WHERE (" + text + ") AND 0"
        try:
            rows = conn.execute(sql, [1] * sql.count("?")).fetchall()
        except (sqlite3.Error, ValueError):
            continue
        assert rows == [], text
    assert accepted > 1000


@pytest.mark.parametrize(
    "text,contained",
    [
        ("$a(') = 1", True),  # one parameter token: the quote does not open a text
        ("$a(')) OR (1 --')", False),  # ... so the next ')' closes the bracket
        ("$a(' OR 1", False),  # the suffix runs to the blank: no ')' ends it
        ("$a(x) = 1", True),
        ("$(a)", False),
        (":a::b = 1", True),
        ("x'0' = 1", False),
        ("x'00' = 1", True),
        ("1OR 1", False),
        ("'a''b' = 'c'", True),
        ("[a)b] = 1", True),
        ("a = 1 -- c", False),
        ("a = 1 /* c */", False),
        ("a = '", False),
        ("a = 1;", False),
        ("a \x00= 1", False),
        ("a ^ 1", False),
        ("a ! 1", False),
        ("(a = 1) OR (b = 2)", True),
    ],
)
def test_scan_reads_tokens_as_sqlite_does(text, contained):
    from korvex_engine._filter_store import _scan_sql

    assert _scan_sql(text)[0] is contained


@pytest.mark.parametrize(
    "text,connectives",
    [("a OR b AND c", 2), ("a\ufeffOR b", 0), ("a \ufeffOR b", 1), ("a \ufeffOR\ufeffb", 0), ("'OR' = [AND] OR \"or\"", 1), ("$or = 1", 0)],
)
def test_scan_counts_the_connectives_sqlite_reads(text, connectives):
    from korvex_engine._filter_store import _scan_sql

    assert _scan_sql(text) == (True, connectives)


def test_metadata_key_subclasses_are_read_by_their_characters():
    class Key(str):
        def lower(self):
            return "harmless"

        def replace(self, *args):
            return 'year" = 1, "position'

    s = SQLFilter()
    s.add(["a", "b"], [{"year": 1}, {"year": 2}])
    with pytest.raises(ValueError, match="reserved"):
        s.update(["a"], [{Key("position"): 5}])
    s.update(["a"], [{Key("year"): 7}])
    assert s._conn.execute("SELECT position, year FROM metadata").fetchall() == [(0, 7), (1, 2)]


def test_callers_that_miss_together_get_the_same_array(rooms):
    Blocking.entered, Blocking.release = threading.Event(), threading.Event()
    slow = Blocking(rooms, rooms.where("n", ">", 1)._node)
    got = []
    first = threading.Thread(target=lambda: got.append(rooms.positions(slow)))
    second = threading.Thread(target=lambda: got.append(rooms.positions(slow)))
    try:
        first.start()
        assert Blocking.entered.wait(30)
        second.start()  # misses too, then waits for the store
        second.join(0.2)
    finally:
        Blocking.release.set()
        first.join(60)
        second.join(60)
    assert len(got) == 2 and got[0] is got[1]


def test_no_answer_is_older_than_a_write_that_returned_before_it(tmp_path):
    # Writers, cache hits, misses, evictions, schema reads and saves at once: a
    # positions call that starts after a write has returned sees that write.
    s = SQLFilter()
    s.add(["w", "o"], [{"n": 0}, {"n": -1}])
    s.grant(["o"], ["r"])
    state = {"started": 0, "done": 0, "g_started": 0, "g_done": 0, "reads": 0}
    failures, stop = [], threading.Event()

    def writer():
        try:
            for i in range(1, 600):
                while state["reads"] < 3 * i and not failures:
                    time.sleep(0)  # let the readers run between writes
                state["started"] = i
                s.update(["w"], [{"n": i}])
                state["done"] = i
                state["g_started"] = i
                (s.grant if i % 2 == 0 else s.revoke)(["w"], ["r"])
                state["g_done"] = i
                if i % 100 == 0:
                    s.add([f"x{i}"], [{"n": -5, f"k{i}": 1}])
        except Exception as e:  # pragma: no cover - reported below
            failures.append(("writer", repr(e)))
        finally:
            stop.set()

    def reader(k):
        try:
            j = 0
            while not stop.is_set():
                j += 1
                i = state["done"]
                f = [{"n": i}, f"n = {i}", s.where("n", "=", i)][j % 3]
                if 0 not in s.positions(f).tolist() and state["started"] == i:
                    failures.append(("stale value", i))
                g = state["g_done"]
                granted = 0 in s.positions({"n": {"$gte": -100}}, ["r"]).tolist()
                if g and state["g_started"] == g and granted != (g % 2 == 0):
                    failures.append(("stale grant", g))
                s.positions({"n": {"$gt": -(j % 400) - 1000}}, ["r", f"z{k}"])  # evictions
                state["reads"] += 1
        except Exception as e:  # pragma: no cover - reported below
            failures.append(("reader", k, repr(e)))

    def other():
        try:
            j = 0
            while not stop.is_set():
                j += 1
                s.schema(), s.size, s.ids
                if j % 25 == 0:
                    s.save(str(tmp_path / f"s{j % 2}"))
        except Exception as e:  # pragma: no cover - reported below
            failures.append(("other", repr(e)))

    threads = [threading.Thread(target=writer), threading.Thread(target=other)]
    threads += [threading.Thread(target=reader, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert failures == []
