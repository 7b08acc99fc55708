"""Saves beside loads that follow one another without pause: --loaders processes load
a vector index of --rows vectors back to back, while this process saves it --saves
times (alternating two sizes). Prints each save's time (its wait for the loads under
way included) and whether it succeeded, and the loads' latency (median, 95th
percentile, max) with and without saves going on; every load must return one of the
two saves whole. The exit status is 1 when a save or a load failed.

Usage: python -P bench/saves_beside_loads.py [--loaders 8] [--rows 20000] [--dim 128] [--saves 5]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

LOADER = r"""
import os, sys, time
from korvex_engine.indexes._korvex_impl import _KorvexCore

target, stop = sys.argv[1], sys.argv[2]
sizes = {int(x) for x in sys.argv[3].split(",")}
times, bad = [], 0
while not os.path.exists(stop):
    start = time.time()
    try:
        got = int(_KorvexCore.load(target).size)
        if got not in sizes:
            bad += 1; print("load: size", got, file=sys.stderr, flush=True)
    except Exception as e:
        bad += 1; print("load:", type(e).__name__, str(e)[:300], file=sys.stderr, flush=True)
    times.append((start, time.time() - start))
print(bad)
for start, took in times:
    print(f"{start:.6f} {took:.6f}")
"""


def build(rows, dim, n):
    from korvex_engine.indexes._korvex_impl import _KorvexCore

    vectors = np.random.default_rng(7).normal(size=(rows, dim)).astype(np.float32)
    idx = _KorvexCore()
    idx.add([f"d{i}" for i in range(n)], vectors[:n])
    return idx


def pct(values, q):
    return float(np.percentile(values, q)) if values else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--loaders", type=int, default=8)
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--saves", type=int, default=5)
    ap.add_argument("--quiet-seconds", type=float, default=4.0, help="loads measured before the saves start")
    args = ap.parse_args()
    sizes = (args.rows, args.rows - 1)
    indexes = [build(args.rows, args.dim, n) for n in sizes]
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        target, stop = os.path.join(work, "idx"), os.path.join(work, "stop")
        indexes[0].save(target)
        start = time.monotonic()
        indexes[0].save(target)
        alone_save = time.monotonic() - start
        loaders = [subprocess.Popen([sys.executable, "-P", "-c", LOADER, target, stop, ",".join(map(str, sizes))],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for _ in range(args.loaders)]
        time.sleep(2.0 + args.quiet_seconds)  # (started, then measured alone)
        saves_from = time.time()
        print(f"{args.loaders} loaders, {args.rows} x {args.dim} vectors, load {os.getloadavg()[0]:.1f}; "
              f"a save with no load running: {alone_save:.2f} s")
        for i in range(args.saves):
            start = time.monotonic()
            try:
                indexes[(i + 1) % 2].save(target)
                outcome = "ok"
            except Exception as e:
                failed += 1
                outcome = f"{type(e).__name__}: {str(e)[:90]}"
            print(f"save {i + 1}: {time.monotonic() - start:6.2f} s  {outcome}", flush=True)
            time.sleep(0.5)
        saves_to = time.time()
        open(stop, "w").close()
        alone, beside = [], []
        for proc in loaders:
            out, err = proc.communicate(timeout=300)
            lines = out.split("\n")
            failed += int(lines[0] or 1) + (proc.returncode != 0)
            if err.strip():
                print("  " + "\n  ".join(err.strip().splitlines()[:5]), file=sys.stderr)
            for line in lines[1:]:
                if line:
                    start, took = map(float, line.split())
                    if saves_from - args.quiet_seconds <= start and start + took < saves_from:
                        alone.append(took)
                    elif saves_from <= start < saves_to:
                        beside.append(took)
    for what, got in (("loads alone", alone), ("loads beside saves", beside)):
        print(f"{what:<19} {len(got):5d}: median {pct(got, 50):.3f} s, p95 {pct(got, 95):.3f} s, max "
              f"{max(got, default=float('nan')):.3f} s")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
