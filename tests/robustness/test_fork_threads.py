"""os.fork beside threads that keep calling an index: the fork takes a place in line
and waits only for the calls under way (it used to wait as long as other threads kept
searching), the child gets a whole, usable index, and no fork hook touches an index
freed by a garbage collection during the hooks. Searches also get their turn beside
threads writing back to back. Each case runs in a child interpreter; the time bounds
only guard against a hang."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SCALE = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))

_PRELUDE = r"""
import faulthandler, os, signal, sys, threading, time
faulthandler.enable()
sys.path.insert(0, {here!r})
# The BM25 module first, as these cases were written: it imports concurrent.futures,
# and only from then on are the handlers held back around a fork (without it, a SIGINT
# sent by an after-fork hook lands in that hook, as without the package).
import korvex_engine.indexes._bm25_impl
import thread_workloads as W
SCALE = {scale!r}
"""

# Forks beside 1 and 4 threads making calls of one kind back to back. Each fork must
# return well within the hang bound, and the forked child searches and writes its copy.
_BUSY = r"""
kind, filtered, directory = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
calls = W.workloads(kind, filtered, directory)
# Compiled before any thread starts: a fork while another thread holds the JIT's
# compile lock (a first search) leaves the child waiting on that lock for good.
calls["search"]()

def check_child():
    signal.alarm(int(20 * SCALE))  # a child that waits for ever dies of it
    calls["search"]()
    calls["write"]()
    calls["search"]()
    os._exit(0)

for op in ("search", "save", "write"):
    for threads in (1, 4):
        stop = threading.Event()
        def loop():
            while not stop.is_set():
                try:
                    calls[op]()
                except RuntimeError:
                    pass
        workers = [threading.Thread(target=loop) for _ in range(threads)]
        for w in workers:
            w.start()
        time.sleep(0.05)
        for _ in range(3):
            t = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                check_child()
            took = time.perf_counter() - t
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, (op, threads, status)
            assert took < 5 * SCALE, ("fork took %.1f s" % took, op, threads)
        stop.set()
        for w in workers:
            w.join()
print("ok")
"""

# Worker processes started with the fork method beside a thread pool working
# through queued filtered searches.
_POOLS = r"""
import multiprocessing
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
calls = W.workloads(sys.argv[1], True, sys.argv[3])
ctx = multiprocessing.get_context("fork")
with ThreadPoolExecutor(4) as threads:
    searches = [threads.submit(calls["search"]) for _ in range(4000)]
    time.sleep(0.05)
    t = time.perf_counter()
    if sys.argv[2] == "pool":
        with ctx.Pool(2) as pool:
            assert pool.map(abs, range(-4, 0), chunksize=1) == [4, 3, 2, 1]
    else:
        with ProcessPoolExecutor(2, mp_context=ctx) as pool:
            assert list(pool.map(abs, range(-4, 0))) == [4, 3, 2, 1]
    took = time.perf_counter() - t
    assert took < 5 * SCALE, "workers started after %.1f s" % took
    for f in searches:
        f.cancel()
print("ok")
"""

# Searches beside four threads writing back to back: each write's end lets in the
# searches waiting then (a writer that let go used to take the lock again at once,
# shutting searches out for as long as the writes went on).
_STARVE = r"""
kind, filtered = sys.argv[1], sys.argv[2] == "1"
calls = W.workloads(kind, filtered, sys.argv[3])
calls["search"]()
stop = threading.Event()
def loop():
    while not stop.is_set():
        calls["write"]()
writers = [threading.Thread(target=loop) for _ in range(4)]
for w in writers:
    w.start()
time.sleep(0.05)
for _ in range(30):
    calls["search"]()
stop.set()
for w in writers:
    w.join()
print("ok")
"""

# A fork from inside a call of ours while the forking thread holds a lock that
# another thread's call under way waits for (as a signal handler that forks while
# its thread compiles under a compiler's lock): the fork stops waiting for that call
# (it used to wait for ever), and the child searches its copy.
_HELD = r"""
from korvex_engine._guarded_index import FilteredIndex
held = threading.Lock()
inside = threading.Event()

class Inner:
    def __init__(self):
        self.ids = []
    size = property(lambda self: len(self.ids))
    def add(self, ids, texts):
        self.ids.extend(ids)
    def delete(self, ids):
        self.ids = [i for i in self.ids if i not in ids]
    def search(self, query, k=10, candidates=None):
        if query == "fork":
            with held:
                inside.wait()
                pid = os.fork()
                if pid == 0:
                    # This thread is inside a search of the index: it searches again.
                    ok = False
                    try:
                        signal.alarm(int(20 * SCALE))
                        ok = index.search("q", filter="n >= 1") == ["a", "b"] and index.size == 2
                    finally:
                        os._exit(0 if ok else 3)
                _, status = os.waitpid(pid, 0)
                assert os.waitstatus_to_exitcode(status) == 0, status
        else:
            inside.set()
            with held:
                pass
        allowed = range(len(self.ids)) if candidates is None else candidates
        return [self.ids[p] for p in allowed][:k]

index = FilteredIndex(Inner())
index.add(["a", "b"], ["a", "b"], metadata=[{"n": 1}, {"n": 2}])
other = threading.Thread(target=lambda: index.search("q", filter="n >= 0"))
main = threading.Thread(target=lambda: index.search("fork", filter="n >= 0"))
main.start()
while not held.locked():
    time.sleep(0.001)
other.start()
main.join()
other.join()
print("ok")
"""

# The same bounded fork while another thread is half-way through a write of one index
# and inside a search of another: the child's copy of the index being written may be
# half-written, so every call on it is refused; the searched one is whole and usable.
# With the default store the write holds the store's lock too: the fork stops
# waiting for it (it used to wait for ever) and the child refuses that store.
_TORN = r"""
from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex
held = threading.Lock()
blocked = threading.Semaphore(0)

class Inner:
    def __init__(self):
        self.ids = []
    size = property(lambda self: len(self.ids))
    def add(self, ids, texts):
        if ids == ["c"]:
            blocked.release()
            with held:
                pass
        self.ids.extend(ids)
    def delete(self, ids):
        self.ids = [i for i in self.ids if i not in ids]
    def search(self, query, k=10, candidates=None):
        if query == "wait":
            blocked.release()
            with held:
                pass
        if query == "fork":
            pid = os.fork()
            if pid == 0:
                code = 9
                try:
                    signal.alarm(int(20 * SCALE))
                    code = in_child()
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
        allowed = range(len(self.ids)) if candidates is None else candidates
        return [self.ids[p] for p in allowed][:k]

class PlainStore:
    # A store with no transaction to join: the inner add runs outside its lock.
    def __init__(self):
        self._store = SQLFilter()
    def __getattr__(self, name):
        if name == "_atomic":
            raise AttributeError(name)
        return getattr(self._store, name)

def in_child():
    code = 0
    calls = [lambda: written.search("q", filter="n >= 0"),
             lambda: written.add(["d"], ["d"], metadata=[{"n": 4}]),
             lambda: written.save(sys.argv[2] + "/torn")]
    if sys.argv[1] == "sql":
        calls.append(lambda: written.sql_filter.positions("n >= 0", None))
    for call in calls:
        try:
            call()
            code = 3
        except RuntimeError as e:
            if "fork" not in str(e):
                code = 4
    if searched.search("q", filter="n >= 1") != ["a", "b"]:
        return 5
    searched.add(["e"], ["e"], metadata=[{"n": 5}])
    if searched.search("q", filter="n >= 1") != ["a", "b", "e"]:
        return 6
    return code

def filled(store=None):
    index = FilteredIndex(Inner(), store)
    index.add(["a", "b"], ["a", "b"], metadata=[{"n": 1}, {"n": 2}])
    return index

written, searched, forking = filled(PlainStore() if sys.argv[1] == "plain" else None), filled(), filled()
with held:
    threads = [threading.Thread(target=lambda: written.add(["c"], ["c"], metadata=[{"n": 3}])),
               threading.Thread(target=lambda: searched.search("wait", filter="n >= 0"))]
    for t in threads:
        t.start()
    blocked.acquire()
    blocked.acquire()
    forking.search("fork", filter="n >= 0")
for t in threads:
    t.join()
assert written.search("q", filter="n >= 0") == ["a", "b", "c"]
print("ok")
"""

# A fork while another thread's streaming call is in the JIT's first compile, under
# its global compiler lock (held here at a point of the call until the fork has
# begun): the fork waits for that call, so the child's own calls can take the lock.
# The unfiltered streaming index used to hold its lock only while it copied its
# fields: the fork returned at once and the child waited on the lock for good.
_FIRST_COMPILE = r"""
from numba.core.compiler_lock import global_compiler_lock
from korvex_engine.indexes import _sharded_impl
op, filtered, directory = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
calls = W.workloads("streaming", filtered, directory)
inside, forking = threading.Event(), threading.Event()
parent = os.getpid()
hook = {"search": "_process_batch", "save": "write_config", "load": "_BraidCore", "write": "_BraidCore"}[op]
real = getattr(_sharded_impl, hook)

def compiling(*args, **kwargs):
    with global_compiler_lock:
        if os.getpid() == parent and not inside.is_set():
            inside.set()
            forking.wait(5 * SCALE)
            time.sleep(0.2)
    return real(*args, **kwargs)

setattr(_sharded_impl, hook, compiling)
os.register_at_fork(before=forking.set)  # runs before the package's hooks
busy = threading.Thread(target=calls[op])
busy.start()
inside.wait()
pid = os.fork()
if pid == 0:
    signal.alarm(int(20 * SCALE))  # a child that waits for ever dies of it
    calls[op]()
    calls["search"]()
    calls["write"]()
    calls["search"]()
    os._exit(0)
_, status = os.waitpid(pid, 0)
busy.join()
assert os.waitstatus_to_exitcode(status) == 0, status
print("ok")
"""

# The first streaming search of another thread compiles, under numba's global compiler
# lock, for longer than a fork from inside a call waits for the calls under way (held
# here at a point of that call for 3 s once the fork has begun). The main thread's own
# first search waits for that lock, and forks from a SIGALRM handler there ("signal",
# a bounded wait) or from inside a filter store call too ("store", no wait for calls).
# The fork waits for the compile, which waits for none of our locks, and the child
# answers as the parent. It used to stop waiting after 2 s (or not wait at all): the
# child inherited the lock held by a thread it does not have and waited on it for good.
# In "store", the call then waits for the fork's end: such a fork waits for no call, and
# only a compile under way at the fork is in question.
_COMPILE_PAST_BOUND = r"""
import pickle
import numpy as np
from numba.core.compiler_lock import global_compiler_lock
from korvex_engine.indexes import _sharded_impl
how, filtered, directory = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
calls = W.workloads("streaming", filtered, directory)
held, forking, forked = threading.Event(), threading.Event(), threading.Event()
parent = os.getpid()
real = _sharded_impl._process_batch

