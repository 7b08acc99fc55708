"""Writes of the composite indexes interrupted anywhere: the hybrid index over each
text kind, the filtered index over each kind of inner index, and the streaming
index. A KeyboardInterrupt lands at every n-th trace event of a write (strided, see
interrupt_sweep.py), at the named places where composites used to split, and from a
real signal during filtered deletes. Afterwards the composite is as before the write
or as after it (ids, answers, roles, byte-identical save), and its two sides hold the
same documents. Everything runs in child interpreters."""

from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

PRELUDE = r"""
import logging
import sys
sys.path.insert(0, %r)
from interrupt_sweep import CountingId, interrupt_at, interrupt_when, first_call, saved_files, sweep
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._sharded_impl import _StreamingCore
from korvex_engine._guarded_index import FilteredIndex

TEXT_QUERY = "cat dogs fox mat zebra"
NEW_TEXTS = ["zebra cat", "quick zebra", "mat sleep zebra", "zebra dogs"]


def plain(x):
    if isinstance(x, (tuple, list)):
        return [plain(v) for v in x]
    return x.tolist() if hasattr(x, "tolist") else x


def results(found):
    return [(r.id, round(r.score, 6)) for r in found]


# ---- hybrid ----------------------------------------------------------------------
def make_hybrid(text_kind):
    def make():
        b = _BraidCore(text_index=INDEXES[text_kind](), vector_index=_KorvexCore())
        b.add(IDS[:8], list(TEXTS[:8]), V[:8])
        return b
    return make


def sides_agree(b):
    t, v = list(b.text_index.ids), list(b.vector_index.ids)
    assert t == v and b.text_index.size == b.vector_index.size == len(t), (t, v)


def hybrid_snapshot(b):
    sides_agree(b)
    return list(b.text_index.ids), results(b.search(TEXT_QUERY, V[1], k=6)), saved_files(b)


HYBRID_WRITES = {
    "fit": lambda b: b.fit(list(TEXTS[4:10]), V[20:26]),
    "add": lambda b: b.add(["x", "y"], NEW_TEXTS[:2], V[30:32]),
    "update": lambda b: b.update(["d1", "d5"], NEW_TEXTS[2:], V[32:34]),
    "delete": lambda b: b.delete(["d2", "d6"]),
}

# ---- filtered --------------------------------------------------------------------
# d0, d2, ... are public; d1, d3, ... are granted to staff only.
ROLES = [["public"] if i %% 2 == 0 else ["staff"] for i in range(8)]
INNERS = dict(INDEXES, hybrid=lambda: _BraidCore(text_index=_RelevanceCore()), streaming=_StreamingCore)


def inner_data(kind, rows):
    if kind == "vector":
        return (V[rows],)
    if kind in ("hybrid", "streaming"):
        return (list(TEXTS[rows]), V[rows])
    return (list(TEXTS[rows]),)


def make_filtered(kind):
    def make():
        f = FilteredIndex(INNERS[kind]())
        f.add(IDS[:8], *inner_data(kind, slice(0, 8)), metadata=[{"n": i} for i in range(8)],
              roles=[list(r) for r in ROLES])
        return f
    return make


def public_search(f, kind):
    if kind == "streaming":
        return plain(f.search([TEXT_QUERY], V[1:2], k=6, roles=["public"]))
    if kind == "vector":
        found = f.search(V[1], k=6, roles=["public"])
    elif kind == "hybrid":
        found = f.search(TEXT_QUERY, V[1], k=6, roles=["public"])
    else:
        found = f.search(TEXT_QUERY, k=3, roles=["public"])
    return results(found)


def inner_ids(f):
    inner = f.inner
    if isinstance(inner, _BraidCore):
        sides_agree(inner)
        return list(inner.text_index.ids)
    return list(inner.ids) if hasattr(inner, "ids") else None


def aligned(f, kind):
    held = inner_ids(f)
    assert held is None or held == f.ids, (held, f.ids)
    assert f.inner.size == f.size, (f.inner.size, f.size)
    found = public_search(f, kind)
    if kind != "streaming":
        public = set(f.ids[p] for p in f.sql_filter.positions(None, ["public"]).tolist())
        assert set(i for i, _ in found) <= public, ("role leak", found, public)
    return found


def filtered_snapshot(kind):
    def snapshot(f):
        store = f.sql_filter
        return (f.ids, aligned(f, kind), store.positions(None, ["staff"]).tolist(),
                store.positions("n >= 3").tolist(), store.schema(), saved_files(f))
    return snapshot


def filtered_writes(kind):
    if kind == "streaming":
        return {"add": lambda f: f.add(["x", "y"], list(NEW_TEXTS[:2]), V[30:32],
                                       metadata=[{"n": 9}, {"n": 1}], roles=[["staff"], ["public"]])}
    new = inner_data(kind, slice(30, 32)) if kind == "vector" else (NEW_TEXTS[:2],) + inner_data(kind, slice(30, 32))[1:]
    upd = inner_data(kind, slice(32, 34)) if kind == "vector" else (NEW_TEXTS[2:],) + inner_data(kind, slice(32, 34))[1:]
    return {
        "add": lambda f: f.add(["x", "y"], *new, metadata=[{"n": 9, "tag": ["t"]}, {"n": 1}],
                               roles=[["staff"], ["public"]]),
        "update": lambda f: f.update(["d1", "d4"], *upd, metadata=[{"n": 7}, {"n": 0, "tag": ["t"]}]),
        "delete": lambda f: f.delete(["d1", "d4"]),
        "update_metadata": lambda f: f.update_metadata(["d0", "d3"], [{"n": 5}, {"tag": ["t", "u"]}]),
        "grant": lambda f: f.grant(["d1", "d3"], ["public"]),
        "revoke": lambda f: f.revoke(["d0", "d2"], ["public"]),
    }


# Stores whose rows sit under keys other than their positions: an earlier delete
# was compacted in memory only, so the writes below start from translated positions.
def make_filtered_moved(kind):
    make = make_filtered(kind)

    def moved():
        f = make()
        f.delete(["d6"])
        return f
    return moved


def logical_files(files):
    # filter.db as its rows: a store whose rows moved before its save is the same
    # store as one whose rows moved after, whatever the pages look like.
    import os
    import sqlite3
    import tempfile
    out = {}
    for name, blob in files.items():
        if name.endswith("filter.db"):
            fd, path = tempfile.mkstemp(suffix=".db")
            os.close(fd)
            try:
                with open(path, "wb") as fh:
                    fh.write(blob)
                con = sqlite3.connect(path)
                blob = sorted(con.iterdump())
                con.close()
            finally:
                os.unlink(path)
        out[name] = blob
    return out


def moved_snapshot(kind):
    whole = filtered_snapshot(kind)

    def snapshot(f):
        state = whole(f)
        return state[:-1] + (logical_files(state[-1]),)
    return snapshot


# ---- streaming -------------------------------------------------------------------
def make_streaming(batches):
    def make():
        s = _StreamingCore()
        for i in range(batches):
            s.add_batch(list(TEXTS[4 * i:4 * i + 4]), V[4 * i:4 * i + 4])
        return s
    return make


def streaming_snapshot(s):
    held = (s.size, s.n_shards, s.is_trained, plain(s.boundaries), plain(s.fit_values))
    if not s.size:
        return held
    return held + (plain(s.search([TEXT_QUERY, "dogs"], V[:2], k=5)), saved_files(s))


STREAM_WRITE = lambda s: s.add_batch(list(TEXTS[8:12]), V[8:12])


# ---- the named faults ------------------------------------------------------------
def interrupt_in_log(logger_name):
    # A KeyboardInterrupt from the first record the logger handles, as a signal
    # handler's would land in the handler's Python code.
    class Raise(logging.Filter):
        def filter(self, record):
            logger.removeFilter(self)
            raise KeyboardInterrupt("in the log call")

    logger = logging.getLogger(logger_name)
    logger.setLevel(logging.INFO)
    logger.addFilter(Raise())


BM25_LOGGER = "korvex_engine.indexes._bm25_impl"


def expect_interrupt(write, index):
    try:
        write(index)
    except KeyboardInterrupt:
        return True
    return False


def before_or_after(make, write, snapshot, interrupt):
    # One write under `interrupt(write, index)`: the index ends as before or as after it.
    ref = make()
    before = snapshot(ref)
    write(ref)
    after = snapshot(ref)
    index = make()
    interrupt(write, index)
    state = snapshot(index)
    assert state in (before, after), "half-written"


class OwnText:
    # A text side of the caller's own class, ids in a list.
    def __init__(self, ids=(), raise_after=None):
        self._ids, self.texts, self.raise_after = list(ids), [], raise_after

    ids = property(lambda self: self._ids)
    size = property(lambda self: len(self._ids))
    is_trained = property(lambda self: bool(self._ids))
    index_type = "relevance"

    def _done(self, write):
        if self.raise_after == write:
            raise KeyboardInterrupt("after the text write")

    def add(self, ids, texts, parallel=False):
        self._ids += ids
        self.texts += texts
        self._done("add")

    def update(self, ids, texts):
        for i, t in zip(ids, texts):
            self.texts[self._ids.index(i)] = t
        self._done("update")

    def delete(self, ids):
        keep = [p for p, i in enumerate(self._ids) if i not in ids]
        self._ids = [self._ids[p] for p in keep]
        self.texts = [self.texts[p] for p in keep]
        self._done("delete")


class VectorRaisingAfter(_KorvexCore):
    # The quantised vector side, whose writes raise after they went in.
    def add(self, *args, **kwargs):
        super().add(*args, **kwargs)
        raise KeyboardInterrupt("after the vector add")

    def delete(self, *args, **kwargs):
        super().delete(*args, **kwargs)
        raise KeyboardInterrupt("after the vector delete")


def side_raising_after(side, write):
    # A hybrid over four documents whose text side of the caller's own, or whose
    # vector side, raises after its `write` went in.
    if side == "vector":
        b = _BraidCore(text_index=_TextCore(), vector_index=VectorRaisingAfter())
        _KorvexCore.add(b.vector_index, IDS[:4], V[:4])
        b.text_index.add(IDS[:4], list(TEXTS[:4]))
        return b
    b = _BraidCore(text_index=OwnText(), vector_index=_KorvexCore())
    b.add(IDS[:4], list(TEXTS[:4]), V[:4])
    b.text_index.raise_after = write
    return b


def sides_end_with(b, write, ids):
    try:
        write(b)
    except KeyboardInterrupt:
        pass
    sides_agree(b)
    assert list(b.text_index.ids) == ids, list(b.text_index.ids)


class OwnInner:
    # An inner index of the caller's own: skips unknown ids, and may stop part-way
    # (`stop_after` documents) or raise after its write (`raise_after`).
    def __init__(self):
        self.ids, self.texts = [], []
        self.stop_after = self.raise_after = None

    size = property(lambda self: len(self.ids))

    def add(self, ids, texts):
        for n, (i, t) in enumerate(zip(ids, texts)):
            if n == self.stop_after:
                raise KeyboardInterrupt("part-way through the add")
            self.ids.append(i)
            self.texts.append(t)
        if self.raise_after == "add":
            raise KeyboardInterrupt("after the add")

    def delete(self, ids):
        for n, i in enumerate(ids):
            if n == self.stop_after:
                raise KeyboardInterrupt("part-way through the delete")
            if i in self.ids:
                p = self.ids.index(i)
                del self.ids[p], self.texts[p]
        if self.raise_after == "delete":
            raise KeyboardInterrupt("after the delete")

    def search(self, query, k=10, candidates=None):
        allowed = range(len(self.ids)) if candidates is None else candidates
        return [self.ids[p] for p in allowed if 0 <= p < len(self.ids)][:k]


def own_filtered():
    f = FilteredIndex(OwnInner())
    f.add(["pub0", "staff1", "pub2", "staff3"], ["a", "b", "c", "d"],
          roles=[["public"], ["staff"], ["public"], ["staff"]])
    return f


def own_aligned(f):
    assert f.inner.ids == f.ids, (f.inner.ids, f.ids)
    found = f.search("q", k=10, roles=["public"])
    assert all(i.startswith("pub") for i in found), ("role leak", found)


class Peeking(OwnInner):
    # Runs `peek` inside its own write, before the change, as a signal handler
    # landing in an inner index's code would; records what it saw or raised.
    peek = None

    def _peek(self):
        peek, self.peek = self.peek, None
        if peek is not None:
            try:
                self.seen = peek()
            except RuntimeError as e:
                self.seen = "refused: %%s" %% e

    def add(self, ids, texts):
        self._peek()
        super().add(ids, texts)

    def delete(self, ids):
        self._peek()
        super().delete(ids)


def peek_inside_write(write, peek):
    # A search or save from inside a filtered write sees the write whole or not at
    # all: it was served the store's half-written positions, which named
    # staff-only documents of the inner index.
    import tempfile
    f = FilteredIndex(Peeking())
    f.add(["pub0", "staff1", "pub2", "staff3", "pub4"], list("abcde"),
          roles=[["public"], ["staff"], ["public"], ["staff"], ["public"]])
    peeks = {
        "search": lambda: f.search("q", k=10, roles=["public"]),
        "save": lambda: f.save(tempfile.mkdtemp(prefix="korvex-peek-")),
        "write": lambda: f.grant(["staff1"], ["public"]),
    }
    f.inner.peek = peeks[peek]
    try:
        {"add": lambda: f.add(["staff9", "pub10"], ["x", "y"], roles=[["staff"], ["public"]]),
         "delete": lambda: f.delete(["pub0"])}[write]()
    except RuntimeError:
        pass
    seen = f.inner.seen
    assert isinstance(seen, str) and seen.startswith("refused"), seen
    own_aligned(f)


class PeekingText(OwnText):
    # A text side of the caller's own that searches its hybrid right after its
    # own write went in, as a signal handler landing there would.
    hybrid = seen = None

    def _done(self, write):
        hybrid, self.hybrid = self.hybrid, None
        if hybrid is not None:
            try:
                self.seen = hybrid.search("zebra", V[30], k=8)
            except RuntimeError as e:
                self.seen = "refused: %%s" %% e


def hybrid_peek_inside_write(write):
    # It was served the text side written and the vector side not yet.
    b = _BraidCore(text_index=PeekingText(), vector_index=_KorvexCore())
    b.add(IDS[:4], list(TEXTS[:4]), V[:4])
    b.text_index.hybrid = b
    {"add": lambda: b.add(["x"], ["zebra"], V[30:31]),
     "update": lambda: b.update(["d1"], ["zebra"], V[30:31]),
     "delete": lambda: b.delete(["d1"])}[write]()
    seen = b.text_index.seen
    assert isinstance(seen, str) and seen.startswith("refused"), seen
    sides_agree(b)


class WritingId(CountingId):
    # An id whose n-th __hash__ or __eq__ call (counted across every WritingId)
    # writes to `hybrid`, as a signal handler or the id's own code could.
    fire_at = calls = 0
    hybrid = nested = None

    def _tick(self):
        WritingId.calls += 1
        if WritingId.calls == WritingId.fire_at and WritingId.hybrid is not None:
            try:
                WritingId.nested(WritingId.hybrid)
            except RuntimeError:
                pass


ID_WRITES = {
    "add": lambda b: b.add([WritingId("x"), WritingId("y")], NEW_TEXTS[:2], V[30:32]),
    "update": lambda b: b.update([WritingId("d1"), WritingId("d5")], NEW_TEXTS[:2], V[30:32]),
    "delete": lambda b: b.delete([WritingId("d2"), WritingId("d6")]),
}
NESTED_WRITES = {
    "delete": lambda b: b.delete(["d0"]),
    "add": lambda b: b.add(["z"], ["zebra z"], V[35:36]),
}


def hybrid_write_inside_write(kind, write, nested):
    # At every hash and comparison of the outer write's ids, another write of the
    # same hybrid: the sides still hold the same documents afterwards. It used to
    # land between the text side's write and the vector side's.
    WritingId.hybrid, WritingId.fire_at, WritingId.calls = None, 0, 0
    ID_WRITES[write](make_hybrid(kind)())
    calls = WritingId.calls
    for n in range(1, calls + 1):
        b = make_hybrid(kind)()
        WritingId.hybrid, WritingId.nested, WritingId.fire_at, WritingId.calls = b, NESTED_WRITES[nested], n, 0
        try:
            ID_WRITES[write](b)
        except RuntimeError:
            pass
        finally:
            WritingId.hybrid = None
        hybrid_snapshot(b)
""" % str(HERE)

