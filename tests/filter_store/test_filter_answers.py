"""Filters answer the same in every process and from the cache as from a fresh compile;
clearer errors stay instances of the classes callers catch; a forked child's stores work."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from korvex_engine import _filter_parser as FP
from korvex_engine._filter_parser import FilterError, compile_filter
from korvex_engine._filter_store import SQLFilter

# ---------------------------------------------------------------------------
# Names that differ only in letter case


def _case_store():
    """Multi-valued keys `tags` and `Tags` (two keys), a scalar column `kind`."""
    s = SQLFilter()
    s.add(
        ["a", "b", "c"],
        [
            {"tags": ["x"], "Tags": ["y"], "kind": "k", "labels": ["l"]},
            {"Tags": ["x"], "kind": "m"},
            {"tags": ["y"], "kind": "K"},
        ],
    )
    return s


# (filter, positions) where a name resolves, or (filter, FilterError text)
CASE_NAMES = [
    ({"tags": "x"}, [0]),
    ({"Tags": "x"}, [1]),
    ("'x' IN tags", [0]),
    ("'x' IN \"Tags\"", [1]),
    ("\"tags\" = 'y'", [2]),
    ("Tags = 'y'", [0]),
    ({"tags": {"$in": ["x", "y"]}}, [0, 2]),
    ({"$or": [{"Tags": "y"}, {"tags": "y"}]}, [0, 2]),
    ({"TAGS": "x"}, "Column 'TAGS' is ambiguous: the store holds ['Tags', 'tags']"),
    ("'x' IN TAGS", "Column 'TAGS' is ambiguous"),
    ("tAgs LIKE 'x'", "Column 'tAgs' is ambiguous"),
    # A unique match in another case keeps working.
    ({"LABELS": "l"}, [0]),
    ("KIND = 'k'", [0]),
    ({"Kind": {"$in": ["m", "K"]}}, [1, 2]),
]


@pytest.mark.parametrize("filter, expected", CASE_NAMES, ids=[repr(f) for f, _ in CASE_NAMES])
def test_names_differing_only_in_case_resolve_exactly_or_are_refused(filter, expected):
    s = _case_store()
    if isinstance(expected, str):
        with pytest.raises(FilterError, match=expected.replace("[", r"\[").replace("]", r"\]")):
            s.positions(filter)
    else:
        assert s.positions(filter).tolist() == expected


def test_chains_name_multi_valued_keys_exactly():
    s = _case_store()
    assert s.where_any("tags", "=", "x").positions().tolist() == [0]
    assert s.where_any("Tags", "=", "x").positions().tolist() == [1]
    assert s.where_any("TAGS", "=", "x").positions().tolist() == []


# Scalar columns handed to the compiler directly may collide by case too.
@pytest.mark.parametrize(
    "text, column",
    [("Year = 1", "Year"), ("year = 1", "year"), ("\"YEAR\" = 1", "YEAR"), ("yEaR = 1", None), ("YeaR = 1", None)],
)
def test_the_compiler_resolves_colliding_scalar_columns_exactly(text, column):
    if column is None:
        with pytest.raises(FilterError, match=r"is ambiguous: the store holds \['YEAR', 'Year', 'year'\]"):
            compile_filter(text, {"year", "Year", "YEAR"}, set())
    else:
        sql, params = compile_filter(text, {"year", "Year", "YEAR"}, set()).to_sql()
        assert sql == f'(m."{column}" = ?)' and params == [1]


_SEED_SCRIPT = r"""
import json, sys
from korvex_engine._filter_store import SQLFilter
s = SQLFilter()
s.add(["a", "b", "c"], [{"tags": ["x"], "Tags": ["y"]}, {"Tags": ["x"]}, {"tags": ["y"], "TAGS": ["z"]}])
out = []
for f in json.loads(sys.argv[1]):
    try:
        out.append(s.positions(f).tolist())
    except Exception as e:
        out.append(type(e).__name__)