def compiling(*args, **kwargs):
    compiler = os.getpid() == parent and threading.current_thread() is busy
    if os.getpid() == parent and threading.current_thread() is threading.main_thread():
        signal.setitimer(signal.ITIMER_REAL, 0.05)  # lands while this thread waits below
    with global_compiler_lock:
        if compiler:
            held.set()
            forking.wait(5 * SCALE)
            time.sleep(3)  # past the 2 s a fork from inside a call waits for the others
    if compiler and how == "store":
        forked.wait(10 * SCALE)
    return real(*args, **kwargs)

def on_alarm(signum, frame):
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(int(20 * SCALE))  # a child that waits for ever dies of it
        code = 3
        try:
            with open(os.path.join(directory, "child"), "wb") as f:
                pickle.dump(calls["search"](), f)
            code = 0
        finally:
            os._exit(code)
    forked.set()
    children.append(pid)

_sharded_impl._process_batch = compiling
os.register_at_fork(before=forking.set)  # runs before the package's hooks
signal.signal(signal.SIGALRM, on_alarm)
children = []
busy = threading.Thread(target=calls["search"])
busy.start()
held.wait()
if how == "store":
    from korvex_engine._filter_store import SQLFilter
    with SQLFilter()._lock:  # a store call under way on this thread
        mine = calls["search"]()
else:
    mine = calls["search"]()
busy.join()
_, status = os.waitpid(children[0], 0)
assert os.waitstatus_to_exitcode(status) == 0, status
with open(os.path.join(directory, "child"), "rb") as f:
    got = pickle.load(f)
assert len(got) == len(mine) and all(np.array_equal(a, b) for a, b in zip(got, mine)), (got, mine)
print("ok")
"""

# A thread compiles with numba back to back while the main thread forks from inside a
# filter store call: the fork waits for the compile under way only, not for a minute
# (it polled the compiler's lock and, with the GIL, almost never saw it free between
# two compiles). The child answers, or refuses a compile as one that cannot be used.
_COMPILE_LOOP = r"""
import numba
from korvex_engine._filter_store import SQLFilter
calls = W.workloads("streaming", True, sys.argv[1])
calls["search"]()
stop = threading.Event()
compiled = []

def compile_loop():
    while not stop.is_set():
        numba.njit(eval("lambda x: x * %d + 1" % len(compiled)))(1.0)
        compiled.append(1)

compiler = threading.Thread(target=compile_loop, daemon=True)
compiler.start()
while len(compiled) < 2:
    time.sleep(0.01)
store = SQLFilter()

def in_child():
    signal.alarm(int(20 * SCALE))  # a child that waits for ever dies of it
    for call in (calls["search"], lambda: numba.njit(lambda x: x - 7)(1.0)):
        try:
            call()
        except RuntimeError as e:
            if "cannot be used" not in str(e):
                return 3
    return 0

for _ in range(3):
    t = time.perf_counter()
    with store._lock:  # a store call under way on this thread
        pid = os.fork()
        if pid == 0:
            code = 9
            try:
                code = in_child()
            finally:
                os._exit(code)
    took = time.perf_counter() - t
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert took < 20 * SCALE, "fork took %.1f s" % took
stop.set()
compiler.join()
print("ok")
"""

# A compile that another thread starts once the package's fork hooks are done (a hook
# of the caller's, registered before the package's and so run after them, lets it
# start): the child's copy of numba's compiler is half-way through it, its lock held by
# a thread the child does not have. What the parent compiled runs as before ("warm":
# the child's search answers as the parent's); a compile raises RuntimeError ("...
# cannot be used"; "cold": the child's first search) instead of waiting for ever.
_ORPHANED_COMPILE = r"""
import numba
import numpy as np
from numba.core.compiler_lock import global_compiler_lock
warm, directory = sys.argv[1] == "warm", sys.argv[2]
taken, leave = threading.Event(), threading.Event()

def hold():
    with global_compiler_lock:
        taken.set()
        leave.wait()

def compile_elsewhere():
    threading.Thread(target=hold).start()
    taken.wait()

os.register_at_fork(before=compile_elsewhere, after_in_parent=leave.set)
calls = W.workloads("streaming", False, directory)
parent = calls["search"]() if warm else None

def in_child():
    signal.alarm(int(20 * SCALE))  # a child that waits for ever dies of it
    try:
        got = calls["search"]()
    except RuntimeError as e:
        if warm or "cannot be used" not in str(e):
            return 3
    else:
        if not warm or not all(np.array_equal(a, b) for a, b in zip(got, parent)):
            return 4
    try:
        numba.njit(lambda x: x + 1)(1)
    except RuntimeError as e:
        return 0 if "cannot be used" in str(e) else 5
    return 6

pid = os.fork()
if pid == 0:
    code = 9
    try:
        code = in_child()
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
print("ok")
"""

# Forks from a SIGALRM handler that lands in the main thread's filtered searches
# while other threads search, write and save. Children reset the handler and the
# timer first; the handler re-arms the timer only once its fork has returned.
_ALARM = r"""
kind = sys.argv[1]
calls = W.workloads(kind, True, sys.argv[2])
calls["search"]()
children = []

def on_alarm(signum, frame):
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.alarm(int(20 * SCALE))
        calls["search"]()
        try:
            calls["write"]()
        except RuntimeError:
            pass  # the handler interrupted this thread's own search
        calls["search"]()
        os._exit(0)
    children.append(pid)
    if len(children) < 20:
        signal.setitimer(signal.ITIMER_REAL, 0.013)

stop = threading.Event()
def loop(op):
    while not stop.is_set():
        try:
            calls[op]()
        except RuntimeError:
            pass
workers = [threading.Thread(target=loop, args=(op,)) for op in ("search", "search", "write", "save")]
for w in workers:
    w.start()
signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.01)
while len(children) < 20:
    calls["search"]()
signal.setitimer(signal.ITIMER_REAL, 0)
stop.set()
for w in workers:
    w.join()
for pid in children:
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
print("ok")
"""

# A child of a process whose forking thread already ran parallel regions (every
# index kind built in it) builds and searches fresh indexes of every kind: a plain
# fork and fork-method pool workers. The child used to wait in its first parallel
# region for the parent's OpenMP workers, which it does not have.
_FRESH = r"""
import multiprocessing

def use(kind):
    index = W.build(kind, False)
    if kind != "store":
        W._search(index, kind)

def fresh(kind):
    signal.alarm(int(20 * SCALE))  # a child that waits for ever dies of it
    use(kind)
    signal.alarm(0)
    return kind

kinds = W.KINDS + ["store"]
for kind in kinds:
    use(kind)
pid = os.fork()
if pid == 0:
    for kind in kinds:
        fresh(kind)
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
with multiprocessing.get_context("fork").Pool(2) as pool:
    assert pool.map(fresh, kinds, chunksize=1) == kinds
print("ok")
"""

# A child forked after its parent ran parallel BM25 searches (the relevance index, the
# default hybrid and the streaming index over it) runs the same parallel searches and
# gets the parent's answers, in a plain fork (and its own child) and in fork-method
# pool workers, a filtered default hybrid among the searches. The BM25 backend's
# OpenMP pool belongs to the parent: the child used to be killed (SIGTERM) at its
# first parallel search, and pool workers with it (the pool waited for ever).
# A pre-fork server whose workers end at once, each SIGCHLD forking a replacement:
# signals then land during the fork system call and the fork hooks, after
# concurrent.futures' hook took its lock (which is not reentrant), and a handler that
# forked there (run by a later hook's Python code, logging's) waited for it for ever.
# Every worker must answer as the parent would; the server must reach its count.
_PREFORK_STORM = r"""
kind = sys.argv[1]
calls = W.workloads(kind, True, sys.argv[2])
calls["search"]()
import concurrent.futures.thread  # after the package
LIMIT = 40
codes = {}
spawned = [0]

def worker():
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    signal.alarm(int(20 * SCALE))  # a worker that waits for ever dies of it
    try:
        calls["search"]()
        code = 0
    except RuntimeError as e:
        code = 0 if "cannot be used" in str(e) else 5
    except BaseException as e:
        sys.stderr.write("worker %r\n" % e)
        code = 6
    os._exit(code)

def spawn():
    # Counted before the call: a handler runs at a call, and one nested there would
    # pass the count check too and spawn one worker too many.
    if os.fork() == 0:
        worker()

def on_chld(*_):
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return
        codes[pid] = os.waitstatus_to_exitcode(status)
        if spawned[0] < LIMIT:
            spawned[0] += 1
            spawn()

signal.signal(signal.SIGCHLD, on_chld)
for _ in range(4):
    spawned[0] += 1
    spawn()
deadline = time.monotonic() + 60 * SCALE
while len(codes) < LIMIT and time.monotonic() < deadline:
    calls["search"]()
signal.signal(signal.SIGCHLD, signal.SIG_DFL)
while True:
    try:
        pid, status = os.waitpid(-1, 0)
    except ChildProcessError:
        break
    codes[pid] = os.waitstatus_to_exitcode(status)
bad = sorted(c for c in codes.values() if c != 0)
print("ok" if spawned[0] == LIMIT and len(codes) == LIMIT and not bad else "spawned %d, codes %r" % (spawned[0], codes))
"""

_PARALLEL_BM25 = r"""
import multiprocessing
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._bm25_impl import _RelevanceCore
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._sharded_impl import _StreamingCore

texts, vectors, ids = W.TEXTS[:W.N], W.VECTORS[:W.N], W.IDS
qtexts, qvectors = W.TEXTS[W.N:W.N + 24], W.VECTORS[W.N:W.N + 24]
relevance, hybrid, streaming = _RelevanceCore(), _BraidCore(), _StreamingCore()
relevance.add(ids, texts)
hybrid.add(ids, texts=texts, vectors=vectors)
streaming.add_batch(texts, vectors)
filtered = FilteredIndex(_BraidCore())
filtered.add(ids, texts=texts, vectors=vectors, metadata=W.METADATA)

def answers(_=None):
    # A child that waits for ever dies of it; generous, since every case's child
    # runs at once and these searches are the slowest of them.
    signal.alarm(int(60 * SCALE))
    got = [relevance.search(qtexts, 10, parallel=True),
           hybrid.search(query_text=qtexts, query_vector=qvectors, k=10, parallel=True),
           [p.tolist() for p in streaming.search(qtexts, qvectors, k=10, parallel=True)],
           filtered.search(query_text=qtexts, query_vector=qvectors, k=10, parallel=True, filter="n >= 2")]
    signal.alarm(0)
    return got

def in_child():
    if answers() != parent:
        return 3
    pid = os.fork()  # a grandchild of the process that started the pool searches too
    if pid == 0:
        os._exit(0 if answers() == parent else 4)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)

parent = answers()
pid = os.fork()
if pid == 0:
    os._exit(in_child())
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
with multiprocessing.get_context("fork").Pool(2) as pool:
    # A worker killed is replaced and its task never ends: bounded.
    got = pool.map_async(answers, range(4), chunksize=1).get(timeout=60 * SCALE)
    assert got == [parent] * 4
