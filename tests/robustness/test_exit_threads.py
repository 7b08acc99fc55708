"""The interpreter exits cleanly (status 0, output flushed) while daemon threads are
inside searches, writes, saves and loads of every kind. CPython 3.11 ends such a
thread with pthread_exit when it retakes the interpreter lock during finalisation;
an unwind through one of our frames used to abort the exit (status 134)."""

import os
import runpy
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
_WORKLOADS = runpy.run_path(str(HERE / "thread_workloads.py"))
KINDS, OPS = _WORKLOADS["KINDS"], _WORKLOADS["OPS"]
TIMEOUT = 60 * float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
# Until a child's threads have each made a call: saves of an index grown to dozens of
# shards sync each file, and beside other busy children on two cores the first ones
# took 20-70 s. Only the exit that follows is held to TIMEOUT.
SETUP_TIMEOUT = 4 * TIMEOUT
# Each case runs in this many fresh interpreters (before the fix 30 of 30 aborted).
REPEATS = 3

_CHILD = r"""
import faulthandler, sys, threading, time
faulthandler.enable()
sys.path.insert(0, {here!r})
from thread_workloads import workloads

kind, filtered, ops, per_op, directory = sys.argv[1], sys.argv[2] == "1", sys.argv[3].split(","), int(sys.argv[4]), sys.argv[5]
calls = workloads(kind, filtered, directory)
running = []

def loop(fn, entered):
    while True:
        try:
            fn()
        except Exception:  # a write refused beside a search; the loop goes on
            pass
        entered.set()

for op in ops:
    for _ in range(per_op):
        entered = threading.Event()
        threading.Thread(target=loop, args=(calls[op], entered), daemon=True).start()
        running.append(entered)
for entered in running:
    entered.wait()
time.sleep(0.05)
print("exiting with", len(running), "threads")  # left in the buffer: the exit must flush it
"""

TARGETS = [(kind, filtered) for kind in KINDS for filtered in (False, True)] + [("store", False)]
# Every operation at once, one and two threads each, and writes alone. The vector,
# text and hybrid indexes take no lock: a write beside another call on them needs the
# caller's own lock, so their "all" leaves writes out.
MODES = [("all", 1), ("all", 2), ("write", 1)]
LOCKED = {"streaming", "store"}
EXIT_CASES = [
    pytest.param(
        kind,
        filtered,
        op,
        per_op,
        id=f"{kind}{'-filtered' if filtered else ''}-{op}x{per_op}",
    )
    for kind, filtered in TARGETS
    for op, per_op in MODES
]


def _run(kind, filtered, op, per_op, directory):
    every = OPS if filtered or kind in LOCKED else [o for o in OPS if o != "write"]
    ops = ",".join(every) if op == "all" else op
    code = _CHILD.format(here=str(HERE)) + _RETURNS
    args = [sys.executable, "-P", "-c", code, kind, "1" if filtered else "0", ops, str(per_op), directory]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines, returned = [], threading.Event()

    def read_stderr():
        for line in proc.stderr:
            lines.append(line)
            if line == "main returns\n":
                returned.set()

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + SETUP_TIMEOUT
        while not returned.wait(0.1) and proc.poll() is None and time.monotonic() < deadline:
            pass
        if proc.poll() is not None:
            reader.join()  # the marker may still be in the pipe
        failed = None
        if not returned.is_set():
            failed = ("ended before the main thread returned" if proc.poll() is not None
                      else "hung: still setting up after %.0f s" % SETUP_TIMEOUT)
        else:
            try:
                proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                failed = "hung: still running %.0f s after the main thread returned" % TIMEOUT
    finally:
        proc.kill()
        proc.wait()
        reader.join()
        out = proc.stdout.read()
        proc.stdout.close()
        proc.stderr.close()
    err = "".join(line for line in lines if line != "main returns\n")
    if failed:
        return "%s: status %s, stdout %r, stderr %s" % (failed, proc.returncode, out, err[-1500:])
    threads = len(ops.split(",")) * per_op
    if proc.returncode == 0 and out == "exiting with %d threads\n" % threads:
        return "ok"
    return "status %d, stdout %r, stderr %s" % (proc.returncode, out, err[-1500:])


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case's runs, started at once (one child interpreter each)."""
    root = tmp_path_factory.mktemp("exit")
    jobs = {}
    with ThreadPoolExecutor(max_workers=max(2, len(os.sched_getaffinity(0)))) as pool:
        for p in EXIT_CASES:
            for r in range(REPEATS):
                directory = root / f"{p.id}-{r}"
                directory.mkdir()
                jobs.setdefault(p.id, []).append(pool.submit(_run, *p.values, str(directory)))
        return {name: [f.result() for f in futures] for name, futures in jobs.items()}


