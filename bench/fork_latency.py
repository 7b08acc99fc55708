"""How long os.fork() takes beside threads that search, save, write or load an index back to back.

    .venv/bin/python -P bench/fork_latency.py [--forks 20] [--threads 1,4] [--ops search,save,write,load]
                                              [--kinds streaming,...]

For each index kind (filtered, so the fork waits for its calls; the unfiltered
streaming index, whose appends have their own lock; and the filter store alone) and
each number of busy threads, forks `--forks` times and reports the median
and the maximum time os.fork() took in the parent, next to the longest single call
the busy threads made meanwhile. A fork waits for the calls already under way and
no more: the maximum should stay near the longest call. Loads build an index no other
thread has, so a fork does not wait for them: beside loading threads it should cost
about what it costs beside searching ones.
"""

import argparse
import os
import runpy
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
WORKLOADS = runpy.run_path(str(ROOT / "tests" / "robustness" / "thread_workloads.py"))


def measure(kind, filtered, op, threads, forks):
    with tempfile.TemporaryDirectory() as directory:
        calls = WORKLOADS["workloads"](kind, filtered, directory)
        fn = calls[op]
        stop = threading.Event()
        longest = [0.0]

        def loop():
            while not stop.is_set():
                t = time.perf_counter()
                try:
                    fn()
                except RuntimeError:
                    pass
                longest[0] = max(longest[0], time.perf_counter() - t)

        workers = [threading.Thread(target=loop, daemon=True) for _ in range(threads)]
        for w in workers:
            w.start()
        time.sleep(0.2)
        times = []
        for _ in range(forks):
            t = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            times.append(time.perf_counter() - t)
            os.waitpid(pid, 0)
            time.sleep(0.01)
        stop.set()
        for w in workers:
            w.join()
        return statistics.median(times), max(times), longest[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--forks", type=int, default=20)
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--ops", default="search,save,write,load")
    parser.add_argument("--kinds", default=None, help="only these kinds (default: all, and the store)")
    args = parser.parse_args()
    print("python %s, %d cpus, load average %.1f %.1f %.1f" % ((sys.version.split()[0], os.cpu_count()) + os.getloadavg()))
    print("%-20s %-7s %7s %12s %12s %14s" % ("index", "op", "threads", "median ms", "max ms", "longest call ms"))
    targets = [(kind, True) for kind in WORKLOADS["KINDS"]] + [("streaming", False), ("store", False)]
    if args.kinds:
        targets = [t for t in targets if t[0] in args.kinds.split(",")]
    for kind, filtered in targets:
        for op in args.ops.split(","):
            for threads in [int(t) for t in args.threads.split(",")]:
                med, mx, longest = measure(kind, filtered, op, threads, args.forks)
                name = ("filtered " + kind) if filtered else kind
                print("%-20s %-7s %7d %12.2f %12.2f %14.2f" % (name, op, threads, med * 1e3, mx * 1e3, longest * 1e3),
                      flush=True)


if __name__ == "__main__":
    main()
