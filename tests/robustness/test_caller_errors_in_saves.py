"""An exception a caller's code raises in the middle of a save or a load (a signal
handler's timeout, a failed assertion) reaches the caller unchanged: the package's
own except clauses take only what a system call or a saved file raised, so it is
never reported as a corrupt index or as another save, never dropped with the save
or the load going on as if nothing happened, and never skips a load's consistency
guard. Each case makes one call the save or the load makes raise it (from the named
function only, once) in a child interpreter, and then saves and loads again."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SCALE = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))

_CHILD = r"""
import os, sys
sys.path.insert(0, {here!r})
import thread_workloads as W
import korvex_engine._persistence as P
from korvex_engine._persistence import commit_exchange, common, reading, scopes

op, kind, module, name, caller, error = sys.argv[1:7]
directory = sys.argv[7]

class Late(TimeoutError):
    pass

class Failed(AssertionError):
    pass

class Slow(ValueError):  # (time limits of the caller's own deriving from ValueError, TypeError)
    pass

class Stuck(TypeError):
    pass

raised = []

def raising(real):
    def call(*args, **kwargs):
        if not raised and (caller == "-" or sys._getframe(1).f_code.co_name in caller.split("|")):
            raised.append(1)
            raise {{"timeout": Late, "assertion": Failed, "value": Slow, "type": Stuck}}[error]()
        return real(*args, **kwargs)
    return call

class Os:
    # The module's os, with one function raising.
    def __init__(self, fn):
        self.fn = fn
    def __getattr__(self, attr):
        return raising(getattr(os, attr)) if attr == self.fn else getattr(os, attr)

class Ranking(str):
    # A ranking setting whose check raises (as a signal handler landing in it does).
    def __str__(self):
        return raising(str.__str__)(self)

def read_config(real):
    def read(path):
        value = real(path)
        if os.path.basename(str(path)) == "meta.json":
            value["ranking"] = Ranking(value.get("ranking", "weighted"))
        return value
    return read

if kind == "stage":  # the binary stage of the vector index on its own
    from korvex_engine.kernels.core import _CoreIndex
    index = _CoreIndex()
    index.fit(W.VECTORS[:64])
else:
    index = W.build(kind, False)
path = os.path.join(directory, "saved")
index.save(path)
from korvex_engine import _registry
modules = {{"common": common, "reading": reading, "scopes": scopes, "commit_exchange": commit_exchange, "P": P,
           "registry": _registry}}
target = modules.get(module, os)
if module in ("os", "os.path", "bm25s.utils.json_functions"):  # the functions themselves, for whichever caller named asks first
    import importlib
    functions = importlib.import_module(module)
    for fn in name.split("+"):
        setattr(functions, fn, raising(getattr(functions, fn)))
elif module == "pathlib":  # a path object's __fspath__, for the entry named: all a native look-up runs
    import pathlib
    real_fspath = pathlib.PurePath.__fspath__
    def fspath(self):
        if not raised and self.name == caller:
            raised.append(1)
            raise {{"timeout": Late, "assertion": Failed, "value": Slow, "type": Stuck}}[error]()
        return real_fspath(self)
    pathlib.PurePath.__fspath__ = fspath
elif name == "read_config":
    P.read_config = read_config(P.read_config)
elif name.startswith("os."):
    target.os = Os(name[3:])
else:
    setattr(target, name, raising(getattr(target, name)))
from korvex_engine._registry import load_engine_from_directory
load = load_engine_from_directory if op == "registry" else type(index).load
try:
    index.save(path) if op == "save" else load(path)
    outcome = "returned"
except BaseException as e:
    outcome = type(e).__name__ + ": " + str(e)