@pytest.mark.parametrize("kind, filtered, op, per_op", EXIT_CASES)
def test_exit_with_daemon_threads_inside_calls(outcomes, request, kind, filtered, op, per_op):
    got = outcomes[request.node.callspec.id]
    assert got == ["ok"] * REPEATS, got


# A daemon thread inside one of our calls runs Python code of the caller's own (an
# inner index) for longer than the exit waits for the calls under way: it is stopped
# there, and the exit still ends with status 0 and its output flushed (it used to
# crash while the interpreter was finalised beside it).
_LONG = r"""
import sys, threading, time
from korvex_engine._guarded_index import FilteredIndex

def busy():
    started.set()
    end = time.monotonic() + 120
    swallow = sys.argv[2] == "swallowing"
    while True:
        try:
            while time.monotonic() < end:
                pass
            return
        except SystemExit:
            # The first one is swallowed, as a ctypes callback inside a numba
            # compile does; the thread must still be stopped inside the call.
            if swallow:
                swallow = False
                sys.stderr.write("swallowed\n")
                continue
            if sys.argv[2] == "swallowing":
                sys.stderr.write("stopped\n")
            raise

class Inner:
    def __init__(self):
        self.ids = []
    size = property(lambda self: len(self.ids))
    def add(self, ids, texts):
        if ids == ["slow"]:
            busy()
        self.ids.extend(ids)
    def delete(self, ids):
        self.ids = [i for i in self.ids if i not in ids]
    def search(self, query, k=10, candidates=None):
        if query == "slow":
            busy()
        return self.ids[:k]

started = threading.Event()
index = FilteredIndex(Inner())
index.add(["a"], ["a"], metadata=[{"n": 1}])
call = {
    "search": lambda: index.search("slow", filter="n >= 0"),
    "add": lambda: index.add(["slow"], ["slow"], metadata=[{"n": 2}]),
}[sys.argv[1]]
threading.Thread(target=call, daemon=True).start()
started.wait()
print("exiting")  # left in the buffer: the exit must flush it
"""


