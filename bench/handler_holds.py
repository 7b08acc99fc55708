"""What the signal-handler holds cost: small loads and saves of every index kind with 0, 4
and 12 Python signal handlers installed, and a one-query serial BM25 search.

Loads, saves and BM25 searches hold the main thread's handlers back while bm25s, numba
or numpy run (a timeout raised inside them would be taken for a damaged file). A server
installs about ten handlers; the goal is that a small load or save costs at most 1.05x
the same with none, and that holding every serial search costs nothing measurable (run
this with two builds to compare the search column).

    .venv/bin/python -P bench/handler_holds.py [--rounds 200] [--docs 1000,100000]
"""

import argparse
import os
import runpy
import signal
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WORKLOADS = runpy.run_path(str(ROOT / "tests" / "robustness" / "thread_workloads.py"))
HANDLERS = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT, signal.SIGWINCH,
            signal.SIGCHLD, signal.SIGALRM, signal.SIGPIPE, signal.SIGTTIN, signal.SIGTTOU, signal.SIGURG]


def install(count):
    for signum in HANDLERS:
        signal.signal(signum, signal.SIG_DFL)
    for signum in HANDLERS[:count]:
        signal.signal(signum, lambda *_: None)


def per_call(fn, rounds):
    """Median seconds of one call, in batches of ten calls."""
    fn()
    times = []
    for _ in range(max(1, rounds // 10)):
        start = time.perf_counter()
        for _ in range(10):
            fn()
        times.append((time.perf_counter() - start) / 10)
    return statistics.median(times)


def holds(kind, filtered, rounds, counts):
    with tempfile.TemporaryDirectory() as directory:
        index = WORKLOADS["build"](kind, filtered)
        saved = os.path.join(directory, "saved")
        index.save(saved)
        cls = type(index)
        calls = {"load": lambda: cls.load(saved), "save": lambda: index.save(saved)}
        out = {}
        for op, fn in calls.items():
            # interleaved, so a change of the machine's load hits every count alike
            samples = {c: [] for c in counts}
            for _ in range(3):
                for c in counts:
                    install(c)
                    samples[c].append(per_call(fn, rounds // 3))
            out[op] = {c: min(s) for c, s in samples.items()}
        install(0)
        return out


def serial_search(docs, rounds):
    from korvex_engine.indexes._bm25_impl import _RelevanceCore

    index = _RelevanceCore()
    index.fit([f"doc {i} apples {i % 7} pears {i % 13} w{i % 1009} z{i % 97}" for i in range(docs)])
    query = ["apples 3 w17 z5"]
    return min(per_call(lambda: index.search_raw(query, 10), rounds) for _ in range(3))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--docs", default="1000,100000")
    args = parser.parse_args()
    counts = [0, 4, 12]
    print("python %s, %d cpus, load average %.1f %.1f %.1f, %d documents per index"
          % ((sys.version.split()[0], os.cpu_count()) + os.getloadavg() + (WORKLOADS["N"],)))
    print("%-20s %-5s %12s %12s %12s %10s" % ("index", "op", "0 ms", "4 ms", "12 ms", "12 / 0"))
    for kind in WORKLOADS["KINDS"]:
        for filtered in (False, True):
            name = ("filtered " if filtered else "") + kind
            for op, t in holds(kind, filtered, args.rounds, counts).items():
                print("%-20s %-5s %12.3f %12.3f %12.3f %10.3f"
                      % (name, op, t[0] * 1e3, t[4] * 1e3, t[12] * 1e3, t[12] / t[0]), flush=True)
    print()
    print("%-36s %12s" % ("one-query serial BM25 search", "us"))
    for docs in [int(d) for d in args.docs.split(",")]:
        print("%-36s %12.1f" % (f"{docs:,} documents", serial_search(docs, args.rounds * 5) * 1e6), flush=True)


if __name__ == "__main__":
    main()
