"""Quantised vector index beside FAISS (flat L2, 8-bit scalar quantizer) and hnswlib.

    python -P bench/vector.py [--sizes 100000 1000000] [--wordnet 100000 | --wordnet 0]
                              [--queries 1000] [--single 200] [--json out.json]

Data:
- synthetic: make_blobs(n + 10000, 128, centers=1000, cluster_std=8, center_box=(-10, 10),
  random_state=20240611); the first 10,000 rows are the query pool;
- real text: WordNet synset documents and usage-example queries (bench/_wordnet.py), embedded
  with WordLlama's packaged l2_supercat model (256 dimensions, weights shipped inside the
  wordllama wheel, nothing downloaded), unit length. Without wordllama installed: TF-IDF +
  truncated SVD (256 dimensions) of the same texts, and the table says so.
Truth is FAISS IndexFlatL2 (exact float L2). Reported per peer: build time, QPS of one batch of
--queries queries on all threads, QPS of single queries on one thread, recall@10 against exact
L2, and stored bytes per vector (serialised index size / n; ours includes the ids file).
Rows "korvex width W" search the same index with a wider shortlist than the default
(min(4096, ...)), which is what recall at a million rows needs.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import tempfile
import time

import numpy as np

# Each peer brings its own OpenMP runtime; idle workers of one spinning while another runs
# would distort the figures, so idle threads sleep in all of them.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

K = 10


def recall(found, truth):
    hits = 0
    for f, t in zip(found, truth):
        hits += len(set(int(x) for x in f[:K] if x >= 0) & set(int(x) for x in t[:K]))
    return hits / (len(truth) * K)


def dir_bytes(path):
    return sum(p.stat().st_size for p in pathlib.Path(path).rglob("*") if p.is_file())


def load_wordnet_module():
    import importlib.util

    path = pathlib.Path(__file__).resolve().parent / "_wordnet.py"
    found = importlib.util.spec_from_file_location("bench_wordnet", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def wordnet_vectors(n_docs, n_queries):
    """(name, documents, queries) as float32 matrices embedded from WordNet texts."""
    docs, queries, _ = load_wordnet_module().corpus_and_queries(n_docs, n_queries)
    try:
        import wordllama
        from wordllama import WordLlama
    except ImportError:
        from sklearn.decomposition import TruncatedSVD
        from sklearn.feature_extraction.text import TfidfVectorizer

        tfidf = TfidfVectorizer(sublinear_tf=True, min_df=2)
        svd = TruncatedSVD(256, random_state=20240611)
        d = svd.fit_transform(tfidf.fit_transform(docs)).astype(np.float32)
        q = svd.transform(tfidf.transform(queries)).astype(np.float32)
        return "wordnet tfidf+svd 256d", d, q
    # The wheel ships the model's files; point the loader at them so nothing is fetched.
    model = WordLlama.load(cache_dir=pathlib.Path(wordllama.__file__).parent, disable_download=True)
    d = np.asarray(model.embed(docs, norm=True), dtype=np.float32)
    q = np.asarray(model.embed(queries, norm=True), dtype=np.float32)
    return "wordnet wordllama 256d", d, q


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--single", type=int, default=200)
    ap.add_argument("--wordnet", type=int, default=100_000, help="WordNet documents (0: skip)")
    ap.add_argument("--hnsw-ef", type=int, default=100)
    ap.add_argument("--widths", type=int, nargs="*", default=[16384],
                    help="shortlist widths to try beside the default one (search_raw's n_candidates)")
    ap.add_argument("--json", help="also write the rows as JSON here")
    args = ap.parse_args()

    import faiss
    import hnswlib
    import sklearn
    from sklearn.datasets import make_blobs

    from korvex_engine.indexes._korvex_impl import _KorvexCore
    from korvex_engine.kernels import core

    threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    faiss_opts = faiss.get_compile_options() if hasattr(faiss, "get_compile_options") else "?"
    print(f"threads: {threads}; OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}")
    print(f"korvex popcount path: {core.SIMD}; faiss {faiss.__version__} ({faiss_opts.strip()}); "
          f"hnswlib {getattr(hnswlib, '__version__', '0.8')}; numpy {np.__version__}; scikit-learn {sklearn.__version__}")
    header = (f"{'data':>22} {'n':>8} {'peer':>22} {'build s':>8} {'batch QPS':>10} {'1-query QPS':>11} "
              f"{'recall@10':>9} {'bytes/vec':>9}")
    print(header)
    print("-" * len(header))
    rows = []

    def datasets():
        for n in args.sizes:
            x, _ = make_blobs(n + 10000, 128, centers=1000, cluster_std=8, center_box=(-10, 10),
                              random_state=20240611)
            x = x.astype(np.float32)
            yield "blobs 128d", np.ascontiguousarray(x[10000:]), x[:10000]
            del x
        if args.wordnet:
            yield wordnet_vectors(args.wordnet, max(args.queries, args.single))

    for data_name, base, pool in datasets():
        n, dim = base.shape
        queries = pool[: args.queries]
        singles = pool[: args.single]
        faiss.omp_set_num_threads(threads)
        flat = faiss.IndexFlatL2(dim)
        flat.add(base)
        _, truth = flat.search(queries, K)
        _, truth_single = flat.search(singles, K)

        def report(peer, build_s, batch_fn, single_fn, nbytes):
            found, t_batch = timed(batch_fn)
            found_single, t_single = timed(single_fn)
            r = recall(found, truth)
            row = {"data": data_name, "n": n, "peer": peer, "build_s": build_s, "batch_qps": len(queries) / t_batch,
                   "single_qps": len(singles) / t_single, "recall_at_10": r,
                   "single_recall_at_10": recall(found_single, truth_single), "bytes_per_vector": nbytes / n}
            rows.append(row)
            print(f"{data_name:>22} {n:>8} {peer:>22} {build_s:>8.2f} {row['batch_qps']:>10.0f} {row['single_qps']:>11.0f} "
                  f"{r:>9.4f} {row['bytes_per_vector']:>9.1f}", flush=True)

        # --- ours
        ids = [str(i) for i in range(n)]
        idx = _KorvexCore()
        _, build = timed(lambda: idx.add(ids, base, parallel=True))
        with tempfile.TemporaryDirectory() as d:
            idx.save(d)
            nbytes = dir_bytes(d)
        report("korvex", build,
               lambda: idx.search_raw(queries, K, parallel=True)[0],
               lambda: [idx.search_raw(q, K)[0][0] for q in singles], nbytes)
        report("korvex (records)", build,
               lambda: [[int(r.id) for r in row] for row in idx.search(queries, K, parallel=True)],
               lambda: [[int(r.id) for r in idx.search(q, K)] for q in singles], nbytes)
        for width in args.widths:
            if width < n:
                report(f"korvex width {width}", build,
                       lambda: idx.search_raw(queries, K, parallel=True, n_candidates=width)[0],
                       lambda: [idx.search_raw(q, K, n_candidates=width)[0][0] for q in singles], nbytes)
        del idx

        # --- FAISS flat L2 (exact)
        faiss.omp_set_num_threads(threads)

        def faiss_batch(index):
            faiss.omp_set_num_threads(threads)
            return index.search(queries, K)[1]

        def faiss_single(index):
            faiss.omp_set_num_threads(1)
            out = [index.search(q[None, :], K)[1][0] for q in singles]
            faiss.omp_set_num_threads(threads)
            return out

        report("faiss IndexFlatL2", 0.0, lambda: faiss_batch(flat), lambda: faiss_single(flat),
               faiss.serialize_index(flat).nbytes)
        del flat

        # --- FAISS 8-bit scalar quantizer, flat scan
        sq = faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_8bit)
        _, build = timed(lambda: (sq.train(base), sq.add(base)))
        report("faiss SQ8 flat", build, lambda: faiss_batch(sq), lambda: faiss_single(sq),
               faiss.serialize_index(sq).nbytes)
        del sq

        # --- hnswlib
        h = hnswlib.Index(space="l2", dim=dim)

        def build_hnsw():
            h.init_index(max_elements=n, M=16, ef_construction=200)
            h.set_num_threads(threads)
            h.add_items(base, np.arange(n))
            h.set_ef(args.hnsw_ef)

        _, build = timed(build_hnsw)
        with tempfile.TemporaryDirectory() as d:
            h.save_index(f"{d}/h.bin")
            nbytes = os.path.getsize(f"{d}/h.bin")

        def hnsw_batch():
            h.set_num_threads(threads)
            return h.knn_query(queries, k=K)[0]

        def hnsw_single():
            h.set_num_threads(1)
            return [h.knn_query(q, k=K)[0][0] for q in singles]

        report(f"hnswlib M=16 ef={args.hnsw_ef}", build, hnsw_batch, hnsw_single, nbytes)
        del h
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(rows, fh, indent=2)


if __name__ == "__main__":
    main()
