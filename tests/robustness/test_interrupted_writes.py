"""Writes of the single indexes interrupted anywhere: a KeyboardInterrupt at every
n-th trace event (interrupt_sweep.py), at the named places where writes used to
break, and from a real signal. Afterwards an index is as before the write or as
after it: same ids, same answers, byte-identical save. Everything runs in child
interpreters: a half-changed index may crash the search that checks it."""

from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

PRELUDE = r"""
import sys
sys.path.insert(0, %r)
from interrupt_sweep import CountingId, at_line, count_events, first_call, interrupt_at, interrupt_when, saved_files, sweep

QUERIES = ["cat", "dogs fox", "quick mat", "sleep", "zebra"]


def plain(x):
    if isinstance(x, (tuple, list)):
        return [plain(v) for v in x]
    return x.tolist() if hasattr(x, "tolist") else x


def snapshot(index):
    if isinstance(index, _KorvexCore):
        answers = index.search_raw(V, 3, n_candidates=100)
    else:
        answers = index.search_raw(QUERIES, 3)
    return list(index.ids), plain(answers), saved_files(index)


NEW_TEXTS = ["zebra cat", "quick zebra", "mat sleep zebra"]
WRITES = {
    "vector": {
        "fit": lambda i: i.fit(V[20:40]),
        "add": lambda i: i.add(["x", "y"], V[30:32]),
        "update": lambda i: i.update(["d0", "d3"], V[32:34]),
        "delete": lambda i: i.delete(["d1", "d3"]),
    },
    "text": {
        "fit": lambda i: i.fit(list(TEXTS[:10]) + NEW_TEXTS),
        "add": lambda i: i.add(["x", "y"], NEW_TEXTS[:2]),
        "update": lambda i: i.update(["d0", "d3"], NEW_TEXTS[1:]),
        "delete": lambda i: i.delete(["d1", "d3"]),
    },
}
# What a composite names when it takes a text side's savepoint for each write.
SAVEPOINT_IDS = {"fit": None, "add": ["x", "y"], "update": ["d0", "d3"], "delete": ["d1", "d3"]}


def write_of(kind, name):
    return WRITES["vector" if kind == "vector" else "text"][name]


def undone_on_error(kind, name):
    # A hybrid's text side: a savepoint before the write, a rollback on any exception.
    write = write_of(kind, name)

    def run(index):
        sp = index._savepoint(SAVEPOINT_IDS[name], name)
        try:
            write(index)
        except BaseException:
            index._rollback(sp)
            raise

    return run


def make(kind):
    return lambda: make_index(kind)


def first_add(kind):
    # The first add of an empty index, which fits it.
    payload = V[:5] if kind == "vector" else list(TEXTS[:5])
    return (lambda: INDEXES[kind]()), (lambda i: i.add(list(IDS[:5]), payload))


def logged(run):
    # With a handler, every log call of a write runs Python code, as an application's logging would.
    import io, logging
    root, handler = logging.getLogger(), logging.StreamHandler(io.StringIO())
    level = root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    try:
        return run()
    finally:
        root.removeHandler(handler)
        root.setLevel(level)


def state_is_before_or_after(kind, name, interrupt):
    # One interrupted write on a fresh index, compared with an untouched one and
    # with one the write completed on; a retry from the state before must work.
    ref_before, ref_after, index = make_index(kind), make_index(kind), make_index(kind)
    write = write_of(kind, name)
    write(ref_after)
    fired = interrupt(write, index)  # None: the write ran no Python code, so it finished
    state = snapshot(index)
    if state != snapshot(ref_after):
        assert state == snapshot(ref_before), "half-written after an interrupt at %%r" %% (fired,)
        write(index)
        assert snapshot(index) == snapshot(ref_after)


class Touchy(CountingId):
    # An id equal to its text whose n-th __hash__ or __eq__ call (counted across
    # every Touchy) raises KeyboardInterrupt, as a signal landing in that code would.
    fire_at = calls = 0

    def _tick(self):
        Touchy.calls += 1
        if Touchy.calls == Touchy.fire_at:
            raise KeyboardInterrupt("in an id's own code")


TOUCHY_WRITES = {
    "add": lambda i, rows: i.add([Touchy("x"), Touchy("y")], rows),
    "update": lambda i, rows: i.update([Touchy("d1"), Touchy("d4")], rows),
    "delete": lambda i, rows: i.delete([Touchy("d1"), Touchy("d4")]),
}


def interrupted_in_every_id_call(kind, name):
    # The write's ids run Python code at each hash and comparison: interrupted at
    # every one, the index is as before or as after the write, and a retry works.
    rows = V[30:32] if kind == "vector" else NEW_TEXTS[:2]
    write = lambda i: TOUCHY_WRITES[name](i, rows)
    ref = make_index(kind)
    before = snapshot(ref)
    Touchy.fire_at = Touchy.calls = 0
    write(ref)
    after, calls = snapshot(ref), Touchy.calls
    for n in range(1, calls + 1):
        index = make_index(kind)
        Touchy.fire_at, Touchy.calls = n, 0
        try:
            write(index)
        except KeyboardInterrupt:
            pass
        finally:
            Touchy.fire_at = 0
        state = snapshot(index)
        if state != after:
            assert state == before, "half-written after an interrupt in id call %%d of %%d" %% (n, calls)
            write(index)
            assert snapshot(index) == after, "the retry after id call %%d differs" %% n
""" % str(HERE)

KINDS = ["vector", "postings", "hashmatch", "relevance"]
WRITE_NAMES = ["fit", "add", "update", "delete"]
# Points per sweep: about this many strided ones, plus the first and last 15 events.
SWEEP = "max_points=30, ends=15"

