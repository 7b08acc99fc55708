"""FilteredIndex writes beside the inner index's own: deletes, and the other calls a delete
must not slow down.

Data: n documents with 64-d Gaussian vectors; texts of 12 Zipf-drawn words (hybrid only);
three metadata keys, one of them multi-valued ({"year", "kind", "tags": [two of ten]});
two roles ("public" on every other document, "staff" on every third).

delete (default): for each size and inner kind, a FilteredIndex and a bare inner index
are built from the same data. Then, rep by rep and taking turns, the same ids are
deleted from both: one early document, or 1,000 drawn at random. The table gives the
median of each and the ratio filtered / inner. "search waited" is how long a filtered
search (cache miss) started 5 ms into a 1-id filtered delete took to return, "search
alone" the same search on the idle index, and "delete" that delete's own time (medians
over reps, each rep a fresh delete).

saves: a FilteredIndex over the vector index is saved as it is after a 1-id and after a
1,000-id delete, each as a ratio to a save of the same index whose rows sit at their
positions (a filter on `position` moves them there before each plain save). Rep by rep
and taking turns: a plain save, a delete, the save after it ("first"), and one more save
("again"), which still finds the rows where the delete left them.

ops: build, add, searches (unfiltered, filtered cache hit and miss, roles), save and
load of a FilteredIndex, one line each, for comparing two builds run in turn.

Usage: python -P bench/filtered_writes.py [--sizes 100000,300000,1000000] [--kinds vector,hybrid]
       [--hybrid-max 300000] [--reps 5]
       python -P bench/filtered_writes.py --saves [--docs 1000000] [--reps 3]
       python -P bench/filtered_writes.py --ops [--docs 300000] [--reps 7]
"""

import argparse
import os
import platform
import shutil
import statistics
import tempfile
import threading
import time

import numpy as np

from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._korvex_impl import _KorvexCore

DIM = 64


def data(n, kind, seed=0):
    rng = np.random.default_rng(seed)
    ids = [f"d{i}" for i in range(n)]
    vecs = rng.normal(size=(n, DIM)).astype(np.float32)
    tags = [f"t{i}" for i in range(10)]
    picks = rng.integers(0, 10, size=(n, 2))
    meta = [{"year": 1990 + i % 30, "kind": ("paper", "blog", "note", "book", "talk")[i % 5],
             "tags": [tags[a], tags[b]]} for i, (a, b) in enumerate(picks.tolist())]
    roles = [(["public"] if i % 2 == 0 else []) + (["staff"] if i % 3 == 0 else []) for i in range(n)]
    texts = None
    if kind == "hybrid":
        vocab = 20_000
        words = np.array([f"w{i:05d}" for i in range(vocab)])
        p = 1.0 / np.arange(1, vocab + 1)
        rows = rng.choice(vocab, size=(n, 12), p=p / p.sum())
        texts = [" ".join(r) for r in words[rows]]
    return ids, vecs, texts, meta, roles


def make_inner(kind):
    return _KorvexCore() if kind == "vector" else _BraidCore(vector_index=_KorvexCore())


def add_to(index, kind, ids, vecs, texts, **kw):
    if kind == "vector":
        index.add(ids, vecs, **kw)
    else:
        index.add(ids, texts, vecs, **kw)


def search(index, kind, qvec, **kw):
    if kind == "vector":
        return index.search(qvec, 10, **kw)
    return index.search("w00001 w00020 w00300", qvec, k=10, **kw)


