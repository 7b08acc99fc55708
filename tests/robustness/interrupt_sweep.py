"""Interrupt sweeps: a KeyboardInterrupt at every n-th trace event of a write.

A signal handler's exception (Ctrl-C, a SIGALRM timeout) lands wherever the
interpreter runs Python code: in library code, in numpy's Python functions, in a
callback the write makes. A trace hook reproduces that deterministically: it counts
the call, line and return events of every frame the write runs (except frames of the
test's own code, that is of the file that defines the write callable, and of this
file) and raises KeyboardInterrupt at the n-th one.

    from interrupt_sweep import sweep, saved_files

    def snapshot(index):
        return list(index.ids), index.search_raw(QUERIES, 3), saved_files(index)

    sweep(make, lambda index: index.delete(["d1", "d3"]), snapshot)

`sweep` builds a fresh index with `make()` for every point, runs the write with the
hook armed, and requires the index afterwards to be in its state before the write
or its state after it (equal snapshots), and, when it is in the state before, a
retry of the write to succeed and give the state after. An AssertionError names the
first point that broke this. The module needs nothing but the standard library, so
a child interpreter can load it by path (see `load`).
"""

import linecache
import os
import shutil
import sys
import tempfile
from pathlib import Path

_HERE = os.path.abspath(__file__)
_COUNTED = ("call", "line", "return")


class Fired(KeyboardInterrupt):
    """The interrupt the hook raises (a KeyboardInterrupt, so `except Exception` lets it by)."""


class CountingId(str):
    """A str id whose __hash__ and __eq__ call `_tick` first: code of the caller's
    own (or a signal handler) running inside a write, wherever ids are compared."""

    def _tick(self):
        pass

    def __hash__(self):
        self._tick()
        return str.__hash__(self)

    def __eq__(self, other):
        self._tick()
        return str.__eq__(self, other)


def load():
    """This module, for a child interpreter: ``sys.path`` gets this directory."""
    here = os.path.dirname(_HERE)
    if here not in sys.path:
        sys.path.insert(0, here)
    import interrupt_sweep

    return interrupt_sweep


def _own_files(fn):
    files = {_HERE}
    code = getattr(fn, "__code__", None)
    if code is not None:
        files.add(os.path.abspath(code.co_filename) if not code.co_filename.startswith("<") else code.co_filename)
    return files


class _Hook:
    """A trace function that counts events outside `skip` and calls `decide` at each."""

    def __init__(self, skip, decide):
        self.skip = skip
        self.decide = decide
        self.events = 0
        self.fired = None  # (event, function, file, line) where the interrupt was raised

    def _skipped(self, frame):
        name = frame.f_code.co_filename
        return name in self.skip or (not name.startswith("<") and os.path.abspath(name) in self.skip)

    def global_trace(self, frame, event, arg):
        if self._skipped(frame):
            return None
        self._event(frame, event)
        return self.local_trace

    def local_trace(self, frame, event, arg):
        if event in _COUNTED:
            self._event(frame, event)
        return self.local_trace

    def _event(self, frame, event):
        self.events += 1
        if self.fired is None and self.decide(self.events, frame, event):
            self.fired = (event, frame.f_code.co_name, frame.f_code.co_filename, frame.f_lineno)
            raise Fired("interrupt at event %d (%s in %s, %s:%d)" % ((self.events,) + self.fired))


def run_traced(fn, arg, decide):
    """Runs ``fn(arg)`` under a hook that raises at the first event `decide(n, frame,
    event)` accepts. Returns (events counted, where it fired or None, exception or None);
    only the hook's own interrupt is caught."""
    hook = _Hook(_own_files(fn), decide)
    error = None
    sys.settrace(hook.global_trace)
    try:
        fn(arg)
    except Fired as e:
        error = e
    finally:
        sys.settrace(None)
    return hook.events, hook.fired, error


def count_events(fn, arg):
    """How many counted events ``fn(arg)`` runs."""
    return run_traced(fn, arg, lambda n, frame, event: False)[0]


def interrupt_at(n, fn, arg):
    """Runs ``fn(arg)`` with an interrupt at its n-th event; where it fired, or None."""
    return run_traced(fn, arg, lambda i, frame, event: i == n)[1]


