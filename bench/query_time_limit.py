"""What the position query's time limit costs, and how soon it stops a query.

Typical filters on n documents, each the best of several runs with the cache
cleared, run three ways: with no limit on a worker thread (nothing checks the
clock), under the limit (the clock read every 100 SQLite steps at most), and under the
limit beside a thread running Python code all along (a check that needed the
interpreter lock would wait for it). Then a query of costly rows and one of
cheap rows under a short limit: how long past the limit each one stops.

    python bench/query_time_limit.py [n_documents ...]
"""

import sys
import threading
import time

from korvex_engine import _filter_store as FS
from korvex_engine._filter_parser import FilterError
from korvex_engine._filter_store import SQLFilter

FILTERS = {
    "kind = 'v3'": "kind = 'v3'",
    "year < 1000 OR kind = 'v7'": "year < 1000 OR kind = 'v7'",
    "20 ANDed !=": " AND ".join(f"year != {-i}" for i in range(1, 21)),
    "LIKE 'v1%'": {"kind": {"$like": "v1%"}},
    "tags = 't3'": {"tags": "t3"},
}


def build(n):
    store = SQLFilter()
    store.add([f"d{i}" for i in range(n)],
              [{"kind": f"v{i % 50}", "year": i, "tags": [f"t{i % 7}"]} for i in range(n)])
    return store


def best(store, f, runs=7):
    times = []
    for _ in range(runs):
        store._cache.clear()
        t0 = time.perf_counter()
        store.positions(f)
        times.append(time.perf_counter() - t0)
    return min(times) * 1000


def on_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join()
    return out[0]


def overhead(n):
    store = build(n)
    print(f"\n{n:,} documents: best of 7, ms\n| filter | no limit (worker thread) | limit | limit, Python thread busy beside |")
    print("|---|---|---|---|")
    for name, f in FILTERS.items():
        FS._QUERY_TIME_LIMIT = None
        free = on_thread(lambda: best(store, f))
        FS._QUERY_TIME_LIMIT = 1000.0  # checked, never reached
        limited = best(store, f)
        stop = threading.Event()
        spinner = threading.Thread(target=lambda: [None for _ in iter(stop.is_set, True)])
        spinner.start()
        try:
            busy = best(store, f)
        finally:
            stop.set()
            spinner.join()
        print(f"| {name} | {free:.1f} | {limited:.1f} | {busy:.1f} |", flush=True)


def overshoot():
    costly = SQLFilter()  # each row ~0.4 s of LIKE work in a few SQLite steps
    costly.add([f"d{i}" for i in range(40)], [{"txt": "a" * 200_000} for _ in range(40)])
    heavy = {"$and": [{"$not": {"txt": {"$like": "%" + "a" * 198 + "b"}}} for _ in range(10)]}
    cheap = build(2_000_000)
    many = " AND ".join(f"year != {-i}" for i in range(1, 200))
    print("\n| query under a 0.3 s limit | stopped after, s |\n|---|---|")
    FS._QUERY_TIME_LIMIT = 0.3
    for name, store, f in [("costly rows (0.4 s each)", costly, heavy), ("2M cheap rows", cheap, many)]:
        store._cache.clear()
        t0 = time.perf_counter()
        try:
            store.positions(f)
            print(f"| {name} | finished |")
        except FilterError:
            print(f"| {name} | {time.perf_counter() - t0:.3f} |", flush=True)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 300_000]
    for n in sizes:
        overhead(n)
    overshoot()


if __name__ == "__main__":
    main()