def delete_table(args):
    print(f"FilteredIndex.delete vs the inner index's own delete; Python {platform.python_version()}, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    head = (f"{'docs':>9} {'inner':<7} {'ids':>5} {'filtered ms':>12} {'inner ms':>9} {'ratio':>6} "
            f"{'search waited ms':>17} {'search alone':>13} {'delete ms':>10}")
    print(head)
    print("-" * len(head))
    for n in [int(s) for s in args.sizes.split(",")]:
        for kind in args.kinds.split(","):
            if kind == "hybrid" and n > args.hybrid_max:
                continue
            ids, vecs, texts, meta, roles = data(n, kind)
            f = FilteredIndex(make_inner(kind))
            add_to(f, kind, ids, vecs, texts, metadata=meta, roles=roles)
            bare = make_inner(kind)
            add_to(bare, kind, ids, vecs, texts)
            rng = np.random.default_rng(1)
            alive = np.ones(n, bool)

            def draw(k):
                if k == 1:  # an early document, as a user would first try
                    pos = int(np.flatnonzero(alive[: n // 10 + 10])[0])
                    chosen = [pos]
                else:
                    chosen = rng.choice(np.flatnonzero(alive), size=k, replace=False).tolist()
                alive[chosen] = False
                return [ids[p] for p in chosen]

            qvec = vecs[7]
            search(f, kind, qvec, roles=["staff"])  # warm-up
            for k in (1, 1000):
                tf, ti = [], []
                for rep in range(args.reps):
                    victims = draw(k)
                    order = [(f, tf), (bare, ti)] if rep % 2 == 0 else [(bare, ti), (f, tf)]
                    for index, times in order:
                        t0 = time.perf_counter()
                        index.delete(victims)
                        times.append(time.perf_counter() - t0)
                waited = took = alone = float("nan")
                if k == 1:
                    # A 1-id delete's own time varies several-fold from call to call
                    # (the inner index's too), so the beside-a-delete figures are
                    # medians over reps as well.
                    ws, ts, als = [], [], []
                    for rep in range(args.reps):
                        f.sql_filter._cache.clear()
                        t0 = time.perf_counter()
                        search(f, kind, qvec, roles=["staff"], filter="year >= 2000")
                        als.append(time.perf_counter() - t0)
                        f.sql_filter._cache.clear()
                        victims = draw(1)
                        bare.delete(victims)
                        done = {}

                        def run():
                            t0 = time.perf_counter()
                            f.delete(victims)
                            done["took"] = time.perf_counter() - t0

                        th = threading.Thread(target=run)
                        th.start()
                        time.sleep(0.005)
                        t0 = time.perf_counter()
                        search(f, kind, qvec, roles=["staff"], filter="year >= 2000")
                        ws.append(time.perf_counter() - t0)
                        th.join()
                        ts.append(done["took"])
                    waited, took, alone = (statistics.median(x) for x in (ws, ts, als))
                mf, mi = statistics.median(tf), statistics.median(ti)
                print(f"{n:>9,} {kind:<7} {k:>5} {1000 * mf:>12.1f} {1000 * mi:>9.1f} {mf / mi:>5.2f}x "
                      f"{1000 * waited:>17.1f} {1000 * alone:>13.1f} {1000 * took:>10.1f}", flush=True)
            assert f.ids == list(getattr(bare, "ids", None) or bare.vector_index.ids)
            del f, bare


def ops_table(args):
    n, kind = args.docs, "vector"
    ids, vecs, texts, meta, roles = data(n, kind)
    out = {}

    def timed(name, fn, reps=args.reps):
        times = []
        for _ in range(reps):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        out[name] = statistics.median(times)

    holder = {}

    def build():
        holder["f"] = FilteredIndex(make_inner(kind))
        add_to(holder["f"], kind, ids, vecs, texts, metadata=meta, roles=roles)

    timed("build (add n)", build, reps=1)
    f = holder["f"]
    more = [f"x{i}" for i in range(1000)]
    counter = iter(range(10**6))

    def add_more():
        j = next(counter)
        add_to(f, kind, [f"{m}_{j}" for m in more], vecs[:1000], None, metadata=meta[:1000], roles=roles[:1000])

    timed("add 1,000", add_more)
    q = vecs[11]
    timed("search unfiltered", lambda: [search(f, kind, q) for _ in range(20)])
    timed("search filter (hit)", lambda: [search(f, kind, q, filter="year >= 2010") for _ in range(20)])

    def miss():
        for _ in range(5):
            f.sql_filter._cache.clear()
            search(f, kind, q, filter="year >= 2010", roles=["staff"])

    timed("search filter+roles (miss)", miss)
    # After a delete, as a store is after any delete in use.
    f.delete([ids[3]])
    timed("search filter after a delete (miss)", miss)
    root = tempfile.mkdtemp(prefix="kfw-")
    try:
        target = os.path.join(root, "idx")
        timed("save", lambda: f.save(target))
        timed("load", lambda: FilteredIndex.load(target))
    finally:
        shutil.rmtree(root)
    print(f"ops at {n:,} docs ({kind}), median of {args.reps}; load {os.getloadavg()[0]:.1f}")
    for name, t in out.items():
        print(f"  {name:<36} {1000 * t:>10.1f} ms")


def saves_table(args):
    n, kind = args.docs, "vector"
    ids, vecs, texts, meta, roles = data(n, kind)
    f = FilteredIndex(make_inner(kind))
    add_to(f, kind, ids, vecs, texts, metadata=meta, roles=roles)
    rng = np.random.default_rng(2)
    alive = np.ones(n, bool)
    root = tempfile.mkdtemp(prefix="kfs-")
    print(f"FilteredIndex.save after a delete vs a save without one, {n:,} docs ({kind}); "
          f"Python {platform.python_version()}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    head = f"{'ids':>5} {'plain save ms':>14} {'first save ms':>14} {'ratio':>6} {'again ms':>9} {'ratio':>6}"
    print(head)
    print("-" * len(head))

    def saved():
        target = os.path.join(root, "idx")
        t0 = time.perf_counter()
        f.save(target)
        took = time.perf_counter() - t0
        shutil.rmtree(target)
        return took

    try:
        for k in (1, 1000):
            plain, first, again = [], [], []
            for _ in range(args.reps):
                f.candidates("position >= 0")  # the rows where they are visible
                plain.append(saved())
                chosen = rng.choice(np.flatnonzero(alive), size=k, replace=False).tolist()
                alive[chosen] = False
                f.delete([ids[p] for p in chosen])
                first.append(saved())
                again.append(saved())
            mp, m1, m2 = (statistics.median(t) for t in (plain, first, again))
            print(f"{k:>5} {1000 * mp:>14.1f} {1000 * m1:>14.1f} {m1 / mp:>5.2f}x {1000 * m2:>9.1f} {m2 / mp:>5.2f}x"
                  f"   (load {os.getloadavg()[0]:.1f})", flush=True)
    finally:
        shutil.rmtree(root)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="100000,300000,1000000")
    ap.add_argument("--kinds", default="vector,hybrid")
    ap.add_argument("--hybrid-max", type=int, default=300_000)
    ap.add_argument("--reps", type=int, default=None, help="5 (deletes, ops) or 3 (saves)")
    ap.add_argument("--ops", action="store_true")
    ap.add_argument("--saves", action="store_true")
    ap.add_argument("--docs", type=int, default=None)
    args = ap.parse_args()
    if args.saves:
        args.docs, args.reps = args.docs or 1_000_000, args.reps or 3
        saves_table(args)
    elif args.ops:
        args.docs, args.reps = args.docs or 300_000, args.reps or 5
        ops_table(args)
    else:
        args.reps = args.reps or 5
        delete_table(args)


if __name__ == "__main__":
    main()