def interrupt_when(predicate, fn, arg):
    """Runs ``fn(arg)`` with an interrupt at the first event ``predicate(frame, event)``
    accepts; where it fired, or None when no event matched."""
    return run_traced(fn, arg, lambda i, frame, event: predicate(frame, event))[1]


def at_line(path_part, function, text):
    """A predicate for `interrupt_when`: the line event, in a function named `function`
    of a file whose path contains `path_part`, of the line whose source contains `text`."""

    def predicate(frame, event):
        code = frame.f_code
        if event != "line" or code.co_name != function or path_part not in code.co_filename:
            return False
        return text in linecache.getline(code.co_filename, frame.f_lineno)

    return predicate


def first_call(frame, event):
    """A predicate for `interrupt_when`: the first call event."""
    return event == "call"


def saved_files(index, save=None):
    """{relative path: bytes} of a save of `index` (``index.save(directory)`` unless
    `save(index, directory)` is given), written to a fresh temporary directory."""
    root = tempfile.mkdtemp(prefix="korvex-sweep-")
    try:
        target = os.path.join(root, "saved")
        (save or (lambda i, d: i.save(d)))(index, target)
        out = {}
        for path in sorted(Path(target).rglob("*")):
            if path.is_file():
                out[str(path.relative_to(target))] = path.read_bytes()
        return out
    finally:
        # Untraced: the standard library's rmtree closes a descriptor twice when an
        # interrupt lands between its close and the flag that records it, and this
        # clean-up is the harness's, not the code under test.
        trace = sys.gettrace()
        sys.settrace(None)
        try:
            shutil.rmtree(root, ignore_errors=True)
        finally:
            sys.settrace(trace)


def _describe(a, b):
    """Where two snapshots first differ, briefly."""
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                return "item %d: %s" % (i, _describe(x, y))
    if isinstance(a, dict) and isinstance(b, dict):
        for key in sorted(set(a) | set(b), key=str):
            if a.get(key) != b.get(key):
                return "key %r: %s" % (key, _describe(a.get(key), b.get(key)))
    return "%.200r != %.200r" % (a, b)


def _safe(snapshot, index):
    try:
        return snapshot(index)
    except Exception as e:  # a broken index may fail the snapshot itself
        return ("snapshot raised", type(e).__name__, str(e)[:300])


class SweepResult:
    def __init__(self, events, points, interrupted):
        self.events, self.points, self.interrupted = events, points, interrupted

    def __repr__(self):
        return "SweepResult(events=%d, points=%d, interrupted=%d)" % (self.events, self.points, self.interrupted)


def sweep(make, write, snapshot, stride=None, max_points=80, ends=30, retry=True):
    """Interrupts `write(make())` at every `stride`-th event (by default, a stride that
    gives about `max_points` points) and at each of the first and last `ends` events,
    where a write checks its arguments and commits, and checks each time that the index
    is in its state before or after the write; see the module text. Returns a
    SweepResult."""
    warm = make()  # first runs fill caches (imports, compiled code) that later runs skip
    write(warm)
    index = make()
    before = _safe(snapshot, index)
    events = count_events(write, index)
    after = _safe(snapshot, index)
    assert before != after, "the write changes nothing the snapshot sees"
    if events == 0:  # no Python code runs inside the write: nothing can land in it
        return SweepResult(0, 0, 0)
    if stride is None:
        stride = max(1, events // max_points)
    points = set(range(1, events + 1, stride))
    points.update(range(1, min(events, ends) + 1), range(max(1, events - ends + 1), events + 1))
    points = sorted(points)
    interrupted = 0
    for n in points:
        index = make()
        fired = interrupt_at(n, write, index)
        interrupted += fired is not None
        state = _safe(snapshot, index)
        where = "event %d of %d (%s)" % (n, events, "%s in %s at %s:%d" % fired if fired else "write finished")
        if state == after:
            continue
        assert state == before, "interrupt at %s: neither before nor after; differs from before at %s" % (
            where, _describe(before, state))
        if retry:
            try:
                write(index)
            except Exception as e:
                raise AssertionError("interrupt at %s: state as before, but the retry raised %s: %s" % (
                    where, type(e).__name__, e)) from e
            state = _safe(snapshot, index)
            assert state == after, "interrupt at %s: the retry differs from the write at %s" % (
                where, _describe(after, state))
    return SweepResult(events, len(points), interrupted)