# Columns are created in one order, and of two keys differing only in case the same one is refused.
t = SQLFilter()
t.add(["a"], [{"m": 1, "b": 2, "zz": 3, "a": 4, "k": 5}])
out.append([r[1] for r in t._conn.execute("PRAGMA table_info(metadata)")])
try:
    t.add(["b"], [{"year": 1, "Year": 2}])
except Exception as e:
    out.append(str(e))
print(json.dumps(out))
"""

SEED_FILTERS = [
    {"tags": "x"},
    {"Tags": "x"},
    {"TAGS": "z"},
    {"tAGS": "x"},
    "'x' IN tags",
    "'x' IN \"Tags\"",
    "'y' IN tags",
    "Tags = 'y'",
]


def test_answers_do_not_depend_on_the_hash_seed():
    seeds = ["0", "1", "2", "3", "4", "5", "7", "11"]
    procs = [
        subprocess.Popen(
            [sys.executable, "-P", "-c", _SEED_SCRIPT, json.dumps(SEED_FILTERS)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env={**os.environ, "PYTHONHASHSEED": seed},
        )
        for seed in seeds
    ]
    answers = []
    for p in procs:
        out, err = p.communicate(timeout=120 * float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1")))
        assert p.returncode == 0, err
        answers.append(json.loads(out))
    columns = ["position", "a", "b", "k", "m", "zz"]
    refused = "duplicate column name: year"
    assert answers == [[[0], [1], [2], "FilterError", [0], [1], [2], [0], columns, refused]] * len(seeds)


# ---------------------------------------------------------------------------
# The cache answers only what a fresh compile accepts


def _emoji_store():
    s = SQLFilter()
    s.add(["a", "b"], [{"kind": "\U0001F600", "n": 1}, {"kind": "x", "n": 2}])
    return s


# (filter cached first, filter asked next, module attribute set in between or None,
#  FilterError text): the second is refused although the first was cached.
REFUSED_AFTER_CACHING = [
    ({"kind": "\U0001F600"}, {"kind": "\ud83d\ude00"}, None, "is not valid Unicode text"),
    ({"kind": {"$in": ["\U0001F600"]}}, {"kind": {"$in": ["\ud83d\ude00"]}}, None, "is not valid Unicode text"),
    ({"$not": {"kind": "\U0001F600"}}, {"$not": {"kind": "\ud83d\ude00"}}, None, "is not valid Unicode text"),
    ("n = 1", " " * 100_000 + "n = 1", None, "Filter text is 100005 characters long"),
    ("n = 1", "n = 1" + "\n" * 99_996, None, "Filter text is 100001 characters long"),
    ("n = 1 OR n = 2", "n = 1 OR n = 2", ("_MAX_FILTER_TEXT", 10), "Filter text is 14 characters long"),
    ("n = 1 OR n = 2", "  n = 1 OR n = 2", ("_MAX_FILTER_CONDITIONS", 1), "Filter has more than 1 conditions"),
    ({"$or": [{"n": 1}, {"n": 2}]}, {"$or": [{"n": 1}, {"n": 2}]}, ("_MAX_FILTER_CONDITIONS", 1), "more than 1"),
    # Weighed by what the compiled filter binds, not by its AND / OR words alone.
    ("n IN (1, 2, 3, 4)", "n IN (1, 2, 3, 4)", ("_MAX_FILTER_CONDITIONS", 5), "more than 5 conditions"),
    ("kind = 'x'", " kind = 'x'", ("_MAX_FILTER_CONDITIONS", 1), "more than 1 conditions"),
    ("kind LIKE '%x%'", "kind LIKE '%x%'", ("_MAX_FILTER_CONDITIONS", 10), "more than 10 conditions"),
    ({"n": {"$in": [1, 2, 3]}}, {"n": {"$in": [1, 2, 3]}}, ("_MAX_FILTER_VALUES", 2), "bind"),
]


@pytest.mark.parametrize("cached, asked, setting, message", REFUSED_AFTER_CACHING)
def test_a_cached_answer_is_never_given_to_a_filter_a_compile_refuses(monkeypatch, cached, asked, setting, message):
    s = _emoji_store()
    first = s.positions(cached)
    assert first.size > 0
    if setting is not None:
        monkeypatch.setattr(FP, *setting)
    for store in (s, _emoji_store()):  # the same refusal with and without the cached entry
        with pytest.raises(FilterError, match=message):
            store.positions(asked)


@pytest.mark.parametrize("filter", [None, "n >= 1", {"n": {"$gte": 1}}], ids=["none", "sql", "dict"])
def test_a_role_named_twice_binds_once_from_the_cache_and_fresh(filter):
    # The cache keys the distinct roles; what a call binds must be no more than that.
    def store():
        s = _emoji_store()
        s.grant(["a"], ["r"])
        return s

    many = ["r"] * (FP._MAX_FILTER_VALUES + 1)
    cached = store()
    assert cached.positions(filter, ["r"]).tolist() == [0]
    assert cached.positions(filter, many).tolist() == [0]
    assert store().positions(filter, many).tolist() == [0]
    assert store().filter_by_roles(many).tolist() == [0]


def test_an_emoji_and_its_surrogate_pair_are_different_cache_keys():
    s = _emoji_store()
    s.positions({"kind": "\U0001F600"})
    s.positions("kind = 'x'")
    with pytest.raises(FilterError):
        s.positions({"kind": "\ud83d\ude00"})
    assert len(s._cache) == 2


# ---------------------------------------------------------------------------
# Keyword columns in SQL text


@pytest.mark.parametrize(
    "text, word",
    [
        ("when = 1", "when"),
        ("select = 2", "select"),
        ("case = 4", "case"),
        ("from = 5", "from"),
        ("n = 1 AND WHEN IN (1, 2)", "WHEN"),
        ("n = 1 OR from = 5", "from"),
        ("select LIKE 'a%'", "select"),
        ("case IS NULL", "case"),
        # Operator words too, where they open a term and a comparison follows.
        ("like = 1", "like"),
        ("n = 1 AND not = 2", "not"),
        ("(glob != 3)", "glob"),
        # Named is the word that needs the quotes, not one that parses bare.
        ("order = 1 AND when = 1", "when"),
    ],
)
def test_a_bare_keyword_column_is_refused_with_how_to_quote_it(text, word):
    s = SQLFilter()
    s.add(["a"], [{"when": 1, "select": 2, "case": 4, "from": 5, "n": 1, "tags": ["a"], "like": 1, "not": 2,
                   "glob": 3, "order": 1}])
    with pytest.raises(FilterError, match=f'must be double-quoted: write "{word}" instead of {word}'):
        s.positions(text)
    quoted = text.replace(word, f'"{word}"')
    assert s.positions(quoted).tolist() in ([0], [])


@pytest.mark.parametrize(
    "text",
    [
        "n = ",
        "n = 1 AND",
        "n IN (",
        "n = 1 2",
        # A keyword column that parses bare, or one beside another fault: quoting
        # it would not make the text parse, so the hint would mislead.
        "order = 1 AND n = ",
        "key = 1 AND n = ",
        "n = 1 AND temp = 2 AND",
        "group IN (1, ",
        "when = 1 AND n = ",
        "CASE WHEN n = 1 THEN 1 END = ",
    ],
)
def test_other_parse_errors_carry_no_keyword_hint(text):
    with pytest.raises(FilterError, match="Could not parse filter") as info:
        compile_filter(text, {"n", "order", "key", "temp", "group", "when"}, set())
    assert "double-quoted" not in str(info.value)


# ---------------------------------------------------------------------------
# Error classes


def _store_with(*ids):
    s = SQLFilter()
    s.add(list(ids))
    return s


# (call, the class callers were documented to catch, the class of the clearer error)
ERROR_CLASSES = [
    ("add repeated id", lambda: SQLFilter().add(["a", "a"]), sqlite3.IntegrityError, ValueError),
    ("add None twice", lambda: SQLFilter().add([None, None]), sqlite3.IntegrityError, ValueError),
    ("dict value", lambda: SQLFilter().add(["a"], [{"x": {"k": 1}}]), sqlite3.ProgrammingError, TypeError),
    ("frozenset value", lambda: SQLFilter().add(["a"], [{"x": frozenset()}]), sqlite3.ProgrammingError, TypeError),
    ("object element", lambda: SQLFilter().add(["a"], [{"x": [object()]}]), sqlite3.ProgrammingError, TypeError),
    ("int beyond 64 bits", lambda: SQLFilter().add(["a"], [{"x": 2**64}]), OverflowError, ValueError),
    ("entry without items", lambda: SQLFilter().add(["a"], [None]), AttributeError, TypeError),
    ("update entry", lambda: _store_with("a").update(["a"], [7]), AttributeError, TypeError),
    ("$and element", lambda: compile_filter({"$and": [1]}, set(), set()), TypeError, FilterError),
    ("$or element", lambda: compile_filter({"$or": [{"a": 1}, "a = 1"]}, {"a"}, set()), TypeError, FilterError),
    ("$not operand", lambda: compile_filter({"$not": [{"a": 1}]}, {"a"}, set()), TypeError, FilterError),
    ("operator name", lambda: compile_filter({"a": {1: 2}}, {"a"}, set()), TypeError, FilterError),
    ("key not str", lambda: compile_filter({1: 2}, set(), set()), AttributeError, FilterError),
    ("unknown id deleted", lambda: _store_with("a").delete(["zz"]), KeyError, ValueError),
    ("unknown id granted", lambda: _store_with("a").grant(["zz"], ["r"]), KeyError, ValueError),
    ("nested key", lambda: compile_filter({"$and": [{(1,): 2}]}, set(), set()), AttributeError, FilterError),
]


@pytest.mark.parametrize("call, documented, clearer", [c[1:] for c in ERROR_CLASSES], ids=[c[0] for c in ERROR_CLASSES])
def test_clearer_errors_are_also_the_documented_class(call, documented, clearer):
    with pytest.raises(documented) as info:
        call()
    assert isinstance(info.value, clearer)


_UNPICKLE = r"""
import pickle, sys
import korvex_engine._filter_store, korvex_engine.indexes._posting_impl
errors = pickle.loads(sys.stdin.buffer.read())
print("\n".join(f"{type(e).__module__}.{type(e).__name__}: {e}" for e in errors))
"""


def test_the_errors_unpickle_in_a_process_that_raised_none(tmp_path):
    errors = []
    for _, call, documented, _ in ERROR_CLASSES:
        with pytest.raises(documented) as info:
            call()
        errors.append(info.value)
    from korvex_engine.indexes._posting_impl import _TextCore

    index = _TextCore(None)
    index.add(["a"], ["some text"])
    index.save(str(tmp_path))
    config = json.loads((tmp_path / "config.json").read_text())
    (tmp_path / "config.json").write_text(json.dumps({**config, "n_docs": 2**31}))
    with pytest.raises(OverflowError) as info:
        _TextCore.load(str(tmp_path))
    errors.append(info.value)
    import pickle

    proc = subprocess.run([sys.executable, "-P", "-c", _UNPICKLE], input=pickle.dumps(errors), capture_output=True)
    assert proc.returncode == 0, proc.stderr.decode()[-2000:]
    expected = [f"{type(e).__module__}.{type(e).__name__}: {e}" for e in errors]
    assert proc.stdout.decode().splitlines() == expected


def test_a_failed_write_with_a_repeated_id_leaves_nothing():
    s = SQLFilter()
    with pytest.raises(sqlite3.IntegrityError):
        s.add(["a", "a"])
    assert s.ids == [] and s.size == 0


# ---------------------------------------------------------------------------
# Fork while another thread is inside a store call

_FORK_SCRIPT = r"""
import os, signal, sys, threading, time
from korvex_engine._filter_store import SQLFilter

