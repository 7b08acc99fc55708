"""Filter stack throughput: compiling SQL text and dicts, building chains, rendering.

Run: python -P bench/filters.py [--json out.json]
Prints one row per operation: calls per second and microseconds per call.
"""

import json
import sqlite3
import sys
import time

import sqlglot

from korvex_engine._filter_parser import compile_filter, filter_cache_key
from korvex_engine._filter_tree import MetadataFilter

SCALAR = {"year", "lang", "category", "score"}
MULTI = {"tags"}
TEXT = "year >= 2020 AND (lang = 'en' OR lang = 'de') AND tags IN ('ml', 'nlp') AND score IS NOT NULL"
DICT = {"year": {"$gte": 2020}, "$or": [{"lang": "en"}, {"lang": "de"}], "tags": {"$in": ["ml", "nlp"]},
        "score": {"$exists": True}}


def chain():
    return (
        MetadataFilter().where("year", ">=", 2020).where("lang", "IN", ["en", "de"])
        .where_any("tags", "IN", ["ml", "nlp"]) & ~MetadataFilter().where_null("score")
    )


def timed(fn, min_seconds=0.5):
    n, start = 0, time.perf_counter()
    while True:
        for _ in range(50):
            fn()
        n += 50
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return n / elapsed, elapsed / n * 1e6


def main():
    built = chain()
    big_or = " OR ".join(f"id = 'doc-{i}'" for i in range(1000))
    big_in = {"id": {"$in": [f"doc-{i}" for i in range(10_000)]}}
    con = sqlite3.connect(":memory:")
    con.executescript(
        "CREATE TABLE docs (position INTEGER PRIMARY KEY, id TEXT);"
        "CREATE TABLE metadata (position INTEGER PRIMARY KEY, year, lang, category, score);"
        "CREATE TABLE metadata_multi (position INTEGER, key TEXT, value TEXT);"
    )
    rows = [
        ("compile SQL text (4 predicates)", lambda: compile_filter(TEXT, SCALAR, MULTI)),
        ("compile dict (4 predicates)", lambda: compile_filter(DICT, SCALAR, MULTI)),
        ("compile SQL text (1000 ORs)", lambda: compile_filter(big_or, SCALAR, MULTI)),
        ("compile dict ($in of 10000)", lambda: compile_filter(big_in, SCALAR, MULTI)),
        ("build chain (4 conditions)", chain),
        ("render chain to_sql", built.to_sql),
        ("chain cache_key", built.cache_key),
        ("filter_cache_key(SQL text)", lambda: filter_cache_key(TEXT)),
        ("filter_cache_key(dict)", lambda: filter_cache_key(DICT)),
        ("sqlite prepare+run of rendered chain", lambda: con.execute(
            "SELECT m.position FROM metadata m JOIN docs d ON d.position = m.position WHERE "
            + built.to_sql()[0], built.to_sql()[1]).fetchall()),
    ]
    print(f"sqlglot {sqlglot.__version__}, SQLite {sqlite3.sqlite_version}, Python {sys.version.split()[0]}")
    print(f"{'operation':42s} {'calls/s':>12s} {'us/call':>10s}")
    results = {}
    for name, fn in rows:
        rate, us = timed(fn)
        results[name] = {"calls_per_s": rate, "us_per_call": us}
        print(f"{name:42s} {rate:12.0f} {us:10.1f}")
    if "--json" in sys.argv:
        with open(sys.argv[sys.argv.index("--json") + 1], "w") as fh:
            json.dump(results, fh, indent=2)


if __name__ == "__main__":
    main()
