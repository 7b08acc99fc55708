"""Checkpoints of a streaming index while a feed appends: how many saves succeed, how
long each takes, and how long the feed's appends take meanwhile, next to the same with
no save and next to a FilteredIndex over the streaming index (whose writes wait for its
saves).

Each run starts from `--start` batches, then a thread appends `--batch` documents per
batch (back to back, or every `--pause` seconds, up to `--fed` batches in all: a save
writes every shard, so a feed without end makes each save longer than the last) while
the main thread saves `--saves` times into one directory.

    .venv/bin/python -P bench/streaming_checkpoints.py [--batch 500] [--start 4] [--fed 16]
                                                       [--saves 6] [--pause 0,0.34]
"""

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._sharded_impl import _StreamingCore

WORDS = ["w%d" % i for i in range(5000)]


def corpus(n, dim=32):
    rng = np.random.default_rng(11)
    texts = [" ".join(WORDS[j] for j in row) for row in rng.integers(0, len(WORDS), (n, 12)).tolist()]
    return texts, rng.normal(size=(n, dim)).astype(np.float32)


def run(filtered, batch, start, fed, saves, pause, texts, vecs):
    index = FilteredIndex(_StreamingCore()) if filtered else _StreamingCore()
    counter = [0]

    def append():
        i = counter[0]
        lo, hi = i * batch % len(texts), i * batch % len(texts) + batch
        if filtered:
            ids = ["d%d" % j for j in range(i * batch, (i + 1) * batch)]
            index.add(ids, texts[lo:hi], vecs[lo:hi], metadata=[{"n": j % 7} for j in range(batch)])
        else:
            index.add_batch(texts[lo:hi], vecs[lo:hi])
        counter[0] += 1

    for _ in range(start):
        append()
    stop = threading.Event()
    appends = []

    def feed():
        while not stop.is_set() and counter[0] < fed:
            t = time.perf_counter()
            append()
            appends.append(time.perf_counter() - t)
            if pause:
                stop.wait(pause)

    ok, took = 0, []
    with tempfile.TemporaryDirectory() as root:
        feeder = threading.Thread(target=feed)
        feeder.start()
        for _ in range(saves):
            t = time.perf_counter()
            try:
                index.save(os.path.join(root, "checkpoint"))
                ok += 1
            except RuntimeError:
                pass
            took.append(time.perf_counter() - t)
        stop.set()
        feeder.join()
    return ok, took, appends


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--batch", type=int, default=500)
    ap.add_argument("--start", type=int, default=4)
    ap.add_argument("--fed", type=int, default=16)
    ap.add_argument("--saves", type=int, default=6)
    ap.add_argument("--pause", default="0,0.34")
    args = ap.parse_args()
    texts, vecs = corpus(args.batch * args.fed)
    print("python %s, %d cpus, load average %.1f %.1f %.1f" % ((sys.version.split()[0], os.cpu_count()) + os.getloadavg()))
    print("%-20s %6s %9s %14s %12s %16s %16s" % ("index", "pause", "saves ok", "median save ms", "max save ms",
                                                 "median append ms", "max append ms"))
    for filtered in (False, True):
        for pause in [float(p) for p in args.pause.split(",")]:
            ok, took, appends = run(filtered, args.batch, args.start, args.fed, args.saves, pause, texts, vecs)
            name = "filtered streaming" if filtered else "streaming"
            print("%-20s %6.2f %5d/%-3d %14.0f %12.0f %16.1f %16.1f" % (
                name, pause, ok, len(took), statistics.median(took) * 1e3, max(took) * 1e3,
                statistics.median(appends) * 1e3 if appends else 0, max(appends, default=0) * 1e3), flush=True)


if __name__ == "__main__":
    main()
