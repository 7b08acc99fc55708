"""A caller's timeout landing anywhere in a save or a load, every kind: a signal
handler (a per-request timer, pytest-timeout) may raise any class, one deriving from
ValueError or TypeError, or TimeoutError itself. A profile hook raises one at the
n-th point where a handler can run (a Python function of the package or of the
path and logging modules it calls starting or returning, a C function they call
returning), for every n. Each time: the caller gets its own exception or the call
completes; a completed load answers with the saved ids ("d17", never "17"); the
directory loads as the old save or the new one, and nothing is written outside it;
no descriptor is left open, logging's lock is free and no save stays open.

Found this way, before: pathlib's exists() took a ValueError for "no ids.json" (a load
without its ids); os.path.commonpath re-raised one as its own, and the file was saved
on its own, outside the save's exchange; pathlib's "/" took a TypeError for an operand
it cannot join, and a part of the index went to "./NotImplemented"; realpath and
mkdir(exist_ok=True) took a TimeoutError for an answer; a descriptor opened before
its try leaked; getLogger per index left logging's lock held.

No hook raises as a C function is called (a signal handler runs after one returns,
or at the start of Python code, never in between), nor inside numpy or the BM25
package: signal handlers wait for their reads and writes of saved files (a real
SIGALRM placed inside them, below)."""

from pathlib import Path

import pytest

