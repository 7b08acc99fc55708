"""Saves beside child processes that hold copies of the saver's descriptors: a child
forked to start a program holds them until its exec, and a lock held through such a
copy outlives the close of ours. Every save and load lets go of its locks explicitly,
so the next save neither takes a lingering lock for another save's commit nor waits
for a load long over. Each case runs in a child interpreter that forks without the
interpreter's fork hooks (as a program being started does) at the moment a save or a
load holds its lock, and keeps that copy while the next save runs."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SCALE = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))

_CHILD = r"""
import ctypes, os, signal, sys
sys.path.insert(0, {here!r})
import thread_workloads as W
from korvex_engine._persistence import reading, scopes

kind, during, directory = sys.argv[1], sys.argv[2], sys.argv[3]
scopes._HOLD_SECONDS = 3.0  # a save kept out by a lingering load's lock fails soon
libc = ctypes.CDLL(None)
holders = []

def fork_holding_copies():
    # A raw fork: no fork hook runs, so the child keeps every descriptor as it is.
    pid = libc.fork()
    if pid == 0:
        libc.sleep(60)  # (killed once the parent is done)
        libc._exit(0)
    holders.append(pid)

def forking(fn):
    def call(*args, **kwargs):
        result = fn(*args, **kwargs)  # (the locks are held from here)
        fork_holding_copies()
        return result
    return call

index = W.build(kind, False)
path = os.path.join(directory, "saved")
index.save(path)
if during == "save":
    scopes._hold = forking(scopes._hold)
    index.save(path)
else:
    reading._share = forking(reading._share)
    type(index).load(path)
try:
    assert holders
    index.save(path)  # the child still holds its copies
    type(index).load(path)
finally:
    for pid in holders:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
print("ok")
"""


# (A filter store's load reads its database without a hold on the directory.)
@pytest.mark.parametrize("kind, during", [("vector", "save"), ("vector", "load"), ("store", "save")])
def test_a_child_holding_copies_of_the_descriptors_keeps_no_lock(tmp_path, kind, during):
    code = _CHILD.format(here=str(HERE))
    out = subprocess.run([sys.executable, "-P", "-c", code, kind, during, str(tmp_path)],
                         capture_output=True, text=True, timeout=60 * SCALE)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-3000:]
