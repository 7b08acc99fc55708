"""The costliest filters the store accepts, run on 100,000 documents: each form at
the condition cap (values, LIKE patterns and multi-valued keys weighed), so that every
accepted filter is seen to finish well inside the position query's time limit.

    python bench/filter_limits.py [n_documents]
"""

import random
import sys
import time

from korvex_engine import _filter_parser as FP
from korvex_engine import _filter_store as FS
from korvex_engine._filter_store import SQLFilter


def build(n):
    rng = random.Random(1)
    words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda".split()
    store = SQLFilter()
    store.add([f"d{i}" for i in range(n)],
              [{"kind": f"v{i % 50}", "year": i, "txt": " ".join(rng.choice(words) for _ in range(20)),
                "tags": ["all", f"t{i % 7}"]} for i in range(n)])
    return store


def forms(cap):
    # Each filter makes SQLite evaluate every one of its conditions on every row
    # (ANDs that hold, ORs that fail): the most a filter of that weight can cost.
    return {
        "comparisons (AND of !=)": " AND ".join(f"year != {-i - 1}" for i in range(cap)),
        "comparisons (OR of =, none match)": " OR ".join(f"year = {-i - 1}" for i in range(cap)),
        "text comparisons (AND of !=)": " AND ".join(f"kind != 'x{i}'" for i in range(cap // 2)),
        "id comparisons (AND of !=)": " AND ".join(f"id != 'x{i}'" for i in range(cap // 2)),
        "IN lists of 2 (AND of NOT IN)": {"$and": [{"year": {"$nin": [-2 * i - 1, -2 * i - 2]}}
                                                   for i in range(cap // 7)]},
        "IN lists of 80 (AND of NOT IN)": {"$and": [{"year": {"$nin": list(range(-80 * i - 80, -80 * i))}}
                                                    for i in range(cap // 22)]},
        "IN lists of 1000 (AND of NOT IN)": {"$and": [{"year": {"$nin": list(range(-1000 * i - 1000, -1000 * i))}}
                                                      for i in range(cap // 34)]},
        "one IN list of 240,000": {"year": {"$in": list(range(240000))}},
        "LIKE '%alpha%' (AND)": {"$and": [{"txt": {"$like": f"%alpha%{'_' * 0}"}} for _ in range(cap // 13)]},
        "LIKE 200-byte pattern (AND of NOT)": {"$and": [{"$not": {"txt": {"$like": "%a%" + "q" * 197}}}
                                                        for _ in range(10)]},  # the patterns' byte budget
        "multi-valued = matching all (AND)": {"$and": [{"tags": "all"} for _ in range(cap // 101)]},
        "multi-valued != (AND)": {"$and": [{"tags": {"$ne": f"x{i}"}} for i in range(cap // 101)]},
        "multi-valued LIKE (AND)": {"$and": [{"tags": {"$like": "%l%"}} for _ in range(cap // 113)]},
    }


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    cap = FP._MAX_FILTER_CONDITIONS
    FS._QUERY_TIME_LIMIT = None  # measure, do not stop
    t0 = time.perf_counter()
    store = build(n)
    print(f"{n:,} documents built in {time.perf_counter() - t0:.1f} s; cap {cap} condition units")
    print(f"| filter at the cap | seconds | matches |\n|---|---|---|")
    for name, f in forms(cap).items():
        store._cache.clear()
        t0 = time.perf_counter()
        got = store.positions(f)
        print(f"| {name} | {time.perf_counter() - t0:.2f} | {got.size:,} |", flush=True)


if __name__ == "__main__":
    main()
