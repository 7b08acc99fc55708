"""Bounded filter cost: size caps on every filter form and a time limit on one
position query, so that no filter holds the store's lock for long."""

import os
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
# Sanitizer builds run several times slower; the bounds below only catch a stall.
SLOW = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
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
    return {"$or": [{"year": i} for i in range(n)]}


def or_chain(store, n):
    return store.where("year", "=", 0).or_(*[store.where("year", "=", i) for i in range(1, n)])


FORMS = {
    "text": lambda s, n: or_text(n, "year = {}"),
    "text-between": lambda s, n: or_text(n, "year BETWEEN {0} AND {0}"),  # BETWEEN's AND is no condition
    "text-and": lambda s, n: " AND ".join(f"year != {i}" for i in range(n)),
    "dict": lambda s, n: or_dict(n),
    "dict-ops": lambda s, n: {"$and": [{"year": {"$gte": -i, "$lte": 10**6 + i}} for i in range(n // 2)]},
    "chain": or_chain,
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
    assert big.positions(or_text(3, "year = {}")).size > 0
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
    assert elapsed < 5.0 * SLOW
    assert waits and max(waits) < 1.0 * SLOW


# --- what a condition weighs ---------------------------------------------

# (form, weight of one condition, a filter of n such conditions): n = CAP // weight
# is accepted, one more is refused, in every form that can hold the condition.
WEIGHTED = [
    ("text = (text values)", 2, lambda s, n: or_text(n)),
    ("dict text values", 2, lambda s, n: {"$or": [{"kind": f"v{i}"} for i in range(n)]}),
    ("chain != text", 2, lambda s, n: s.where("kind", "!=", "v0").and_(
        *[s.where("kind", "!=", f"x{i}") for i in range(1, n)])),
    ("dict $in of 2", 7, lambda s, n: {"$or": [{"year": {"$in": [2 * i, 2 * i + 1]}} for i in range(n)]}),
    ("dict $in of 80", 22, lambda s, n: {"$or": [{"year": {"$in": list(range(80 * i, 80 * i + 80))}}
                                                 for i in range(n)]}),
    ("chain IN of 1000", 34, lambda s, n: s.where("year", "IN", list(range(1000))).or_(
        *[s.where("year", "IN", list(range(1000 * i, 1000 * i + 1000))) for i in range(1, n)])),
    ("text IN of 5", 10, lambda s, n: " OR ".join(f"year IN ({5*i}, {5*i+1}, {5*i+2}, {5*i+3}, {5*i+4})"
                                                  for i in range(n))),
    ("dict LIKE", 12, lambda s, n: {"$or": [{"kind": {"$like": f"v{i}%"}} for i in range(n)]}),
    ("chain LIKE 3 wildcards", 13, lambda s, n: s.where_like("kind", "%v_").or_(
        *[s.where_like("kind", f"%v{i}_") for i in range(1, n)])),
    ("chain multi =", 101, lambda s, n: s.where_any("tags", "=", "t0").or_(
        *[s.where_any("tags", "=", f"t{i}") for i in range(1, n)])),
    ("text multi IN of 2", 107, lambda s, n: " OR ".join(f"tags IN ('t{i}', 'x')" for i in range(n))),
]


@pytest.mark.parametrize("form,weight,make", WEIGHTED, ids=[w[0] for w in WEIGHTED])
def test_values_wildcards_and_multi_valued_keys_weigh_on_the_cap(big, form, weight, make, monkeypatch):
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", None)
    n = CAP // weight
    assert big.positions(make(big, n)).size > 0
    with pytest.raises(FilterError, match=TOO_MANY):
        big.positions(make(big, n + 1))


def test_bound_values_are_limited_to_what_sqlite_binds(big):
    limit = FP._MAX_FILTER_VALUES
    assert limit == sqlite3.connect(":memory:").getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
    over = f"^Filter and roles bind {limit + 1} values; SQLite binds at most {limit} in one query\\.$"
    values = list(range(limit))
    assert big.positions(big.where("year", "IN", values)).size == 20000
    for f, roles in [({"year": {"$in": values + [-1]}}, None), (big.where("year", "IN", values + [-1]), None),
                     (big.where("year", "IN", values[:-10]), [f"r{i}" for i in range(11)]),
                     (None, [f"r{i}" for i in range(limit + 1)])]:
        with pytest.raises(FilterError, match=over):
            big.positions(f, roles)


@pytest.mark.parametrize("pattern,ok", [("%" * 200, True), ("x" * 201, False), ("é" * 100, True),
                                        ("é" * 100 + "x", False)])
def test_like_pattern_length_is_bounded(big, pattern, ok):
    forms = [{"kind": {"$like": pattern}}, big.where_like("kind", pattern), big.where_any_like("tags", pattern)]
    for f in forms:
        if ok:
            big.positions(f)
        else:
            with pytest.raises(FilterError, match="^LIKE pattern is 201 bytes long \\(UTF-8\\); at most 200"):
                big.positions(f)
    # SQLite's own limit is set on the connection behind the checks
    assert big._conn.getlimit(sqlite3.SQLITE_LIMIT_LIKE_PATTERN_LENGTH) == 200


def test_hand_written_sql_beyond_sqlite_limits_is_a_filter_error(big):
    deep = "(" * 120 + "m.position = 1" + ")" * 120
    with pytest.raises(FilterError, match="SQLite refused the filter"):
        big.positions(HandWritten(deep))


# --- one count, on what is compiled ----------------------------------------

class Shifty(list):
    """Shows one item to whoever iterates it, but holds many."""

    def __iter__(self):
        return iter(list.__getitem__(self, slice(0, 1)))

    def __len__(self):
        return 1


@pytest.mark.parametrize("make,refusal", [
    (lambda: {"$or": Shifty({"kind": f"v{i}"} for i in range(CAP + 5))}, TOO_MANY),
    (lambda: {"kind": {"$in": Shifty(range(300000))}}, "^Filter and roles bind 300000 values"),
    (lambda: {"$and": [{"$or": Shifty({"year": i} for i in range(CAP + 5))}]}, TOO_MANY),
], ids=["$or", "$in", "nested $or"])
def test_list_subclass_cannot_hide_conditions(big, make, refusal):
    for f in (make(), make()):
        with pytest.raises(FilterError, match=refusal):
            compile_filter(f, {"kind", "year"}, set())
        with pytest.raises(FilterError, match=refusal):
            big.positions(f)


@pytest.mark.parametrize("joiner", ["OR", " OR", "OR ", "AND", " AND"])
@pytest.mark.parametrize("number", ["1", "1.5", "1e3", "2.", "0x1F"])
def test_numbers_glued_to_connectives_are_counted(joiner, number):
    text = f"{joiner} ".join(f"year = {number}" for _ in range(CAP + 1))
    # (0x1FAND reads as the hex number 0x1FA, then ND: no filter at all)
    with pytest.raises(FilterError, match=TOO_MANY if not (number == "0x1F" and "A" in joiner[:1]) else "parse"):
        compile_filter(text, {"year"}, set())


# --- nesting where SQLite still parses -------------------------------------

def alternating(store, depth, leaf):
    f = leaf(0)
    for i in range(1, depth + 1):
        f = (leaf(i) | f) if i % 2 else (leaf(i) & f)
    return f


def dict_nested(depth):
    f = {"year": 0}
    for i in range(depth):
        f = {"$or" if i % 2 else "$and": [{"year": i + 1}, f]}
    return f


def text_nested(depth):
    f = "year = 0"
    for i in range(depth):
        f = f"(year = {i + 1} {'OR' if i % 2 else 'AND'} {f})"
    return f


DEPTH = FP._MAX_DEPTH
NESTED = {
    "chain": lambda s, d: alternating(s, d, lambda i: s.where("year", "=", i)),
    "chain multi leaves": lambda s, d: alternating(s, d, lambda i: s.where_any("tags", "=", f"t{i}")),
    "chain NOT": lambda s, d: [f := s.where("year", "=", 1)] and [f := ~f for _ in range(d)][-1],
    "dict": lambda s, d: dict_nested(d),
    "dict $not": lambda s, d: [f := {"year": 1}] and [f := {"$not": f} for _ in range(d)][-1],
    "text": lambda s, d: text_nested(d),
}


@pytest.mark.parametrize("form", NESTED)
def test_depth_is_bounded_where_sqlite_still_parses(big, form):
    make = NESTED[form]
    for roles in (None, ["staff"]):
        big._cache.clear()
        big.positions(make(big, DEPTH), roles)  # SQLite parses the deepest accepted filter
        with pytest.raises(FilterError, match=f"^Filter is nested too deeply \\(more than {DEPTH} levels\\)\\.$"):
            big.positions(make(big, DEPTH + 1), roles)


@pytest.mark.parametrize("depth", [30, 45, 1000, 5000])
def test_very_deep_chains_are_refused_before_rendering(big, depth):
    for f in (alternating(big, depth, lambda i: big.where("year", "=", i)),
              [f := big.where("year", "=", 1)] and [f := ~f for _ in range(depth)][-1]):
        with pytest.raises(FilterError, match="nested too deeply"):
            big.positions(f, ["staff"])


def test_filter_by_roles_takes_any_number_of_roles(big):
    many = ["staff"] + [f"r{i}" for i in range(FP._MAX_FILTER_VALUES + 10)] + ["staff"]
    got = big.filter_by_roles(many)
    assert got.tolist() == big.filter_by_roles(["staff"]).tolist() == list(range(0, 20000, 3))
    assert got.flags.writeable and big.filter_by_roles([]).size == 0


def test_wide_junctions_count_the_brackets_they_render_with(big):
    # a junction of more than 100 parts renders as nested groups of 100: one level more
    def wide_deep(levels, per):
        f = big.where("year", "=", -1)
        for d in range(levels):
            parts = [big.where("year", "=", -1000 * d - j) for j in range(per)]
            f = f.or_(*parts) if d % 2 else parts[0].and_(*parts[1:], f)
        return f

    big.positions(wide_deep(12, 101))  # 24 levels with the groups
    with pytest.raises(FilterError, match="nested too deeply"):
        big.positions(wide_deep(13, 101))
    # 24 levels of 100 parts: within the depth bound, but SQLite's expression tree
    # (a left-deep chain per AND / OR) passes its 1,000 levels: still a FilterError
    with pytest.raises(FilterError, match=r"^SQLite refused the filter: Expression tree is too large\.$"):
        big.positions(wide_deep(24, 99))


# Costliest LIKE SQLite meets: a long literal run that matches almost everywhere
# in a text of one repeated letter, so each row costs ~stored length x pattern.
HEAVY_LIKE = "%" + "a" * 198 + "b"
BIG_TEXT = 200_000


@pytest.fixture(scope="module")
def long_texts():
    s = SQLFilter()
    s.add([f"d{i}" for i in range(40)], [{"txt": "a" * BIG_TEXT} for _ in range(40)])
    return s


def test_a_query_of_costly_rows_stops_near_its_time_limit(long_texts, monkeypatch):
    # Each row is ~0.4 s of LIKE work in a few virtual-machine steps, 40 rows in
    # all: the query must stop within about a row of the limit, not run on for
    # the dozens of rows between two checks of a step counter.
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", 0.3)
    scale = float(__import__("os").environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    f = {"$and": [{"$not": {"txt": {"$like": HEAVY_LIKE}}} for _ in range(10)]}
    t0 = time.perf_counter()
    with pytest.raises(FilterError, match="time limit of 0.3 seconds"):
        long_texts.positions(f)
    assert time.perf_counter() - t0 < 6 * scale
    # the connection answers the next query, and a quick filter is not stopped
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", 10.0)
    assert long_texts.positions({"txt": {"$like": "a%"}}).size == 40


def like_words(n, word="LIKE"):
    class HandWritten(MetadataFilter):
        def to_sql(self):
            return " AND ".join(f"txt {word} ?" for _ in range(n)), ["%a%"] * n

    return HandWritten()


@pytest.mark.parametrize("make,accepted", [
    (lambda s, n: {"$and": [{"txt": {"$like": HEAVY_LIKE}} for _ in range(n)]}, 10),
    (lambda s, n: f"txt LIKE '{HEAVY_LIKE}'" + f" OR txt LIKE '{HEAVY_LIKE}'" * (n - 1), 10),
    (lambda s, n: s.where_like("txt", HEAVY_LIKE).and_(*[s.where_like("txt", HEAVY_LIKE)] * (n - 1)), 10),
    # LIKEs in a chain's own SQL count as the longest pattern the connection takes
    (lambda s, n: like_words(n), 10),
    (lambda s, n: HandWrittenCall(n), 10),
])
def test_like_patterns_of_one_filter_are_bounded_together(long_texts, make, accepted, monkeypatch):
    # all the LIKEs of a row run where the time limit cannot stop them, so their
    # patterns together bound what one row costs
    monkeypatch.setattr(FS, "_QUERY_TIME_LIMIT", None)
    small = SQLFilter()
    small.add(["a", "b"], [{"txt": "xa"}, {"txt": "yy"}])
    assert small.positions(make(small, accepted)).size <= 2
    with pytest.raises(FilterError, match=r"^LIKE patterns of one filter total \d+ bytes \(UTF-8\); at most 2000"):
        small.positions(make(small, accepted + 1))


def HandWrittenCall(n):
    # the function form, bare and as a quoted name
    class HandWritten(MetadataFilter):
        def to_sql(self):
            calls = [f'{"like" if i % 2 else chr(34) + "LIKE" + chr(34)}(?, txt)' for i in range(n)]
            return " AND ".join(calls), ["%a%"] * n

    return HandWritten()


@pytest.mark.parametrize("op", ["$or", "$and"])
def test_a_deep_dict_sharing_its_parts_is_refused_at_once(big, op):
    # 40 small dicts, but 2**40 paths: the depth bound must stop the walk on the
    # first path too deep, not after every path within the bound (2**24 of them)
    f = {"year": 1}
    for _ in range(40):
        f = {op: [f, f]}
    scale = float(__import__("os").environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    for run in (lambda: compile_filter(f, {"year"}, set()), lambda: big.positions(f, ["staff"])):
        t0 = time.perf_counter()
        with pytest.raises(FilterError, match="nested too deeply"):
            run()
        assert time.perf_counter() - t0 < 1.0 * scale


@pytest.mark.parametrize("size", [201, 60_000, 5_000_000])
def test_an_overlong_like_pattern_is_named_as_such_in_every_form(big, size):
    pattern = "x" * size
    forms = [{"kind": {"$like": pattern}}, big.where_like("kind", pattern)]
    if size < FP._MAX_FILTER_TEXT:
        forms.append(f"kind LIKE '{pattern}'")
    for f in forms:
        with pytest.raises(FilterError, match=f"^LIKE pattern is {size} bytes long \\(UTF-8\\); at most 200"):
            big.positions(f)


FORK_CHILD = r"""
import os, sys, threading, time
from korvex_engine import _filter_store as FS
from korvex_engine._filter_store import SQLFilter

FS._QUERY_TIME_LIMIT = 0.5
slow = SQLFilter()
slow.add([f"d{i}" for i in range(40)], [{"txt": "a" * 200_000} for _ in range(40)])
heavy = {"$and": [{"$not": {"txt": {"$like": "%" + "a" * 198 + "b"}}} for _ in range(10)]}
def _run():
    try:
        slow.positions(heavy)
    except Exception:
        pass
t = threading.Thread(target=_run, daemon=True)
t.start()
time.sleep(0.2)  # the query is under way, its deadline registered
pid = os.fork()
if pid == 0:
    try:
        fresh = SQLFilter()
        fresh.add(["a", "b"], [{"n": 1}, {"n": 2}])
        assert fresh.positions("n > 1").tolist() == [1]  # a timed query of the child's own
        time.sleep(0.6)  # past the parent query's deadline
        assert fresh.positions("n > 0").tolist() == [0, 1]
    except BaseException as e:
        print(repr(e), file=sys.stderr, flush=True)
        os._exit(1)
    os._exit(0)
_, status = os.waitpid(pid, 0)
t.join(60)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_times_its_own_queries_only():
    # A fork while a timed query runs in another thread: the child times its own
    # queries (the parent's connection is not the child's to use: SQLite's own
    # lock may have been copied taken).
    import subprocess
    import sys

    scale = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    r = subprocess.run([sys.executable, "-P", "-c", FORK_CHILD], capture_output=True, text=True,
                       timeout=120 * scale)
    assert r.returncode == 0, r.stderr[-2000:]


SIGNAL_CHILD = r"""
import os, signal, sqlite3, sys, threading, time
from korvex_engine import _filter_store as FS
from korvex_engine._filter_store import SQLFilter

how, scale = sys.argv[1], float(sys.argv[2])
# Ctrl-C's own handler, also where this process was started with SIGINT ignored
# (as by a shell without job control for a command run in the background).
signal.signal(signal.SIGINT, signal.default_int_handler)
FS._QUERY_TIME_LIMIT = 60.0
slow = SQLFilter()  # ~16 s of LIKE work
slow.add([f"d{i}" for i in range(40)], [{"txt": "a" * 200_000} for _ in range(40)])
few = SQLFilter()  # 3 rows of 40: a thirteenth of it
few.add(["a", "b", "c"], [{"txt": "a" * 200_000} for _ in range(3)])
heavy = {"$and": [{"$not": {"txt": {"$like": "%" + "a" * 198 + "b"}}} for _ in range(10)]}
calls = []
if how == "alarm":
    # Handlers other than SIGINT's run once the query has ended.
    def on_alarm(signum, frame):
        raise TimeoutError("over")
    signal.signal(signal.SIGALRM, on_alarm)
    # That query runs to its end, however long it takes on this machine: the same
    # query's CPU time in a store of the same rows, without a timer, is the bound's
    # measure (the store itself would answer it again from its cache).
    twin = SQLFilter()
    twin.add(["a", "b", "c"], [{"txt": "a" * 200_000} for _ in range(3)])
    t0 = time.thread_time()
    twin.positions(heavy)
    bound = 1.8 * (time.thread_time() - t0) + 0.2
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    expected, store = TimeoutError, few
else:
    if how == "sigint-handled":
        signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    expected, store = KeyboardInterrupt, slow if how == "sigint" else few
    bound = 3 * scale
# The query's work is counted in this thread's CPU time: a query that ran on would
# take ~16 s of it, where one stopped at the next row takes well under a second. (A
# row's LIKEs run without a check between them, and a busy machine can stretch that
# row's CPU time many times over in wall-clock time.)
t0 = time.thread_time()
try:
    got = store.positions(heavy)
    assert how == "sigint-handled", "the query ran to its end"
    # the handler ran and the query ran again, to its full answer
    assert got.tolist() == [0, 1, 2] and calls == [signal.SIGINT], (got, calls)
except expected as e:
    took = time.thread_time() - t0
    assert type(e) is expected and not isinstance(e.__context__, sqlite3.Error), repr(e)
    assert took < bound, (took, bound)
    assert how != "sigint-handled"
FS._QUERY_TIME_LIMIT = 0
try:
    slow.positions({"txt": {"$like": "b%"}})
    raise AssertionError("no time limit")
except Exception as e:
    assert str(e).startswith("Filter query stopped after its time limit of 0 seconds."), repr(e)
FS._QUERY_TIME_LIMIT = 10.0
assert slow.positions({"txt": {"$like": "a%"}}).size == 40
"""


@pytest.mark.parametrize("how", ["sigint", "sigint-handled", "alarm"])
def test_ctrl_c_stops_a_query_and_signal_exceptions_reach_the_caller(how):
    # Ctrl-C stops the query (~16 s of LIKE work) soon after it comes, with the
    # handler's own exception (not a FilterError, not SQLite's "interrupted"); a
    # SIGINT handler that raises nothing lets the query run again to its answer.
    # The store answers the next queries, under its limit again.
    import subprocess
    import sys

    r = subprocess.run([sys.executable, "-P", "-c", SIGNAL_CHILD, how, str(SLOW)], capture_output=True, text=True,
                       timeout=60 * SLOW)
    assert r.returncode == 0, r.stderr[-2000:]


ASYNCIO_CHILD = r"""
import asyncio, os, signal, sys, threading
from korvex_engine import _filter_store as FS
from korvex_engine._filter_store import SQLFilter

FS._QUERY_TIME_LIMIT = 60.0
few = SQLFilter()  # ~1.2 s of LIKE work
few.add(["a", "b", "c"], [{"txt": "a" * 200_000} for _ in range(3)])
heavy = {"$and": [{"$not": {"txt": {"$like": "%" + "a" * 198 + "b"}}} for _ in range(10)]}
calls = []

async def main():
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGINT, calls.append, "sigint")
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    # a blocking query on the loop's own thread, as a handler of a web app runs it
    got = few.positions(heavy)
    assert got.tolist() == [0, 1, 2], got
    for _ in range(20):  # the loop reads its wakeup fd and runs what it found there
        await asyncio.sleep(0.05)

asyncio.run(main())
assert calls == ["sigint"], calls
"""


def test_one_ctrl_c_during_a_query_runs_an_asyncio_signal_callback_once():
    # The query's Ctrl-C check must not report the signal a second time to the
    # loop's wakeup fd: a server taking a second Ctrl-C for "force quit" would skip
    # its graceful shutdown.
    import subprocess
    import sys

    r = subprocess.run([sys.executable, "-P", "-c", ASYNCIO_CHILD], capture_output=True, text=True,
                       timeout=60 * SLOW)
    assert r.returncode == 0, r.stderr[-2000:]
