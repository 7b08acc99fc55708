"""Saves stopped at every point, every kind: killed after each rename (and after the
directory exchange), interrupted at points spread over the save machinery's code
(every close of a scope among them), replaced under a load that is reading them, and
written to while they run. Afterwards the directory loads the old answers or the new
ones, never a mix; no scope stays open, no descriptor leaks, and the next save works
and clears what the stopped one left behind."""

import importlib.util
from pathlib import Path

# The kinds, their data and their answers come from the durable-saves table.
_spec = importlib.util.spec_from_file_location("_durable_saves_table", Path(__file__).with_name("test_durable_saves.py"))
_durable = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_durable)
KIND_NAMES, DURABLE_PRELUDE = _durable.KIND_NAMES, _durable.PRELUDE

PRELUDE = DURABLE_PRELUDE + r"""
import sys
from korvex_engine import _persistence as P
from korvex_engine._persistence import commit_exchange as X

PACKAGE = os.path.dirname(P.__file__) + os.sep


def ours(frame):
    # A frame running the save machinery's code.
    return frame.f_code.co_filename.startswith(PACKAGE)

# What is tested is what a stopped process leaves, not what a power cut would: flushing
# to the disk only slows the sweeps down.
os.fsync = lambda fd: None


def hidden(work):
    # Hidden entries anywhere under work: what a stopped save left behind.
    out = []
    for dirpath, dirnames, filenames in os.walk(work):
        out += [os.path.relpath(os.path.join(dirpath, n), work) for n in dirnames + filenames if n.startswith(".")]
    return out


def no_scope_open():
    return not P._stack()


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


class Setup:
    # An old save of `kind` at self.pristine; self.idx holds more documents (the new answers).
    def __init__(self, kind):
        self.kind = kind
        _, self.add, self.answers, self.load = KINDS[kind]
        self.work = tempfile.mkdtemp()
        self.idx = build(kind)
        self.pristine = os.path.join(self.work, "pristine")
        self.idx.save(self.pristine)
        self.old = self.answers(self.load(self.pristine))
        self.add(self.idx, N_OLD, N_NEW)
        self.new = self.answers(self.idx)
        assert self.new != self.old
        self.trials = 0

    def fresh(self):
        # A work directory holding a copy of the old save, as "idx".
        self.trials += 1
        root = os.path.join(self.work, f"trial{self.trials}")
        os.mkdir(root)
        target = os.path.join(root, "idx")
        shutil.copytree(self.pristine, target, symlinks=True)
        return root, target

    def answers_at(self, target, where):
        try:
            got = self.answers(self.load(target))
        except Exception as e:
            raise AssertionError(f"{where}: the directory does not load: {type(e).__name__}: {e}")
        assert got in (self.old, self.new), f"{where}: the directory answers neither as the old save nor the new"
        return got

    def resave_clears(self, root, target, where):
        # The next save works, answers anew, and leaves nothing hidden behind.
        self.idx.save(target)
        assert self.answers(self.load(target)) == self.new, where
        assert not hidden(root), f"{where}: left behind {hidden(root)[:6]}"
        shutil.rmtree(root)

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def traced(hook, save):
    # save() under the trace function hook, removed however the save ends.
    sys.settrace(hook)
    try:
        save()
    finally:
        sys.settrace(None)


def interrupt_at(n, counted, local=False, error=KeyboardInterrupt):
    # A trace function raising `error` (KeyboardInterrupt) at the event numbered n (from
    # 0) among those counted(frame, event) accepts; local: line and return events are
    # traced too.
    seen = [0]

    def hook(frame, event, arg):
        if counted(frame, event):
            seen[0] += 1
            if seen[0] == n + 1:
                raise error
        return hook if local else None

    return hook


class Timeout(Exception):
    # What a signal-based timeout's handler raises: an Exception, not a BaseException.
    pass


def timeout_in_numpy_during_load(kind, points=60):
    # A timeout raised in numpy's code during a load (at events spread over it, and at
    # each event of np.array_equal): the load ends with it, or returns the saved index.
    # np.array_equal takes any exception raised inside it (a signal handler's runs right
    # after one of its C calls) for arrays that differ: the load refused a sound save as
    # corrupted.
    s = Setup(kind)
    root, target = s.fresh()
    in_numpy = lambda frame, event: os.sep + "numpy" + os.sep in frame.f_code.co_filename
    seen = []

    def counting(frame, event, arg):
        if in_numpy(frame, event):
            seen.append(frame.f_code.co_name)
        return counting

    traced(counting, lambda: s.load(target))
    chosen = set(spread(range(len(seen)), points)) | {i for i, name in enumerate(seen) if name == "array_equal"}
    for n in sorted(chosen):
        sys.settrace(interrupt_at(n, in_numpy, local=True, error=Timeout))
        try:
            got = s.answers(s.load(target))
        except Timeout:
            got = s.old
        finally:
            sys.settrace(None)
        assert got == s.old, f"timeout at numpy event {n} of {len(seen)} ({seen[n]})"
    shutil.rmtree(root)
    s.close()


def timeout_in_npy_check(kind):
    # A timeout raised while a save reads back the header of a .npy file it wrote, or a
    # load checks one before reading it: the save or load ends with that exception, the
    # directory as it was. It was taken for an unreadable header: the save failed with
    # an I/O error, the load went on and the timeout was lost.
    s = Setup(kind)
    reads = []

    def at_header(frame, event):
        if event == "call" and frame.f_code.co_name == "_read_npy_header":
            reads.append(frame)
            return True
        return False

    for op in ("save", "load"):
        root, target = s.fresh()
        reads.clear()
        sys.settrace(interrupt_at(0, at_header, error=Timeout))
        try:
            s.idx.save(target) if op == "save" else s.load(target)
            got = "returned"
        except Timeout:
            got = "timeout"
        finally:
            sys.settrace(None)
        # (a vector index's save writes its arrays without reading them back)
        assert got == ("timeout" if reads or op == "load" else "returned"), (op, got)
        assert no_scope_open(), f"timeout in a {op}: a scope is left open"
        saved = op == "save" and got == "returned"
        assert s.answers(s.load(target)) == (s.new if saved else s.old), f"timeout in a {op}"
        shutil.rmtree(root)
    s.close()


def spread(items, count):
    # About `count` of `items`, evenly spaced, the last one always among them.
    items = list(items)
    step = max(1, len(items) // count)
    return items[::step] + items[-1:]


# What a load of a directory that a save committing entry by entry was killed in the
# middle of may say instead of loading.
HALFWAY = "was stopped halfway"


def renames_of_a_save(s):
    root, target = s.fresh()
    count = [0]
    real_rename, real_exchange = os.rename, X._exchange

    def counting(fn):
        def wrapped(*a, **k):
            count[0] += 1
            return fn(*a, **k)
        return wrapped

    os.rename, X._exchange = counting(real_rename), counting(real_exchange)
    try:
        s.idx.save(target)
    finally:
        os.rename, X._exchange = real_rename, real_exchange
    shutil.rmtree(root)
    return count[0]


def kill_sweep(kind, exchange=True, every=False):
    # A child process saves and is killed (SIGKILL) right after its n-th rename or
    # directory exchange (for 30 n spread over the save, the last few always; every
    # n with every=True). Without the exchange (entry by entry), a load may instead
    # be refused as a save stopped halfway, never succeed with entries of two saves.
    s = Setup(kind)
    real_renameat2 = X._load_renameat2
    if not exchange:
        X._load_renameat2 = lambda: None  # a file system without the exchange
    total = renames_of_a_save(s)
    X._load_renameat2 = real_renameat2
    outcomes = set()
    points = range(1, total + 2) if every else \
        sorted(set(spread(range(1, total + 1), 30)) | set(range(max(1, total - 3), total + 2)))
    for point in points:
        root, target = s.fresh()
        pid = os.fork()
        if pid == 0:
            try:
                count = [0]

                def killing(fn):
                    def wrapped(*a, **k):
                        out = fn(*a, **k)
                        count[0] += 1
                        if count[0] == point:
                            os.kill(os.getpid(), signal.SIGKILL)
                        return out
                    return wrapped

                os.rename = killing(os.rename)
                X._exchange = killing(X._exchange)
                if not exchange:
                    X._load_renameat2 = lambda: None
                s.idx.save(target)
                os._exit(0)
            except BaseException:
                os._exit(3)
        _, status = os.waitpid(pid, 0)
        code = os.waitstatus_to_exitcode(status)
        assert code in (0, -signal.SIGKILL), (point, code)
        try:
            got = s.answers(s.load(target))
        except ValueError as e:
            assert not exchange and HALFWAY in str(e), f"killed after rename {point}: {type(e).__name__}: {e}"
            assert code != 0, point
            outcomes.add("refused")
        else:
            assert got in (s.old, s.new), f"killed after rename {point}: the directory answers neither as the old save nor the new"
            outcomes.add("new" if got == s.new else "old")
            if code == 0:
                assert got == s.new and point > total, (point, total)
        s.resave_clears(root, target, f"after the kill at rename {point}")
    # (Entry by entry, every rename lies after the markers are in place.)
    assert outcomes == ({"old", "new"} if exchange else {"new", "refused"}), outcomes
    s.close()


def interrupt_sweep(kind, exchange=True, points=60):
    # KeyboardInterrupt raised by a trace hook at the first line of calls into the save
    # machinery (where CPython runs pending signal handlers), at points spread over a
    # save and at entries to closing a scope.
    s = Setup(kind)
    real_renameat2 = X._load_renameat2
    if not exchange:
        X._load_renameat2 = lambda: None  # a file system without the exchange
    try:
        interrupt_points(s, points)
    finally:
        X._load_renameat2 = real_renameat2
    s.close()


def interrupt_points(s, points):
    seen = []

    def counting(frame, event, arg):
        if event == "call" and ours(frame):
            seen.append(frame.f_code.co_name)
        return None

    root, target = s.fresh()
    traced(counting, lambda: s.idx.save(target))
    shutil.rmtree(root)
    total = len(seen)
    chosen = set(spread(range(total), points))
    chosen |= set(spread([i for i, name in enumerate(seen) if name in ("end_save", "_close_held", "_abandon")], 20))
    fds = open_fds()
    results = set()
    for n in sorted(chosen):
        root, target = s.fresh()
        sys.settrace(interrupt_at(n, lambda frame, event: event == "call" and ours(frame)))
        try:
            s.idx.save(target)
            results.add("returned")
        except KeyboardInterrupt:
            results.add("interrupted")
        finally:
            sys.settrace(None)
        where = f"interrupt at {seen[n]} (event {n} of {total})"
        assert no_scope_open(), f"{where}: a scope is left open"
        assert open_fds() == fds, f"{where}: descriptors leaked"
        s.answers_at(target, where)
        s.resave_clears(root, target, where)
    assert "interrupted" in results


# The interrupts of kept_traceback_sweep, tracebacks and all, as an interactive session keeps its last one.
KEPT = []


def kept_traceback_sweep(kind, points=50):
    # KeyboardInterrupt raised by a trace hook at the n-th call, line or return event
    # of a save (in any code: the save machinery, NumPy, the BM25 package, SQLite's
    # adapters), the exception kept alive with its traceback; then a save of a bigger
    # index into the same directory must really write it. Points are spread over the
    # whole save and, more densely, over the save machinery's own events.
    s = Setup(kind)
    first = build(kind)
    seen = []

    def counting(frame, event, arg):
        if event in ("call", "line", "return"):
            seen.append(ours(frame))
        return counting

    root, target = s.fresh()
    traced(counting, lambda: first.save(target))
    shutil.rmtree(root)
    total = len(seen)
    chosen = set(spread(range(total), points)) | set(spread([i for i, mine in enumerate(seen) if mine], points))
    interrupted = 0
    for n in sorted(chosen):
        root, target = s.fresh()
        sys.settrace(interrupt_at(n, lambda frame, event: event in ("call", "line", "return"), local=True))
        try:
            first.save(target)
        except KeyboardInterrupt as e:
            KEPT.append(e)
            interrupted += 1
        finally:
            sys.settrace(None)
        where = f"interrupt at event {n} of {total}"
        s.answers_at(target, where)
        s.idx.save(target)
        assert s.answers(s.load(target)) == s.new, f"{where}: the next save did not write"
        assert no_scope_open(), f"{where}: a save is left open"
        s.resave_clears(root, target, where)
    assert interrupted >= 0.9 * len(chosen), (interrupted, len(chosen))  # (a few last events vary from save to save)
    s.close()


def signal_after_call_sweep(kind, points=15):
    # KeyboardInterrupt from a signal handler that runs the moment a C call of the save
    # machinery returns, before its result is stored (the interpreter runs handlers
    # there): a profile hook raising at the n-th such return. The traceback is kept;
    # no descriptor may stay open, and the next save must write. Every return of a
    # call that opens or locks a descriptor is among the points.
    s = Setup(kind)
    first = build(kind)
    seen = []

    def counting(frame, event, arg):
        if event == "c_return" and ours(frame):
            seen.append(f"{getattr(arg, '__module__', None)}.{getattr(arg, '__name__', '')}")

    root, target = s.fresh()
    sys.setprofile(counting)
    try:
        first.save(target)
    finally:
        sys.setprofile(None)
    shutil.rmtree(root)
    total = len(seen)
    chosen = set(spread(range(total), points)) | {i for i, name in enumerate(seen) if name in ("posix.open", "fcntl.flock")}
    for n in sorted(chosen):
        root, target = s.fresh()
        before = open_fds()
        returned = [0]

        def hook(frame, event, arg):
            if event == "c_return" and ours(frame):
                returned[0] += 1
                if returned[0] == n + 1:
                    raise KeyboardInterrupt

        sys.setprofile(hook)
        try:
            first.save(target)
        except KeyboardInterrupt as e:
            KEPT.append(e)
        finally:
            sys.setprofile(None)
        where = f"interrupt after C call {n} of {total} ({seen[n]})"
        s.answers_at(target, where)
        assert open_fds() == before, f"{where}: descriptors left open"
        assert no_scope_open(), f"{where}: a save is left open"
        s.idx.save(target)
        assert s.answers(s.load(target)) == s.new, f"{where}: the next save did not write"
        s.resave_clears(root, target, where)
    s.close()


def symlinked_part(kind, part):
    # A part of the saved directory is your symlink to a folder elsewhere: what the save
    # writes there lies outside the directory an exchange swaps, so an interrupt at each
    # rename (or exchange) in turn must still leave the old answers or the new ones.
    s = Setup(kind)
    plain_fresh = s.fresh

    def fresh():
        root, target = plain_fresh()
        elsewhere = os.path.join(root, "elsewhere")
        os.rename(os.path.join(target, part), elsewhere)
        os.symlink(elsewhere, os.path.join(target, part))
        return root, target

    s.fresh = fresh
    total = renames_of_a_save(s)
    s.fresh = plain_fresh
    outcomes = set()
    for n in sorted(set(spread(range(1, total + 2), 12)) | {1, 2, total, total + 1}):
        root, target = fresh()
        count = [0]
        real_rename, real_exchange = os.rename, X._exchange

        def interrupting(fn):
            def wrapped(*a, **k):
                count[0] += 1
                if count[0] == n:
                    raise KeyboardInterrupt
                return fn(*a, **k)
            return wrapped

        os.rename, X._exchange = interrupting(real_rename), interrupting(real_exchange)
        try:
            s.idx.save(target)
        except KeyboardInterrupt:
            pass
        finally:
            os.rename, X._exchange = real_rename, real_exchange
        where = f"interrupt at rename {n} of {total}, {part} a symlink"
        assert no_scope_open(), where
        got = s.answers_at(target, where)
        outcomes.add("new" if got == s.new else "old")
        s.idx.save(target)
        assert s.answers(s.load(target)) == s.new and os.path.islink(os.path.join(target, part)), where
        assert not hidden(root), f"{where}: left behind {hidden(root)[:6]}"
        shutil.rmtree(root)
    assert outcomes == {"old", "new"}, outcomes
    s.close()


def load_beside_save(kind):
    # A whole save of the new state lands in the middle of a load of the old one, at
    # each call the load makes into the save machinery in turn.
    s = Setup(kind)
    n = 1
    while True:
        root, target = s.fresh()
        calls = [0]

        def saving(frame, event, arg):
            if event == "call" and ours(frame):
                calls[0] += 1
                if calls[0] == n:
                    s.idx.save(target)

        sys.setprofile(saving)
        try:
            loaded = s.load(target)
        except Exception as e:
            raise AssertionError(f"save at load call {n}: {type(e).__name__}: {e}")
        finally:
            sys.setprofile(None)
        got = s.answers(loaded)
        assert got in (s.old, s.new), f"save at load call {n}: answers from neither save"
        shutil.rmtree(root)
        if calls[0] < n:
            break
        n += 1
    assert n > 3
    s.close()


def write_during_save(kind):
    # The new documents are added by the saving thread itself at each call the save
    # makes into the save machinery in turn. A save that saw the write refuses to
    # commit and leaves the old save; one that did not saves a consistent state. A
    # streaming save keeps the batches of its snapshot: it never refuses.
    s = Setup(kind)
    raised = 0
    n = 1
    while True:
        root, target = s.fresh()
        idx = build(kind)
        calls = [0]
        grow = idx.inner if kind == "filtered" else idx  # the filtered index's own writes wait for its save

        def writing(frame, event, arg):
            if event == "call" and ours(frame):
                calls[0] += 1
                if calls[0] == n:
                    if kind == "filtered":
                        grow.add(DOC_IDS[N_OLD:N_NEW], DOC_VECS[N_OLD:N_NEW])
                    else:
                        s.add(idx, N_OLD, N_NEW)

        sys.setprofile(writing)
        try:
            idx.save(target)
            returned = True
        except RuntimeError as e:
            assert "while it was being saved" in str(e), str(e)
            returned = False
        finally:
            sys.setprofile(None)
        if returned:
            if kind != "filtered":  # (rows added behind the filter's back are not the filter's)
                assert s.answers(s.load(target)) in (s.old, s.new), f"write at save call {n}"
        else:
            raised += 1
            assert s.answers(s.load(target)) == s.old, f"write at save call {n}"
        shutil.rmtree(root)
        if calls[0] < n:
            break
        n += max(1, calls[0] // 40)
    assert raised == 0 if kind == "streaming" else raised > 0
    s.close()
"""

