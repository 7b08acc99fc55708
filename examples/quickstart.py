"""korvex_engine in one screen: a filtered hybrid index over the docstrings of the
interpreter's own standard library, searched with SQL, dict and fluent filters and
with access roles, saved, reloaded and searched again.

Vectors come from a tiny deterministic embedding (no model, no download): every
lower-case word that is not a stop word is hashed with CRC-32 into one of 256
dimensions with a +1/-1 sign, and the sum is scaled to unit length. Similar wording
gives similar vectors.
"""

import ast
import re
import sysconfig
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np

from korvex_engine._guarded_index import FilteredIndex
from korvex_engine._stopwords import load_stopwords
from korvex_engine.indexes._braid_impl import _BraidCore
# after the package's modules, whose import turns bm25s's progress bars off
from bm25s.numba import retrieve_utils

DIM = 256
STOP = set(load_stopwords("english"))
TOPICS = {"file": "file path directory", "network": "socket http url server", "text": "string unicode text",
          "time": "time date clock", "concurrency": "thread process lock async"}


def embed(texts):
    out = np.zeros((len(texts), DIM), np.float32)
    for row, text in enumerate(texts):
        for word in set(re.findall(r"[a-z]+", text.lower())) - STOP:
            h = zlib.crc32(word.encode())
            out[row, h % DIM] += 1.0 if h >> 31 else -1.0
    return out / np.maximum(np.linalg.norm(out, axis=1, keepdims=True), 1e-9)


def stdlib_docstrings():
    """(id, text, metadata, roles) for every module, class and function docstring."""
    root = Path(sysconfig.get_path("stdlib"))
    for path in sorted(root.glob("**/*.py")):
        parts = path.relative_to(root).with_suffix("").parts
        if any(p.startswith(("test", "idlelib", "turtledemo", "site-packages", "lib2to3")) for p in parts):
            continue
        module = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError):
            continue
        nodes = [(tree, module, "module")] + [(n, f"{module}.{n.name}", type(n).__name__[:-3].lower())
                                              for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
        for node, name, kind in nodes:
            text = ast.get_docstring(node)
            if text:
                private = any(p.startswith("_") for p in name.split("."))
                tags = [t for t, words in TOPICS.items() if any(w in text.lower() for w in words.split())]
                meta = {"module": module, "kind": kind, "lines": text.count("\n") + 1, "tags": tags}
                yield name, f"{name}: {text}", meta, ["staff"] if private else ["staff", "public"]


def show(title, results, seconds):
    print(f"\n{title}  ({seconds * 1e3:.1f} ms)")
    for r in results[:3]:
        print(f"  {r.rank + 1}. {r.id:<45} {r.score:.4f}")


t0 = time.perf_counter()
ids, texts, metadata, roles = map(list, zip(*stdlib_docstrings()))
vectors = embed(texts)
t1 = time.perf_counter()
index = FilteredIndex(_BraidCore())
index.add(ids, texts=texts, vectors=vectors, metadata=metadata, roles=roles)
print(f"{len(ids)} docstrings read and embedded in {t1 - t0:.2f} s, indexed in {time.perf_counter() - t1:.2f} s")


def search(query, **restrict):
    t = time.perf_counter()
    hits = index.search(query_text=query, query_vector=embed([query])[0], k=5, **restrict)
    return hits, time.perf_counter() - t


queries = [
    ("SQL filter: functions with 3+ lines", "read a file line by line",
     {"filter": "kind = 'function' AND lines >= 3"}),
    ("dict filter: network classes", "send a request to a server",
     {"filter": {"kind": "class", "tags": {"$in": ["network"]}}}),
    ("fluent filter: json functions", "decode a document",
     {"filter": index.sql_filter.where_like("module", "json%").where("kind", "=", "function")}),
    ("roles: public only (private modules hidden)", "internal helper for the parser", {"roles": ["public"]}),
    ("roles: staff sees everything", "internal helper for the parser", {"roles": ["staff"]}),
]
t = time.perf_counter()
search("warm up")
# A filter that allows every document searches as no filter does; one that allows only
# some is scored by another kernel, compiled on its first use.
search("warm up", filter="kind = 'class'")
# numba's counts of bm25s's kernels tell whether they were compiled here or loaded from
# the disk cache an earlier run left.
kernels = [retrieve_utils._retrieve_internal_jitted_serial, retrieve_utils._retrieve_internal_jitted_parallel]
loaded = sum(sum(k.stats.cache_hits.values()) for k in kernels)
compiled = sum(sum(k.stats.cache_misses.values()) for k in kernels)
how = {(False, True): "loaded from the cache", (True, False): "compiled"}.get(
    (compiled > 0, loaded > 0), f"{compiled} compiled, {loaded} loaded from the cache")
print(f"first searches, BM25 scoring kernels {how}: {time.perf_counter() - t:.2f} s")
first = {}
for title, query, restrict in queries:
    first[title], seconds = search(query, **restrict)
    show(f"{title} - {query!r}", first[title], seconds)

with tempfile.TemporaryDirectory() as tmp:
    t = time.perf_counter()
    index.save(tmp)
    index = FilteredIndex.load(tmp)
    print(f"\nsaved and reloaded in {time.perf_counter() - t:.2f} s: {index.size} documents")
    for title, query, restrict in queries:
        again, seconds = search(query, **restrict)
        assert [r.id for r in again] == [r.id for r in first[title]], title
        if title == queries[0][0]:
            show(f"after reload - {query!r}", again, seconds)
    print("every search gives the same answers after the reload")
