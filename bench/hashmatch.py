"""Hash-match text index: build and query throughput on real text, beside the
postings index (when built) and bm25s on the same data.

Data: WordNet 3.0 (bench/_wordnet.py): 100,000 synset documents (lemmas and
definition) and 1,000 usage examples as queries, each relevant to its source
synset. Every index drops English stop words.

Rows:
  build  korvex hash-match fit, parallel=False, and parallel=True with the OpenMP
         thread count set to 1, 2, ... all cores (omp_set_num_threads, same process);
         postings index fit; bm25s tokenize + index (single-threaded).
  search search_raw of all queries at once, k = 10: parallel=False, then parallel=True
         at each thread count; bm25s retrieve with n_threads 0 (serial), 2, ... all.
  quality recall@10 and MRR@10 of the source synset.
  memory memory_bytes of the hash-match index against what its fit left allocated:
         malloc's bytes in use (mallinfo2) and the resident-set growth (free heap
         returned with malloc_trim before both readings). The ids list and id map,
         which memory_bytes leaves out, are estimated with sys.getsizeof.

Times are the best of at least --repeat runs (more when they are short, up to two
seconds per row) after one warm-up.

Usage: python -P bench/hashmatch.py [--docs 100000] [--queries 1000] [--k 10]
       [--repeat 3] [--json out.json]
"""

import argparse
import ctypes
import ctypes.util
import gc
import json
import os
import platform
import sys
import time

import numpy as np

from korvex_engine.indexes._keyword_impl import _HashMatchCore


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _wordnet  # noqa: E402

_gomp = ctypes.CDLL(ctypes.util.find_library("gomp") or "libgomp.so.1")
_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")


def set_threads(n):
    _gomp.omp_set_num_threads(int(n))


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc.mallinfo2.restype = _MallInfo2