CASES = (
    [(f"kill_{k}", f"kill_sweep({k!r})", None) for k in KIND_NAMES]
    + [(f"interrupt_{k}", f"interrupt_sweep({k!r})", None) for k in KIND_NAMES]
    + [(f"kept_traceback_{k}", f"kept_traceback_sweep({k!r})", None) for k in KIND_NAMES]
    + [(f"signal_after_call_{k}", f"signal_after_call_sweep({k!r})", None) for k in KIND_NAMES]
    + [(f"kill_staged_{k}", f"kill_sweep({k!r}, exchange=False, every={k != 'streaming'})", None) for k in KIND_NAMES]
    + [(f"interrupt_staged_{k}", f"interrupt_sweep({k!r}, exchange=False, points=40)", None)
       for k in ("vector", "bm25", "hybrid")]
    + [(f"symlinked_{k}_{part}", f"symlinked_part({k!r}, {part!r})", None)
       for k, part in (("hybrid", "text"), ("streaming", "shard_0001"))]
    + [(f"load_beside_save_{k}", f"load_beside_save({k!r})", None) for k in KIND_NAMES + ["filter-store"]]
    + [("kill_staged_filter-store", "kill_sweep('filter-store', exchange=False, every=True)", None)]
    + [(f"write_during_save_{k}", f"write_during_save({k!r})", None) for k in KIND_NAMES]
    + [(f"timeout_in_npy_check_{k}", f"timeout_in_npy_check({k!r})", None)
       for k in ("vector", "bm25", "hybrid", "streaming", "filtered")]
    + [("timeout_in_numpy_during_load_streaming", "timeout_in_numpy_during_load('streaming')", None)]
)
TIMEOUT = 300.0  # per case: a hang guard, far above what a case takes


def test_interrupted_saves(table, case):
    table.check(case)