# Points per sweep: about this many strided ones, plus the first and last few events.
SWEEP = "max_points=14, ends=6"
TEXT_KINDS = ["postings", "hashmatch", "relevance"]
INNER_KINDS = ["postings", "hashmatch", "relevance", "vector", "hybrid", "streaming"]
FILTERED_WRITES = ["add", "update", "delete", "update_metadata", "grant", "revoke"]

SWEEPS = (
    [
        (f"hybrid-{kind}-{write}",
         f"sweep(make_hybrid({kind!r}), HYBRID_WRITES[{write!r}], hybrid_snapshot, {SWEEP})")
        for kind in TEXT_KINDS
        for write in ["fit", "add", "update", "delete"]
    ]
    + [
        (f"filtered-{kind}-{write}",
         f"sweep(make_filtered({kind!r}), filtered_writes({kind!r})[{write!r}], filtered_snapshot({kind!r}), {SWEEP})")
        for kind in INNER_KINDS
        for write in (["add"] if kind == "streaming" else FILTERED_WRITES)
    ]
    + [
        (f"filtered-moved-{kind}-{write}",
         f"sweep(make_filtered_moved({kind!r}), filtered_writes({kind!r})[{write!r}], moved_snapshot({kind!r}), "
         f"{SWEEP})")
        for kind in ["vector", "hybrid"]
        for write in FILTERED_WRITES
    ]
    + [
        (f"streaming-batch-{n}", f"sweep(make_streaming({n}), STREAM_WRITE, streaming_snapshot, {SWEEP})")
        for n in (0, 1)
    ]
)