SCALE = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))

entered = threading.Event()

class Slow(SQLFilter):
    slow = False
    def schema(self):
        if self.slow:
            entered.set()
            time.sleep(0.5)
        return super().schema()

s = Slow()
s.add(["a", "b"], [{"n": 1}, {"n": 2}])
assert s.positions("n = 1").tolist() == [0]  # cached
s.slow = True
def busy():
    if sys.argv[1] == "query":
        s.positions("n = 2")
    else:
        s._atomic(lambda: (entered.set(), time.sleep(0.5), s.add(["c"], [{"n": 3}])))
t = threading.Thread(target=busy)
t.start()
entered.wait()
pid = os.fork()
if pid == 0:
    signal.alarm(int(20 * SCALE))  # a child that waits for ever dies of it
    s.slow = False
    hit = s.positions("n = 1").tolist()
    miss = s.positions("n >= 1").tolist()
    s.add(["d"], [{"n": 4}])
    os._exit(0 if hit == [0] and miss in ([0, 1], [0, 1, 2]) and s.size in (3, 4) else 1)
_, status = os.waitpid(pid, 0)
t.join()
sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("busy", ["query", "write"])
def test_a_child_forked_during_a_store_call_can_use_the_store(busy):
    timeout = 60 * float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    proc = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(_FORK_SCRIPT), busy],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])