SWEEPS = [
    (f"{kind}-{name}", f"sweep(make({kind!r}), write_of({kind!r}, {name!r}), snapshot, {SWEEP})", None)
    for kind in KINDS
    for name in WRITE_NAMES
] + [
    (f"{kind}-{name}-savepoint", f"sweep(make({kind!r}), undone_on_error({kind!r}, {name!r}), snapshot, {SWEEP})",
     None)
    for kind in KINDS[1:]
    for name in WRITE_NAMES
] + [
    (f"{kind}-first-add", f"sweep(*first_add({kind!r}), snapshot, {SWEEP})", None) for kind in KINDS
] + [
    (f"{kind}-fit-logged", f"logged(lambda: sweep(make({kind!r}), write_of({kind!r}, 'fit'), snapshot, {SWEEP}))",
     None)
    for kind in KINDS[1:]
]


# Places where an interrupt or a refused row used to leave an index half-written.
NAMED = [
    # update checks every row and id before the first change
    ("vector-update-nan-in-second-row", """
index, ref = make_index("vector"), make_index("vector")
rows = V[30:32].copy()
rows[1, 0] = float("nan")
try:
    index.update(["d0", "d1"], rows)
except ValueError:
    pass
else:
    raise AssertionError("a NaN row was accepted")
assert snapshot(index) == snapshot(ref)
""", None),
    ("vector-update-unknown-second-id", """
index, ref = make_index("vector"), make_index("vector")
try:
    index.update(["d0", "nope"], V[30:32])
except KeyError as e:
    assert e.args == ("nope",)
else:
    raise AssertionError("an unknown id was accepted")
assert snapshot(index) == snapshot(ref)
""", None),
    # the binary stage's rows went, then numpy's Python code ran the handler
    ("vector-delete-first-call", """
state_is_before_or_after("vector", "delete", lambda w, i: interrupt_when(first_call, w, i))
""", None),
    # the binary stage's row 0 was replaced, then the code store's encoding of row 1 ran Python code
    ("vector-update-last-event", """
state_is_before_or_after("vector", "update",
                         lambda w, i: interrupt_at(count_events(w, make_index("vector")), w, i))
""", None),
] + [
    # the package had bound its new score tables when the interrupt landed
    (f"relevance-{name}-at-{attr}", f"""
state_is_before_or_after("relevance", {name!r},
                         lambda w, i: interrupt_when(at_line("bm25s", "index", "self.{attr} ="), w, i))
""", None)
    for name in WRITE_NAMES
    for attr in ("vocab_dict", "unique_token_ids_set")
] + [
    # an add of the postings and hash-match indexes hashed its ids while it put them in
    (f"{kind}-{name}-ids-interrupted-in-their-own-code", f"interrupted_in_every_id_call({kind!r}, {name!r})\n", None)
    for kind in KINDS
    for name in ["add", "update", "delete"]
]

# Deletes from a vector index large enough that a timer lands inside one; the
# handler raises KeyboardInterrupt as Ctrl-C's would.
SIGNAL_LOOP = """
import random, signal, time
from korvex_engine.indexes._korvex_impl import _KorvexCore

def on_alarm(signum, frame):
    raise KeyboardInterrupt

rng = np.random.default_rng(5)
big = rng.normal(size=(400_000, 8)).astype("float32")
index = _KorvexCore()
index.add(["r%d" % i for i in range(len(big))], big)
took = []
for victim in ["r0", "r1", "r2"]:
    start = time.perf_counter()
    index.delete([victim])
    took.append(time.perf_counter() - start)
took = min(took)  # a timer below it lands inside most deletes
signal.signal(signal.SIGALRM, on_alarm)
random.seed(3)
interrupted = 0
for trial in range(10):
    victims = random.sample(index.ids[:-1], 2)
    rows = index.size
    try:
        signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0, took))
        index.delete(victims)
        signal.setitimer(signal.ITIMER_REAL, 0)
    except KeyboardInterrupt:
        signal.setitimer(signal.ITIMER_REAL, 0)
        interrupted += 1
    n = len(index.ids)
    assert n == index.size == index.coreindex.rows, (n, index.size, index.coreindex.rows)
    held = [v in index.ids for v in victims]
    assert (n, held) in ((rows, [True, True]), (rows - 2, [False, False])), (rows, n, held)
    last = int(index.ids[-1][1:])
    assert index.search(big[last], 1)[0].id == index.ids[-1]
signal.signal(signal.SIGALRM, signal.SIG_DFL)
assert interrupted > 0, "no timer fired within %.3f s" % took
"""


@pytest.fixture(scope="module")
def outcomes(isolated):
    """Every case's outcome, the sweeps split over several children run side by side."""
    groups = [[(n, c) for n, c, _ in SWEEPS if n.startswith(f"{kind}-{name}")] for kind in KINDS
              for name in WRITE_NAMES + ["first"]]
    groups.append([(n, c) for n, c, _ in NAMED])
    groups.append([("vector-delete-signal-loop", SIGNAL_LOOP)])
    with ThreadPoolExecutor(max_workers=len(groups)) as pool:
        parts = list(pool.map(lambda cases: isolated(cases, PRELUDE, 240.0), groups))
    return {name: out for part in parts for name, out in part.items()}


@pytest.mark.parametrize("name", [n for n, _, _ in SWEEPS])
def test_sweep(outcomes, name):
    assert outcomes[name] == "ok", outcomes[name]


@pytest.mark.parametrize("name", [n for n, _, _ in NAMED])
def test_named_fault(outcomes, name):
    assert outcomes[name] == "ok", outcomes[name]


def test_vector_delete_under_a_real_signal(outcomes):
    assert outcomes["vector-delete-signal-loop"] == "ok", outcomes["vector-delete-signal-loop"]