assert answers() == parent
print("ok")
"""

# A repeating timer's handler raising into parallel BM25 searches in such a child (the
# batch on threads of the index's own): each search ends with none of its slices
# still being scored (a thread whose start the exception interrupted, or one still
# scoring when a second exception cut the wait for it short, used to run on past
# the call, reading the index), and the child then answers as the parent.
_BM25_SIGNALS = r"""
from korvex_engine.indexes._bm25_impl import _RelevanceCore

relevance = _RelevanceCore()
relevance.add(W.IDS, W.TEXTS[:W.N])
queries = W.TEXTS * 4
parent = relevance.search(queries[:64], 10, parallel=True)

def in_child():
    import bm25s
    faulthandler.dump_traceback_later(60 * SCALE, exit=True)
    # Counts the slices being scored (on the batch's threads, where no handler runs).
    scoring, guard, retrieve = [0], threading.Lock(), bm25s.BM25.retrieve
    def counted(*args, **kwargs):
        with guard:
            scoring[0] += 1
        try:
            return retrieve(*args, **kwargs)
        finally:
            with guard:
                scoring[0] -= 1
    bm25s.BM25.retrieve = counted
    def on_alarm(signum, frame):
        raise TimeoutError("timer")
    signal.signal(signal.SIGALRM, on_alarm)
    end = time.monotonic() + 4
    n = 0
    while time.monotonic() < end:
        n += 1
        try:
            try:
                signal.setitimer(signal.ITIMER_REAL, (0.002, 0.01, 0.03)[n % 3], 0.0005)
                relevance.search(queries, 10, parallel=True)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except TimeoutError:
            pass
        with guard:
            if scoring[0]:
                return 3
    return 0 if relevance.search(queries[:64], 10, parallel=True) == parent else 4

pid = os.fork()
if pid == 0:
    code = 9
    try:
        code = in_child()
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
print("ok")
"""

# A collection during the fork hooks frees indexes held in reference cycles (a
# fork hook registered before the package's runs after its before-hook and before
# its after-hooks). Destructors make and drop indexes and search the survivors.
_GC = r"""
import faulthandler, gc, os, sys, time
faulthandler.enable()
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._posting_impl import _TextCore

survivors = []

def filled():
    index = FilteredIndex(_TextCore())
    index.add(["a", "b"], ["alpha text", "beta text"], metadata=[{"n": 1}, {"n": 2}])
    return index

def collect(*_):
    gc.collect()

class Cycle:
    def __init__(self):
        self.me = self
        self.index = filled()
    def __del__(self):
        FilteredIndex(_TextCore())  # made and dropped inside the collection
        if survivors:
            survivors[-1].search("text", k=2, filter="n >= 1")

# After the package's before-hook, before its after-hooks, in parent and child.
os.register_at_fork(before=collect, after_in_parent=collect, after_in_child=collect)
gc.callbacks.append(lambda phase, info: phase == "start" and len(survivors) < 3 and survivors.append(filled()))
survivors.append(Cycle().index)
for i in range(int(sys.argv[1])):
    for _ in range(3):
        Cycle()
    if i % 7 == 0:
        survivors[:] = survivors[-2:]
    while True:
        try:
            pid = os.fork()
            break
        except BlockingIOError:  # the machine's process limit, for a moment
            time.sleep(0.05)
    if pid == 0:
        os._exit(0 if survivors[0].size == 2 else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
print("ok")
"""

# The pre-fork server pattern: a fork from inside another fork's hooks (a SIGCHLD
# handler forking a replacement worker while the main thread's fork waits for another
# thread's write, or a fork hook of the caller's). Each fork holds and gives back its
# own locks; the child of the nested fork, whose outer fork's hooks still hold every
# index, answers as the parent would (it used to refuse every call as written by its
# own thread). With "returns" the nested child goes back into the outer fork, which
# it completes as a parent: it and its own child answer too; with "during-wait" the
# handler forks while the outer fork's hooks still wait.
_NESTED = r"""import faulthandler, logging, os, signal, sys, threading, time
faulthandler.enable()
how, kind = sys.argv[1], sys.argv[2]
armed = False
children = []
nested_child = []

def check():
    signal.alarm(int(20 * float(sys.argv[3])))  # a child that waits for ever dies of it
    try:
        if kind == "store":
            if list(store.positions("n >= 1", None)) != [0, 1, 2]:
                return 3
            store.add(["c"], [{"n": 4}])
            return 0 if list(store.positions("n >= 1", None)) == [0, 1, 2, 3] else 4
        if index.search("q", filter="n >= 1") != ["a", "b", "slow"]:
            return 3
        index.add(["c"], ["c"], metadata=[{"n": 4}])
        return 0 if index.search("q", filter="n >= 2") == ["b", "slow", "c"] else 4
    except BaseException as e:
        sys.stderr.write("child %d: %r\n" % (os.getpid(), e))
        return 5

def fork_worker(*_):
    pid = os.fork()
    if pid == 0:
        if how == "returns":
            nested_child.append(1)
            return
        os._exit(check())
    children.append(pid)

def before():
    global armed
    if not armed:
        return
    armed = False
    if how == "signal":
        os.kill(os.getpid(), signal.SIGUSR1)  # the handler forks at the hook's next step
    else:
        fork_worker()
    if kind == "store" and not nested_child:
        # The outer fork still holds the store: a call started now waits for it to
        # end (the nested fork's hooks used to give back the outer fork's holds too,
        # and the outer child refused the store this call was inside).
        threading.Thread(target=intrude).start()
        in_store.wait(0.3)

# Registered before the package's hooks, so it runs after its before-hooks.
os.register_at_fork(before=before)
signal.signal(signal.SIGUSR1, fork_worker)
from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex

go = threading.Event()
entered = threading.Event()
in_store = threading.Event()
leave = threading.Event()

def intrude():
    with store._lock:
        in_store.set()
        leave.wait()

class Inner:
    def __init__(self):
        self.ids = []
    size = property(lambda self: len(self.ids))
    def add(self, ids, texts):
        if ids == ["slow"]:
            entered.set()
            go.wait()
        self.ids.extend(ids)
    def delete(self, ids):
        self.ids = [i for i in self.ids if i not in ids]
    def search(self, query, k=10, candidates=None):
        allowed = range(len(self.ids)) if candidates is None else candidates
        return [self.ids[p] for p in allowed][:k]

index = FilteredIndex(Inner())
index.add(["a", "b"], ["a", "b"], metadata=[{"n": 1}, {"n": 2}])
store = SQLFilter()
store.add(["a", "b"], [{"n": 1}, {"n": 2}])
if kind == "store":
    def hold_and_write():
        with store._lock:  # a store call under way
            entered.set()
            go.wait()
            store.add(["slow"], [{"n": 3}])
    writer = threading.Thread(target=hold_and_write)
else:
    writer = threading.Thread(target=lambda: index.add(["slow"], ["slow"], metadata=[{"n": 3}]))
writer.start()
entered.wait()
armed = True
threading.Timer(0.3, go.set).start()  # the fork waits for the write under way
if how == "during-wait":
    # The handler lands while the fork's hooks wait (a store's wait runs handlers).
    armed = False
    threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
pid = os.fork()
if pid == 0:
    os._exit(check())
children.append(pid)
code = 0
for c in children:
    _, status = os.waitpid(c, 0)
    code = code or os.waitstatus_to_exitcode(status)
if nested_child:
    os._exit(code or check())
leave.set()
writer.join()
print("ok" if code == 0 else "failed %d" % code)
"""

# A filtered index (or a bare filter store) holding two records, and the write on another
# thread that a fork waits for: slow_write(["slow"], ...) holds it until `go` is set.
_SLOW_WRITE = r"""
go = threading.Event()
entered = threading.Event()

class Inner:
    def __init__(self):
        self.ids = []
    size = property(lambda self: len(self.ids))
    def add(self, ids, texts):
        if ids == ["slow"]:
            entered.set()
            go.wait()
        self.ids.extend(ids)
    def delete(self, ids):
        self.ids = [i for i in self.ids if i not in ids]
    def search(self, query, k=10, candidates=None):
        allowed = range(len(self.ids)) if candidates is None else candidates
        return [self.ids[p] for p in allowed][:k]

if target == "store":
    store = SQLFilter()
    names = ["a", "b", "slow", "c"]
    search = lambda where: [names[p] for p in store.positions(where, None).tolist()]
    add = lambda ids, metadata: store.add(ids, metadata)

    def slow_write(ids, metadata):
        def write():
            store.add(ids, metadata)
            entered.set()
            go.wait()
        store._atomic(write)
else:
    index = FilteredIndex(Inner())
    search = lambda where: index.search("q", filter=where)
    add = slow_write = lambda ids, metadata: index.add(ids, ids, metadata=metadata)
add(["a", "b"], [{"n": 1}, {"n": 2}])
"""

# A pre-fork server whose SIGCHLD handler forks a replacement worker, here while the
# main thread's fork waits for another thread's write (to a filtered index, or to a
# bare filter store), with concurrent.futures (which bm25s imports) imported after the
# package: its fork hook takes a lock that is not reentrant, and the handler, run by a
# later fork hook, forked and waited for that lock for ever. Every worker answers as
# the parent would, or refuses its copy as one that cannot be used. With "interrupt" a
# SIGINT lands during that wait: the KeyboardInterrupt is raised by os.fork in the
# parent (a fork hook used to drop it), and the child of that fork leaves at once. With
# "interrupt-late-hook" a Python after-hook of the caller's runs after the package's (its
# code used to get the KeyboardInterrupt, which os.fork reported as ignored); with
# "interrupt-respawn" a worker also ends during that wait: the SIGCHLD handler, due after
# the one that raised, used to run in a later fork hook and wait for ever there.
_PREFORK = r"""import faulthandler, logging, os, signal, sys, threading, time
faulthandler.enable()
how, scale, target = sys.argv[1], float(sys.argv[2]), sys.argv[3]
# Ctrl-C's own handler, also where this process was started with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
if target == "store":
    from korvex_engine._filter_store import SQLFilter
else:
    from korvex_engine._guarded_index import FilteredIndex
if how == "futures":
    import concurrent.futures.thread
else:
    import korvex_engine.indexes._bm25_impl  # imports bm25s, and so concurrent.futures

""" + _SLOW_WRITE + r"""
def worker():
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    signal.alarm(int(20 * scale))  # a child that waits for ever dies of it
    time.sleep(0.2)  # as a server's worker, it outlives the fork that made it
    try:
        if search("n >= 1") != ["a", "b", "slow"]:
            os._exit(3)
        add(["c"], [{"n": 4}])
        os._exit(0 if search("n >= 2") == ["b", "slow", "c"] else 4)
    except RuntimeError as e:
        os._exit(0 if "cannot be used" in str(e) else 5)
    except BaseException as e:
        sys.stderr.write("worker %r\n" % e)
        os._exit(6)

codes = {}
spawned = [0]

def spawn():
    spawned[0] += 1
    if os.fork() == 0:
        worker()

def on_chld(*_):
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return
        codes[pid] = os.waitstatus_to_exitcode(status)
        if spawned[0] < 4:
            spawn()

sleeper = os.fork()  # the worker that ends while the fork waits
if sleeper == 0:
    time.sleep(60)
    os._exit(0)
spawned[0] += 1
writer = threading.Thread(target=slow_write, args=(["slow"], [{"n": 3}]))
writer.start()
entered.wait()
forking = threading.Event()
os.register_at_fork(before=forking.set)  # runs just before the package's hooks

def release():
    # Once the fork below has begun: on a busy machine this thread may run first, and
    # the signal would land before the fork (in Thread.start, say).
    forking.wait(5 * scale)
    time.sleep(0.1)
    if how.startswith("interrupt"):
        # (first: a KeyboardInterrupt landing inside the SIGCHLD handler would lose its reap)
        os.kill(os.getpid(), signal.SIGINT)
    if how in ("bm25", "futures", "interrupt-respawn"):
        os.kill(sleeper, signal.SIGTERM)
        try:  # the signal is due before the write ends, however late this thread runs
            os.waitid(os.P_PID, sleeper, os.WEXITED | os.WNOWAIT)
        except ChildProcessError:
            pass  # the handler reaped it already
    time.sleep(0.3)
    go.set()  # the fork waits for the write under way

threading.Thread(target=release).start()
interrupted = False
if how.startswith("interrupt"):
    if how == "interrupt-respawn":
        signal.signal(signal.SIGCHLD, on_chld)
    else:
        os.kill(sleeper, signal.SIGKILL)
    if how == "interrupt-late-hook":
        os.register_at_fork(after_in_parent=lambda: None)
    try:
        if os.fork() == 0:
            os._exit(0)
        for _ in range(1000):
            pass
    except KeyboardInterrupt:
        interrupted = True
else:
    signal.signal(signal.SIGCHLD, on_chld)
    spawn()
writer.join()
signal.signal(signal.SIGCHLD, signal.SIG_DFL)
while True:
    try:
        pid, status = os.waitpid(-1, 0)
    except ChildProcessError:
        break
    codes[pid] = os.waitstatus_to_exitcode(status)
codes.pop(sleeper)
if how.startswith("interrupt"):
    # The fork's child left at once (1: it ran none of the code after os.fork), and one
    # worker at least answered.
    workers = 2 if how == "interrupt-respawn" else 1
    ok = interrupted and sorted(codes.values()) == [0] * (len(codes) - 1) + [1] and len(codes) > workers - 1
    print("ok" if ok else "interrupted %r, codes %r" % (interrupted, codes))
else:
    bad = sorted(c for c in codes.values() if c != 0)
    print("ok" if spawned[0] >= 3 and len(codes) == spawned[0] - 1 and not bad else "codes %r" % codes)
"""

# Ctrl-C lands while a fork waits for another thread's write: the call that forked
# raises KeyboardInterrupt, and so never hands back the child's pid -- a pre-fork
# server's os.fork, multiprocessing's Process.start, subprocess's Popen with preexec_fn.
# That child must run none of the caller's code, an after-fork hook of the caller's
# registered before the package's included, nor run on: the server stops on Ctrl-C the
# workers it knows, and then no process holds the pipe that each worker holds while it
# runs. The child used to run on, unknown to its parent. A Python after-hook of the
# caller's registered after the package's runs before the KeyboardInterrupt is raised.
_INTERRUPTED_FORK = r"""import faulthandler, os, select, signal, sys, threading, time
faulthandler.enable()
how, target, scale = sys.argv[1], sys.argv[2], float(sys.argv[3])
signal.signal(signal.SIGINT, signal.default_int_handler)
out_r, out_w = os.pipe()  # held by every process that runs the caller's code
stop_r, stop_w = os.pipe()  # a worker runs until the server is gone
os.register_at_fork(after_in_child=lambda: os.write(out_w, b"hook "))
if target == "store":
    from korvex_engine._filter_store import SQLFilter
else:
    from korvex_engine._guarded_index import FilteredIndex
""" + _SLOW_WRITE + r"""
os.register_at_fork(after_in_parent=lambda: sum(range(100)))

def work():
    os.close(stop_w)
    os.write(out_w, b"worker ")
    os.read(stop_r, 1)

writer = threading.Thread(target=slow_write, args=(["slow"], [{"n": 3}]))
writer.start()
entered.wait()
forking = threading.Event()
os.register_at_fork(before=forking.set)

def release():
    forking.wait(5 * scale)  # once the fork below has begun
    time.sleep(0.1)
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.3)
    go.set()

