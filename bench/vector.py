"""Quantised vector index beside hnswlib and FAISS (IVF-SQ8, HNSW, 8-bit flat), one run.

    python -P bench/vector.py [--sizes 100000 1000000] [--wordnet 100000 | --wordnet 0]
                              [--queries 1000] [--single 200] [--peers korvex,hnswlib,ivf,fhnsw,sq8]
                              [--json out.json]

Data:
- synthetic: make_blobs(n + 10000, 128, centers=1000, cluster_std=8, center_box=(-10, 10),
  random_state=20240611); the first 10,000 rows are the query pool;
- real text: WordNet synset documents and usage-example queries (bench/_wordnet.py), embedded
  with WordLlama's packaged l2_supercat model (256 dimensions, weights shipped inside the
  wordllama wheel, nothing downloaded), unit length. Without wordllama installed: TF-IDF +
  truncated SVD (256 dimensions) of the same texts, and the table says so.
Truth is FAISS IndexFlatL2 (exact float L2). All indexes of a data set are built first, then
every setting is timed round-robin --rounds times (best kept). Reported per peer and setting: build time, QPS of
one batch of --queries queries on all threads, QPS of single queries on one thread, recall@10
against exact L2, and stored bytes per vector (serialised index size / n; ours includes the
ids file). Each peer runs at a few search settings (our shortlist width, hnswlib's ef, IVF's
nprobe, FAISS HNSW's efSearch) so that its QPS at recall@10 = 0.95 can be read off; the
summary at the end interpolates it (log QPS, linear in recall) between the two settings
around 0.95.
Peers: hnswlib M=16, ef_construction=200; FAISS IVF4096,SQ8 trained on 256k sample rows (all
rows when fewer); FAISS HNSW32,Flat with its default efConstruction (40); FAISS 8-bit scalar
quantizer, flat scan.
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
TARGET = 0.95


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


def qps_at(points, target=TARGET):
    """QPS at recall `target` from (recall, qps) settings: log QPS interpolated linearly in
    recall between the settings on either side; None when no setting reaches it; the best
    QPS of those above it when none lies below."""
    pts = sorted(p for p in points if p[1] > 0)
    above = [p for p in pts if p[0] >= target]
    below = [p for p in pts if p[0] < target]
    if not above:
        return None
    hi = max(above, key=lambda p: p[1])
    if not below:
        return hi[1]
    lo = max(below, key=lambda p: p[0])
    hi = min((p for p in above), key=lambda p: p[0])
    if hi[0] == lo[0]:
        return hi[1]
    f = (target - lo[0]) / (hi[0] - lo[0])
    return float(np.exp(np.log(lo[1]) + f * (np.log(hi[1]) - np.log(lo[1]))))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--single", type=int, default=200)
    ap.add_argument("--wordnet", type=int, default=100_000, help="WordNet documents (0: skip)")
    ap.add_argument("--peers", default="korvex,hnswlib,ivf,fhnsw,sq8",
                    help="comma-separated: korvex, hnswlib, ivf (FAISS IVF-SQ8), fhnsw (FAISS HNSW), sq8, flat")
    ap.add_argument("--widths", type=int, nargs="*", default=[1024, 2048],
                    help="shortlist widths tried beside the default one (search_raw's n_candidates)")
    ap.add_argument("--hnsw-ef", type=int, nargs="*", default=[20, 40, 80, 160])
    ap.add_argument("--nprobe", type=int, nargs="*", default=[4, 8, 16, 32])
    ap.add_argument("--fhnsw-ef", type=int, nargs="*", default=[16, 32, 64, 128])
    ap.add_argument("--rounds", type=int, default=2, help="timing rounds over every setting (best kept)")
    ap.add_argument("--json", help="also write the rows as JSON here")
    args = ap.parse_args()
    peers = set(args.peers.split(","))

    import faiss
    import hnswlib
    import importlib.metadata as md
    import sklearn
    from sklearn.datasets import make_blobs

    from korvex_engine.indexes._korvex_impl import _KorvexCore
    from korvex_engine.kernels import core

    threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    faiss_level = faiss.SIMDConfig.get_level_name() if hasattr(faiss, "SIMDConfig") else "?"
    print(f"threads: {threads}; OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}; "
          f"KORVEX_SIMD={os.environ.get('KORVEX_SIMD', '')!r}")
    print(f"korvex: CPU SIMD level {core.SIMD}; faiss-cpu {md.version('faiss-cpu')} (SIMD level in use "
          f"{faiss_level}); hnswlib {md.version('hnswlib')} (built from source for this CPU, -march=native); "
          f"numpy {np.__version__}; scikit-learn {sklearn.__version__}")
    header = (f"{'data':>22} {'n':>8} {'peer':>26} {'build s':>8} {'batch QPS':>10} {'1-query QPS':>11} "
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
        queries = np.ascontiguousarray(pool[: args.queries])
        singles = np.ascontiguousarray(pool[: args.single])
        faiss.omp_set_num_threads(threads)
        flat = faiss.IndexFlatL2(dim)
        flat.add(base)
        _, truth = flat.search(queries, K)
        _, truth_single = flat.search(singles, K)

        cases = []  # (peer, family, build s, batch fn, single fn, bytes), timed after every build

        def report(peer, family, build_s, batch_fn, single_fn, nbytes, setup=None):
            cases.append((peer, family, build_s, batch_fn, single_fn, nbytes, setup))

        def faiss_batch(index):
            faiss.omp_set_num_threads(threads)
            return index.search(queries, K)[1]

        def faiss_single(index):
            faiss.omp_set_num_threads(1)
            out = [index.search(q[None, :], K)[1][0] for q in singles]
            faiss.omp_set_num_threads(threads)
            return out

        # --- ours
        if "korvex" in peers:
            ids = [str(i) for i in range(n)]
            idx = _KorvexCore()
            _, build = timed(lambda: idx.add(ids, base, parallel=True))
            with tempfile.TemporaryDirectory() as d:
                idx.save(d)
                nbytes = dir_bytes(d)
            idx.search_raw(queries[:50], K, parallel=True)  # warm-up
            report("korvex", "korvex", build,
                   lambda: idx.search_raw(queries, K, parallel=True)[0],
                   lambda: [idx.search_raw(q, K)[0][0] for q in singles], nbytes)
            report("korvex (records)", "korvex records", build,
                   lambda: [[int(r.id) for r in row] for row in idx.search(queries, K, parallel=True)],
                   lambda: [[int(r.id) for r in idx.search(q, K)] for q in singles], nbytes)
            for width in args.widths:
                if width < n:
                    report(f"korvex width {width}", "korvex", build,
                           lambda width=width: idx.search_raw(queries, K, parallel=True, n_candidates=width)[0],
                           lambda width=width: [idx.search_raw(q, K, n_candidates=width)[0][0] for q in singles],
                           nbytes)

        # --- FAISS flat L2 (exact)
        if "flat" in peers:
            report("faiss IndexFlatL2", "faiss flat", 0.0, lambda: faiss_batch(flat), lambda: faiss_single(flat),
                   faiss.serialize_index(flat).nbytes)

        # --- hnswlib
        if "hnswlib" in peers:
            h = hnswlib.Index(space="l2", dim=dim)

            def build_hnsw():
                h.init_index(max_elements=n, M=16, ef_construction=200)
                h.set_num_threads(threads)
                h.add_items(base, np.arange(n))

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

            for ef in args.hnsw_ef:
                report(f"hnswlib M=16 ef={ef}", "hnswlib", build, hnsw_batch, hnsw_single, nbytes,
                       setup=lambda ef=ef: h.set_ef(max(ef, K)))

        # --- FAISS IVF4096,SQ8
        if "ivf" in peers:
            nlist = 4096 if n >= 200_000 else 1024
            ivf = faiss.index_factory(dim, f"IVF{nlist},SQ8")
            rng = np.random.default_rng(20240611)
            sample = base if n <= 256_000 else base[np.sort(rng.choice(n, 256_000, replace=False))]
            _, build = timed(lambda: (ivf.train(sample), ivf.add(base)))
            nbytes = faiss.serialize_index(ivf).nbytes
            for nprobe in args.nprobe:
                report(f"faiss IVF{nlist},SQ8 nprobe={nprobe}", "faiss ivf-sq8", build,
                       lambda ivf=ivf: faiss_batch(ivf), lambda ivf=ivf: faiss_single(ivf), nbytes,
                       setup=lambda ivf=ivf, nprobe=nprobe: setattr(faiss.extract_index_ivf(ivf), "nprobe", nprobe))

        # --- FAISS HNSW32,Flat
        if "fhnsw" in peers:
            fh = faiss.IndexHNSWFlat(dim, 32)
            _, build = timed(lambda: fh.add(base))
            nbytes = faiss.serialize_index(fh).nbytes
            for ef in args.fhnsw_ef:
                report(f"faiss HNSW32 efSearch={ef}", "faiss hnsw", build,
                       lambda fh=fh: faiss_batch(fh), lambda fh=fh: faiss_single(fh), nbytes,
                       setup=lambda fh=fh, ef=ef: setattr(fh.hnsw, "efSearch", max(ef, K)))

        # --- FAISS 8-bit scalar quantizer, flat scan
        if "sq8" in peers:
            sq = faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_8bit)
            _, build = timed(lambda: (sq.train(base), sq.add(base)))
            report("faiss SQ8 flat", "faiss sq8 flat", build, lambda sq=sq: faiss_batch(sq),
                   lambda sq=sq: faiss_single(sq), faiss.serialize_index(sq).nbytes)

        # Every index is built: time the settings round-robin, best of --rounds, so that
        # a change in the machine's load during the run touches every peer alike.
        best = {}
        for _ in range(args.rounds):
            for i, (peer, family, build_s, batch_fn, single_fn, nbytes, setup) in enumerate(cases):
                if setup:
                    setup()
                found, t_batch = timed(batch_fn)
                found_single, t_single = timed(single_fn)
                b = best.setdefault(i, {"t_batch": t_batch, "t_single": t_single, "found": found,
                                        "found_single": found_single})
                b["t_batch"], b["t_single"] = min(b["t_batch"], t_batch), min(b["t_single"], t_single)
        for i, (peer, family, build_s, batch_fn, single_fn, nbytes, setup) in enumerate(cases):
            b = best[i]
            r = recall(b["found"], truth)
            row = {"data": data_name, "n": n, "peer": peer, "family": family, "build_s": build_s,
                   "batch_qps": len(queries) / b["t_batch"], "single_qps": len(singles) / b["t_single"],
                   "recall_at_10": r, "single_recall_at_10": recall(b["found_single"], truth_single),
                   "bytes_per_vector": nbytes / n}
            rows.append(row)
            print(f"{data_name:>22} {n:>8} {peer:>26} {build_s:>8.2f} {row['batch_qps']:>10.0f} "
                  f"{row['single_qps']:>11.0f} {r:>9.4f} {row['bytes_per_vector']:>9.1f}", flush=True)
        del cases, best

    # --- QPS at recall@10 = TARGET, per data set and peer family, from this run's rows
    print(f"\nQPS at recall@10 = {TARGET} (interpolated between settings; '-' = no setting reaches it)")
    print(f"{'data':>22} {'n':>8} {'peer':>16} {'batch QPS':>10} {'1-query QPS':>11}")
    summary = []
    for key in dict.fromkeys((r["data"], r["n"], r["family"]) for r in rows):
        sel = [r for r in rows if (r["data"], r["n"], r["family"]) == key]
        b = qps_at([(r["recall_at_10"], r["batch_qps"]) for r in sel])
        s = qps_at([(r["single_recall_at_10"], r["single_qps"]) for r in sel])
        summary.append({"data": key[0], "n": key[1], "peer": key[2], "batch_qps_at_target": b, "single_qps_at_target": s})
        fmt = lambda v: "-" if v is None else f"{v:.0f}"  # noqa: E731
        print(f"{key[0]:>22} {key[1]:>8} {key[2]:>16} {fmt(b):>10} {fmt(s):>11}")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"rows": rows, "at_recall_0.95": summary}, fh, indent=2)


if __name__ == "__main__":
    main()