@pytest.mark.parametrize("call, how", [("search", "plain"), ("add", "plain"), ("search", "swallowing")])
def test_exit_beside_long_python_work_inside_a_call(call, how):
    # The exit waits 10 s for the call, then as long again once it is stopped.
    # SystemExit is raised into the call until it ends: one swallowed where it
    # landed used to leave the call running Python code as the interpreter was
    # finalised, and CPython's end of the thread then ran the call's clean-up
    # without the interpreter lock (a crash at exit, 1 run in 3 on a loaded machine).
    proc = subprocess.run([sys.executable, "-P", "-c", _LONG, call, how], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert (proc.returncode, proc.stdout) == (0, "exiting\n"), proc.stderr[-1500:]
    # Stopped again after the swallowed one, and before finalisation.
    assert proc.stderr == ("swallowed\nstopped\n" if how == "swallowing" else ""), proc.stderr[-1500:]


# Daemon threads writing and searching a store (alone, or inside a filtered index) as
# the main thread returns: one of them, parked by the exit inside a store call, holds
# the store's lock while another waits for that lock. The exit does not wait for a
# lock wait; it used to wait 10 s for it, raise SystemExit where it could not be seen
# and wait 10 s more. Three children each, side by side.
QUICK_EXIT = 8 * float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
_RETURNS = "sys.stderr.write('main returns\\n'); sys.stderr.flush()\n"


def _exit_time(kind, filtered, ops, directory):
    code = _CHILD.format(here=str(HERE)) + _RETURNS
    args = [sys.executable, "-P", "-c", code, kind, "1" if filtered else "0", ops, "1", directory]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            if line == "main returns\n":
                break
        try:
            proc.wait(timeout=QUICK_EXIT)
        except subprocess.TimeoutExpired:
            return "still running %.0f s after the main thread returned" % QUICK_EXIT
        return "ok" if proc.returncode == 0 else "status %d: %s" % (proc.returncode, proc.stderr.read()[-1500:])
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


@pytest.mark.parametrize(
    "kind, filtered, ops",
    [("store", False, "search,write,search,write"), ("postings", True, "search,search,search,write")],
    ids=["store", "filtered"],
)
def test_exit_beside_a_thread_waiting_for_a_store_lock(tmp_path, kind, filtered, ops):
    for r in range(3):
        (tmp_path / str(r)).mkdir()
    with ThreadPoolExecutor(3) as pool:
        runs = [pool.submit(_exit_time, kind, filtered, ops, str(tmp_path / str(r))) for r in range(3)]
        got = [f.result() for f in runs]
    assert got == ["ok"] * 3, got


# A save or load inside one of the package's calls polls for a directory's lock that
# is held for good at exit: a save waits for a load stuck on another thread, or a
# hybrid index's load (of its text side) waits behind a save's notice, a commit's
# exclusive lock or the marker of a commit entry by entry that are never let go. Such a
# poll is a lock wait: the exit does not wait for it (it used to wait 10 s, then raise
# SystemExit into the thread). The main thread returns once the poll is under way.
_POLL = r"""
import os, sys, threading, time, fcntl
import numpy as np
from korvex_engine._persistence import load_consistently
from korvex_engine._persistence.common import _aside_name
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._posting_impl import _TextCore

case, directory = sys.argv[1], sys.argv[2]
side = os.path.join(directory, "text")
index = _BraidCore(text_index=_TextCore(), vector_index=_KorvexCore())
vectors = np.random.default_rng(0).normal(size=(20, 8)).astype(np.float32)
index.add(["d%d" % i for i in range(20)], texts=["w%d w%d" % (i, i % 3) for i in range(20)], vectors=vectors)
index.save(directory)

def loading(frame):  # the directory the innermost load under way reads
    while frame is not None and frame.f_code.co_name != "load_consistently":
        frame = frame.f_back
    return frame is not None and frame.f_locals.get("path")

def waiting_in(thread, name):  # (a hybrid load's wait for its text side, not its own)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        frame = sys._current_frames().get(thread.ident)
        while frame is not None:
            if frame.f_code.co_name == name and (name == "_wait_for_loads" or loading(frame) == side):
                return
            frame = frame.f_back
        time.sleep(0.002)
    sys.exit("never waited in " + name)

def start(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread

def held(path, how=fcntl.LOCK_EX):  # a lock never let go (a stuck save or load)
    fd = os.open(path, os.O_RDONLY | os.O_CREAT if not os.path.isdir(path) else os.O_RDONLY)
    fcntl.flock(fd, how)
    return fd

def stuck_load(loading):
    load_consistently(side, lambda: (loading.set(), threading.Event().wait()))

def load_hybrid():
    try:
        _BraidCore.load(directory)
    except RuntimeError:
        pass

if case == "save-waits-for-a-load":
    loading = threading.Event()
    start(stuck_load, loading)
    loading.wait()
    waiting_in(start(index.text_index.save, side), "_wait_for_loads")
else:
    name, path = {
        "load-behind-a-save-notice": ("_await_waiting_saves", _aside_name(side, "korvex-save-waits", ".old")),
        "load-behind-a-commit-lock": ("_share", side),
        "load-behind-a-commit-marker": ("_await_commits", _aside_name(side, "korvex-commit", ".old")),
    }[case]
    fd = held(path)
    waiting_in(start(load_hybrid), name)
sys.stderr.write("main returns\n"); sys.stderr.flush()
"""

POLL_CASES = ["save-waits-for-a-load", "load-behind-a-save-notice", "load-behind-a-commit-lock",
              "load-behind-a-commit-marker"]
# Far below the 10 s the exit used to wait, with room for a loaded machine.
POLL_EXIT = 5 * float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))