# Places where a composite's sides used to come apart. Each case fails on the code
# before the change.
NAMED = [
    # The BM25 text side logged after its write went in; an interrupt in the log
    # call left the text side written and the vector side never called.
    *[
        (f"hybrid-bm25-text-interrupted-in-its-log-{write}", f"""
before_or_after(make_hybrid("relevance"), HYBRID_WRITES[{write!r}], hybrid_snapshot,
                lambda w, b: (interrupt_in_log(BM25_LOGGER), expect_interrupt(w, b)))
""")
        for write in ["add", "update", "delete"]
    ],
    # A side raising after its write went in. A text side of the caller's own:
    # an add is taken back through its delete, a delete it cannot put back is
    # finished. A vector side: the text write stands with it.
    *[
        (f"hybrid-{side}-raises-after-its-{write}", f"""
sides_end_with(side_raising_after({side!r}, {write!r}), {call}, {after!r})
""")
        for side, write, call, after in [
            ("own-text", "add", 'lambda b: b.add(["x"], ["zebra"], V[30:31])', ["d0", "d1", "d2", "d3"]),
            ("own-text", "delete", 'lambda b: b.delete(["d1"])', ["d0", "d2", "d3"]),
            ("vector", "add", 'lambda b: b.add(["x"], ["zebra"], V[30:31])', ["d0", "d1", "d2", "d3", "x"]),
            ("vector", "delete", 'lambda b: b.delete(["d1"])', ["d0", "d2", "d3"]),
        ]
    ],
    # An interrupt while the hybrid copies a text side of the caller's own stops
    # the write; it was taken for a side that cannot be copied, and the write went on.
    ("hybrid-own-text-copy-interrupted", """
class Unsaveable(OwnText):
    armed = False

    def save(self, directory):
        if self.armed:
            raise KeyboardInterrupt("while copying")
        raise OSError("cannot be saved")

b = _BraidCore(text_index=Unsaveable(), vector_index=_KorvexCore())
b.add(IDS[:4], list(TEXTS[:4]), V[:4])
b.text_index.armed = True
before = b.text_index.texts[:], b.vector_index._matrix.tobytes()
try:
    b.update(["d1"], ["zebra"], V[30:31])
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("the interrupt was swallowed")
assert (b.text_index.texts, b.vector_index._matrix.tobytes()) == before
"""),
    # An id repeated in one add: the postings side later deleted one of its two
    # documents and the vector side both.
    ("hybrid-add-repeats-an-id", """
b = _BraidCore(text_index=_TextCore(), vector_index=_KorvexCore())
b.add(IDS[:4], list(TEXTS[:4]), V[:4])
try:
    b.add(["e", "e"], ["zebra one", "zebra two"], V[30:32])
except ValueError as e:
    assert "IDs repeated in ids: ['e']" in str(e), e
sides_agree(b)
if "e" in b.text_index.ids:
    b.delete(["e"])
sides_agree(b)
assert "e" not in b.text_index.ids
"""),
    # An id the sides already hold twice (written through the sides directly).
    ("hybrid-delete-of-an-id-held-twice", """
b = _BraidCore(text_index=_TextCore(), vector_index=_KorvexCore())
b.text_index.add(["a", "e", "e"], list(TEXTS[:3]))
b.vector_index.add(["a", "e", "e"], V[:3])
try:
    b.delete(["e"])
except ValueError as e:
    assert "IDs held more than once: ['e']" in str(e), e
sides_agree(b)
"""),
    # The store checked the ids only after the inner index had deleted them.
    ("filtered-delete-names-an-id-the-store-lacks", """
f = own_filtered()
try:
    f.delete(["pub0", "typo"])
except ValueError as e:
    assert "IDs not in filter: ['typo']" in str(e), e
own_aligned(f)
assert f.ids == ["pub0", "staff1", "pub2", "staff3"]
"""),
    # An inner index that raised after its write went in (or part-way through it):
    # the store followed neither.
    *[
        (f"filtered-inner-{what}", f"""
f = own_filtered()
{setup}
try:
    {call}
except KeyboardInterrupt:
    pass
own_aligned(f)
f.inner.stop_after = f.inner.raise_after = None
f.add(["staff9"], ["z"], roles=[["staff"]])
own_aligned(f)
""")
        for what, setup, call in [
            ("raises-after-its-delete", 'f.inner.raise_after = "delete"', 'f.delete(["pub0", "staff1"])'),
            ("raises-after-its-add", 'f.inner.raise_after = "add"',
             'f.add(["staff4", "pub5"], ["e", "f"], roles=[["staff"], ["public"]])'),
            ("stops-part-way-through-its-delete", "f.inner.stop_after = 1", 'f.delete(["pub0", "staff1"])'),
            ("stops-part-way-through-its-add", "f.inner.stop_after = 1",
             'f.add(["staff4", "pub5"], ["e", "f"], roles=[["staff"], ["public"]])'),
        ]
    ],
    # A search, save or write from inside a filtered write (a signal handler's,
    # or the inner index's own code) was let through the write's lock.
    *[
        (f"filtered-{peek}-inside-its-own-{write}", f"peek_inside_write({write!r}, {peek!r})\n")
        for write in ["add", "delete"]
        for peek in ["search", "save", "write"]
    ],
    # A search of a hybrid from inside its own write.
    *[(f"hybrid-search-inside-its-own-{write}", f"hybrid_peek_inside_write({write!r})\n")
      for write in ["add", "update", "delete"]],
    # A write of a hybrid from inside its own delete, between its two sides.
    *[(f"hybrid-{kind}-{nested}-inside-its-own-delete", f"hybrid_write_inside_write({kind!r}, 'delete', {nested!r})\n")
      for kind in TEXT_KINDS for nested in ["delete", "add"]],
    # The BM25 inner index logged after its write went in: an interrupt there left
    # the store's deletion undone (a role leak) or the metadata of an update behind.
    *[
        (f"filtered-bm25-interrupted-in-its-log-{write}", f"""
before_or_after(make_filtered("relevance"), filtered_writes("relevance")[{write!r}], filtered_snapshot("relevance"),
                lambda w, f: (interrupt_in_log(BM25_LOGGER), expect_interrupt(w, f)))
""")
        for write in ["add", "update", "delete"]
    ],
    # A filter on the position column, or a save, first moves the rows of a store
    # compacted in memory to their positions: interrupted anywhere, the store
    # answers as before and stays aligned with its inner index.
    *[
        (f"filtered-moved-rows-interrupted-in-{what}", f"""
from interrupt_sweep import count_events
make = make_filtered_moved("vector")
act = {act}


def answers(f):
    s = f.sql_filter
    return (f.ids, s.positions("n >= 3").tolist(), s.positions(None, ["staff"]).tolist(),
            s.where("position", ">=", 2).positions().tolist(), s.positions({{"position": {{"$lt": 4}}}}).tolist(),
            s.positions("position BETWEEN 1 AND 5", ["public"]).tolist())


expect = answers(make())
events = count_events(act, make())
assert events > 0
for n in sorted(set(range(1, events + 1, max(1, events // 30))) | {{events}}):
    f = make()
    interrupt_at(n, act, f)
    assert answers(f) == expect, n
    aligned(f, "vector")
    act(f)
    assert answers(f) == expect, n
""")
        for what, act in [
            ("a-position-filter", 'lambda f: f.sql_filter.positions("position BETWEEN 1 AND 5", ["staff"])'),
            ("a-save", "saved_files"),
        ]
    ],
]

