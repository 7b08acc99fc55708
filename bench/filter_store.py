"""SQLFilter at scale: batched adds, candidate positions on a cache miss beside the same
statement run directly through sqlite3, and the memory a full positions cache holds.

Data: n synthetic documents (default 1,000,000), each with the scalar keys year
(2000..2049), lang (one of 8) and score (uniform 0..1), the multi-valued key tags
(2 of 40 tags) and one of 10 roles. Seeded, so runs compare.

Rows:
  add                     : SQLFilter.add in batches of --batch ids with their metadata and
                            a grant per role, documents per second.
  positions (miss)        : SQLFilter.positions with an empty cache: compile the filter, run
                            the position query under the authorizer, build the int64 array.
  raw sqlite3             : the identical statement and parameters executed on the store's
                            connection with fetchall() and nothing else.
  positions (hit)         : the cached answer.
  cache                   : bytes of the arrays held by a full cache (256 entries) of
                            selective filters, and the worst case of 256 broad filters.

Usage: python -P bench/filter_store.py [--n 1000000] [--batch 10000] [--repeat 5] [--json out.json]
"""

import argparse
import json
import platform
import sqlite3
import time

import numpy as np

import korvex_engine._filter_store as FS
from korvex_engine._filter_store import SQLFilter
from korvex_engine._sql import Query

LANGS = ["en", "de", "fr", "es", "it", "nl", "pt", "sv"]
TAGS = [f"t{i}" for i in range(40)]


def build(n, batch, rng):
    store = SQLFilter()
    years = rng.integers(2000, 2050, n)
    langs = rng.integers(0, len(LANGS), n)
    scores = rng.random(n)
    tag_pairs = rng.integers(0, len(TAGS), (n, 2))
    roles = rng.integers(0, 10, n)
    t0 = time.perf_counter()
    for start in range(0, n, batch):
        stop = min(n, start + batch)
        ids = [f"doc{i}" for i in range(start, stop)]
        meta = [
            {
                "year": int(years[i]),
                "lang": LANGS[langs[i]],
                "score": float(scores[i]),
                "tags": [TAGS[tag_pairs[i, 0]], TAGS[tag_pairs[i, 1]]],
            }
            for i in range(start, stop)
        ]
        store.add(ids, meta)
        for r in range(10):
            members = [ids[j] for j in range(stop - start) if roles[start + j] == r]
            if members:
                store.grant(members, [f"role{r}"])
    return store, time.perf_counter() - t0


def raw_statement(store, filter_, roles):
    """The statement and parameters the store runs for (filter_, roles)."""
    tree = store._as_filter_tree(filter_)
    q = Query("metadata", "m").select("m.position").join("docs d", "d.position = m.position")
    if tree is not None:
        sql, params = tree.to_sql()
        q.where("(" + sql + ")", *params)
    if roles:
        q.where(
            "m.position IN (SELECT position FROM doc_access WHERE role IN (" + ",".join("?" * len(roles)) + "))",
            *roles,
        )
    q.order_by("m.position")
    return q.build()


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--batch", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--json")
    args = ap.parse_args()
    rng = np.random.default_rng(20240611)

    store, add_s = build(args.n, args.batch, rng)
    print(f"SQLFilter, n={args.n:,}, Python {platform.python_version()}, SQLite {sqlite3.sqlite_version}")
    print(f"add: {add_s:.1f} s in batches of {args.batch:,} ({args.n / add_s:,.0f} docs/s, grants included)\n")

    cases = [
        ("selective scalar", "year = 2024 AND lang = 'de'", None),
        ("selective multi", {"tags": {"$in": ["t3"]}, "year": {"$gte": 2040}}, None),
        ("broad scalar", "year >= 2005", None),
        ("broad range", "score BETWEEN 0.1 AND 0.9", None),
        ("selective + roles", "year = 2024 AND lang = 'de'", ["role1", "role2"]),
        ("broad + roles", "year >= 2005", ["role1", "role2", "role3"]),
        ("roles only", None, ["role4"]),
    ]
    header = f"{'filter':<20} {'hits':>9} {'miss ms':>9} {'raw ms':>9} {'ratio':>6} {'hit us':>8}"
    print(header)
    print("-" * len(header))
    rows = []
    conn = store._conn
    for name, filter_, roles in cases:
        sql, params = raw_statement(store, filter_, roles)

        def miss():
            store._cache.clear()
            return store.positions(filter_, roles)

        miss_s, out = best_of(miss, args.repeat)
        raw_s, raw_rows = best_of(lambda: conn.execute(sql, params).fetchall(), args.repeat)
        assert len(raw_rows) == len(out)
        hit_s, _ = best_of(lambda: store.positions(filter_, roles), max(args.repeat, 50))
        rows.append(
            dict(filter=name, hits=len(out), miss_ms=miss_s * 1e3, raw_ms=raw_s * 1e3, hit_us=hit_s * 1e6)
        )
        print(
            f"{name:<20} {len(out):>9,} {miss_s * 1e3:>9.2f} {raw_s * 1e3:>9.2f} {miss_s / raw_s:>6.2f} "
            f"{hit_s * 1e6:>8.1f}"
        )

    store._cache.clear()
    for i in range(FS._CACHE_SIZE):
        store.positions(f"year = {2000 + i % 50} AND lang = '{LANGS[i // 50 % 8]}' AND score >= {i / 1000}")
    full = sum(a.nbytes for a in store._cache.values())
    worst = FS._CACHE_SIZE * 8 * args.n
    print(
        f"\ncache: {len(store._cache)} selective entries hold {full / 2**20:.1f} MiB; "
        f"256 filters matching every document would hold {worst / 2**30:.2f} GiB (8 bytes per position)"
    )
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(dict(n=args.n, add_s=add_s, rows=rows, cache_bytes=full, worst_cache_bytes=worst), fh, indent=2)


if __name__ == "__main__":
    main()