def malloc_in_use():
    """Bytes handed out by malloc (heap and mmapped blocks): native structures, and
    the large buffers of Python lists and dicts, but not small Python objects."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def settle():
    gc.collect()
    _libc.malloc_trim(0)


def best_time(fn, repeat, budget=2.0):
    """Best of at least `repeat` runs, and of as many as fit in `budget` seconds:
    on a shared machine the minimum of many short runs is the least disturbed."""
    fn()
    times = []
    start = time.perf_counter()
    while len(times) < repeat or (time.perf_counter() - start < budget and len(times) < 1000):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        del result  # freeing what a run built is not part of its time
    return min(times)


def quality(ranked, relevant, k):
    hits, rr = 0, 0.0
    for row, rel in zip(ranked, relevant):
        row = list(row[:k])
        if rel in row:
            hits += 1
            rr += 1.0 / (row.index(rel) + 1)
    return hits / len(relevant), rr / len(relevant)


def thread_counts(max_threads):
    counts = [1, 2]
    t = 4
    while t < max_threads:
        counts.append(t)
        t *= 2
    counts.append(max_threads)
    return sorted({c for c in counts if c <= max_threads})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json")
    args = ap.parse_args()

    max_threads = _gomp.omp_get_max_threads()
    docs, queries, relevant = _wordnet.corpus_and_queries(args.docs, args.queries)
    k = args.k
    rows = []

    def row(kind, engine, setting, seconds, per, **extra):
        rate = per / seconds
        rows.append(dict(kind=kind, engine=engine, setting=setting, seconds=seconds, rate=rate, **extra))

    # ---- hash-match: memory
    texts = list(docs)
    settle()
    before, malloc_before = rss_bytes(), malloc_in_use()
    index = _HashMatchCore("english")
    index.fit(texts)
    settle()
    growth, malloc_growth = rss_bytes() - before, malloc_in_use() - malloc_before
    mem = index.memory_bytes
    id_map = {i: p for p, i in enumerate(index.ids)}
    # Buffers of the ids list and id map come from malloc; their str and int items
    # live in the interpreter's small-object arenas.
    ids_buffers = sys.getsizeof(index.ids) + sys.getsizeof(id_map)
    ids_bytes = ids_buffers + sum(sys.getsizeof(i) for i in index.ids) + sum(sys.getsizeof(p) for p in id_map.values())
    del id_map

    # ---- hash-match: build
    def fit(parallel):
        built = _HashMatchCore("english")
        built.fit(list(docs), parallel=parallel)
        return built

    build_serial = best_time(lambda: fit(False), args.repeat)
    row("build", "hash-match", "parallel=False", build_serial, len(docs))
    build_base = None
    for t in thread_counts(max_threads):
        set_threads(t)
        sec = best_time(lambda: fit(True), args.repeat)
        build_base = build_base or sec
        row("build", "hash-match", f"parallel, {t} threads", sec, len(docs), speedup=build_base / sec, threads=t)
    set_threads(max_threads)

    # ---- hash-match: search
    ids, _ = index.search_raw(queries, k, parallel=False)
    recall, mrr = quality(ids.tolist(), relevant, k)
    sec = best_time(lambda: index.search_raw(queries, k, parallel=False), args.repeat)
    row("search", "hash-match", "parallel=False", sec, len(queries), recall=recall, mrr=mrr)
    search_base = None
    for t in thread_counts(max_threads):
        set_threads(t)
        sec = best_time(lambda: index.search_raw(queries, k, parallel=True), args.repeat)
        search_base = search_base or sec
        row("search", "hash-match", f"parallel, {t} threads", sec, len(queries), speedup=search_base / sec, threads=t)
    set_threads(max_threads)

    # ---- postings index (when its module is built)
    try:
        from korvex_engine.indexes._posting_impl import _TextCore
    except ImportError:
        _TextCore = None
    if _TextCore is not None:
        def fit_postings():
            built = _TextCore()
            built.fit(list(docs))
            return built

        sec = best_time(fit_postings, args.repeat)
        row("build", "postings", "serial", sec, len(docs))
        text_index = _TextCore()
        text_index.fit(list(docs))
        ids, _ = text_index.search_raw(queries, k, parallel=False)
        recall, mrr = quality(np.asarray(ids).tolist(), relevant, k)
        sec = best_time(lambda: text_index.search_raw(queries, k, parallel=False), args.repeat)
        row("search", "postings", "parallel=False", sec, len(queries), recall=recall, mrr=mrr)
        sec = best_time(lambda: text_index.search_raw(queries, k, parallel=True), args.repeat)
        row("search", "postings", f"parallel, {max_threads} threads", sec, len(queries))

    # ---- bm25s
    import bm25s

    def bm25_build():
        model = bm25s.BM25(backend="numba")
        model.index(bm25s.tokenize(docs, stopwords="en", show_progress=False), show_progress=False)
        return model

    sec = best_time(bm25_build, args.repeat)
    row("build", "bm25s", "tokenize + index", sec, len(docs))
    model = bm25_build()
    q_tokens = bm25s.tokenize(queries, stopwords="en", return_ids=False, show_progress=False)
    known = set(model.vocab_dict)
    q_tokens = [[w for w in q if w in known] or [next(iter(known))] for q in q_tokens]
    for t in [0] + [c for c in thread_counts(max_threads) if c > 1]:
        def run(t=t):
            return model.retrieve(q_tokens, k=k, n_threads=t, show_progress=False)

        sec = best_time(run, args.repeat)
        extra = {}
        if t == 0:
            extra["recall"], extra["mrr"] = quality(np.asarray(run().documents).tolist(), relevant, k)
        row("search", "bm25s (numba)", f"n_threads={t}", sec, len(queries), **extra)

    # ---- report
    print(f"# WordNet: {len(docs)} documents, {len(queries)} queries, k={k}; "
          f"{max_threads} OpenMP threads, {os.cpu_count()} CPUs, {platform.processor() or platform.machine()}")
    print(f"# numpy {np.__version__}, bm25s {bm25s.__version__}, python {platform.python_version()}; "
          f"load average at the end {os.getloadavg()[0]:.1f} (other processes skew the thread rows)")
    print()
    print(f"{'kind':7} {'engine':14} {'setting':22} {'ms':>9} {'per second':>12} {'speedup':>8} "
          f"{'recall@10':>9} {'MRR@10':>7}")
    for r in rows:
        sp = f"{r['speedup']:.2f}x" if "speedup" in r else ""
        rec = f"{r['recall']:.3f}" if "recall" in r else ""
        mr = f"{r['mrr']:.3f}" if "mrr" in r else ""
        print(f"{r['kind']:7} {r['engine']:14} {r['setting']:22} {r['seconds'] * 1e3:9.2f} {r['rate']:12,.0f} "
              f"{sp:>8} {rec:>9} {mr:>7}")
    total = sum(mem.values())
    print()
    print(f"memory_bytes total {total / 2**20:8.1f} MiB  "
          + ", ".join(f"{k_} {v / 2**20:.1f}" for k_, v in mem.items()))
    print(f"malloc growth      {malloc_growth / 2**20:8.1f} MiB  (less the ids list and id map buffers: "
          f"{(malloc_growth - ids_buffers) / 2**20:.1f} MiB native)")
    print(f"RSS growth of fit  {growth / 2**20:8.1f} MiB  (ids list + id map with their items, estimated: "
          f"{ids_bytes / 2**20:.1f} MiB)")
    print(f"vocabulary {index.vocab_size} terms, {index.nnz} postings")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(dict(rows=rows, memory_bytes=mem, rss_growth=growth, malloc_growth=malloc_growth, ids_bytes=ids_bytes,
                           threads=max_threads), fh, indent=2)


if __name__ == "__main__":
    main()