threading.Thread(target=release).start()
workers, interrupted = [], False
try:
    if how == "server":
        pid = os.fork()
        if pid == 0:
            work()
            os._exit(0)
        workers.append(pid)
    elif how == "process":
        import multiprocessing
        process = multiprocessing.get_context("fork").Process(target=work)
        process.start()
        workers.append(process.pid)
    else:
        import subprocess
        program = "import os, sys; os.write(int(sys.argv[1]), b'worker '); os.read(int(sys.argv[2]), 1)"
        workers.append(subprocess.Popen([sys.executable, "-c", program, str(out_w), str(stop_r)],
                                        pass_fds=(out_w, stop_r), preexec_fn=lambda: None).pid)
except KeyboardInterrupt:
    interrupted = True
for pid in workers:
    os.kill(pid, signal.SIGKILL)
writer.join()
os.close(out_w)
got = b""
while True:
    if not select.select([out_r], [], [], 5 * scale)[0]:
        got += b"(runs on)"
        break
    chunk = os.read(out_r, 100)
    if not chunk:
        break
    got += chunk
if not interrupted or got:
    print("interrupted %r, got %r" % (interrupted, got))
    sys.exit()
codes = []
while True:
    try:
        codes.append(os.waitstatus_to_exitcode(os.waitpid(-1, 0)[1]))
    except ChildProcessError:
        break
print("ok" if codes == [1] else "codes %r" % codes)
"""

# A child forked from a worker thread makes a filtered search or a store query in
# that thread, then the thread returns or calls sys.exit: the child ends there, as
# it does without the query (a thread the store started in the child used to keep
# it alive, and the parent waited for it for ever).
_THREAD_CHILD = r"""
from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._posting_impl import _TextCore

what, how = sys.argv[1], sys.argv[2]
index = FilteredIndex(_TextCore())
index.add(["a", "b"], ["alpha text", "beta text"], metadata=[{"n": 1}, {"n": 2}])
store = SQLFilter()
store.add(["a", "b"], [{"n": 1}, {"n": 2}])
index.search("text", k=2, filter="n >= 1")
store.positions("n > 1")
pids = []

def work():
    pid = os.fork()
    if pid:
        pids.append(pid)
        return
    signal.alarm(int(20 * SCALE))  # a child that hangs elsewhere dies of it
    # filters not searched before: the cache does not answer them
    if what == "search":
        assert [r.id for r in index.search("text", k=2, filter="n >= 2")] == ["b"]
    else:
        assert store.positions("n < 2").tolist() == [0]
    signal.alarm(0)
    if how == "exit":
        sys.exit(0)

t = threading.Thread(target=work)
t.start()
t.join()
deadline = time.monotonic() + 10 * SCALE
while True:
    done, status = os.waitpid(pids[0], os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pids[0], signal.SIGKILL)
        os.waitpid(pids[0], 0)
        raise AssertionError("the child did not exit")
    time.sleep(0.01)
assert os.waitstatus_to_exitcode(status) == 0, status
print("ok")
"""

# The unfiltered streaming index has its own lock: a child forked while another
# thread held it used to wait on it for ever, and one forked while another thread
# appended (inside an OpenMP region) hung in its own first parallel region.
TARGETS = [(kind, True) for kind in ["vector", "postings", "hashmatch", "bm25", "hybrid", "streaming"]] + [
    ("streaming", False),
    ("store", False),
]
# Holding the handlers back around concurrent.futures' fork hook changes only the
# Python handler: the C side of a signal stays as set. It used to be put back with
# default flags (siginterrupt(sig, False) undone) and a C handler set over the Python
# one (faulthandler.register's) replaced by the interpreter's for good.
_C_SIDE_KEPT = r"""
import ctypes
calls = W.workloads(sys.argv[1], True, sys.argv[2])
import concurrent.futures.thread  # after the package
calls["search"]()

class Action(ctypes.Structure):
    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16), ("flags", ctypes.c_int),
                ("restorer", ctypes.c_void_p)]

libc = ctypes.CDLL(None, use_errno=True)

def action(sig):
    a = Action()
    assert libc.sigaction(sig, None, ctypes.byref(a)) == 0
    return a.handler, a.flags

ran = []
signal.signal(signal.SIGALRM, lambda *_: ran.append("alarm"))
signal.siginterrupt(signal.SIGALRM, False)
signal.signal(signal.SIGUSR1, lambda *_: ran.append("usr1"))
dump = open(os.path.join(sys.argv[2], "dump.txt"), "w+")
faulthandler.register(signal.SIGUSR1, file=dump, chain=False)
before = {sig: action(sig) for sig in (signal.SIGALRM, signal.SIGUSR1)}
for _ in range(3):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if {sig: action(sig) for sig in before} == before else 7)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0, "child's C handlers changed"
after = {sig: action(sig) for sig in before}
assert after == before, (before, after)
os.kill(os.getpid(), signal.SIGUSR1)
time.sleep(0.01)
dump.seek(0)
assert ran == [] and "Current thread" in dump.read(), ran
print("ok")
"""

# A signal that came while the handlers were held back had already written to the
# wakeup fd: raising it again after the fork wrote there a second time, and asyncio
# ran the callback of loop.add_signal_handler twice for one signal.
# Its hook is registered before the package and concurrent.futures are imported, so
# that its after-hook runs while the handlers are held back.
_WAKEUP_ONCE = r"""import os, signal
os.register_at_fork(after_in_parent=lambda: os.kill(os.getpid(), signal.SIGUSR1))
""" + _PRELUDE.format(here=str(HERE), scale=SCALE) + r"""
import asyncio
calls = W.workloads(sys.argv[1], True, sys.argv[2])
calls["search"]()
got = []

async def main():
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, got.append, 1)
    for _ in range(3):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        await asyncio.sleep(0.02)
    loop.remove_signal_handler(signal.SIGUSR1)

asyncio.run(main())
assert got == [1, 1, 1], got
print("ok")
"""

# A SIGINT that came while the handlers were held back, with a Python after-hook
# registered after the package's: the KeyboardInterrupt was raised inside that hook,
# reported as ignored and lost. It comes once per fork, from os.fork, in the parent.
_INTERRUPT_AT_FORK = r"""import os, signal
signal.signal(signal.SIGINT, signal.default_int_handler)  # also where started with SIGINT ignored
os.register_at_fork(after_in_parent=lambda: os.kill(os.getpid(), signal.SIGINT))
""" + _PRELUDE.format(here=str(HERE), scale=SCALE) + r"""
import traceback
calls = W.workloads(sys.argv[1], True, sys.argv[2])
calls["search"]()
later = []
os.register_at_fork(after_in_parent=lambda: later.append(sum(range(100))))

