"""Saves and loads that another save of the same directory overtakes: a load that
reads the kind of index and then the index reads both from one save; a save whose
directory another save replaced while it ran fails saying so (not with whatever
error its own vanished temporary files caused), and the directory holds one of
the two saves, whole."""

import os
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from korvex_engine import _persistence as P
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine._registry import load_engine_from_directory
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._posting_impl import _TextCore

PACKAGE = os.path.dirname(P.__file__) + os.sep
ROWS = np.random.default_rng(3).normal(size=(40, 8)).astype(np.float32)
REPLACED = "replaced by another save while this one ran"


def filtered(n):
    idx = FilteredIndex(_KorvexCore())
    idx.add([f"d{i}" for i in range(n)], ROWS[:n], metadata=[{"year": i} for i in range(n)])
    return idx


def test_load_engine_reads_the_kind_and_the_index_from_one_save(tmp_path):
    # A save of another kind replaces the directory right after its config.json was
    # read: the load reads both again and returns the index now there.
    d = str(tmp_path / "idx")
    vector = _KorvexCore()
    vector.add(["a", "b"], ROWS[:2])
    text = _TextCore()
    text.add(["x", "y", "z"], ["one text", "another text", "a third"])
    vector.save(d)
    replaced = []

    def replace_after_the_kind_is_read(frame, event, arg):
        if event == "return" and frame.f_code.co_name == "read_config" and not replaced:
            replaced.append(1)
            sys.setprofile(None)
            text.save(d)

    sys.setprofile(replace_after_the_kind_is_read)
    try:
        loaded = load_engine_from_directory(d)
    finally:
        sys.setprofile(None)
    assert replaced and type(loaded) is _TextCore and loaded.size == 3


def profile_events(save):
    # Per profile event of save() (Python calls and returns, C calls): whether it is
    # the save machinery's (C calls its native code makes, SQLite's backup among them,
    # count as the innermost Python frame's).
    mine = []

    def count(frame, event, arg):
        mine.append(frame.f_code.co_filename.startswith(PACKAGE))

    sys.setprofile(count)
    try:
        save()
    finally:
        sys.setprofile(None)
    return mine


