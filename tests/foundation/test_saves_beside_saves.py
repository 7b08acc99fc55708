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

    assert _MountTable._cache_lock.acquire(timeout=10)
    try:
        saver = threading.Thread(target=save)
        saver.start()
        saver.join(30 * float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1")))
        assert done, "the save waited for the other thread's mount table"
    finally:
        _MountTable._cache_lock.release()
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


@pytest.mark.parametrize("exchange", [True, False])
def test_a_save_overtaken_just_before_its_commit_touches_nothing_of_the_winner(tmp_path, monkeypatch, exchange):
    # Another save replaces the directory after this one's last check that it was
    # not replaced and right before it commits (exchanging, or entry by entry). This
    # save raises the RuntimeError saying so; the winner's directory is left exactly
    # as the winner saved it (nothing moved aside, renamed or removed), and loads.
    from korvex_engine._persistence import commit_exchange as X, scopes

    if not exchange:
        monkeypatch.setattr(X, "_load_renameat2", lambda: None)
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
            raced.append(sorted((e, os.stat(os.path.join(d, e)).st_ino) for e in os.listdir(d)))
        return real_hold(save)

    monkeypatch.setattr(scopes, "_hold", hold)
    with pytest.raises(RuntimeError, match=REPLACED):
        filtered(30).save(d)
    assert len(raced) == 2
    assert sorted((e, os.stat(os.path.join(d, e)).st_ino) for e in os.listdir(d)) == raced[1]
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