PRELUDE = r"""
import genericpath, logging, os, pathlib, posixpath, shutil, sys, tempfile, threading
sys.path.insert(0, @HERE@)
import korvex_engine
import thread_workloads as W
from korvex_engine import _persistence as P
from korvex_engine._registry import load_engine_from_directory


class Slow(ValueError):  # (a time limit of the caller's own)
    __module__ = "service.limits"  # (code run by exec would be "builtins")


class Stuck(TypeError):
    __module__ = "service.limits"


CLASSES = {"value": Slow, "type": Stuck, "timeout": TimeoutError}
PACKAGE = os.path.dirname(korvex_engine.__file__) + os.sep
LIBRARY = {m.__file__ for m in (pathlib, posixpath, genericpath, logging, os)}
EVENTS = ("call", "return", "c_return")


def counted(frame):
    # The package's code, and those modules run for it (by its Python code or its
    # native code, which the harness calls), not for the libraries it calls.
    name = frame.f_code.co_filename
    if name.startswith(PACKAGE):
        return True
    if name not in LIBRARY:
        return False
    while frame is not None and frame.f_code.co_filename in LIBRARY:
        frame = frame.f_back
    return frame is None or frame.f_code.co_filename.startswith((PACKAGE, "<"))


class Hook:
    # Raises `error` at the n-th counted event.
    def __init__(self, n, error):
        self.n, self.error, self.count, self.fired = n, error, 0, None

    def __call__(self, frame, event, arg):
        if self.fired is None and event in EVENTS:
            name = frame.f_code.co_filename
            if counted(frame):
                self.count += 1
                if self.count == self.n:
                    self.fired = "%s %s (%s:%d)" % (event, frame.f_code.co_name, os.path.basename(name), frame.f_lineno)
                    raise self.error("timeout")


def hooked(fn, n, error):
    hook = Hook(n, error)
    out, caught = None, None
    sys.setprofile(hook)
    try:
        out = fn()
    except BaseException as e:
        caught = e
    finally:
        sys.setprofile(None)
    return hook, out, caught


BASE = {"filtered": "hybrid", "registry": "hashmatch"}


def answers(kind, index):
    if kind == "store":
        return tuple(index.positions("n >= 2", ["staff"]).tolist())
    if kind == "filtered":
        found = index.search(query_text=W.TEXTS[5], query_vector=W.VECTORS[5], k=10, filter="n >= 2", roles=["staff"])
    else:
        found = W._search(index, BASE.get(kind, kind))
    if kind == "streaming":
        return tuple(np.asarray(a).tobytes() for a in found)
    return tuple((r.id, round(float(r.score), 5)) for r in found)


def grow(kind, index):
    rows = list(range(W.N, W.N + 8))
    if kind == "streaming":
        index.add_batch([W.TEXTS[r] for r in rows], W.VECTORS[rows])
    elif kind == "store":
        index.add(["n%d" % r for r in rows], [{"n": 3}] * 8)
    elif kind == "filtered":
        W._add(index, "hybrid", rows, ["n%d" % r for r in rows], metadata=[{"n": 3}] * 8, roles=[["staff"]] * 8)
    else:
        W._add(index, BASE.get(kind, kind), rows, ["n%d" % r for r in rows])


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def sweep(kind, op, cls, most=400):
    # Every n (or, past `most` points, every k-th n spread over them).
    error = CLASSES[cls]
    work = tempfile.mkdtemp()
    os.chdir(work)  # (a path that is no path would be written here)
    index = W.build(BASE.get(kind, kind), kind == "filtered")
    pristine, target = os.path.join(work, "pristine"), os.path.join(work, "idx")
    index.save(pristine)
    load = load_engine_from_directory if kind == "registry" else type(index).load
    old = answers(kind, load(pristine))
    new = None
    if op == "save":
        grow(kind, index)
        new = answers(kind, index)

    def fresh():
        if os.path.lexists(target):
            shutil.rmtree(target)
        shutil.copytree(pristine, target)

    run = (lambda: load(target)) if op == "load" else (lambda: index.save(target))
    fresh()
    run()
    fresh()
    events = hooked(run, 0, error)[0].count
    problems = []
    fds = open_fds()
    for n in range(1, events + 1, max(1, events // most)):
        if op == "save":
            fresh()
        hook, out, caught = hooked(run, n, error)
        at = hook.fired or "nowhere (event %d of %d)" % (n, events)
        if hook.fired is None and caught is not None:
            problems.append("%r with nothing raised" % caught)
        elif hook.fired is not None and caught is None:
            problems.append("lost at " + at)
        elif hook.fired is not None and type(caught) is not error:
            problems.append("%s: %s instead, at %s" % (type(caught).__name__, str(caught)[:80], at))
        if out is not None and answers(kind, out) != old:
            problems.append("a load that answers otherwise than saved, at " + at)
        out = caught = None
        if op == "save":
            try:
                state = answers(kind, load(target))
            except Exception as e:
                state = "%s: %s" % (type(e).__name__, str(e)[:80])
            if state not in (old, new):
                problems.append("the directory loads as neither save (%s), at %s" % (str(state)[:80], at))
            if sorted(os.listdir(work)) != ["idx", "pristine"]:
                problems.append("%s written outside the index, at %s" % (sorted(os.listdir(work)), at))
        if open_fds() != fds:
            gc.collect()
            if open_fds() != fds:
                problems.append("%+d descriptors, at %s" % (open_fds() - fds, at))
                fds = open_fds()
        if logging._lock._is_owned():
            problems.append("logging's lock held, at " + at)
            while logging._lock._is_owned():
                logging._lock.release()
        if P._stack():
            problems.append("a save left open, at " + at)
            del P._stack()[:]
        if len(problems) >= 5:
            break
    # Another thread takes logging's lock at once.
    t = threading.Thread(target=logging.getLogger, args=("korvex-sweep",))
    t.start()
    t.join(5)
    assert not t.is_alive(), "logging's lock is held"
    os.chdir("/")
    shutil.rmtree(work, ignore_errors=True)
    assert not problems, "%s %s %s: %d events; %s" % (kind, op, cls, events, "; ".join(problems))
""".replace("@HERE@", repr(str(Path(__file__).resolve().parent)))

KINDS = ["vector", "postings", "hashmatch", "bm25", "hybrid", "streaming", "filtered", "store", "registry"]
CASES = [
    (f"{kind}-{op}-{cls}", f"sweep({kind!r}, {op!r}, {cls!r}{', most=100' if op == 'save' else ''})", None)
    for kind in KINDS
    for op in ("load", "save")
    for cls in ("value", "type", "timeout")
    if not (kind == "registry" and op == "save")
]
TIMEOUT = 240.0  # per case: a hang guard
CHUNK = 6  # (cases to a child: the parts run side by side)


def test_a_callers_timeout_anywhere_in_a_save_or_a_load(table, case):
    table.check(case)