def _poll_exit(case, directory):
    proc = subprocess.Popen([sys.executable, "-P", "-c", _POLL, case, directory], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            if line == "main returns\n":
                break
        try:
            proc.wait(timeout=POLL_EXIT)
        except subprocess.TimeoutExpired:
            return "still running %.0f s after the main thread returned" % POLL_EXIT
        return "ok" if proc.returncode == 0 else "status %d: %s" % (proc.returncode, proc.stderr.read()[-1500:])
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_exit_beside_a_save_or_load_polling_for_a_held_directory(tmp_path):
    with ThreadPoolExecutor(len(POLL_CASES)) as pool:
        runs = {case: pool.submit(_poll_exit, case, str(tmp_path / case)) for case in POLL_CASES}
        got = {case: run.result() for case, run in runs.items()}
    assert got == {case: "ok" for case in POLL_CASES}, got


# Exit code that runs after the package's exit hook (an atexit handler registered
# before the import), on the exiting thread itself, while a daemon thread's save of
# the text side waits for a load on another thread that never ends: by then both
# threads are stopped for good. A save there is refused with RuntimeError after a
# short grace (it used to wait its full 30 s, then fail), and a load does not wait
# behind the stopped save's notice.
_AT_EXIT = r"""
import atexit, sys, time

def at_exit():
    try:
        index.text_index.save(side)
        print("saved")
    except RuntimeError as e:
        print(e)
    print(_BraidCore.load(directory).size, flush=True)

atexit.register(at_exit)  # before the package: it runs after the package's exit hook
import os, threading
import numpy as np
from korvex_engine._persistence import load_consistently
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._posting_impl import _TextCore

directory = sys.argv[1]
side = os.path.join(directory, "text")
index = _BraidCore(text_index=_TextCore(), vector_index=_KorvexCore())
vectors = np.random.default_rng(0).normal(size=(20, 8)).astype(np.float32)
index.add(["d%d" % i for i in range(20)], texts=["w%d w%d" % (i, i % 3) for i in range(20)], vectors=vectors)
index.save(directory)
loading = threading.Event()
threading.Thread(target=load_consistently, args=(side, lambda: (loading.set(), threading.Event().wait())),
                 daemon=True).start()
loading.wait()
threading.Thread(target=index.text_index.save, args=(side,), daemon=True).start()
while not any(name.startswith(".korvex-save-waits.") for name in os.listdir(side)):
    time.sleep(0.002)
sys.stderr.write("main returns\n"); sys.stderr.flush()
"""


def test_exit_code_saving_or_loading_a_directory_a_stopped_thread_holds(tmp_path):
    directory = str(tmp_path / "hybrid")
    proc = subprocess.Popen([sys.executable, "-P", "-c", _AT_EXIT, directory], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            if line == "main returns\n":
                break
        proc.wait(timeout=POLL_EXIT)
        out = proc.stdout.read()
    except subprocess.TimeoutExpired:
        pytest.fail("still running %.0f s after the main thread returned" % POLL_EXIT)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    assert proc.returncode == 0
    assert out == ("the interpreter is exiting and a load on another thread holds %r; this save was abandoned and the "
                   "earlier save left in place\n20\n" % os.path.join(directory, "text"))


# Exit code on the exiting thread (an atexit handler registered before the import)
# calls a filter store, alone or inside a filtered index, whose lock a thread stopped
# by the exit holds: the thread was inside a store call in a lock wait (or its wait
# for the lock ended after the exit hook, and it took the lock before stopping). The
# call is refused with RuntimeError; it used to wait for ever, and the exit with it.
# A save refused there leaves the earlier save in place.
_STORE_HELD = r"""
import atexit, sys

def at_exit():
    try:
        call()
        print("answered")
    except RuntimeError as e:
        print(e)

atexit.register(at_exit)  # before the package: it runs after the package's exit hook
import threading
sys.path.insert(0, {here!r})
from thread_workloads import build
from korvex_engine.kernels._batching import _quiet_pause

target, what, directory = sys.argv[1], sys.argv[2], sys.argv[3]
index = build("postings" if target == "filtered" else "store", target == "filtered")
index.save(directory)
store = index.sql_filter if target == "filtered" else index
store.add(["late"], [{{"n": 5}}])
call = {{
    "search": (lambda: index.search("w1", 10, filter="n >= 2")) if target == "filtered"
    else (lambda: index.positions("n >= 2", None)),
    "save": lambda: index.save(directory),
}}[what]
entered = threading.Event()

def holding():  # inside a store call, holding its lock, in a lock wait
    entered.set()
    while True:
        _quiet_pause(0.01)

threading.Thread(target=store._atomic, args=(holding,), daemon=True).start()
entered.wait()
sys.stderr.write("main returns\n"); sys.stderr.flush()
"""


@pytest.mark.parametrize("what", ["search", "save"])
@pytest.mark.parametrize("target", ["store", "filtered"])
def test_exit_code_calling_a_store_a_stopped_thread_holds(tmp_path, target, what):
    directory = str(tmp_path / "saved")
    code = _STORE_HELD.format(here=str(HERE))
    proc = subprocess.Popen([sys.executable, "-P", "-c", code, target, what, directory], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            if line == "main returns\n":
                break
        proc.wait(timeout=POLL_EXIT)
        out = proc.stdout.read()
    except subprocess.TimeoutExpired:
        pytest.fail("still running %.0f s after the main thread returned" % POLL_EXIT)
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    assert (proc.returncode, out) == (
        0, "SQLFilter: the interpreter is exiting and another thread's call holds this filter store.\n")
    if target == "store":
        from korvex_engine._filter_store import SQLFilter

        loaded = SQLFilter.load(directory)
    else:
        from korvex_engine._guarded_index import FilteredIndex

        loaded = FilteredIndex.load(directory).sql_filter
    assert "late" not in set(loaded.ids)  # the earlier save, whole


# A daemon thread forks while the exit hook waits for a call under way (held in
# Python code of the caller's own); the child, a process of its own whose exit has
# not begun, calls the package. It used to inherit the parent's exit and park in its
# first call for good (a child that never ended).
_FORK_IN_EXIT = r"""
import atexit, os, sys, threading, time
from korvex_engine.kernels._batching import resolve_num_threads

hooked, forked = threading.Event(), threading.Event()

class Held:  # keeps a call of the package's under way until the fork is over
    def __bool__(self):
        forked.wait()
        return False

def forker():
    hooked.wait()
    time.sleep(0.3)  # the package's exit hook is under way, waiting for the held call
    pid = os.fork()
    if pid == 0:
        os._exit(resolve_num_threads(True, 2) + 10)
    end = time.monotonic() + 8
    status = os.waitpid(pid, os.WNOHANG)
    while time.monotonic() < end and status == (0, 0):
        time.sleep(0.01)
        status = os.waitpid(pid, os.WNOHANG)
    if status == (0, 0):
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        sys.stderr.write("the child never ended\n")
    else:
        sys.stderr.write("child status %d\n" % os.waitstatus_to_exitcode(status[1]))
    forked.set()

held = threading.Thread(target=resolve_num_threads, args=(Held(), 2), daemon=True)
held.start()
threading.Thread(target=forker, daemon=True).start()
atexit.register(hooked.set)  # after the import: runs just before the package's exit hook
print("exiting")  # left in the buffer: the exit must flush it
"""


def test_fork_during_the_exit_gives_a_child_that_runs():
    proc = subprocess.run([sys.executable, "-P", "-c", _FORK_IN_EXIT], capture_output=True, text=True,
                          timeout=TIMEOUT)
    from korvex_engine.kernels._batching import resolve_num_threads

    assert (proc.returncode, proc.stdout) == (0, "exiting\n"), proc.stderr[-1500:]
    assert proc.stderr == "child status %d\n" % (resolve_num_threads(True, 2) + 10), proc.stderr[-1500:]


# A service's exit while a background thread reloads (or searches or saves) its index,
# and an exit hook of its own, registered before the package was imported (so it runs
# after the package's), that forks: by os.fork, a multiprocessing process or a
# subprocess with preexec_fn. The thread is stopped for good by the exit inside its
# call; the fork waited for it for ever. It must return at once, and its child run.
_FORK_AT_EXIT = r"""
import atexit, faulthandler, multiprocessing, os, subprocess, sys, threading, time
faulthandler.enable()
how, kind, filtered, op, directory = sys.argv[1:6]

def fork_at_exit():
    started = time.monotonic()
    if how == "fork":
        pid = os.fork()
        if pid == 0:
            os._exit(7)
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    elif how == "process":
        child = multiprocessing.get_context("fork").Process(target=os._exit, args=(7,))
        child.start()
        child.join()
        code = child.exitcode
    else:
        code = subprocess.run([sys.executable, "-c", "raise SystemExit(7)"], preexec_fn=lambda: None).returncode
    sys.stderr.write("child %d after %.1f s\n" % (code, time.monotonic() - started))

atexit.register(fork_at_exit)
sys.path.insert(0, {here!r})
from thread_workloads import workloads

calls = workloads(kind, filtered == "1", directory)
entered = threading.Event()

def loop():
    while True:
        try:
            calls[op]()
        except Exception:
            pass
        entered.set()

threading.Thread(target=loop, daemon=True).start()
entered.wait()
time.sleep(0.05)
print("exiting")
"""


@pytest.mark.parametrize(
    "how, kind, filtered, op",
    [(how, "hybrid", "0", "load") for how in ("fork", "process", "subprocess")]
    + [("fork", kind, "0", "load") for kind in ("vector", "streaming")]
    + [("fork", "hybrid", "1", op) for op in ("load", "search", "save")],
)
def test_a_fork_made_by_an_exit_hook_returns_beside_a_stopped_call(tmp_path, how, kind, filtered, op):
    code = _FORK_AT_EXIT.replace("{here!r}", repr(str(HERE)))
    proc = subprocess.run([sys.executable, "-P", "-c", code, how, kind, filtered, op, str(tmp_path)],
                          capture_output=True, text=True, timeout=SETUP_TIMEOUT)
    assert (proc.returncode, proc.stdout) == (0, "exiting\n"), proc.stderr[-1500:]
    assert proc.stderr.startswith("child 7 after "), proc.stderr[-1500:]