# Filtered deletes from indexes large enough that a timer lands inside one; the
# handler raises KeyboardInterrupt as Ctrl-C's would. After each, the store and the
# inner index hold the same ids and a public search finds no staff document.
SIGNAL_LOOP = """
import random, signal, time

def on_alarm(signum, frame):
    raise KeyboardInterrupt

rng = np.random.default_rng(7)
words = ["w%%d" %% i for i in range(200)]
N = 600
BIG_TEXTS = [" ".join(rng.choice(words, 6)) for _ in range(N)]
BIG_V = rng.normal(size=(N, 8)).astype("float32")

def build():
    f = FilteredIndex(INDEXES[%(kind)r]())
    data = BIG_V if %(kind)r == "vector" else BIG_TEXTS
    f.add(["%%s%%d" %% ("pub" if i %% 2 == 0 else "staff", i) for i in range(N)], data,
          roles=[["public"] if i %% 2 == 0 else ["staff"] for i in range(N)])
    return f

def check(f):
    assert list(f.inner.ids) == f.ids, "misaligned"
    q = BIG_V[0] if %(kind)r == "vector" else " ".join(words[:30])
    found = [r.id for r in f.search(q, k=min(50, f.size), roles=["public"])]
    assert all(i.startswith("pub") for i in found), ("role leak", found)

f = build()
took = []
for _ in range(3):
    start = time.perf_counter()
    f.delete([f.ids[0]])
    took.append(time.perf_counter() - start)
took = min(took)  # one slow delete on a busy machine put every timer past the deletes
signal.signal(signal.SIGALRM, on_alarm)
random.seed(11)
interrupted = 0
for trial in range(%(trials)d):
    if f.size < 50:
        f = build()
    victims = random.sample(f.ids, 2)
    try:
        signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0, took * 1.2))
        f.delete(victims)
        signal.setitimer(signal.ITIMER_REAL, 0)
    except KeyboardInterrupt:
        signal.setitimer(signal.ITIMER_REAL, 0)
        interrupted += 1
    check(f)
signal.signal(signal.SIGALRM, signal.SIG_DFL)
assert interrupted > 0, "no timer fired within %%.3f s" %% (took * 1.2)
"""
SIGNAL_KINDS = ["postings", "hashmatch", "relevance", "vector"]