assert raised, "nothing raised"
index.save(path)  # (nothing left behind that stops the next save or load)
assert type(load(path)) is type(index)
print(outcome)
"""

# (operation, kind, module, function(s) it calls, the function(s) calling it, exception)
CASES = [
    # Loads: the guard's own look-ups, the path's resolution, a stored setting's check.
    ("load", "vector", "reading", "resolve_directory", "load", "timeout"),
    ("load", "vector", "reading", "resolve_directory", "load", "assertion"),
    ("load", "vector", "reading", "_open_into", "_load_once", "timeout"),
    ("load", "vector", "common", "_entry", "_identity_followed", "timeout"),
    ("load", "vector", "reading", "os.listdir", "_markers", "timeout"),
    ("load", "stage", "P", "read_config", "-", "timeout"),
    ("load", "stage", "P", "read_config", "-", "assertion"),
    # Saves: the directory's lock and identity, the commit's choice, the clean-up.
    ("save", "vector", "scopes", "_open_into", "_wait_for_loads", "timeout"),
    ("save", "vector", "common", "_entry", "_identity_followed", "timeout"),
    ("save", "vector", "common", "_entry", "_identity", "timeout"),
    ("save", "vector", "commit_exchange", "os.lstat", "_usable", "timeout"),
    ("save", "vector", "common", "os.listdir", "_remove_leftovers", "timeout"),
    ("save", "store", "common", "_entry", "_identity_followed", "timeout"),
    ("save", "store", "common", "os.unlink", "_quietly", "timeout"),
    # Entries a save looks up (os.path's own checks take any exception for a missing entry).
    ("save", "vector", "common", "_entry", "_isdir|_lexists|_lmode", "timeout"),
    ("save", "hybrid", "common", "_entry", "_isdir|_lexists|_lmode", "timeout"),
    # A caller's class deriving from one a bad file or path raises is still the caller's.
    ("load", "vector", "reading", "read_npy_header", "_npy_header", "value"),
    ("load", "vector", "reading", "resolve_directory", "load", "value"),
    ("registry", "hashmatch", "registry", "read_npy_header", "_npy_dtype", "value"),
    ("save", "vector", "common", "_entry", "_lmode", "value"),
    # The native loads' own checks: a saved model's JSON, the kind in config.json, whether
    # there are ids (pathlib's exists() took a ValueError for "no such file": no ids).
    ("load", "bm25", "bm25s.utils.json_functions", "loads", "load", "type"),
    ("load", "vector", "pathlib", "__fspath__", "config.json", "timeout"),
    ("load", "bm25", "pathlib", "__fspath__", "relevance_model", "timeout"),
    ("load", "vector", "pathlib", "__fspath__", "ids.json", "value"),
    ("load", "hashmatch", "pathlib", "__fspath__", "ids.json", "value"),
    ("load", "postings", "pathlib", "__fspath__", "ids.json", "value"),
    ("load", "streaming", "pathlib", "__fspath__", "bin_edges.npy", "value"),
    # Whether a file lies inside the save (os.path.commonpath re-raised it as its own).
    ("save", "postings", "scopes", "_inside", "_begin", "value"),
]


@pytest.mark.parametrize("op, kind, module, name, caller, error", CASES,
                         ids=["-".join((c[0], c[1], c[3], c[4], c[5])) for c in CASES])
def test_a_callers_exception_reaches_the_caller_unchanged(tmp_path, op, kind, module, name, caller, error):
    code = _CHILD.format(here=str(HERE))
    out = subprocess.run([sys.executable, "-P", "-c", code, op, kind, module, name, caller, error, str(tmp_path)],
                         capture_output=True, text=True, timeout=60 * SCALE)
    assert out.returncode == 0, out.stderr[-3000:]
    expected = {"timeout": "Late", "assertion": "Failed", "value": "Slow", "type": "Stuck"}[error]
    assert out.stdout.rstrip("\n") == expected + ": ", out.stdout  # (itself: no message added)


def test_no_python_code_runs_where_a_lock_list_dies():
    # Code run there (a weak set's callback) runs wherever the list dies, inside any
    # call or a collection, and a signal handler's exception raised in it is only
    # printed: the caller's timeout never reaches the caller.
    from korvex_engine._persistence import common, reading

    def make():
        fds = common._locking()
        held = reading._Held()
        reading._ALL_HELD.add(held)
        return fds, held

    made = [make() for _ in range(200)]  # (past any clean-up of dead entries on the way)
    calls = []
    sys.setprofile(lambda frame, event, arg: calls.append(frame.f_code.co_name) if event == "call" else None)
    try:
        del made[:]
    finally:
        sys.setprofile(None)
    assert calls == [], calls[:5]
    assert list(common._LOCKING) == [] or all(isinstance(fds, common._Fds) for fds in common._LOCKING)