# A fork while a filtered index is written or searched on another thread, or from
# inside one of its calls on the forking thread (a metadata entry's items(), a
# chain value's adapter): the fork neither waits for ever nor leaves the child an
# index half-written or locked by a thread it does not have.
_INDEX_FORK_SCRIPT = r"""
import os, signal, sys, threading, time
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._posting_impl import _TextCore

SCALE = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
signal.alarm(int(40 * SCALE))  # a parent that waits for ever dies of it
entered = threading.Event()
mode = sys.argv[1]

class Slow(_TextCore):
    slow = False
    def _pause(self):
        if self.slow:
            entered.set()
            time.sleep(0.5)
    def add(self, *a, **k):
        self._pause()
        return super().add(*a, **k)
    def delete(self, ids):
        self._pause()
        return super().delete(ids)
    def search(self, *a, **k):
        self._pause()
        return super().search(*a, **k)

def build(inner):
    idx = FilteredIndex(inner)
    idx.add(["a", "b", "c"], ["alpha text", "beta text", "gamma text"], metadata=[{"n": 1}, {"n": 2}, {"n": 3}])
    return idx

idx, other = build(Slow(None)), build(_TextCore(None))

def child_checks(index):
    signal.alarm(int(20 * SCALE))  # a child that waits for ever dies of it
    if isinstance(index._inner, Slow):
        index._inner.slow = False
    hits = index.search("text", k=5, filter="n >= 1")
    index.add(["z"], ["zeta text"], metadata=[{"n": 9}])
    ok = len(hits) == index.size - 1 == index._filter.size - 1
    os._exit(0 if ok else 3)

def fork_and_wait(index):
    pid = os.fork()
    if pid == 0:
        child_checks(index)
    return pid

if mode in ("add", "delete", "search"):
    calls = {"add": lambda: idx.add(["d"], ["delta text"], metadata=[{"n": 4}]),
             "delete": lambda: idx.delete(["c"]), "search": lambda: idx.search("text", k=5, filter="n >= 1")}
    idx._inner.slow = True
    t = threading.Thread(target=calls[mode])
    t.start()
    entered.wait()
    pid = fork_and_wait(idx)
    t.join()
elif mode == "two forks":
    # Two threads fork at once beside a running write: each takes and gives back its own holds.
    idx._inner.slow = True
    t = threading.Thread(target=lambda: idx.delete(["c"]))
    t.start()
    entered.wait()
    pids = []
    forkers = [threading.Thread(target=lambda: pids.append(fork_and_wait(idx))) for _ in range(2)]
    for f in forkers:
        f.start()
    for f in forkers + [t]:
        f.join()
    pid, other_pid = pids
    _, status = os.waitpid(other_pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
elif mode == "items":
    pids = []
    class Entry:
        def items(self):
            pids.append(fork_and_wait(other))
            return {"n": 5}.items()
    idx.add(["e"], ["epsilon text"], metadata=[Entry()])
    pid, = pids
elif mode == "store call beside a search":
    # Inside a call of the index's store (which holds the store's lock), while
    # another thread's search of the index waits for that lock.
    pids, searches = [], []
    class Entry:
        def items(self):
            t = threading.Thread(target=lambda: idx.search("text", k=5, filter="n >= 2"))
            t.start()
            searches.append(t)
            time.sleep(0.3)
            pids.append(fork_and_wait(other))
            return {"n": 6}.items()
    idx._filter.update(["a"], [Entry()])
    searches[0].join()
    pid, = pids
else:
    pids = []
    class Value:
        def __conform__(self, protocol):
            pids.append(fork_and_wait(other))
            return 1
    idx.search("text", k=5, filter=idx._filter.where("n", "=", Value()))
    pid, = pids
_, status = os.waitpid(pid, 0)
assert idx.size == idx._filter.size
sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize(
    "mode", ["add", "delete", "search", "two forks", "items", "conform", "store call beside a search"]
)
def test_a_fork_beside_or_inside_a_filtered_index_call_leaves_a_usable_child(mode):
    timeout = 90 * float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    proc = subprocess.run(
        [sys.executable, "-P", "-c", _INDEX_FORK_SCRIPT, mode], capture_output=True, text=True, timeout=timeout
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert "Exception ignored" not in proc.stderr  # no fork hook failed on the way


# A time limit of the caller's own (SIGALRM, its handler raising TimeoutError) fires
# again and again while valid filters are parsed, compiled and run: every exception
# that comes out is the caller's TimeoutError, never a FilterError calling the filter
# unparseable, and afterwards every filter answers as before.
_ALARM_SCRIPT = r"""
import collections, json, random, signal, sys
from korvex_engine._filter_store import SQLFilter