def spread(items, count):
    items = list(items)
    return items[:: max(1, len(items) // count)] + items[-1:]


def test_a_save_another_save_overtakes_says_so(tmp_path, monkeypatch):
    # At the n-th profile event of save A, another thread saves B into the same
    # directory. A then either succeeds or raises the RuntimeError saying what
    # happened (never an error about its own temporary files, nor SQLite's about a
    # database file gone); B succeeds, or says so where it met A's commit under way;
    # the directory loads as A's save or B's.
    monkeypatch.setattr(os, "fsync", lambda fd: None)  # (the disk itself is not what is tested)
    a, b = filtered(30), filtered(12)
    mine = profile_events(lambda: a.save(str(tmp_path / "counted")))
    points = set(spread(range(len(mine)), 40)) | set(spread([i for i, m in enumerate(mine) if m], 80))
    outcomes = set()
    for n in sorted(points):
        d = str(tmp_path / f"at{n}")
        b.save(d)
        seen, b_errors = [0], []

        def save_b():
            try:
                b.save(d)
            except BaseException as e:
                b_errors.append(e)

        def overtake(frame, event, arg):
            seen[0] += 1
            if seen[0] == n + 1:
                sys.setprofile(None)
                racer = threading.Thread(target=save_b)
                racer.start()
                racer.join()

        sys.setprofile(overtake)
        try:
            a.save(d)
            outcomes.add("a saved")
        except RuntimeError as e:
            assert REPLACED in str(e), f"event {n}: {e}"
            outcomes.add("a refused")
        finally:
            sys.setprofile(None)
        assert all(isinstance(e, RuntimeError) and REPLACED in str(e) for e in b_errors), f"event {n}: {b_errors}"
        assert FilteredIndex.load(d).size in (30, 12), f"event {n}"
        assert not [e for e in os.listdir(tmp_path) if e.startswith(".")], f"event {n}"
        shutil.rmtree(d)
    assert outcomes == {"a saved", "a refused"}


def test_a_save_does_not_wait_for_the_mount_table_another_thread_is_reading(tmp_path):
    # Another thread stopped while it reads the mount table (its profile hook or a
    # signal handler runs a save of its own and waits for it): a save here still
    # goes ahead, reading the table itself.
    from korvex_engine._persistence.common import _MountTable

    done = []

    def save():
        filtered(5).save(str(tmp_path / "idx"))
        done.append(1)

    assert _MountTable._open_lock.acquire(timeout=10)
    try:
        saver = threading.Thread(target=save)
        saver.start()
        saver.join(30 * float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1")))
        assert done, "the save waited for the other thread's mount table"
    finally:
        _MountTable._open_lock.release()
        saver.join()
    assert FilteredIndex.load(str(tmp_path / "idx")).size == 5


# Saves a filtered index of sys.argv[2] rows into sys.argv[1] until sys.argv[3]
# seconds have passed; prints each failure's type and message, one a line.
RACER = r"""
import os, sys, time
import numpy as np
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine._guarded_index import FilteredIndex

target, n, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rows = np.random.default_rng(3).normal(size=(40, 8)).astype(np.float32)[:n]
idx = FilteredIndex(_KorvexCore())
idx.add([f"d{i}" for i in range(n)], rows, metadata=[{"year": i} for i in range(n)])
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        idx.save(target)
    except Exception as e:
        print(type(e).__name__, str(e).replace("\n", " "), flush=True)
"""


def test_two_processes_saving_into_one_directory(tmp_path):
    # For real, a few seconds: every failure is the RuntimeError saying so.
    d = str(tmp_path / "idx")
    filtered(12).save(d)
    racers = [subprocess.Popen([sys.executable, "-P", "-c", RACER, d, str(n), "3"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True) for n in (30, 12)]
    failures = []
    for racer in racers:
        out, err = racer.communicate(timeout=120)
        assert racer.returncode == 0, err[-2000:]
        failures += out.splitlines()
    assert [f for f in failures if not (f.startswith("RuntimeError") and REPLACED in f)] == []
    assert FilteredIndex.load(d).size in (30, 12)
    assert not [e for e in os.listdir(tmp_path) if e.startswith(".")]


@pytest.fixture(params=[True, False])
def exchange(request, monkeypatch):
    """The commit mode: True, the exchange; False, entry by entry (the exchange made
    unavailable)."""
    if not request.param:
        from korvex_engine._persistence import commit_exchange as X

        monkeypatch.setattr(X, "_load_renameat2", lambda: None)
    return request.param


def entries(d):
    # The directory's entries and their inodes (this save's own temporary ones aside).
    return sorted((e, os.stat(os.path.join(d, e)).st_ino) for e in os.listdir(d) if not e.startswith("."))


def test_a_save_overtaken_just_before_its_commit_touches_nothing_of_the_winner(tmp_path, monkeypatch, exchange):
    # Another save replaces the directory after this one's last check that it was
    # not replaced and right before it commits (exchanging, or entry by entry). This
    # save raises the RuntimeError saying so; the winner's directory is left exactly
    # as the winner saved it (nothing moved aside, renamed or removed), and loads.
    from korvex_engine._persistence import scopes

    d = str(tmp_path / "idx")
    filtered(5).save(d)
    real_hold = scopes._hold
    raced = []

    def hold(save):
        if not raced:
            raced.append(1)
            racer = threading.Thread(target=lambda: filtered(12).save(d))
            racer.start()
            racer.join()
            raced.append(entries(d))
        return real_hold(save)

    monkeypatch.setattr(scopes, "_hold", hold)
    with pytest.raises(RuntimeError, match=REPLACED):
        filtered(30).save(d)
    assert len(raced) == 2
    assert entries(d) == raced[1]
    assert FilteredIndex.load(d).size == 12
    assert not [e for e in os.listdir(tmp_path) if e.startswith(".")]


@pytest.mark.parametrize("staged", [False, True])
def test_loads_beside_two_saving_processes(staged):
    # The bench of loads beside concurrent saves, a few seconds per kind: no load
    # fails or returns a mix, every failed save is the RuntimeError saying why.
    bench = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "saves_beside_saves.py")
    done = subprocess.run([sys.executable, "-P", bench, "--seconds", "1.5"] + (["--staged"] if staged else []),
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]


def hidden(directory):
    return sorted(e for e in os.listdir(directory) if e.startswith("."))


def save_in_thread(index, d):
    errors = []

    def run():
        try:
            index.save(d)
        except BaseException as e:
            errors.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return errors


@pytest.mark.parametrize("kind", ["filtered", "hybrid", "streaming"])
def test_a_save_committing_entry_by_entry_leaves_a_running_saves_files_alone(tmp_path, monkeypatch, kind):
    # Save B commits entry by entry (and clears leftovers of killed saves) while
    # save A has written all its temporary files and not committed yet: A's files
    # are A's, not leftovers, and stay. A then gives way, saying so (B changed the
    # directory under it); B's save is left whole, and nothing hidden stays behind.
    from korvex_engine._persistence import commit_exchange as X, scopes
    from korvex_engine.indexes._braid_impl import _BraidCore
    from korvex_engine.indexes._sharded_impl import _StreamingCore

    texts = [f"word{i} topic{i % 5}" for i in range(40)]

    def build(n):
        if kind == "filtered":
            return filtered(n), FilteredIndex.load
        if kind == "hybrid":
            idx = _BraidCore()
            idx.add([f"d{i}" for i in range(n)], texts=texts[:n], vectors=ROWS[:n])
            return idx, _BraidCore.load
        idx = _StreamingCore()
        for lo in range(0, n, 4):
            idx.add_batch(texts[lo:min(n, lo + 4)], ROWS[lo:min(n, lo + 4)])
        return idx, _StreamingCore.load

    monkeypatch.setattr(X, "_load_renameat2", lambda: None)
    d = str(tmp_path / "idx")
    (a, load), (b, _) = build(30), build(12)
    b.save(d)
    real_commit = scopes._commit
    raced = []

    def commit(save):
        if not raced:
            raced.append(None)
            errors = save_in_thread(b, d)
            staged = [step.staged for step in save.steps if step.made and step.staged]
            raced[0] = (errors, staged and all(os.path.lexists(p) for p in staged))
        return real_commit(save)

    monkeypatch.setattr(scopes, "_commit", commit)
    with pytest.raises(RuntimeError, match=REPLACED):
        a.save(d)
    assert raced == [([], True)]
    assert size_of(load(d)) == 12
    assert hidden(d) == [] and hidden(tmp_path) == []


def size_of(index):
    size = index.size
    return int(size() if callable(size) else size)


# Saves a filtered index into sys.argv[1] and is killed (os._exit) once its files
# are written, before its commit.
KILLED_SAVE = r"""
import os, sys
import numpy as np
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine._persistence import commit_exchange as X, scopes

X._load_renameat2 = lambda: None
scopes._commit = lambda save: os._exit(0)
idx = FilteredIndex(_KorvexCore())
idx.add(["a", "b", "c"], np.ones((3, 4), np.float32), metadata=[{"year": 1}] * 3)
idx.save(sys.argv[1])
"""


def test_what_a_killed_save_left_is_cleared_by_the_next(tmp_path, exchange):
    d = str(tmp_path / "idx")
    filtered(5).save(d)
    subprocess.run([sys.executable, "-P", "-c", KILLED_SAVE, d], check=True, timeout=120)
    assert hidden(d)  # its temporary files, and its claim on the folder
    filtered(12).save(d)
    assert hidden(d) == [] and FilteredIndex.load(d).size == 12


def test_an_exchange_commit_locks_the_directory_before_copying_it(tmp_path, monkeypatch):
    # Another save arrives while this one builds its copy of the directory: it is
    # refused (it would change the directory being copied), and this one commits.
    from korvex_engine._persistence import commit_exchange as X

    d = str(tmp_path / "idx")
    filtered(5).save(d)
    real_link_tree = X._link_tree
    raced = []

    def link_tree(*args):
        if not raced:
            raced.append(None)
            raced[0] = save_in_thread(filtered(12), d)
        return real_link_tree(*args)

    monkeypatch.setattr(X, "_link_tree", link_tree)
    filtered(30).save(d)
    assert len(raced) == 1 and len(raced[0]) == 1
    assert isinstance(raced[0][0], RuntimeError) and REPLACED in str(raced[0][0])
    assert FilteredIndex.load(d).size == 30
    assert hidden(d) == [] and hidden(tmp_path) == []


def test_a_save_behind_a_load_that_never_ends_says_so(tmp_path, monkeypatch, exchange):
    # A reader holds the directory (a load stuck, or a process keeping it open) the
    # whole time the save waits: the save fails saying that, not that the directory
    # was replaced, and the directory keeps the earlier save.
    import fcntl

    from korvex_engine._persistence import scopes

    monkeypatch.setattr(scopes, "_HOLD_SECONDS", 0.3)
    d = str(tmp_path / "idx")
    filtered(5).save(d)
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH)
        errors = save_in_thread(filtered(12), d)
    finally:
        os.close(fd)
    assert len(errors) == 1 and isinstance(errors[0], RuntimeError), errors
    assert "held by a load" in str(errors[0]) and REPLACED not in str(errors[0])
    assert FilteredIndex.load(d).size == 5
    assert hidden(d) == [] and hidden(tmp_path) == []


def test_a_notice_a_load_looked_at_as_it_was_made_is_not_left_behind(tmp_path, monkeypatch, exchange):
    # A load checks the save's notice (locking it shared for a moment) between its
    # creation and the save's lock on it: the save makes another, and the one it could
    # not lock goes too, the save failing or not.
    import fcntl
    import types

    from korvex_engine._persistence import common, scopes

    monkeypatch.setattr(scopes, "_HOLD_SECONDS", 0.3)
    d = str(tmp_path / "idx")
    filtered(5).save(d)
    looked = []

    def flock(fd, how):
        name = os.path.basename(os.readlink(f"/proc/self/fd/{fd}"))
        if common._waiting(name) and not looked:
            looked.append(name)
            probe = os.open(f"/proc/self/fd/{fd}", os.O_RDONLY)
            try:
                fcntl.flock(probe, fcntl.LOCK_SH)
                return fcntl.flock(fd, how)
            finally:
                os.close(probe)
        return fcntl.flock(fd, how)

    monkeypatch.setattr(common, "fcntl", types.SimpleNamespace(**{**vars(fcntl), "flock": flock}))
    held = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_SH)
        errors = save_in_thread(filtered(12), d)
    finally:
        os.close(held)
    assert looked and len(errors) == 1 and "held by a load" in str(errors[0])
    assert hidden(d) == [] and hidden(tmp_path) == []


# Loads sys.argv[1] back to back, each held 0.15 s (so that the loads of a few such
# processes overlap without pause), until the file sys.argv[2] exists; puts
# sys.argv[3] in place after its first load, then prints its failures and the sizes
# it read.
BUSY_LOADER = r"""
import os, sys, time
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine._persistence import reading

d, stop, ready = sys.argv[1:4]
real = reading._await_commits


def slow(path):
    time.sleep(0.15)  # (inside the load's hold of the directory)
    return real(path)


reading._await_commits = slow
sizes, failures = set(), []
end = time.monotonic() + 120
while not os.path.exists(stop) and time.monotonic() < end:
    try:
        sizes.add(int(_KorvexCore.load(d).size))
    except Exception as e:
        failures.append(f"{type(e).__name__}: {e}")
    if not os.path.exists(ready):
        open(ready, "w").close()
print(repr((sorted(sizes), failures)))
"""


def test_a_save_goes_before_loads_that_follow_one_another(tmp_path, monkeypatch, exchange):
    # Four processes load the directory back to back, so that some load always holds
    # it: each save still gets it once the loads under way end (loads starting
    # meanwhile wait behind it), and every load returns one save whole.
    from korvex_engine._persistence import scopes

    scale = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    monkeypatch.setattr(scopes, "_HOLD_SECONDS", 5.0 * scale)
    d, stop = str(tmp_path / "idx"), str(tmp_path / "stop")
    indexes = []
    for n in (7, 9):
        idx = _KorvexCore()
        idx.add([f"d{i}" for i in range(n)], ROWS[:n])
        indexes.append(idx)
    indexes[0].save(d)
    ready = [str(tmp_path / f"ready{i}") for i in range(4)]
    loaders = [subprocess.Popen([sys.executable, "-P", "-c", BUSY_LOADER, d, stop, r], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for r in ready]
    errors = []
    try:
        deadline = time.monotonic() + 120 * scale
        while not all(map(os.path.exists, ready)) and time.monotonic() < deadline:
            time.sleep(0.05)
        for i in range(3):
            try:
                indexes[(i + 1) % 2].save(d)
            except RuntimeError as e:
                errors.append(str(e))
    finally:
        open(stop, "w").close()
        outs = [loader.communicate(timeout=180 * scale) for loader in loaders]
    assert errors == []
    for loader, (out, err) in zip(loaders, outs):
        assert loader.returncode == 0, err[-3000:]
        sizes, failures = eval(out)
        assert failures == [] and set(sizes) <= {7, 9}
    assert size_of(_KorvexCore.load(d)) == 9
    assert hidden(d) == [] and hidden(tmp_path) == []


def test_a_load_inside_a_load_does_not_wait_for_a_save_waiting_for_it(tmp_path, monkeypatch):
    # A load of the directory on a thread that holds it already (the engine loader
    # reads the kind, then loads the index) goes on beside a save waiting for the
    # outer load: waiting for that save would wait for itself.
    from korvex_engine._persistence import common, reading, scopes

    scale = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    monkeypatch.setattr(scopes, "_HOLD_SECONDS", 3.0 * scale)
    monkeypatch.setattr(reading, "_COMMIT_WAIT_SECONDS", 120.0)
    d = str(tmp_path / "idx")
    first = _KorvexCore()
    first.add(["a", "b"], ROWS[:2])
    first.save(d)
    second = _KorvexCore()
    second.add(["a", "b", "c"], ROWS[:3])
    real = reading._await_commits
    saving = []

    def start_a_save_then_go_on(path):
        if not saving:
            saving.append(threading.Thread(target=lambda: saving.append(save_in_thread(second, d))))
            saving[0].start()
            deadline = time.monotonic() + 60 * scale
            while not any(common._waiting(e) for e in os.listdir(d)) and time.monotonic() < deadline:
                time.sleep(0.001)
        return real(path)

    monkeypatch.setattr(reading, "_await_commits", start_a_save_then_go_on)
    assert size_of(load_engine_from_directory(d)) == 2
    saving[0].join()
    assert saving[1] == []
    assert size_of(_KorvexCore.load(d)) == 3 and hidden(d) == []


# Saves sys.argv[1] while a load of it held elsewhere makes the save wait; a signal
# handler on the saving thread (a reload on SIGHUP, say) loads the directory during
# that wait, then lets the other load end. Prints what the handler read and what the
# directory holds after the save. (sys.argv[2] "staged": the exchange unavailable.)
LOAD_IN_A_SAVES_WAIT = r"""
import fcntl, os, signal, sys, threading, time
import numpy as np
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine._persistence import commit_exchange as X, common, reading

d = sys.argv[1]
if sys.argv[2] == "staged":
    X._load_renameat2 = lambda: None
reading._COMMIT_WAIT_SECONDS = 3600.0  # (a load waiting for the save would wait for good)
first, second = _KorvexCore(), _KorvexCore()
first.add([f"d{i}" for i in range(5)], np.ones((5, 4), np.float32))
second.add([f"d{i}" for i in range(9)], np.ones((9, 4), np.float32))
first.save(d)
held = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(held, fcntl.LOCK_SH)  # (a load under way in another process)
loaded = []


def reload(signum, frame):
    loaded.append(int(_KorvexCore.load(d).size))
    os.close(held)


def signal_once_the_save_waits():
    while not any(common._waiting(e) for e in os.listdir(d)):
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGUSR1)


signal.signal(signal.SIGUSR1, reload)
threading.Thread(target=signal_once_the_save_waits, daemon=True).start()
second.save(d)
print(loaded, int(_KorvexCore.load(d).size))
"""


@pytest.mark.parametrize("mode", ["exchange", "staged"])
def test_a_load_in_a_signal_handler_does_not_wait_for_the_save_it_interrupted(tmp_path, mode):
    # The save cannot go on until the handler returns: a load there that waited for
    # it would wait for itself (and hold up every other load behind the save).
    scale = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    done = subprocess.run([sys.executable, "-P", "-c", LOAD_IN_A_SAVES_WAIT, str(tmp_path / "idx"), mode],
                          capture_output=True, text=True, timeout=120 * scale)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["[5]", "9"]
    assert hidden(tmp_path / "idx") == [] and hidden(tmp_path) == []


def test_a_load_waits_a_bounded_time_for_a_save_that_never_goes_on(tmp_path, monkeypatch, exchange):
    # A save that hangs while it waits keeps its notice held: a load waits for it only
    # as long as it waits for a commit, then reads.
    import fcntl

    from korvex_engine._persistence import common, reading

    monkeypatch.setattr(reading, "_COMMIT_WAIT_SECONDS", 0.3)
    d = str(tmp_path / "idx")
    idx = _KorvexCore()
    idx.add(["a", "b"], ROWS[:2])
    idx.save(d)
    notice = common._aside_name(d, common.WAIT_NAME, ".old")
    fd = os.open(notice, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        assert size_of(_KorvexCore.load(d)) == 2
    finally:
        os.close(fd)
    # Left behind by a killed save: cleared by the next.
    idx.save(d)
    assert hidden(d) == []


# A child forked while a load (sys.argv[1] "load") or a save committing entry by
# entry ("save") of sys.argv[2] holds its lock; the child lives on, the parent's call
# ends. Prints whether the directory can then be locked (as a save's commit locks it).
FORK_WHILE_HELD = r"""
import fcntl, os, signal, sys, threading, time
import numpy as np
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine._persistence import commit_exchange as X, commit_staged, reading

what, d = sys.argv[1], sys.argv[2]
X._load_renameat2 = lambda: None
idx = _KorvexCore()
idx.add(["a", "b"], np.ones((2, 4), np.float32))
idx.save(d)
inside, go_on = threading.Event(), threading.Event()


def pausing(real):
    def paused(*args):
        inside.set()
        go_on.wait(60)
        return real(*args)
    return paused


if what == "load":
    reading._await_commits = pausing(reading._await_commits)
    work = lambda: _KorvexCore.load(d)
else:
    commit_staged._place_markers = pausing(commit_staged._place_markers)
    work = lambda: idx.save(d)
worker = threading.Thread(target=work)
worker.start()
assert inside.wait(60)
ready_r, ready_w = os.pipe()
pid = os.fork()
if pid == 0:
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)
    os.write(ready_w, b"1")  # (the fork hooks have run)
    time.sleep(60)
    os._exit(0)
try:
    assert os.read(ready_r, 1) == b"1"
    go_on.set()
    worker.join(60)
    assert not worker.is_alive()
    fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print("free")
    except BlockingIOError:
        print("held")
    finally:
        os.close(fd)
finally:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
"""


@pytest.mark.parametrize("what", ["load", "save"])
def test_a_child_forked_during_a_load_or_save_does_not_keep_the_directory_locked(tmp_path, what):
    scale = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    done = subprocess.run([sys.executable, "-P", "-c", FORK_WHILE_HELD, what, str(tmp_path / "idx")],
                          capture_output=True, text=True, timeout=180 * scale)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["free"]


def test_an_exchange_copy_skips_a_folder_another_save_removes_meanwhile(tmp_path, monkeypatch):
    # A save giving way removes the empty folders it made in the directory (shard
    # folders of a larger index) without the lock; one vanishing while this save
    # copies the directory is left out of the copy, and the save commits.
    d = str(tmp_path / "idx")
    filtered(5).save(d)
    os.makedirs(os.path.join(d, "shard_0009", "text"))
    real_scandir = os.scandir

    def scandir(path="."):
        if isinstance(path, str) and path.endswith("/shard_0009") and path.startswith("/proc/"):
            os.rmdir(os.path.join(path, "text"))
            os.rmdir(path)
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    filtered(12).save(d)
    monkeypatch.setattr(os, "scandir", real_scandir)
    assert FilteredIndex.load(d).size == 12
    assert "shard_0009" not in os.listdir(d) and hidden(d) == [] and hidden(tmp_path) == []


# CPython 3.11 (before 3.11.8) keeps one depth count of the AST constructor per
# interpreter, so a parse on another thread landing in the middle of one makes it fail
# with SystemError ("AST constructor recursion depth mismatch"). numpy parses every .npy
# header that way: saves and loads beside other threads failed at random, a save
# saying it "left an unreadable .npy file" (EIO), a load raising SystemError. The clash
# is made here once, in the parse a test picks, by parses at another depth run from the
# collections inside it; the save and the load read the header again.
CLASH = r"""
import ast, gc, os, sys
import numpy as np
from korvex_engine import _persistence as P
from korvex_engine.indexes._bm25_impl import _RelevanceCore

what, directory = sys.argv[1], sys.argv[2]
pick = [None]  # the test that picks the parse to clash
clashing = []

def collected(phase, info):
    if phase == "start" and clashing:
        def deeper(n):
            return parse("(1, 2)") if n == 0 else deeper(n - 1)
        deeper(20)

parse = ast.literal_eval
def literal_eval(text):
    if pick[0] is None or not pick[0](sys._getframe(1)):
        return parse(text)
    pick[0] = None
    clashing.append(True)
    gc.set_threshold(1, 1, 1)
    try:
        return parse(text)
    finally:
        gc.set_threshold(700, 10, 10)
        clashing.clear()

ast.literal_eval = literal_eval
gc.callbacks.append(collected)

def inside(name):  # the first parse made from inside a function called `name`
    def test(frame):
        while frame is not None and frame.f_code.co_name != name:
            frame = frame.f_back
        return frame is not None
    return test

if what == "relevance":
    index = _RelevanceCore()
    index.add(["a", "b", "c"], ["apple pie", "banana split", "cherry tart"])
    index.save(directory)
    pick[0] = inside("load_scores")  # (the library's own np.load)
    size = _RelevanceCore.load(directory).size
else:
    path = os.path.join(directory, "part", "a.npy")
    os.makedirs(directory)
    pick[0] = inside("_seal_file")  # (the save reads back the header it wrote)
    with P.save_scope(directory):
        P.write_directory(os.path.dirname(path), lambda d: np.save(os.path.join(d, "a.npy"), np.arange(3)))
    assert pick == [None]
    pick[0] = inside("load_npy")  # (the load's parse of the header, which it reads the data after)
    size = P.load_consistently(directory, lambda: P.load_npy(path)).size
assert pick == [None]
print(size)
"""


@pytest.mark.parametrize("what", ["npy", "relevance"])
def test_saves_and_loads_read_a_header_again_after_a_parse_on_another_thread_clashed(tmp_path, what):
    # "relevance": the clash is in a library's own np.load, inside the load.
    proc = subprocess.run([sys.executable, "-P", "-c", CLASH, what, str(tmp_path / "saved")], capture_output=True,
                          text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (0, "3\n"), proc.stderr[-1500:]