@pytest.fixture(scope="module")
def outcomes(isolated):
    """Every case's outcome, split over several children run side by side."""
    groups = [[(n, c) for n, c in SWEEPS if n.startswith(prefix)]
              for prefix in [f"hybrid-{k}-" for k in TEXT_KINDS] + [f"filtered-{k}-" for k in INNER_KINDS]
              + ["filtered-moved-vector-", "filtered-moved-hybrid-", "streaming-"]]
    groups.append(NAMED)
    groups += [[(f"signal-loop-{kind}", SIGNAL_LOOP % {"kind": kind, "trials": 60})] for kind in SIGNAL_KINDS]
    with ThreadPoolExecutor(max_workers=len(groups)) as pool:
        parts = list(pool.map(lambda cases: isolated(cases, PRELUDE, 240.0), groups))
    return {name: out for part in parts for name, out in part.items()}


@pytest.mark.parametrize("name", [n for n, _ in SWEEPS])
def test_sweep(outcomes, name):
    assert outcomes[name] == "ok", outcomes[name]


@pytest.mark.parametrize("name", [n for n, _ in NAMED])
def test_named_fault(outcomes, name):
    assert outcomes[name] == "ok", outcomes[name]


@pytest.mark.parametrize("kind", SIGNAL_KINDS)
def test_filtered_delete_under_a_real_signal(outcomes, kind):
    assert outcomes[f"signal-loop-{kind}"] == "ok", outcomes[f"signal-loop-{kind}"]
