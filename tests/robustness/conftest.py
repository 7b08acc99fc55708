"""Runs hostile calls in child interpreters, so that a segfault, an abort or a hang
shows up as a failed case instead of taking pytest down with it.

A test module here holds one table: PRELUDE (code run once per child, after
SHARED_PRELUDE below), CASES (name, code, expected), and optionally TIMEOUT per case
and CHUNK (cases to a child, when they are few and long).
Its tests take the `table` fixture, and a test that takes `case` runs once per case.
A table is split into a few parts run side by side, one child each; when a child
dies, the case it was running is recorded as crashed and the child is started again
after it.
"""

import json
import math
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
# Children of different tables run side by side; a case only crashes its own child.
_WORKERS = max(2, len(os.sched_getaffinity(0)))
_POOL = ThreadPoolExecutor(max_workers=_WORKERS)
_RUNS = {}
# A long table is split into parts of about this many cases (one part per core at most).
_CHUNK = 64

# Run in every child before its table's PRELUDE: one small index of each kind and the
# data they hold.
SHARED_PRELUDE = r"""
import gc
import numpy as np
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._posting_impl import _TextCore
from korvex_engine.indexes._keyword_impl import _HashMatchCore
from korvex_engine.indexes._bm25_impl import _RelevanceCore

rng = np.random.default_rng(0)
V = rng.normal(size=(40, 8)).astype("float32")
TEXTS = ["the cat sat on the mat", "dogs chase cats", "a quick brown fox", "lazy dogs sleep", "fox and cat"] * 4
IDS = ["d%d" % i for i in range(len(TEXTS))]
INDEXES = {"postings": _TextCore, "hashmatch": _HashMatchCore, "relevance": _RelevanceCore, "vector": _KorvexCore}


def make_index(kind):
    # IDS over TEXTS, or over the first rows of V
    index = INDEXES[kind]()
    index.add(list(IDS), V[: len(IDS)] if kind == "vector" else list(TEXTS))
    return index
"""
# Sanitizer builds run several times slower; `make asan` stretches every case's
# time limit by this factor rather than loosening the limits for everyone.
_TIMEOUT_SCALE = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))

_WORKER = r"""
import faulthandler, json, sys
faulthandler.enable()
job = json.loads(sys.stdin.read())
ns = {}
exec(compile(job["shared"], "<shared prelude>", "exec"), ns)
exec(compile(job["prelude"], "<prelude>", "exec"), ns)
for name, code in job["cases"]:
    print("\x01START " + name, flush=True)
    faulthandler.dump_traceback_later(job["timeout"], exit=True)
    env = dict(ns)
    try:
        exec(compile(code, "<case %s>" % name, "exec"), env)
        out = "ok"
    except BaseException as e:
        out = "raised %s: %s" % (type(e).__name__, str(e)[:300])
    faulthandler.cancel_dump_traceback_later()
    print("\x01END " + json.dumps([name, out]), flush=True)
"""


def run_cases(cases, prelude="", timeout=30.0):
    """Outcome per case name: "ok", "raised <Type>: <message>", "crashed ..." or "hung ..."."""
    results = {}
    pending = list(cases)
    timeout *= _TIMEOUT_SCALE
    while pending:
        job = json.dumps({"shared": SHARED_PRELUDE, "prelude": prelude, "cases": pending, "timeout": timeout})
        proc = subprocess.run(
            [sys.executable, "-P", "-c", _WORKER],
            input=job,
            capture_output=True,
            text=True,
            timeout=timeout * len(pending) + 120,
        )
        started = None
        for line in proc.stdout.splitlines():
            if line.startswith("\x01START "):
                started = line[len("\x01START ") :]
            elif line.startswith("\x01END "):
                name, out = json.loads(line[len("\x01END ") :])
                results[name] = out
                started = None
        if started is None:
            if proc.returncode != 0:
                for name, _ in pending:
                    results.setdefault(name, "worker failed rc=%d: %s" % (proc.returncode, proc.stderr[-2000:]))
            break
        tail = proc.stderr[-3000:]
        # faulthandler's timeout header sits above the stacks, which may fill the tail
        kind = "hung" if "Timeout (" in proc.stderr else "crashed rc=%d" % proc.returncode
        results[started] = kind + "\n" + tail
        names = [n for n, _ in pending]
        pending = pending[names.index(started) + 1 :]
    return results


def _start(prelude, cases, timeout, chunk=_CHUNK):
    """The running parts of a table: futures of run_cases."""
    key = (prelude, tuple((n, c) for n, c, _ in cases))
    if key not in _RUNS:
        pairs = [(n, c) for n, c, _ in cases]
        parts = max(1, min(_WORKERS, math.ceil(len(pairs) / chunk)))
        size = max(1, math.ceil(len(pairs) / parts))
        _RUNS[key] = [_POOL.submit(run_cases, pairs[i : i + size], prelude, timeout) for i in range(0, len(pairs), size)]
    return _RUNS[key]


@pytest.hookimpl(trylast=True)  # after -k/-m deselection
def pytest_collection_modifyitems(session, config, items):
    # Start every collected table of this directory at once instead of one by one.
    started = set()
    for item in items:
        mod = getattr(item, "module", None)
        if mod is None or mod.__name__ in started or HERE not in Path(str(item.fspath)).resolve().parents:
            continue
        started.add(mod.__name__)
        if hasattr(mod, "PRELUDE") and hasattr(mod, "CASES"):
            _start(mod.PRELUDE, mod.CASES, getattr(mod, "TIMEOUT", 30.0), getattr(mod, "CHUNK", _CHUNK))


class CaseTable:
    """A named table of (name, code, expected) cases sharing one prelude.

    ``expected`` is the exception class name the case must raise, None when it
    must return normally, or "*" when any ordinary exception will do (the case
    only must not crash, hang or leave a SystemError). Every table runs once per
    session, in a child process.
    """

    def __init__(self, prelude, cases, timeout=30.0, chunk=_CHUNK):
        self.prelude = prelude
        self.cases = list(cases)
        self.timeout = timeout
        self.chunk = chunk
        self._results = None

    def ids(self):
        return [c[0] for c in self.cases]

    def outcome(self, name):
        if self._results is None:
            self._results = {}
            for part in _start(self.prelude, self.cases, self.timeout, self.chunk):
                self._results.update(part.result())
        return self._results[name]

    def check(self, name):
        expected = {n: e for n, _, e in self.cases}[name]
        out = self.outcome(name)
        if expected is None:
            assert out == "ok", out
        elif expected == "*":
            assert out == "ok" or (out.startswith("raised ") and not out.startswith("raised SystemError")), out
        else:
            assert out.startswith("raised %s:" % expected), out


def pytest_generate_tests(metafunc):
    # A test taking `case` runs once per case of its module's table.
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", [c[0] for c in metafunc.module.CASES])


@pytest.fixture(scope="module")
def table(request):
    """The CaseTable of the requesting module."""
    mod = request.module
    return CaseTable(mod.PRELUDE, mod.CASES, getattr(mod, "TIMEOUT", 30.0), getattr(mod, "CHUNK", _CHUNK))


@pytest.fixture(scope="session")
def isolated():
    """run_cases, for tests that build their own list of snippets."""
    return run_cases
