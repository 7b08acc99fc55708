"""What a large mount table costs a save: the same save timed in a process whose mount
table is the default one and in a process holding --mounts more, unrelated tmpfs
mounts (a host running containers or snaps), alternating, so that machine noise
hits both. Each process runs in a private mount namespace of its own (root only:
`unshare -m`); the mounts go away with it.

Saves: a streaming index of --shards shards, and a filtered hybrid index. Prints per
save the median seconds in each process and their ratio (large / default).

Usage: sudo python -P bench/save_mount_table.py [--mounts 3000] [--shards 100] [--reps 7]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import os, subprocess, sys, tempfile, time
import numpy as np
from korvex_engine.indexes._sharded_impl import _StreamingCore
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine._guarded_index import FilteredIndex

mounts, shards, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if mounts:
    base = tempfile.mkdtemp(prefix="mounts-")
    for i in range(mounts):
        point = os.path.join(base, f"m{i:05d}")
        os.mkdir(point)
    subprocess.run(["sh", "-c", f'for d in {base}/m*; do mount -t tmpfs -o size=64k none "$d"; done'], check=True)
with open("/proc/self/mountinfo") as fh:
    lines = len(fh.read().splitlines())

rng = np.random.default_rng(0)
words = [f"w{i}" for i in range(5000)]
def texts(n):
    return [" ".join(rng.choice(words, 12)) for _ in range(n)]

stream = _StreamingCore()
for _ in range(shards):
    stream.add_batch(texts(20), rng.normal(size=(20, 32)).astype(np.float32))
hybrid = FilteredIndex(_BraidCore())
n = 2000
hybrid.add([f"d{i}" for i in range(n)], texts=texts(n), vectors=rng.normal(size=(n, 32)).astype(np.float32),
           metadata=[{"bucket": i % 50} for i in range(n)])
subjects = {"streaming": stream, "filtered hybrid": hybrid}
print("ready", lines, flush=True)
for line in sys.stdin:
    name = line.strip()
    target = os.path.join(work, name.replace(" ", "_") + str(mounts))
    t = time.perf_counter()
    subjects[name].save(target)
    print(time.perf_counter() - t, flush=True)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mounts", type=int, default=3000)
    ap.add_argument("--shards", type=int, default=100)
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("needs root (a private mount namespace)")
    with tempfile.TemporaryDirectory() as work:
        procs = {}
        for mounts in (0, args.mounts):
            procs[mounts] = subprocess.Popen(["unshare", "-m", "--propagation", "private", sys.executable, "-P", "-c", CHILD, str(mounts), str(args.shards), work],
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = {}
        for mounts, p in procs.items():
            ready = p.stdout.readline().split()
            if not ready or ready[0] != "ready":
                raise SystemExit("a child failed to start")
            lines[mounts] = int(ready[1])
        times = {(name, m): [] for name in ("streaming", "filtered hybrid") for m in procs}
        for rep in range(args.reps + 1):  # the first round warms up
            for name in ("streaming", "filtered hybrid"):
                for mounts in (procs if rep % 2 else reversed(list(procs))):
                    p = procs[mounts]
                    p.stdin.write(name + "\n")
                    p.stdin.flush()
                    took = float(p.stdout.readline())
                    if rep:
                        times[(name, mounts)].append(took)
        for p in procs.values():
            p.stdin.close()
            p.wait()
    print(f"mount table lines: default {lines[0]}, large {lines[args.mounts]}; {args.reps} saves each, "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"{'save':<16} {'default s':>10} {'large s':>10} {'ratio':>7}")
    for name in ("streaming", "filtered hybrid"):
        a = statistics.median(times[(name, 0)])
        b = statistics.median(times[(name, args.mounts)])
        print(f"{name:<16} {a:>10.3f} {b:>10.3f} {b / a:>7.2f}")


if __name__ == "__main__":
    main()