forked = []

def fork():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    forked.append(pid)

where = []
for _ in range(3):
    try:
        fork()
    except KeyboardInterrupt as e:
        where.append(traceback.extract_tb(e.__traceback__)[-1].name)
    os.waitpid(-1, 0)
assert where == ["fork"] * 3 and len(later) == 3 and len(forked) == 3, (where, later, forked)
print("ok")
"""

# A timeout's SIGALRM that came while the handlers were held back (in a before-hook
# that runs after concurrent.futures' one) made os.fork itself raise in the parent:
# the pid was lost while the child ran on. os.fork returns, the exception comes after.
_HELD_SIGNAL_AT_FORK = r"""import os, signal
os.register_at_fork(before=lambda: os.kill(os.getpid(), signal.SIGALRM))
""" + _PRELUDE.format(here=str(HERE), scale=SCALE) + r"""
import concurrent.futures.thread
calls = W.workloads(sys.argv[1], True, sys.argv[2])
calls["search"]()

class Timeout(AssertionError):
    pass

def on_alarm(*_):
    raise Timeout

signal.signal(signal.SIGALRM, on_alarm)
ran_r, ran_w = os.pipe()
pids, raised = [], 0
for _ in range(3):
    try:
        pid = os.fork()
        if pid == 0:
            os.write(ran_w, b"c")
            os._exit(0)
        pids.append(pid)
    except Timeout:
        raised += 1
os.close(ran_w)
ran = b""
while chunk := os.read(ran_r, 100):  # until every child is gone
    ran += chunk
for pid in pids:
    os.waitpid(pid, 0)
assert raised == 3 and len(pids) == len(ran) == 3, (raised, pids, ran)
print("ok")
"""

# A signal held back during the fork hooks whose handler is due while the code after
# os.fork runs a function it called at once (a pre-fork server's main loop): the handler
# waited until that function returned -- for ever for a server -- and every check of the
# interpreter meanwhile queued it again. It runs in that function, fork after fork.
_HELD_SIGNAL_IN_CALLEE = r"""import os, signal, sys, time
os.register_at_fork(before=lambda: os.kill(os.getpid(), signal.SIGUSR1))
scale = float(sys.argv[1])
import concurrent.futures.thread
from korvex_engine._filter_store import SQLFilter
store = SQLFilter()
store.add(["a"], [{"n": 1}])
ran_in = []
signal.signal(signal.SIGUSR1, lambda signum, frame: ran_in.append(frame.f_code.co_name))

def serve():
    end = time.monotonic() + 10 * scale
    while not ran_in and time.monotonic() < end:
        pass
    return ran_in.pop() if ran_in else None

seen = []
for _ in range(3):
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    seen.append(serve())
    os.waitpid(pid, 0)
assert seen == ["serve"] * 3, seen
print("ok")
"""

# A SIGTERM that lands as os.fork begins, in a process with a filter store or a
# filtered index: its handler ran inside a fork hook's walk of the live stores (Python
# code), where its SystemExit was reported as ignored and lost, and the hook stopped
# before it waited for the calls under way. It is raised by os.fork in the parent.
_SIGNAL_AT_FORK_START = r"""import ctypes, functools, os, signal, sys
if sys.argv[1] == "store":
    from korvex_engine._filter_store import SQLFilter
    store = SQLFilter()
    store.add(["a"], [{"n": 1}])
else:
    from korvex_engine._guarded_index import FilteredIndex
    from korvex_engine.indexes._posting_impl import _TextCore
    index = FilteredIndex(_TextCore())
    index.add(["a"], ["a b"], metadata=[{"n": 1}])

def on_term(*_):
    raise SystemExit(3)

signal.signal(signal.SIGTERM, on_term)
# Sent by C code: no Python code runs before the package's hooks.
os.register_at_fork(before=functools.partial(ctypes.CDLL(None).kill, os.getpid(), signal.SIGTERM))
raised = 0
for _ in range(3):
    try:
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    except SystemExit as e:
        raised += e.code == 3
assert raised == 3, raised
print("ok")
"""

# A signal that came to the child itself while its handlers were still held back
# (run by an earlier after-hook's Python code) was dropped with its parent's.
_CHILD_OWN_SIGNAL = r"""import os, signal
os.register_at_fork(after_in_child=lambda: os.kill(os.getpid(), signal.SIGUSR1))
""" + _PRELUDE.format(here=str(HERE), scale=SCALE) + r"""
calls = W.workloads(sys.argv[1], True, sys.argv[2])
calls["search"]()
signal.signal(signal.SIGUSR1, lambda *_: os._exit(3))
for _ in range(3):
    pid = os.fork()
    if pid == 0:
        time.sleep(0.5)  # the handler exits at once
        os._exit(0)
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    assert code == 3, code
print("ok")
"""

# A timeout's SIGALRM landing inside the set-up of a module, once a class of it is
# registered, while another thread forks: the first import raises the handler's
# exception right after the set-up, the next import returns a whole module, and the
# child has the caller's handler. The exception used to fail the set-up half-way, as an
# ImportError, with its classes registered for good: every later import failed too.
_INTERRUPTED_IMPORT = r"""import faulthandler, importlib, os, signal, sys, threading
faulthandler.enable()
from korvex_engine import _persistence
module, cls = sys.argv[1].rsplit(".", 1)

class Timeout(Exception):
    pass

def on_alarm(*_):
    raise Timeout

def fork_in_thread(codes):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if signal.getsignal(signal.SIGALRM) is on_alarm else 3)
    codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

real, codes = _persistence.guard_load, []

def guard_load(klass):  # called by the set-up once the class is registered
    if not codes:
        thread = threading.Thread(target=fork_in_thread, args=(codes,))
        thread.start()
        thread.join()
        os.kill(os.getpid(), signal.SIGALRM)
    return real(klass)

_persistence.guard_load = guard_load
signal.signal(signal.SIGALRM, on_alarm)
try:
    importlib.import_module(module)
    for _ in range(1000):  # (a handler runs at a jump back or a call)
        pass
    first = "no timeout"
except Timeout:
    first = "timeout"
except BaseException as e:
    first = repr(e)
got = getattr(importlib.import_module(module), cls)()
assert first == "timeout" and codes == [0], (first, codes)
print("ok")
"""

# Code on the main thread during a module's set-up (an import hook, a tracer) reads the
# SIGINT handler while it is held back, and chains to it or puts it back later: the
# stand-in it got then runs the caller's handler. Ctrl-C used to be recorded by it and
# lost, for good.
_HANDLER_READ_DURING_IMPORT = r"""import importlib, importlib.abc, os, signal, sys
how = sys.argv[1]
# Python's own SIGINT handler, also where the suite was started with SIGINT ignored (a
# background job, nohup): that disposition is inherited, and chaining to it fails.
signal.signal(signal.SIGINT, signal.default_int_handler)
seen, ran = [], []

def mine(*_):
    ran.append(1)

class Hook(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "numpy" and not seen:
            seen.append(signal.getsignal(signal.SIGINT))
            if how == "chain":
                prev = seen[0]
                signal.signal(signal.SIGINT, lambda s, f: prev(s, f))
        return None

sys.meta_path.insert(0, Hook())
if how == "restore":
    signal.signal(signal.SIGINT, mine)
importlib.import_module("korvex_engine.indexes._braid_impl")
assert seen, "numpy was imported before the package"
if how == "restore":
    signal.signal(signal.SIGINT, seen[0])
try:
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(1000):  # (a handler runs at a jump back or a call)
        pass
    got = "ran" if ran else "lost"
except KeyboardInterrupt:
    got = "interrupt"
assert got == ("ran" if how == "restore" else "interrupt"), got
print("ok")
"""

# Another thread holds SQLite's allocator mutex when the process forks -- plainly, or
# from a signal handler landing among store calls. The child's first query used to wait
# for good on that mutex, held by a thread it does not have. It is let go 0.3 s later
# by a timer thread of the C library, which needs no interpreter lock (as SQLite never
# needs it while it holds one of its process-wide mutexes).
_SQLITE_HELD = r"""
import _sqlite3, ctypes
how = sys.argv[1]
store = W.build("store", False)
want = store.positions("n >= 1", ["staff"]).tolist()
store._cache.clear()
store.positions("n >= 2", ["staff"])  # cached: the calls below stay out of SQLite
lib = ctypes.CDLL(_sqlite3.__file__)  # the SQLite the sqlite3 module runs on
lib.sqlite3_mutex_alloc.restype = ctypes.c_void_p
lib.sqlite3_mutex_alloc.argtypes = [ctypes.c_int]
lib.sqlite3_mutex_enter.argtypes = [ctypes.c_void_p]
mem = lib.sqlite3_mutex_alloc(3)  # SQLITE_MUTEX_STATIC_MEM

class SigEvent(ctypes.Structure):
    _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                ("function", ctypes.c_void_p), ("attributes", ctypes.c_void_p), ("pad", ctypes.c_int * 8)]

class TimeSpec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]

libc = ctypes.CDLL(None, use_errno=True)
leave = ctypes.cast(lib.sqlite3_mutex_leave, ctypes.c_void_p).value
timer = ctypes.c_void_p()
event = SigEvent(value=mem, notify=2, function=leave)  # SIGEV_THREAD: leave(mem) on a new thread
assert libc.timer_create(1, ctypes.byref(event), ctypes.byref(timer)) == 0  # CLOCK_MONOTONIC

def hold():
    lib.sqlite3_mutex_enter(mem)
    times = (TimeSpec * 2)(TimeSpec(0, 0), TimeSpec(0, 300_000_000))
    assert libc.timer_settime(timer, 0, ctypes.byref(times), None) == 0

def check_child():
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.alarm(int(5 * SCALE))  # a child waiting for good on the mutex dies of it
    os._exit(0 if store.positions("n >= 1", ["staff"]).tolist() == want else 3)

forked = []
def fork_now(*_):
    pid = os.fork()
    if pid == 0:
        check_child()
    forked.append(pid)

holder = threading.Thread(target=hold)
holder.start()
holder.join()  # the mutex is held until the timer fires
if how == "plain":
    fork_now()
else:
    # From a signal handler, run between store calls or inside one.
    signal.signal(signal.SIGALRM, fork_now)
    signal.setitimer(signal.ITIMER_REAL, 0.002)
    while not forked:
        store.positions("n >= 2", ["staff"])
    signal.setitimer(signal.ITIMER_REAL, 0)
