"""Saves over an earlier save, every kind: a save cut short by a file-size limit leaves
the earlier directory byte for byte, loading to the earlier answers; a save that
succeeds loads to the new ones. Loads refuse FIFOs, devices and directories where a
saved file belongs instead of blocking or reading without end."""

PRELUDE = r"""
import os, resource, shutil, signal, sqlite3, tempfile
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._sharded_impl import _StreamingCore
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine._filter_store import SQLFilter

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead

N_OLD, N_NEW, DIM = 40, 64, 16
data_rng = np.random.default_rng(11)
DOC_IDS = [f"d{i}" for i in range(N_NEW)]
DOC_VECS = data_rng.normal(size=(N_NEW, DIM)).astype(np.float32)
META = [{"year": 2000 + i} for i in range(N_NEW)]
QUERIES = ["common apple", "topic3 banana", "grown1 word50", "word7"]
QROWS = [3, 45, 60]


def texts(grown_words):
    return [f"common word{i} {'apple' if i % 2 else 'banana'} topic{i % 7} grown{i // N_OLD}"
            + (grown_words(i) if i >= N_OLD else "") for i in range(N_NEW)]


# The grown documents are shaped so that a file a grown save writes late is larger
# than every file before it: a file-size limit then cuts the save short after its
# earlier parts are written.
# Words of their own: the hybrid's vector side fails after its text side is written.
DOC_TEXTS = texts(lambda i: "".join(f" g{i}w{j}" for j in range(30)))
# And a padding word: corpus.json outgrows the BM25 model and the quantisation files,
# so a streaming save fails in its new shard after the earlier shards are written.
LONG_TEXTS = texts(lambda i: "".join(f" g{i}w{j}" for j in range(30)) + " pad" * 300)
# The same 78 short words each: the BM25 model's arrays are the largest files, so a
# limit cuts them short (which numpy's own writer does not report) while every later
# file fits.
SHORT_WORDS = " ".join(a + b for a in "qxz" for b in "abcdefghijklmnopqrstuvwxyz")
DENSE_TEXTS = texts(lambda i: " " + SHORT_WORDS)


def rows(lo, hi):
    return DOC_IDS[lo:hi], DOC_TEXTS[lo:hi], DOC_VECS[lo:hi]


def text_kind(cls, docs=DOC_TEXTS):
    def add(idx, lo, hi):
        idx.add(DOC_IDS[lo:hi], docs[lo:hi])
    def answers(idx):
        return [[(r.id, r.score) for r in idx.search(q, 10)] for q in QUERIES]
    return cls, add, answers, cls.load


def vector_add(idx, lo, hi):
    ids, _, vecs = rows(lo, hi)
    idx.add(ids, vecs)


def braid_add(idx, lo, hi):
    ids, texts, vecs = rows(lo, hi)
    idx.add(ids, texts=texts, vectors=vecs)


def filtered_add(idx, lo, hi):
    ids, _, vecs = rows(lo, hi)
    idx.add(ids, vecs, metadata=META[lo:hi])


KINDS = {
    "vector": (_KorvexCore, vector_add,
               lambda idx: [[(r.id, r.score) for r in idx.search(DOC_VECS[i], 10)] for i in QROWS], _KorvexCore.load),
    "postings": text_kind(_TextCore),
    "hash-match": text_kind(_HashMatchCore),
    "bm25": text_kind(_RelevanceCore, DENSE_TEXTS),
    "hybrid": (_BraidCore, braid_add,
               lambda idx: [[(r.id, r.score) for r in idx.search(query_text=DOC_TEXTS[i], query_vector=DOC_VECS[i], k=10)]
                            for i in QROWS], _BraidCore.load),
    "streaming": (_StreamingCore, lambda idx, lo, hi: idx.add_batch(LONG_TEXTS[lo:hi], DOC_VECS[lo:hi]),
                  lambda idx: [[a.tolist() for a in idx.search(LONG_TEXTS[i], DOC_VECS[i], k=10)] for i in QROWS],
                  _StreamingCore.load),
    "filtered": (lambda: FilteredIndex(_KorvexCore()), filtered_add,
                 lambda idx: [[(r.id, r.score) for r in idx.search(DOC_VECS[i], 10, filter="year >= 2010")]
                              for i in QROWS], FilteredIndex.load),
    # The filter store alone (a filtered index saves one inside its directory).
    "filter-store": (SQLFilter, lambda idx, lo, hi: idx.add(DOC_IDS[lo:hi], META[lo:hi]),
                     lambda idx: (idx.ids, idx.positions("year >= 2010").tolist()), SQLFilter.load),
}


def build(kind):
    make, add, _, _ = KINDS[kind]
    idx = make()
    add(idx, 0, N_OLD // 2)
    add(idx, N_OLD // 2, N_OLD)
    return idx


def snapshot(root):
    # Every entry under root, hidden ones included: relative path -> bytes (None for a directory).
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        out[rel + "/"] = None
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as fh:
                out[os.path.join(rel, name)] = fh.read()
    return out


def differences(a, b):
    return sorted(k for k in set(a) | set(b) if a.get(k, 0) != b.get(k, 0))


def file_sizes(root):
    return [len(v) for v in snapshot(root).values() if v is not None]


def save_limited(idx, path, limit):
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        idx.save(path)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


def check_resave(kind):
    _, add, answers, load = KINDS[kind]
    work = tempfile.mkdtemp()
    try:
        idx = build(kind)
        good = os.path.join(work, "good")
        idx.save(good)
        before = snapshot(good)
        old = answers(load(good))
        assert old == answers(idx)
        add(idx, N_OLD, N_NEW)
        new = answers(idx)
        assert new != old
        idx.save(os.path.join(work, "sizes"))
        sizes = file_sizes(os.path.join(work, "sizes"))
        limits = sorted({0, 1, max(sizes), sum(sizes) + 1} | {s - 1 for s in sizes if s > 1})
        outcomes = []
        for limit in limits:
            target = os.path.join(work, f"at{limit}")
            shutil.copytree(good, target, symlinks=True)
            try:
                save_limited(idx, target, limit)
            except (OSError, sqlite3.Error) as e:  # the filter store's copy fails as SQLite reports it
                outcomes.append("failed")
                diff = differences(snapshot(target), before)
                assert not diff, f"limit {limit}: {type(e).__name__}: {e}; changed entries {diff[:8]}"
                assert answers(load(target)) == old, f"limit {limit}: the earlier save answers differently"
            else:
                outcomes.append("saved")
                assert answers(load(target)) == new, f"limit {limit}: the new save answers differently"
            shutil.rmtree(target)
        assert outcomes[0] == "failed" and outcomes[-1] == "saved", outcomes
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fifo(path):
    os.mkfifo(path)


def dev_zero(path):
    os.symlink("/dev/zero", path)


def directory(path):
    os.mkdir(path)


def check_special_files(kind):
    load = KINDS[kind][3]
    work = tempfile.mkdtemp()
    try:
        saved = os.path.join(work, "saved")
        build(kind).save(saved)
        unread = set()
        for rel in [k for k, v in snapshot(saved).items() if v is not None]:
            for make in (fifo, dev_zero, directory):
                copy = os.path.join(work, "copy")
                shutil.copytree(saved, copy, symlinks=True)
                os.unlink(os.path.join(copy, rel))
                make(os.path.join(copy, rel))
                try:
                    load(copy)
                    unread.add(rel)
                except ValueError as e:
                    assert os.path.basename(rel) in str(e), f"{rel} as {make.__name__}: {e}"
                except Exception as e:
                    raise AssertionError(f"{rel} as {make.__name__}: {type(e).__name__}: {e}")
                shutil.rmtree(copy)
        # Only a kind marker that the kind's own load never reads may be anything at all.
        assert all(os.path.basename(rel) == "config.json" for rel in unread), sorted(unread)
    finally:
        shutil.rmtree(work, ignore_errors=True)
"""

KIND_NAMES = ["vector", "postings", "hash-match", "bm25", "hybrid", "streaming", "filtered"]

CASES = [(f"resave_{k}", f"check_resave({k!r})", None) for k in KIND_NAMES] + [
    (f"special_files_{k}", f"check_special_files({k!r})", None) for k in KIND_NAMES
]
TIMEOUT = 120.0  # per case: a hang guard, far above what a case takes


def test_durable_saves(table, case):
    table.check(case)
