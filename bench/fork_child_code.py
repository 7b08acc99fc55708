"""How fast a forked child's own code runs before os.fork has returned there.

    .venv/bin/python -P bench/fork_child_code.py [--rounds 5] [--loop 200000]

A child runs code of its own while the forking frame is still inside its call:
subprocess's `preexec_fn`, and `os.register_at_fork(after_in_child=...)` hooks that
libraries register to set themselves up again. This times one Python loop there, in
a process that has made an index (so the package's fork hooks are in place) and in
one that has not imported the package, against the same loop right after os.fork
returned 0. The ratios to that loop should stay near 1.
"""

import argparse
import statistics
import subprocess
import sys

CHILD = r"""
import os, subprocess, sys, time
if sys.argv[1] == "package":
    import concurrent.futures.thread
    from korvex_engine._guarded_index import FilteredIndex
    from korvex_engine.indexes._posting_impl import _TextCore
    index = FilteredIndex(_TextCore())
    index.add(["a"], ["a b"], metadata=[{"n": 1}])
n = int(sys.argv[2])
r, w = os.pipe()

def loop():
    t = time.perf_counter()
    s = 0
    for i in range(n):
        s += i
    os.write(w, b"%.6f\n" % (time.perf_counter() - t))

loop()  # warmed up in the parent, as in a service
subprocess.run(["true"], preexec_fn=loop, check=True)
hook = [True]
os.register_at_fork(after_in_child=lambda: hook[0] and loop())
pid = os.fork()
if pid == 0:
    hook[0] = False
    loop()
    os._exit(0)
os.waitpid(pid, 0)
os.close(w)
print(" ".join(os.read(r, 1000).decode().split()[1:]))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--loop", type=int, default=200000)
    args = parser.parse_args()
    print(f"{'process':<12}{'preexec_fn ms':>15}{'hook ms':>10}{'after fork ms':>15}{'preexec x':>11}{'hook x':>8}")
    for who in ("package", "plain"):
        rows = []
        for _ in range(args.rounds):
            out = subprocess.run([sys.executable, "-P", "-c", CHILD, who, str(args.loop)], check=True,
                                 capture_output=True, text=True).stdout.split()
            rows.append([float(x) * 1e3 for x in out])
        pre, hook, after = (statistics.median(col) for col in zip(*rows))
        print(f"{who:<12}{pre:>15.2f}{hook:>10.2f}{after:>15.2f}{pre / after:>11.2f}{hook / after:>8.2f}")


if __name__ == "__main__":
    main()