_, status = os.waitpid(forked[0], 0)
assert os.waitstatus_to_exitcode(status) == 0, status
print("ok")
"""

# A thread saves a streaming index into one directory back to back, another loads it
# back to back (by its class, through the registry, or as the inner index of a
# filtered one), and the main thread forks. A load that held the directory and then
# waited behind the fork to start the streaming index's call kept the save, a call
# the fork waits for, waiting for that hold until the save gave up: the first fork
# took as long as the save's bound (30 s; lowered here, as only a hang reaches it)
# and the save failed. Every fork returns within a call, every save and load succeeds.
_SAVE_LOAD_FORK = r"""
from korvex_engine._persistence import scopes
from korvex_engine._registry import load_engine_from_directory
how, directory = sys.argv[1], sys.argv[2]
scopes._HOLD_SECONDS = 10 * SCALE
index = W.build("streaming", how == "filtered")
target = os.path.join(directory, "X")
index.save(target)
load = (lambda: load_engine_from_directory(target)) if how == "registry" else (lambda: type(index).load(target))
stop = threading.Event()
done = {"save": 0, "load": 0}
errors = []

def loop(op, call):
    while not stop.is_set():
        try:
            call()
            done[op] += 1
        except Exception as e:
            errors.append("%s: %r" % (op, e))
            return

threads = [threading.Thread(target=loop, args=("save", lambda: index.save(target))),
           threading.Thread(target=loop, args=("load", load))]
for t in threads:
    t.start()
deadline = time.monotonic() + 20 * SCALE
while min(done.values()) < 2 and not errors and time.monotonic() < deadline:
    time.sleep(0.01)
longest = 0.0
for _ in range(10):
    t = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    longest = max(longest, time.perf_counter() - t)
    os.waitpid(pid, 0)
    time.sleep(0.02)
stop.set()
for t in threads:
    t.join()
assert not errors, errors
assert min(done.values()) >= 2, done
assert longest < 5 * SCALE, "a fork took %.1f s" % longest
print("ok")
"""

# A signal landing in a fork hook of the caller's that runs after the package's (a
# timer, a Ctrl-C): its handler runs once the code that called os.fork is past that
# call, so os.fork hands back the pid of the child, which runs on, and the handler's
# exception reaches that code. It used to run inside the hook, where its exception
# was reported as ignored and lost.
_SIGNAL_IN_LATER_HOOK = r"""import faulthandler, os, signal, sys
faulthandler.enable()
import concurrent.futures.thread
from korvex_engine._guarded_index import FilteredIndex

class Timeout(Exception):
    pass

raised = []
def on_alarm(*_):
    raised.append(1)
    raise Timeout()

signal.signal(signal.SIGALRM, on_alarm)
armed, caught = [], []
os.register_at_fork(after_in_parent=lambda: armed and os.kill(os.getpid(), signal.SIGALRM))
pids = []
for round in range(20):
    armed[:] = [1]
    pid = None
    try:
        pid = os.fork()
        if pid == 0:
            os._exit(7)
        pids.append(pid)
        for _ in range(3):
            pass
    except Timeout:
        caught.append(1)
    armed[:] = []
    assert pid, "os.fork raised"
codes = [os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids]
assert codes == [7] * 20 and len(raised) == len(caught) == 20, (codes, raised, caught)
print("ok")
"""

# A pre-fork server's SIGCHLD-like handler, held back during a fork and run by the
# package once that fork is over, forks a worker; a timer's handler raises while that
# fork waits for another thread's write. The handler's os.fork cannot raise there
# (Python runs no other pending call meanwhile): it returns the pid of a worker that
# runs, and the timer's exception reaches the main code after it. The worker used to
# leave at once, and its pid was returned all the same.
_RESPAWN_FROM_HELD_HANDLER = r"""import faulthandler, os, signal, sys, threading, time
faulthandler.enable()
armed = [1]

def in_hold():  # registered first: runs while the package holds the handlers back
    if armed:
        os.kill(os.getpid(), signal.SIGUSR1)

os.register_at_fork(after_in_parent=in_hold)
import concurrent.futures.thread
from korvex_engine._guarded_index import FilteredIndex
target = "filtered"
""" + _SLOW_WRITE + r"""
class Timeout(Exception):
    pass

def on_alarm(*_):
    raise Timeout()

workers = []
def respawn(*_):
    pid = os.fork()
    if pid == 0:
        os._exit(7)
    workers.append(pid)

def timer():
    time.sleep(0.3)
    os.kill(os.getpid(), signal.SIGALRM)  # while the respawning fork waits
    time.sleep(0.3)
    go.set()

release = threading.Event()
def write():
    release.wait()
    slow_write(["slow"], [{"n": 3}])

def after_holds():  # registered last: runs once the package's hooks let go
    if armed:
        armed.clear()
        release.set()  # the respawning fork waits for this write
        entered.wait()
        threading.Thread(target=timer).start()

signal.signal(signal.SIGALRM, on_alarm)
signal.signal(signal.SIGUSR1, respawn)
writer = threading.Thread(target=write)
writer.start()
os.register_at_fork(after_in_parent=after_holds)
caught = 0
pid = None
try:
    pid = os.fork()
    if pid == 0:
        os._exit(7)
    for _ in range(100):
        time.sleep(0.02)
except Timeout:
    caught += 1
writer.join()
codes = [os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in [pid] + workers]
assert caught == 1 and codes == [7, 7], (caught, codes)
print("ok")
"""

# A SIGHUP reload handler whose first load of a hybrid index runs during a fork's wait
# (handlers due then run at its end): the load imports the BM25 package, and so
# concurrent.futures, whose fork hooks come too late for this fork's before-hooks but
# not for its after-hooks. Its lock is taken in its before-hook's place: its
# after-hook used to release a lock nobody took ("release unlocked lock").
_FIRST_LOAD_DURING_FORK = r"""import faulthandler, os, signal, sys, threading, time
faulthandler.enable()
from korvex_engine._guarded_index import FilteredIndex
assert "concurrent.futures.thread" not in sys.modules
target = "filtered"
""" + _SLOW_WRITE + r"""
directory = sys.argv[1]
loaded = []
def reload(*_):
    from korvex_engine.indexes._braid_impl import _BraidCore
    loaded.append(_BraidCore.load(os.path.join(directory, "saved")))

signal.signal(signal.SIGHUP, reload)
import subprocess
subprocess.run([sys.executable, "-P", "-c", "import numpy as np, sys; "
                "from korvex_engine.indexes._braid_impl import _BraidCore; b = _BraidCore(); "
                "b.add(['a', 'b'], ['red apple', 'green pear'], np.eye(2, 8, dtype=np.float32)); "
                "b.save(sys.argv[1])", os.path.join(directory, "saved")], check=True)
writer = threading.Thread(target=slow_write, args=(["slow"], [{"n": 3}]))
writer.start()
entered.wait()

def timer():
    time.sleep(0.2)
    os.kill(os.getpid(), signal.SIGHUP)  # while the fork waits for the write
    time.sleep(0.3)
    go.set()

threading.Thread(target=timer).start()
pid = os.fork()
if pid == 0:
    os._exit(7)
writer.join()
import concurrent.futures.thread as cft
assert not cft._global_shutdown_lock.locked()
from concurrent.futures import ThreadPoolExecutor
with ThreadPoolExecutor(1) as pool:
    assert pool.submit(lambda: 5).result() == 5
code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
assert loaded and code == 7, (loaded, code)
print("ok")
"""

# Ctrl-C during a wait for the child made right after os.fork, before the held-back
# handlers are back (no check of the interpreter's came in between): the stand-in runs
# the handler at once, and the wait is cut short, as without the package.
_INTERRUPTED_WAIT_AFTER_FORK = r"""import faulthandler, os, signal, sys, threading, time
faulthandler.enable()
import concurrent.futures.thread
from korvex_engine._guarded_index import FilteredIndex
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    pid = os.fork()
    if pid == 0:
        time.sleep(10)
        os._exit(0)
    os.waitpid(pid, 0)
    raise AssertionError("not interrupted")
except KeyboardInterrupt:
    took = time.monotonic() - started
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
assert took < 5, took
print("ok")
"""

# Two forks in a row with no check of the interpreter's in between (a list append):
# the first fork's held-back handlers are not back yet, and a signal landing in the
# second fork's after-hooks (a C-level hook, registered after the package's) waits
# for the code past that fork too: os.fork hands back the pid, the exception comes
# after it. It used to be raised by the second os.fork.
_SECOND_FORK_IN_A_ROW = r"""import ctypes, faulthandler, functools, os, signal, sys, time
faulthandler.enable()
import concurrent.futures.thread
from korvex_engine._guarded_index import FilteredIndex
send = ctypes.c_int(0)
os.register_at_fork(after_in_parent=functools.partial(getattr(ctypes.CDLL(None), "raise"), send))

class Timeout(Exception):
    pass

def on_alarm(*_):
    raise Timeout()

signal.signal(signal.SIGALRM, on_alarm)
pids, caught = [], 0
for round in range(30):
    second = None
    try:
        first = os.fork()
        if first == 0:
            os._exit(7)
        pids.append(first)
        send.value = signal.SIGALRM
        second = os.fork()
        send.value = 0
        if second == 0:
            os._exit(7)
        pids.append(second)
        for _ in range(3):
            time.sleep(0.001)
    except Timeout:
        send.value = 0
        caught += 1
        assert second is not None, "os.fork raised"
codes = [os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids]
assert caught == 30 and codes == [7] * 60, (caught, codes)
print("ok")
"""

# A worker forked by a handler the package held back and runs after a fork (a pre-fork
# server's SIGCHLD handler), which lives on inside that handler: Python runs no pending
# call there. Its own forks put its handlers back at once, and a signal landing in
# their hooks runs its handler; it used to be recorded by a stand-in for good.
_WORKER_IN_HELD_HANDLER = r"""import ctypes, faulthandler, functools, os, signal, sys, time
faulthandler.enable()
import concurrent.futures.thread
from korvex_engine._guarded_index import FilteredIndex
send = ctypes.c_int(0)
os.register_at_fork(after_in_parent=functools.partial(getattr(ctypes.CDLL(None), "raise"), send))
handled = []

def worker():
    signal.alarm(20)  # a worker that waits for ever dies of it
    for _ in range(10):
        send.value = signal.SIGUSR2
        pid = os.fork()
        send.value = 0
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        for _ in range(3):
            time.sleep(0.001)
    os._exit(0 if len(handled) == 10 else 3)

def respawn(*_):
    send.value = 0
    if not respawned:
        respawned.append(1)
        if os.fork() == 0:
            worker()

respawned = []

signal.signal(signal.SIGUSR1, respawn)
signal.signal(signal.SIGUSR2, lambda *_: handled.append(1))
send.value = signal.SIGUSR1
pid = os.fork()
send.value = 0
if pid == 0:
    os._exit(0)
for _ in range(3):
    time.sleep(0.01)
codes = []
while True:
    try:
        codes.append(os.waitstatus_to_exitcode(os.waitpid(-1, 0)[1]))
    except ChildProcessError:
        break
assert codes == [0, 0], codes
print("ok")
"""

# os.fork called from a frame without builtins of its own (a namedtuple's __new__, code
# exec'd without them), a SIGALRM coming in a later after-fork hook whose handler
# respawns a worker: the fork hooks and the hold's end run in that frame, and the
# package's imports there looked `__import__` up in its empty builtins.
_FORK_WITHOUT_BUILTINS = r"""import faulthandler, os, signal, sys
faulthandler.enable()
import concurrent.futures.thread
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._korvex_impl import _KorvexCore
import numpy as np

