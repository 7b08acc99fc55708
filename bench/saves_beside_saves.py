"""Loads beside concurrent saves, every kind: two processes save two different indexes
of one kind into one directory as fast as they can, a third loads it as fast as it
can, for --seconds per kind. Every load must return one of the two saves whole (its
size is one of the two); every failed save must be the RuntimeError saying another
save replaced the directory. Prints per kind the saves done, the saves refused that
way, the saves that failed otherwise, the loads done and the loads that failed or
returned neither save; the exit status is 1 when any kind had a failure.

--staged runs the same with the directory exchange unavailable (saves commit entry
by entry). Loads must still return one save whole (saves commit under the lock that
loads share), and a save may again only be refused that way (one that finds its
entries committed over in place by the other gives way).

Usage: python -P bench/saves_beside_saves.py [--seconds 90] [--kinds vector,bm25,...] [--staged]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

KINDS = ["vector", "postings", "hash-match", "bm25", "hybrid", "streaming", "filtered"]
SIZES = (30, 12)  # the two savers' indexes

CHILD = r"""
import os, sys, time
import numpy as np
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._posting_impl import _TextCore
from korvex_engine.indexes._keyword_impl import _HashMatchCore
from korvex_engine.indexes._bm25_impl import _RelevanceCore
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._sharded_impl import _StreamingCore
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine._persistence import commit_exchange as X

role, kind, target, n, seconds, staged = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), sys.argv[6] == "1"
if staged:
    X._load_renameat2 = lambda: None
REPLACED = "replaced by another save while this one ran"
rng = np.random.default_rng(5)
VECS = rng.normal(size=(40, 16)).astype(np.float32)
TEXTS = [f"common word{i} topic{i % 7} {'apple' if i % 2 else 'banana'}" for i in range(40)]
IDS = [f"d{i}" for i in range(40)]


def build(kind, n):
    if kind == "vector":
        idx = _KorvexCore(); idx.add(IDS[:n], VECS[:n])
    elif kind in ("postings", "hash-match", "bm25"):
        idx = {"postings": _TextCore, "hash-match": _HashMatchCore, "bm25": _RelevanceCore}[kind]()
        idx.add(IDS[:n], TEXTS[:n])
    elif kind == "hybrid":
        idx = _BraidCore(); idx.add(IDS[:n], texts=TEXTS[:n], vectors=VECS[:n])
    elif kind == "streaming":
        idx = _StreamingCore()
        for lo in range(0, n, 4):  # a few shards
            idx.add_batch(TEXTS[lo:min(n, lo + 4)], VECS[lo:min(n, lo + 4)])
    else:
        idx = FilteredIndex(_KorvexCore()); idx.add(IDS[:n], VECS[:n], metadata=[{"year": i} for i in range(n)])
    return idx


LOADS = {"vector": _KorvexCore.load, "postings": _TextCore.load, "hash-match": _HashMatchCore.load,
         "bm25": _RelevanceCore.load, "hybrid": _BraidCore.load, "streaming": _StreamingCore.load,
         "filtered": FilteredIndex.load}


def size(idx):
    s = getattr(idx, "size", None)
    if s is None:
        s = len(idx)
    return int(s() if callable(s) else s)


end = time.monotonic() + seconds
done = refused = failed = 0
if role == "save":
    idx = build(kind, n)
    if seconds == 0:
        idx.save(target)  # the first save, before the race
    while time.monotonic() < end:
        try:
            idx.save(target)
            done += 1
        except RuntimeError as e:
            if REPLACED in str(e):
                refused += 1
            else:
                failed += 1; print("save:", type(e).__name__, str(e)[:300], file=sys.stderr, flush=True)
        except Exception as e:
            failed += 1; print("save:", type(e).__name__, str(e)[:300], file=sys.stderr, flush=True)
else:
    sizes = {int(x) for x in sys.argv[7].split(",")}
    while time.monotonic() < end:
        try:
            got = size(LOADS[kind](target))
            if got not in sizes:
                failed += 1; print("load: size", got, file=sys.stderr, flush=True)
            done += 1
        except Exception as e:
            failed += 1; print("load:", type(e).__name__, str(e)[:300], file=sys.stderr, flush=True)
print(done, refused, failed)
"""


def run_kind(kind, seconds, staged, work):
    target = os.path.join(work, kind)
    flag = "1" if staged else "0"
    # The first save, before the race starts.
    subprocess.run([sys.executable, "-P", "-c", CHILD, "save", kind, target, str(SIZES[0]), "0", flag], check=True,
                   stdout=subprocess.DEVNULL)
    procs = [subprocess.Popen([sys.executable, "-P", "-c", CHILD, "save", kind, target, str(n), str(seconds), flag],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for n in SIZES]
    procs.append(subprocess.Popen([sys.executable, "-P", "-c", CHILD, "load", kind, target, "0", str(seconds), flag,
                                   ",".join(map(str, SIZES))], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    outs = [p.communicate(timeout=seconds + 300) for p in procs]
    counts = []
    for p, (out, err) in zip(procs, outs):
        if p.returncode != 0:
            raise SystemExit(f"{kind}: a child failed:\n{err[-3000:]}")
        counts.append([int(x) for x in out.split()])
        if err.strip():
            print(f"  {kind}: " + "\n  ".join(err.strip().splitlines()[:5]), file=sys.stderr)
    saves = counts[0][0] + counts[1][0]
    refused = counts[0][1] + counts[1][1]
    loads = counts[2][0]
    return saves, refused, counts[0][2] + counts[1][2], loads, counts[2][2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=90.0)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--staged", action="store_true")
    args = ap.parse_args()
    print(f"{'kind':<11} {'saves':>7} {'refused':>8} {'failed':>7} {'loads':>7} {'failed':>7}   "
          f"({args.seconds:g} s each, {'entry by entry' if args.staged else 'exchange'}, load {os.getloadavg()[0]:.1f})")
    bad = 0
    with tempfile.TemporaryDirectory() as work:
        for kind in args.kinds.split(","):
            start = time.monotonic()
            saves, refused, save_failures, loads, load_failures = run_kind(kind, args.seconds, args.staged, work)
            bad += load_failures + save_failures
            print(f"{kind:<11} {saves:>7} {refused:>8} {save_failures:>7} {loads:>7} {load_failures:>7}   "
                  f"({time.monotonic() - start:.0f} s)", flush=True)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
