"""How soon Ctrl-C reaches the caller during a load and a save of a large BM25 index.

Signal handlers wait while the BM25 package reads or writes its model (and while numpy
reads a .npy header), so that a timeout raised there reaches the caller as itself; Ctrl-C
then waits for the call under way. A thread sends SIGINT at a random moment of each
call, and the table shows how long after it the KeyboardInterrupt reached the caller,
next to the whole call's time and the BM25 package's own load of the model. Goal: the
longest wait stays near that load (the longest call held), a small part of a second.

    .venv/bin/python -P bench/relevance_interrupts.py [--docs 300000] [--calls 60]
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

import bm25s
import numpy as np

from korvex_engine.indexes._bm25_impl import _RelevanceCore


def timed(fn, rounds=5):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def delays(call, length, calls, rng):
    """Seconds from SIGINT to the KeyboardInterrupt, one per call it interrupted."""
    out = []
    for _ in range(calls):
        at, sent = rng.uniform(0, length), []

        def interrupt():
            time.sleep(at)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        thread = threading.Thread(target=interrupt)
        thread.start()
        try:
            call()
            time.sleep(length)  # (landed after the call: the handler runs here at once)
        except KeyboardInterrupt:
            out.append(time.perf_counter() - sent[0])
        thread.join()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=300_000)
    parser.add_argument("--calls", type=int, default=60)
    args = parser.parse_args()
    # Python's own SIGINT handler, also when started with SIGINT ignored (nohup, a
    # script's background job), which would leave every call uninterrupted.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(1)
    words = np.array([f"t{i}x" for i in range(400_000)])
    texts = [" ".join(words[row]) for row in rng.zipf(1.3, size=(args.docs, 24)) % len(words)]
    index = _RelevanceCore()
    index.add([f"d{i}" for i in range(args.docs)], texts)
    work = tempfile.mkdtemp()
    try:
        saved, target = os.path.join(work, "saved"), os.path.join(work, "target")
        index.save(saved)
        load_time = timed(lambda: _RelevanceCore.load(saved))
        save_time = timed(lambda: index.save(target))
        model = os.path.join(saved, "relevance_model")
        model_time = timed(lambda: bm25s.BM25.load(model, load_corpus=False, show_progress=False))
        pick = random.Random(5)
        print(f"{args.docs} documents; the BM25 package's load of the model: {model_time * 1e3:.0f} ms")
        print(f"{'call':6} {'call ms':>8} {'Ctrl-C median ms':>17} {'p90 ms':>7} {'max ms':>7}")
        for name, call, length in (("load", lambda: _RelevanceCore.load(saved), load_time),
                                   ("save", lambda: index.save(target), save_time)):
            got = sorted(delays(call, length, args.calls, pick))
            p90 = got[min(len(got) - 1, int(0.9 * len(got)))]
            print(f"{name:6} {length * 1e3:8.0f} {statistics.median(got) * 1e3:17.1f} {p90 * 1e3:7.1f} "
                  f"{got[-1] * 1e3:7.1f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