index = FilteredIndex(_KorvexCore())
index.add(["a", "b"], vectors=np.ones((2, 4), np.float32))
# Code whose frame has no builtins, as a namedtuple's __new__ or code exec'd without
# them: the fork hooks, and handlers held back during the fork, run in it.
bare_fork = eval("lambda fork: fork()", {"__builtins__": {}})

workers = []
def on_alarm(*_):
    pid = os.fork()  # a respawn, from a handler run once the fork is past
    if pid == 0:
        os._exit(8)
    workers.append(pid)

signal.signal(signal.SIGALRM, on_alarm)
armed = []
os.register_at_fork(after_in_parent=lambda: armed and os.kill(os.getpid(), signal.SIGALRM))
pids = []
for round in range(10):
    armed[:] = [1]
    pid = bare_fork(os.fork)
    armed[:] = []
    if pid == 0:
        os._exit(7)
    pids.append(pid)
    index.search(np.ones(4, np.float32), 1)
codes = [os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids + workers]
assert codes == [7] * 10 + [8] * 10, codes
print("ok")
"""

# A service loads its saved index on a background thread at start-up and forks its
# workers meanwhile; each worker loads the index too. The first load imports the index
# modules (numba, bm25s) on the loading thread, and a worker forked during those imports
# used to wait for ever on a module lock held by a thread it does not have.
_FORK_BESIDE_FIRST_LOAD = r"""import faulthandler, os, subprocess, sys, threading, time
faulthandler.enable()
delay, module, core, directory = float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[-1]
saved = os.path.join(directory, "saved")
subprocess.run([sys.executable, "-P", "-c",
                "import sys; from korvex_engine._guarded_index import FilteredIndex; "
                f"from {module} import {core} as Core; "
                "index = FilteredIndex(Core()); "
                "index.add(['a', 'b'], ['red apple', 'green pear'], metadata=[{'n': 1}, {'n': 2}]); "
                "index.save(sys.argv[1])", saved], check=True)
# A service imports one module of the package on its main thread (the filtered index,
# the registry's loader, a filter module), loads on a thread at start-up and forks
# its workers meanwhile: each worker loads (the fork waits for the package's imports
# under way; a worker used to inherit a module lock held for good, and hang).
first = sys.argv[5] if len(sys.argv) > 6 else "korvex_engine._guarded_index"
__import__(first)
from korvex_engine._registry import load_engine_from_directory as load
loader = threading.Thread(target=load, args=(saved,))
loader.start()
time.sleep(delay)
pid = os.fork()
if pid == 0:
    faulthandler.dump_traceback_later(60, exit=True)  # a worker that waits for ever dies of it
    hits = load(saved).search("apple", 1)
    os._exit(7 if hits and hits[0].id == "a" else 3)
loader.join()
code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
assert code == 7, code
print("ok")
"""

# A child's own code before the forking frame has moved past its call -- subprocess's
# preexec_fn, an after-fork hook registered after the package -- runs with the child's
# own handlers: a signal there runs the program's handler, and the hook reads that
# handler, not a stand-in. The handler used to be only recorded, and never run there.
_CHILD_CODE_BEFORE_FORK_RETURNS = r"""import faulthandler, os, signal, subprocess, sys
faulthandler.enable()
import concurrent.futures.thread
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._posting_impl import _TextCore
index = FilteredIndex(_TextCore())
index.add(["a"], ["a b"], metadata=[{"n": 1}])
r, w = os.pipe()

def mine(*_):
    os.write(w, b"h")

def send():
    os.kill(os.getpid(), signal.SIGUSR1)
    for _ in range(1000):  # (a handler runs at a jump back or a call)
        pass

signal.signal(signal.SIGUSR1, mine)
if sys.argv[1] == "preexec":
    subprocess.run(["true"], preexec_fn=send, check=True)
else:
    def hook():
        os.write(w, b"o" if signal.getsignal(signal.SIGUSR1) is mine else b"s")
        send()
    os.register_at_fork(after_in_child=hook)
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
os.close(w)
got = os.read(r, 10)
assert got == (b"h" if sys.argv[1] == "preexec" else b"oh"), got
print("ok")
"""

# A handler read while the package holds the handlers back (in an after-fork hook
# registered before it) is a stand-in that, called or put back later, runs the handler
# it stood in for. It used to run the handler held back last for that signal: a
# library chaining to the previous handler called itself without end after one more
# fork, and a handler saved and put back later ran another one.
_STAND_IN_READ_DURING_FORK = r"""import faulthandler, os, signal, sys
faulthandler.enable()
calls, saved = [], []

def chain():  # a library that chains to the handler it finds
    previous = signal.getsignal(signal.SIGUSR1)
    def mine(signum, frame):
        calls.append("mine")
        previous(signum, frame)
    signal.signal(signal.SIGUSR1, mine)

if sys.argv[1] == "chain":
    os.register_at_fork(after_in_child=chain)
else:
    os.register_at_fork(after_in_parent=lambda: saved or saved.append(signal.getsignal(signal.SIGUSR2)))
import concurrent.futures.thread
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._posting_impl import _TextCore
index = FilteredIndex(_TextCore())
index.add(["a"], ["a b"], metadata=[{"n": 1}])

def signal_self(signum):
    os.kill(os.getpid(), signum)
    for _ in range(1000):
        pass

def fork(child=lambda: 0):
    pid = os.fork()
    if pid == 0:
        os._exit(child())
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

if sys.argv[1] == "chain":
    signal.signal(signal.SIGUSR1, lambda *_: calls.append("program"))
    def grandchild():
        signal_self(signal.SIGUSR1)
        return 0 if calls == ["mine", "mine", "program"] else 3
    assert fork(lambda: fork(grandchild)) == 0
else:
    signal.signal(signal.SIGUSR2, lambda *_: calls.append("first"))
    fork()
    signal.signal(signal.SIGUSR2, lambda *_: calls.append("second"))
    fork()
    signal.signal(signal.SIGUSR2, saved[0])
    signal_self(signal.SIGUSR2)
    assert calls == ["first"], calls
print("ok")
"""

# A pre-fork server's SIGCHLD handler respawns a worker while the master runs parallel
# BM25 searches; the worker searches in parallel too, and gets its timer's SIGALRM
# (whose handler raises) and then its SIGTERM. The timeout reached the caller, but
# the SIGTERM's handler never ran: the worker ignored its first SIGTERM.
_SIGTERM_AFTER_TIMEOUT_IN_WORKER = r"""
from korvex_engine.indexes._bm25_impl import _RelevanceCore
index = _RelevanceCore()
index.add(W.IDS, W.TEXTS[:W.N])
queries = W.TEXTS * 8
index.search(queries[:8], 5, parallel=True)

class Timeout(Exception):
    pass

def on_alarm(*_):
    raise Timeout()

def on_term(*_):
    raise SystemExit(5)

ready_r, ready_w = os.pipe()
def worker():
    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_term)
    faulthandler.dump_traceback_later(60 * SCALE, exit=True)
    os.write(ready_w, b"r")
    try:
        try:
            while True:
                index.search(queries, 5, parallel=True)
        except Timeout:
            pass
        end = time.monotonic() + 5 * SCALE
        while time.monotonic() < end:
            time.sleep(0.01)
        os._exit(3)  # the SIGTERM was lost
    except SystemExit as e:
        os._exit(e.code)

workers = []
def respawn(*_):
    if not workers:
        workers.append(None)
        pid = os.fork()
        if pid == 0:
            worker()
        workers.append(pid)

signal.signal(signal.SIGCHLD, respawn)
if os.fork() == 0:
    os._exit(0)
while len(workers) < 2:
    index.search(queries, 5, parallel=True)
os.read(ready_r, 1)
time.sleep(0.2)
os.kill(workers[1], signal.SIGALRM)
os.kill(workers[1], signal.SIGTERM)
code = os.waitstatus_to_exitcode(os.waitpid(workers[1], 0)[1])
assert code == 5, code
print("ok")
"""

# Forks beside imports that are the program's own, which may wait for the fork: the fork
# waits for none of them (each used to stall a minute). "pool": a module whose top level
# runs commands with preexec_fn on a thread pool and waits for them; "hook": a lock made
# fork-safe by the usual hooks, registered after the package, while another thread
# imports a module whose top level takes it; "finder": an import hook taking such a lock
# while another thread imports a module of the package ("handler": a signal handler that
# forks then); "thread": a module whose top level starts a thread that forks, and joins
# it; "stale": a worker forked while its parent's warm-up thread imported a module (its
# lock has an owner the worker does not have), which then imports the package and forks.
_FORK_BESIDE_OWN_IMPORT = r"""import faulthandler, os, signal, subprocess, sys, threading, time
faulthandler.enable()
how, directory = sys.argv[1], sys.argv[2]
sys.path.insert(0, directory)
def plugin(name, body):
    with open(os.path.join(directory, name + ".py"), "w") as f:
        f.write(body)
plugin("slow_warmup", "import time\ntime.sleep(1.0)\n")
plugin("pool_plugin", "import os, subprocess, concurrent.futures as cf\n"
       "with cf.ThreadPoolExecutor(2) as ex:\n"
       "    list(ex.map(lambda _: subprocess.run(['true'], preexec_fn=os.setpgrp), range(4)))\n")
plugin("thread_plugin", "import os, threading\n"
       "def f():\n    pid = os.fork()\n    if pid == 0:\n        os._exit(0)\n    os.waitpid(pid, 0)\n"
       "t = threading.Thread(target=f); t.start(); t.join()\n")
plugin("lock_plugin", "import time, __main__\ntime.sleep(0.3)\nwith __main__.lock:\n    pass\n")

def use_package():
    from korvex_engine.indexes._bm25_impl import _RelevanceCore
    index = _RelevanceCore()
    index.add(["a", "b"], ["red apple", "green pear"])

def fork_while_importing(lock, module):
    # The usual fork-safe lock, its hooks registered after the package.
    os.register_at_fork(before=lock.acquire, after_in_parent=lock.release, after_in_child=lock.release)
    importer = threading.Thread(target=__import__, args=(module,))
    importer.start()
    time.sleep(0.1)
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    importer.join()

start = time.monotonic()
if how == "pool":
    use_package()
    import pool_plugin
elif how == "thread":
    use_package()
    import thread_plugin
elif how == "finder":
    # An import hook takes the lock while another thread imports a module of the
    # package: the wait runs ahead of the lock's hook (the finder used to block that
    # import on the lock the fork held, and the fork waited for good on the
    # interpreter's import lock).
    import korvex_engine
    lock = threading.RLock()
    class Watch:
        def find_spec(self, name, path=None, target=None):
            with lock:
                return None
    sys.meta_path.insert(0, Watch())
    fork_while_importing(lock, "korvex_engine.indexes._braid_impl")