# A timeout in the check of whether a file lies inside the save, then a second
# interrupt (Ctrl-C, another timer) as the save commits. The check took a ValueError
# for "outside": the file was saved on its own, straight into the directory, and the
# interrupt left the old save's other files beside it (new ids over old vectors).
MIXED = PRELUDE + r"""
def inside_check(frame):
    while frame is not None:
        if frame.f_code.co_name == "_inside" and frame.f_code.co_filename.startswith(PACKAGE):
            return True
        frame = frame.f_back
    return False


from korvex_engine._persistence import scopes

real_commit = scopes._commit


def interrupted_commit(save):
    # KeyboardInterrupt as the save's own commit starts (not a single file's).
    if save.root is not None:
        raise KeyboardInterrupt("commit")
    return real_commit(save)


class Once:
    # `error` at the n-th event inside the check (a hook that raises is unset).
    def __init__(self, n, error):
        self.n, self.error, self.count, self.fired = n, error, 0, None

    def __call__(self, frame, event, arg):
        if self.fired is None and event in EVENTS and inside_check(frame):
            self.count += 1
            if self.count == self.n:
                self.fired = "%s %s" % (event, frame.f_code.co_name)
                raise self.error("timeout")


def mixed(cls):
    error = CLASSES[cls]
    work = tempfile.mkdtemp()
    index = W.build("vector", False)
    pristine, target = os.path.join(work, "pristine"), os.path.join(work, "idx")
    index.save(pristine)
    old = answers("vector", type(index).load(pristine))
    grow("vector", index)
    n, problems = 0, []
    while True:
        n += 1
        shutil.copytree(pristine, target)
        hook = Once(n, error)
        scopes._commit = interrupted_commit
        sys.setprofile(hook)
        try:
            index.save(target)
            caught = None
        except BaseException as e:
            caught = e
        finally:
            sys.setprofile(None)
            scopes._commit = real_commit
        if hook.fired is None:
            break
        if type(caught) is not error:
            problems.append("%r at %s" % (caught, hook.fired))
        try:
            state = answers("vector", type(index).load(target))
        except ValueError as e:
            state = str(e)[:100]
        if state != old:
            problems.append("the directory changed (%s), at %s" % (str(state)[:100], hook.fired))
        shutil.rmtree(target)
    assert n > 1, "no check of whether a file lies inside the save"
    problems.sort(key=lambda p: not p.startswith("the directory"))
    assert not problems, "%d of %d: %s" % (len(problems), n - 1, "; ".join(problems[:4]))
"""


@pytest.mark.parametrize("cls", ["value", "type", "timeout"])
def test_a_timeout_in_the_check_of_a_files_place_never_saves_it_on_its_own(isolated, cls):
    out = isolated([("mixed", f"mixed({cls!r})")], MIXED, timeout=120.0)
    assert out["mixed"] == "ok", out["mixed"]


