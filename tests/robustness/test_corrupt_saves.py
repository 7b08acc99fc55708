"""Hash-match index loads of saves whose posting arrays were corrupted at random.

A load may refuse the files with ValueError; an index it accepts must hold
well-formed postings, answer searches from them, and take writes that leave it
consistent. Each trial corrupts one to three entries: with values no index could
hold, or (odd trials) with other positions that keep every posting sorted.
"""

PRELUDE = r"""
import collections
import json
import random
import tempfile
from pathlib import Path

WORK = tempfile.TemporaryDirectory()
ROOT = Path(WORK.name)
CORPUS = ["a%d b%d c%d" % (i % 7, i % 5, i) for i in range(40)]
GOOD = _HashMatchCore(None)
GOOD.fit(CORPUS)
GOOD.save(str(ROOT / "good"))
INDPTR = np.load(ROOT / "good" / "indptr.npy")
INDICES = np.load(ROOT / "good" / "indices.npy")
SAVES = iter(range(10**9))


def postings(index):
    # term -> positions, read back from a save; checks the arrays are well formed
    d = ROOT / ("snap%d" % next(SAVES))
    index.save(str(d))
    vocab = json.loads((d / "vocab.json").read_text())
    indptr, indices = np.load(d / "indptr.npy"), np.load(d / "indices.npy")
    assert indptr[0] == 0 and indptr[-1] == len(indices) and (np.diff(indptr) >= 0).all(), indptr
    out = {}
    for term, t in vocab.items():
        posting = indices[indptr[t] : indptr[t + 1]].tolist()
        assert posting == sorted(set(posting)) and all(0 <= p < index.size for p in posting), (term, posting)
        out[term] = posting
    return out


def check(index):
    # ids match the rows; a search ranks by distinct matching terms, ties by position
    assert index.size == len(index.ids)
    held = postings(index)
    for query in ["a1 b2 c3", "c39", "a1"]:
        count = collections.Counter(p for t in set(query.split()) for p in held.get(t, []))
        ranked = sorted(count.items(), key=lambda pc: (-pc[1], pc[0]))[:5]
        expected = [(index.ids[p], float(c)) for p, c in ranked]
        assert [(r.id, r.score) for r in index.search(query, 5)] == expected, query
    return held


def wild(rng, indptr, indices):
    arr = indptr if rng.random() < 0.5 else indices
    arr[rng.randrange(arr.size)] = rng.choice([-1, 0, 1, 39, 40, 41, 2**31 - 1, rng.randrange(200)])


def plausible(rng, indptr, indices):
    # another position strictly between its neighbours in the same posting: no
    # check on the files alone can tell it from a real save
    t = rng.randrange(len(indptr) - 1)
    lo, hi = indptr[t], indptr[t + 1]
    if lo == hi:
        return
    i = rng.randrange(lo, hi)
    low = indices[i - 1] + 1 if i > lo else 0
    high = indices[i + 1] if i + 1 < hi else len(CORPUS)
    indices[i] = rng.randrange(low, high)


def trial(seed):
    rng = random.Random(seed)
    d = ROOT / ("t%d" % seed)
    GOOD.save(str(d))
    indptr, indices = INDPTR.copy(), INDICES.copy()
    for _ in range(rng.randint(1, 3)):
        (plausible if seed % 2 else wild)(rng, indptr, indices)
    np.save(d / "indptr.npy", indptr)
    np.save(d / "indices.npy", indices)
    try:
        index = _HashMatchCore.load(str(d))
    except ValueError:
        return
    check(index)
    ids = list(index.ids)
    index.update(["3"], ["a1"])
    held = check(index)
    assert [t for t, posting in held.items() if index.ids.index("3") in posting] == ["a1"]
    index.delete(["0"])
    check(index)
    assert index.ids == [i for i in ids if i != "0"]
"""

CASES = [(f"trial{seed}", f"trial({seed})\n", None) for seed in range(60)]


def test_corrupted_arrays_are_refused_or_load_consistent(table, case):
    table.check(case)