elif how == "hook":
    use_package()
    lock = threading.Lock()
    fork_while_importing(lock, "lock_plugin")
elif how == "handler":
    # A signal handler forks while another thread imports a module of the package,
    # and its signal comes again during that fork's wait: the handler runs at the end
    # of the wait (it used to run in logging's fork hook, after concurrent.futures'
    # hook took its lock, and its fork waited for that lock for good).
    import korvex_engine, concurrent.futures.thread
    forks = []
    def on_alarm(*_):
        if len(forks) < 2:
            forks.append(None)
            pid = os.fork()
            if pid == 0:
                os._exit(7)
            forks[forks.index(None)] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    signal.signal(signal.SIGALRM, on_alarm)
    importer = threading.Thread(target=__import__, args=("korvex_engine.indexes._braid_impl",))
    importer.start()
    again = threading.Timer(0.12, signal.pthread_kill, (threading.main_thread().ident, signal.SIGALRM))
    again.start()
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    while len(forks) < 2 or None in forks:
        time.sleep(0.01)
    importer.join()
    assert forks == [7, 7], forks
else:
    warm = threading.Thread(target=__import__, args=("slow_warmup",))
    warm.start()
    time.sleep(0.2)
    pid = os.fork()
    if pid == 0:
        faulthandler.dump_traceback_later(60, exit=True)
        t = time.monotonic()
        use_package()
        inner = os.fork()
        if inner == 0:
            os._exit(0)
        os.waitpid(inner, 0)
        subprocess.run(["true"], preexec_fn=os.setpgrp)
        os._exit(7 if time.monotonic() - t < 20 else 3)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 7
    warm.join()
took = time.monotonic() - start
assert took < 20, "took %.1f s" % took
print("ok")
"""

CASES = (
    [(f"busy-{k}{'-filtered' if f else ''}", _BUSY, [k, "1" if f else "0"]) for k, f in TARGETS]
    + [(f"{how}-{k}", _POOLS, [k, how]) for k in ("vector", "bm25", "hybrid") for how in ("pool", "executor")]
    + [(f"searches-beside-writes-{k}{'-filtered' if f else ''}", _STARVE, [k, "1" if f else "0"])
       for k, f in [("bm25", True), ("streaming", True), ("streaming", False)]]
    + [(f"alarm-{k}", _ALARM, [k]) for k in ("vector", "bm25", "hybrid", "streaming")]
    + [(f"first-compile-streaming-{op}", _FIRST_COMPILE, [op, "0"]) for op in ("search", "save", "load", "write")]
    + [("first-compile-streaming-search-filtered", _FIRST_COMPILE, ["search", "1"])]
    + [(f"compile-past-bound-{how}{'-filtered' if f == '1' else ''}", _COMPILE_PAST_BOUND, [how, f])
       for how, f in [("signal", "0"), ("signal", "1"), ("store", "0")]]
    + [(f"orphaned-compile-{how}", _ORPHANED_COMPILE, [how]) for how in ("warm", "cold")]
    + [("compiles-back-to-back-store", _COMPILE_LOOP, [])]
    + [("held-lock", _HELD, []), ("torn-write-plain-store", _TORN, ["plain"])]
    + [("torn-write", _TORN, ["sql"])]
    + [("fresh-in-child", _FRESH, []), ("gc-cycles", _GC, ["500"])]
    + [(f"nested-{how}-{kind}", _NESTED, [how, kind, str(SCALE)])
       for how in ("hook", "signal", "returns", "during-wait") for kind in ("filtered", "store")]
    + [(f"prefork-respawn-{how}{'-store' if target == 'store' else ''}", _PREFORK, [how, str(SCALE), target])
       for how in ("bm25", "futures") for target in ("filtered", "store")]
    + [(f"{how}-during-fork-wait{'-store' if target == 'store' else ''}", _PREFORK, [how, str(SCALE), target])
       for how in ("interrupt", "interrupt-late-hook", "interrupt-respawn") for target in ("filtered", "store")]
    + [(f"prefork-storm-{kind}", _PREFORK_STORM, [kind]) for kind in ("vector", "bm25", "streaming")]
    + [(f"interrupted-fork-{how}{'-store' if target == 'store' else ''}", _INTERRUPTED_FORK,
        [how, target, str(SCALE)]) for how in ("server", "process", "popen") for target in ("filtered", "store")]
    + [(f"c-side-kept-{kind}", _C_SIDE_KEPT, [kind]) for kind in ("vector", "streaming")]
    + [(f"wakeup-fd-once-{kind}", _WAKEUP_ONCE, [kind]) for kind in ("vector", "streaming")]
    + [(f"interrupt-past-later-hook-{kind}", _INTERRUPT_AT_FORK, [kind]) for kind in ("vector", "streaming")]
    + [(f"child-own-signal-{kind}", _CHILD_OWN_SIGNAL, [kind]) for kind in ("vector", "streaming")]
    + [(f"held-signal-at-fork-{kind}", _HELD_SIGNAL_AT_FORK, [kind]) for kind in ("vector", "streaming")]
    + [("held-signal-in-callee", _HELD_SIGNAL_IN_CALLEE, [str(SCALE)])]
    + [(f"signal-at-fork-start-{target}", _SIGNAL_AT_FORK_START, [target]) for target in ("store", "filtered")]
    + [(f"sqlite-mutex-held-{how}", _SQLITE_HELD, [how]) for how in ("plain", "signal")]
    + [("parallel-bm25-in-child", _PARALLEL_BM25, [])]
    + [("bm25-signals-in-child", _BM25_SIGNALS, [])]
    + [(f"thread-child-{what}-{how}", _THREAD_CHILD, [what, how]) for what in ("search", "store")
       for how in ("return", "exit")]
    + [(f"interrupted-import-{name.split('.')[-2]}", _INTERRUPTED_IMPORT, [name])
       for name in ("korvex_engine.indexes._sharded_impl._StreamingCore", "korvex_engine.indexes._korvex_impl._KorvexCore")]
    + [(f"handler-read-during-import-{how}", _HANDLER_READ_DURING_IMPORT, [how]) for how in ("chain", "restore")]
    + [(f"save-load-fork-streaming-{how}", _SAVE_LOAD_FORK, [how]) for how in ("class", "registry", "filtered")]
    + [("signal-in-later-hook", _SIGNAL_IN_LATER_HOOK, []), ("respawn-from-held-handler", _RESPAWN_FROM_HELD_HANDLER, [])]
    + [("first-load-during-fork", _FIRST_LOAD_DURING_FORK, []),
       ("interrupted-wait-after-fork", _INTERRUPTED_WAIT_AFTER_FORK, [])]
    + [("second-fork-in-a-row", _SECOND_FORK_IN_A_ROW, []), ("worker-in-held-handler", _WORKER_IN_HELD_HANDLER, [])]
    + [("fork-in-frame-without-builtins", _FORK_WITHOUT_BUILTINS, [])]
    + [(f"fork-beside-first-load-{kind}-{delay}", _FORK_BESIDE_FIRST_LOAD, [kind, delay, module, cls])
       for kind, module, cls in [("bm25", "korvex_engine.indexes._bm25_impl", "_RelevanceCore"),
                                 ("postings", "korvex_engine.indexes._posting_impl", "_TextCore")]
       for delay in ("0.05", "0.15", "0.25")]
    + [(f"fork-beside-first-load-{first.split('.')[-1]}-{delay}", _FORK_BESIDE_FIRST_LOAD,
        ["bm25", delay, "korvex_engine.indexes._bm25_impl", "_RelevanceCore", first])
       for first in ("korvex_engine._registry", "korvex_engine._filter_tree", "korvex_engine._filter_store")
       for delay in ("0.05", "0.15")]
    + [(f"fork-beside-own-import-{how}", _FORK_BESIDE_OWN_IMPORT, [how]) for how in ("pool", "hook", "finder", "handler", "thread", "stale")]
    + [(f"child-code-before-fork-returns-{how}", _CHILD_CODE_BEFORE_FORK_RETURNS, [how]) for how in ("preexec", "hook")]
    + [(f"stand-in-read-during-fork-{how}", _STAND_IN_READ_DURING_FORK, [how]) for how in ("chain", "restore")]
    + [(f"sigterm-after-timeout-in-worker-{n}", _SIGTERM_AFTER_TIMEOUT_IN_WORKER, []) for n in range(3)]
)
# The collection and nested-fork cases register their hooks before the package is imported,
# the pre-fork cases import concurrent.futures after it.
_OWN_PRELUDE = {_GC, _NESTED, _PREFORK, _INTERRUPTED_FORK, _WAKEUP_ONCE, _INTERRUPT_AT_FORK, _CHILD_OWN_SIGNAL,
                _HELD_SIGNAL_AT_FORK, _HELD_SIGNAL_IN_CALLEE, _SIGNAL_AT_FORK_START,
                _INTERRUPTED_IMPORT, _HANDLER_READ_DURING_IMPORT, _SIGNAL_IN_LATER_HOOK, _RESPAWN_FROM_HELD_HANDLER,
                _FIRST_LOAD_DURING_FORK, _INTERRUPTED_WAIT_AFTER_FORK, _SECOND_FORK_IN_A_ROW, _WORKER_IN_HELD_HANDLER,
                _FORK_WITHOUT_BUILTINS, _FORK_BESIDE_FIRST_LOAD, _CHILD_CODE_BEFORE_FORK_RETURNS,
                _STAND_IN_READ_DURING_FORK, _FORK_BESIDE_OWN_IMPORT}


# The collection case forks 500 times with three full collections each: about 50 s of
# CPU time alone, which beside the other children on two busy cores ran past the bound
# of the others.
_LONG_CASES = {_GC: 3}


def _run(code, args, directory):
    prelude = "" if code in _OWN_PRELUDE else _PRELUDE.format(here=str(HERE), scale=SCALE)
    try:
        proc = subprocess.run(
            [sys.executable, "-P", "-c", prelude + code, *args, directory],
            capture_output=True,
            text=True,
            timeout=240 * SCALE * _LONG_CASES.get(code, 1),
        )
    except subprocess.TimeoutExpired:
        return "hung"
    if proc.returncode == 0 and proc.stdout == "ok\n" and "Exception ignored" not in proc.stderr:
        return "ok"
    return "status %d, stdout %r, stderr %s" % (proc.returncode, proc.stdout[-500:], proc.stderr[-3000:])


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case's child, started at once."""
    root = tmp_path_factory.mktemp("fork")
    with ThreadPoolExecutor(max_workers=max(2, len(os.sched_getaffinity(0)))) as pool:
        jobs = {}
        for name, code, args in CASES:
            (root / name).mkdir()
            jobs[name] = pool.submit(_run, code, args, str(root / name))
        return {name: f.result() for name, f in jobs.items()}


@pytest.mark.parametrize("name", [c[0] for c in CASES])
def test_fork_beside_busy_threads(outcomes, name):
    assert outcomes[name] == "ok", outcomes[name]