# A real SIGALRM, its handler raising the caller's class, placed inside bm25s's or
# numpy's reads and writes of saved files, which took the exception for a fault of
# the file or of their own: numpy's check in np.fromfile and ndarray.tofile of whether
# it was handed a path ("not a path": a good model "cannot be read"), pathlib's "/" in
# bm25s's load ("unsupported operand"), its Path.exists() ("Non-occurrence array not
# found"), numpy's dtype check of a .npy header ("descr is not a valid dtype"). The
# handler runs once the call returns: the caller gets its own exception, and the
# directory loads as before (a save's as the old save or the new one).
HELD = PRELUDE + r"""
import signal
from korvex_engine.indexes._bm25_impl import _RelevanceCore
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._sharded_impl import _StreamingCore
from korvex_engine._guarded_index import FilteredIndex

INNER = {"bm25": lambda: _RelevanceCore(), "bm25+": lambda: _RelevanceCore(method="bm25+"),
         "bm25l": lambda: _RelevanceCore(method="bm25l"), "hybrid": _BraidCore, "vector": _KorvexCore}
SEARCHED = {"bm25+": "bm25", "bm25l": "bm25"}


def made(kind):
    base = kind.replace("filtered ", "")
    if base == "streaming":
        index = _StreamingCore()
        index.add_batch(W.TEXTS[:W.N], W.VECTORS[:W.N])
        return index
    index = INNER[base]()
    if base != kind:
        index = FilteredIndex(index)
        W._add(index, SEARCHED.get(base, base), list(range(W.N)), W.IDS, metadata=W.METADATA, roles=W.ROLES)
    else:
        W._add(index, SEARCHED.get(base, base), list(range(W.N)), W.IDS)
    return index


def found(kind, index):
    base = kind.replace("filtered ", "")
    extra = {"filter": "n >= 2", "roles": ["staff"]} if base != kind else {}
    hits = W._search(index, SEARCHED.get(base, base), **extra)
    if base == "streaming":
        return tuple(np.asarray(a).tobytes() for a in hits)
    return tuple((r.id, round(float(r.score), 5)) for r in hits)


def grow_by_one(kind, index):
    base = kind.replace("filtered ", "")
    if base == "streaming":
        index.add_batch([W.TEXTS[W.N]], W.VECTORS[[W.N]])
        return
    extra = {"metadata": [{"n": 3}], "roles": [["staff"]]} if base != kind else {}
    W._add(index, SEARCHED.get(base, base), [W.N], ["n%d" % W.N], **extra)


def inside(where, frame, event, arg, state):
    # Whether the profile event is the placement's: the first Python call inside the
    # named C function, or the call the library's own except clause would catch.
    code = frame.f_code
    caller = frame.f_back.f_code if frame.f_back is not None else None
    if where in ("fromfile", "tofile"):
        if event in ("c_call", "c_return", "c_exception") and getattr(arg, "__name__", "") == where:
            state["in"] = event == "c_call"
        return event == "call" and state.get("in", False)
    outer = frame.f_back.f_back.f_code.co_filename if caller is not None and frame.f_back.f_back else ""
    if where == "exists":
        return event == "call" and code.co_name == "stat" and caller.co_name == "exists" and "bm25s" in outer
    if where == "truediv":
        return event == "call" and code.co_name == "_make_child" and caller.co_name == "__truediv__" and "bm25s" in outer
    return event == "call" and code.co_name == "descr_to_dtype"  # "header"


def timer_inside(where, kind, op, cls):
    error = CLASSES[cls]
    work = tempfile.mkdtemp()
    index = made(kind)
    target = os.path.join(work, "idx")
    index.save(target)
    load = type(index).load
    old = found(kind, load(target))
    new = None
    if op == "save":
        grow_by_one(kind, index)
        new = found(kind, index)

    def handler(signum, frame):
        raise error("timeout")

    state, fired = {}, []

    def profile(frame, event, arg):
        if not fired and inside(where, frame, event, arg, state):
            fired.append(1)
            signal.raise_signal(signal.SIGALRM)

    fds = open_fds()
    before = signal.signal(signal.SIGALRM, handler)
    sys.setprofile(profile)
    try:
        load(target) if op == "load" else index.save(target)
        caught = None
    except BaseException as e:
        caught = e
    finally:
        sys.setprofile(None)
        signal.signal(signal.SIGALRM, before)
    assert fired, "no such call"
    assert type(caught) is error, repr(caught)
    assert found(kind, load(target)) in (old, new)
    caught = None
    gc.collect()
    assert open_fds() == fds
    shutil.rmtree(work)
"""

PLACEMENTS = [
    ("fromfile", "load", "timeout", ["bm25", "hybrid", "filtered bm25", "filtered hybrid"]),
    ("tofile", "save", "timeout", ["bm25", "hybrid", "filtered bm25", "streaming"]),
    ("exists", "load", "value", ["bm25+", "bm25l"]),
    ("header", "load", "type", ["hybrid", "streaming", "filtered vector"]),
    ("header", "save", "type", ["streaming"]),
    ("truediv", "load", "type", ["bm25", "hybrid", "filtered bm25", "streaming"]),
]
HELD_CASES = [(f"{where}-{op}-{cls}-{kind}", f"timer_inside({where!r}, {kind!r}, {op!r}, {cls!r})")
              for where, op, cls, kinds in PLACEMENTS for kind in kinds]


@pytest.fixture(scope="module")
def held_outcomes(isolated):
    return isolated(HELD_CASES, HELD, timeout=120.0)


@pytest.mark.parametrize("name", [name for name, _ in HELD_CASES])
def test_a_timer_inside_the_libraries_reads_and_writes_reaches_the_caller(held_outcomes, name):
    assert held_outcomes[name] == "ok", held_outcomes[name]
