"""Hybrid write cost beside the two sides' own: a one-document update, add and delete
through the hybrid index, and the same call on its text side and on its vector side.

The hybrid keeps a record of what the text side had for the written ids, so that a
failed vector half can be taken back; this measures what that costs on a write that
succeeds. The ratio column is hybrid / (text side + vector side).

Data: n synthetic documents of 12 terms each, drawn with Zipf-like frequencies from a
vocabulary of 50,000 generated words; 64-d Gaussian vectors. Each figure is the median
of --reps calls, the three calls of a row interleaved so that machine noise hits all.

Usage: python -P bench/hybrid_writes.py [--docs 100000] [--reps 21] [--text postings,hashmatch,relevance]
"""

import argparse
import os
import statistics
import time

import numpy as np

from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._bm25_impl import _RelevanceCore
from korvex_engine.indexes._keyword_impl import _HashMatchCore
from korvex_engine.indexes._posting_impl import _TextCore

KINDS = {"postings": _TextCore, "hashmatch": _HashMatchCore, "relevance": _RelevanceCore}
DIM = 64


def corpus(n, rng, vocab=50_000, terms=12):
    words = np.array([f"w{i:05d}x" for i in range(vocab)])
    p = 1.0 / np.arange(1, vocab + 1)
    picks = rng.choice(vocab, size=(n, terms), p=p / p.sum())
    return [" ".join(row) for row in words[picks]], rng.normal(size=(n, DIM)).astype(np.float32)


def median_ms(fn, reps):
    times = []
    for i in range(reps):
        t0 = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - t0)
    return 1000 * statistics.median(times)


def interleaved(calls, reps):
    """Median ms of each call, the calls taking turns rep by rep."""
    times = [[] for _ in calls]
    for i in range(reps):
        for j, fn in enumerate(calls):
            t0 = time.perf_counter()
            fn(i)
            times[j].append(time.perf_counter() - t0)
    return [1000 * statistics.median(t) for t in times]


def measure(kind, docs, vecs, reps, rng):
    n = len(docs)
    ids = [str(i) for i in range(n)]
    b = _BraidCore(text_index=KINDS[kind]())
    t0 = time.perf_counter()
    b.add(ids, docs, vecs)
    build = time.perf_counter() - t0
    text, vec = b.text_index, b.vector_index
    new_text = lambda i: f"w{i:05d}x fresh{i} words here"  # noqa: E731
    one = lambda: rng.normal(size=(1, DIM)).astype(np.float32)  # noqa: E731
    rows = []

    # update: the same document each time, through each path
    target = [ids[n // 2]]
    rows.append(("update 1 doc", interleaved([
        lambda i: b.update(target, [new_text(i)], one()),
        lambda i: text.update(target, [new_text(i)]),
        lambda i: vec.update(target, one()),
    ], reps)))

    # add then delete one new document: the hybrid's pair, then the sides' pairs
    def hybrid_add(i):
        b.add([f"h{i}"], [new_text(i)], one())

    def text_add(i):
        text.add([f"t{i}"], [new_text(i)])

    def vector_add(i):
        vec.add([f"t{i}"], one())

    add = interleaved([hybrid_add, text_add, vector_add], reps)
    # the side-only documents go again so that both sides stay in step for the deletes
    deletes = interleaved([
        lambda i: b.delete([f"h{i}"]),
        lambda i: text.delete([f"t{i}"]),
        lambda i: vec.delete([f"t{i}"]),
    ], reps)
    rows.append(("add 1 doc", add))
    rows.append(("delete 1 doc", deletes))
    return build, rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--reps", type=int, default=21)
    ap.add_argument("--text", default="postings,hashmatch", help="comma-separated: postings, hashmatch, relevance")
    args = ap.parse_args()
    rng = np.random.default_rng(20241214)
    docs, vecs = corpus(args.docs, rng)
    print(f"{args.docs} documents x 12 terms, {DIM}-d vectors; median of {args.reps} calls; "
          f"threads: {os.cpu_count()}")
    print(f"{'text side':10s} {'write':14s} {'hybrid ms':>10s} {'text ms':>9s} {'vector ms':>10s} {'ratio':>6s}")
    for kind in args.text.split(","):
        build, rows = measure(kind.strip(), docs, vecs, args.reps, rng)
        for name, (h, t, v) in rows:
            print(f"{kind:10s} {name:14s} {h:10.2f} {t:9.2f} {v:10.2f} {h / (t + v):6.2f}")
        print(f"{kind:10s} (build of all documents: {build:.1f} s)")


if __name__ == "__main__":
    main()