store = SQLFilter()
ids = [f"d{i}" for i in range(60)]
store.add(ids, [{"year": 1990 + i % 30, "lang": "en" if i % 3 else "fr", "android": i % 7,
                 "tags": ["a", "b"][: 1 + i % 2]} for i in range(60)])
store.grant(ids[::2], ["staff"])
store.delete(ids[5:9])
store.compact()
FILTERS = ["year >= 2000 AND lang = 'en'", "android < 3 OR (lang IN ('fr', 'de') AND NOT year = 1995)",
           "position BETWEEN 3 AND 20", "tags = 'b' AND year < 2010",
           {"$and": [{"year": {"$gte": 2000}}, {"lang": {"$in": ["en"]}}]},
           store.where("android", "<", 4).where_any("tags", "=", "a")]
expected = [store.positions(f, roles).tolist() for f in FILTERS for roles in (None, ["staff"])]

class Fired(TimeoutError):
    pass

armed = False

def on_alarm(signum, frame):
    if armed:  # a one-shot timer: fires at most once per arming
        raise Fired("time is up")

signal.signal(signal.SIGALRM, on_alarm)
rng = random.Random(int(sys.argv[1]))
seen = collections.Counter()
for attempt in range(400):
    store._cache.clear()
    f = FILTERS[attempt % len(FILTERS)]
    try:
        try:
            armed = True
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.00005, 0.002))
            for _ in range(3):
                store.positions(f, ["staff"] if attempt % 2 else None)
        finally:
            armed = False
            signal.setitimer(signal.ITIMER_REAL, 0)
        seen["none"] += 1
    except BaseException as e:
        seen[type(e).__name__ if not isinstance(e, Fired) else "Fired"] += 1
        if not isinstance(e, Fired):
            seen["message: " + str(e)[:200]] += 1
signal.setitimer(signal.ITIMER_REAL, 0)
got = [store.positions(f, roles).tolist() for f in FILTERS for roles in (None, ["staff"])]
store._cache.clear()
fresh = [store.positions(f, roles).tolist() for f in FILTERS for roles in (None, ["staff"])]
print(json.dumps({"seen": seen, "same": got == expected and fresh == expected}))
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_a_callers_alarm_while_filters_are_read_reaches_it_unchanged(seed):
    timeout = 120 * float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    proc = subprocess.run([sys.executable, "-P", "-c", _ALARM_SCRIPT, str(seed)],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert set(out["seen"]) <= {"none", "Fired"}, out["seen"]
    assert out["seen"].get("Fired", 0) > 0
    assert out["same"]
