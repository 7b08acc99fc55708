"""Cost of a one-document write on a large vector index: `update` and `delete` of one
id on an index of --rows rows, each the median of --reps calls (every delete removes
another id).

With --before PYTHON the same measurement runs in that interpreter too (another
build of the package, for example the main branch's environment), in turns with this
one, and the table gives both and their ratio. Each interpreter runs in a child
process of its own; the vectors are drawn once, here, and handed to both.

Data: make_blobs(rows, 128, centers=1000, cluster_std=8, center_box=(-10, 10),
random_state=20240611), as float32.

Usage: python -P bench/writes.py [--rows 1000000] [--reps 15] [--rounds 2] [--before PYTHON]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def child(path, reps):
    """Runs in the measured interpreter: prints one JSON line of median milliseconds."""
    from korvex_engine.indexes._korvex_impl import _KorvexCore

    x = np.load(path)
    n = len(x)
    index = _KorvexCore()
    index.add([str(i) for i in range(n)], x)
    rng = np.random.default_rng(7)
    update, delete = [], []
    for r in range(reps):
        doc = int(rng.integers(0, n - reps - 1))
        t0 = time.perf_counter()
        index.update([str(doc)], x[n - 1 - r])
        update.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        index.delete([str(n - 1 - r)])  # a different id every time, spread by the rng's pick of `doc`
        delete.append(time.perf_counter() - t0)
    print(json.dumps({"update": 1000 * statistics.median(update), "delete": 1000 * statistics.median(delete)}))


def run(python, path, reps):
    out = subprocess.run([python, "-P", os.path.abspath(__file__), "--child", path, "--reps", str(reps)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--rounds", type=int, default=2, help="turns per interpreter; the best median counts")
    ap.add_argument("--before", help="another interpreter to measure in turns with this one")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.reps)
        return

    import sklearn
    from sklearn.datasets import make_blobs

    x, _ = make_blobs(args.rows, 128, centers=1000, cluster_std=8, center_box=(-10, 10), random_state=20240611)
    pythons = {"after": sys.executable}
    if args.before:
        pythons = {"before": args.before, **pythons}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "vectors.npy")
        np.save(path, x.astype(np.float32))
        del x
        best = {}
        for _ in range(args.rounds):
            for name, python in pythons.items():
                got = run(python, path, args.reps)
                best[name] = {op: min(ms, best.get(name, {}).get(op, ms)) for op, ms in got.items()}

    print(f"rows {args.rows}, dim 128, median of {args.reps} calls, best of {args.rounds} rounds; "
          f"numpy {np.__version__}, scikit-learn {sklearn.__version__}")
    header = f"{'write':>8} " + " ".join(f"{name + ' ms':>10}" for name in pythons)
    if args.before:
        header += f" {'ratio':>7}"
    print(header)
    print("-" * len(header))
    for op in ("update", "delete"):
        line = f"{op:>8} " + " ".join(f"{best[name][op]:>10.2f}" for name in pythons)
        if args.before:
            line += f" {best['after'][op] / best['before'][op]:>7.2f}"
        print(line)


if __name__ == "__main__":
    main()
