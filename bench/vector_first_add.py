"""How the vector index's first add sets its quantisation: recall@10 against exact L2 of
one index filled by adds of 1, 10 and all vectors at once, the same vectors each time.

    python -P bench/vector_first_add.py [--n 300] [--dim 64] [--queries 50] [--seeds 5]

Data: Gaussian vectors (numpy default_rng(seed).normal), and the same count drawn around
20 centres (scale 4, unit noise); queries are further rows of the same draw. The quantiser
learns its levels from the first add and keeps them, so adds of one vector lose most of the
recall one representative batch gives (README, "What you must do yourself").
"""

from __future__ import annotations

import argparse

import numpy as np

from korvex_engine.indexes._korvex_impl import _KorvexCore


def draw(kind: str, seed: int, rows: int, dim: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    if kind == "gaussian":
        return rng.normal(size=(rows, dim)).astype(np.float32)
    centres = rng.normal(scale=4, size=(20, dim))
    return (centres[rng.integers(0, 20, rows)] + rng.normal(size=(rows, dim))).astype(np.float32)


def recall(index, data, queries, k=10) -> float:
    truth = np.argsort(((queries[:, None, :] - data[None, :, :]) ** 2).sum(-1), axis=1)[:, :k]
    hits = sum(len({r.id for r in index.search(q, k)} & {str(j) for j in row}) for q, row in zip(queries, truth))
    return hits / (k * len(queries))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=300)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--queries", type=int, default=50)
    ap.add_argument("--seeds", type=int, default=5)
    args = ap.parse_args()
    steps = (1, 10, args.n)
    print(f"{'data':<10}" + "".join(f"{'adds of ' + str(s):>14}" for s in steps) + "   (mean recall@10 over seeds)")
    for kind in ("gaussian", "clustered"):
        means = []
        for step in steps:
            got = []
            for seed in range(args.seeds):
                rows = draw(kind, seed, args.n + args.queries, args.dim)
                data, queries = rows[:args.n], rows[args.n:]
                index = _KorvexCore()
                for start in range(0, args.n, step):
                    index.add([str(i) for i in range(start, min(start + step, args.n))], data[start:start + step])
                got.append(recall(index, data, queries))
            means.append(float(np.mean(got)))
        print(f"{kind:<10}" + "".join(f"{m:>14.2f}" for m in means))


if __name__ == "__main__":
    main()
