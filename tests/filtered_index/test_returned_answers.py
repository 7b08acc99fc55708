"""Every caller of a filtered index (and of its store) with the same filter and roles gets
the very same answer array, so nothing one caller does to that array object may reach
another call: not a new dtype, shape or strides, not cleared flags, not other memory
swapped in by unpickling. A document granted only to another role must never appear."""

import importlib
import sys
import warnings

import numpy as np
import pytest

from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex

N, DIM = 60, 8
IDS = [f"d{i}" for i in range(N)]
TEXTS = [f"common word{i % 7} topic{i % 5}" for i in range(N)]
VECTORS = np.random.default_rng(3).normal(size=(N, DIM)).astype(np.float32)
# Even documents are public, odd ones staff only; every tenth is also "extra".
ROLES = [["public"] if i % 2 == 0 else ["staff"] for i in range(N)]
METADATA = [{"n": i, "extra": int(i % 10 == 0)} for i in range(N)]
PUBLIC = {f"d{i}" for i in range(0, N, 2)}
STAFF_POSITIONS = np.arange(1, N, 2, dtype=np.int64)

# kind -> (module, class, how documents are given)
KINDS = {
    "korvex": ("korvex_engine.indexes._korvex_impl", "_KorvexCore", "vectors"),
    "postings": ("korvex_engine.indexes._posting_impl", "_TextCore", "texts"),
    "hashmatch": ("korvex_engine.indexes._keyword_impl", "_HashMatchCore", "texts"),
    "relevance": ("korvex_engine.indexes._bm25_impl", "_RelevanceCore", "texts"),
    "braid": ("korvex_engine.indexes._braid_impl", "_BraidCore", "both"),
    "streaming": ("korvex_engine.indexes._sharded_impl", "_StreamingCore", "batch"),
}


def build(kind):
    module, name, how = KINDS[kind]
    idx = FilteredIndex(getattr(importlib.import_module(module), name)())
    for lo, hi in ((0, N // 2), (N // 2, N)):  # two shards for the streaming index
        ids, texts, vectors = IDS[lo:hi], TEXTS[lo:hi], VECTORS[lo:hi]
        kw = {"metadata": METADATA[lo:hi], "roles": ROLES[lo:hi]}
        if how == "vectors":
            idx.add(ids, vectors, **kw)
        elif how == "texts":
            idx.add(ids, texts, **kw)
        elif how == "both":
            idx.add(ids, texts=texts, vectors=vectors, **kw)
        else:
            idx.add(ids, texts, vectors, **kw)
    return idx


def found(idx, kind, **kw):
    """Ids found, best first, for a few queries (None where a search raised)."""
    how = KINDS[kind][2]
    out = []
    for q in range(3):
        try:
            if how == "vectors":
                got = [r.id for r in idx.search(VECTORS[q], 10, **kw)]
            elif how == "texts":
                got = [r.id for r in idx.search(f"common word{q} topic{q}", 10, **kw)]
            elif how == "both":
                got = [r.id for r in idx.search(query_text=f"word{q}", query_vector=VECTORS[q], k=10, **kw)]
            else:
                positions, _ = idx.search(f"word{q}", VECTORS[q], k=10, **kw)
                got = [IDS[p] for p in np.asarray(positions).ravel() if p >= 0]
        except Exception as e:  # noqa: BLE001 - recorded, and compared below
            got = type(e).__name__
        out.append(got)
    return out


def setstate_other_positions(c):
    c.__setstate__((1, STAFF_POSITIONS.shape, np.dtype(np.int64), False, STAFF_POSITIONS.tobytes()))


def setstate_then_write(c):
    c.__setstate__((1, c.shape, np.dtype(np.int64), False, bytes(8 * len(c))))
    c[:] = np.resize(STAFF_POSITIONS, len(c))


def zero_strides(c):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        c.strides = (0,)


# What a caller may do to an answer array (those NumPy refuses are refused, which is fine too).
CHANGES = {
    "dtype int32": lambda c: setattr(c, "dtype", np.int32),
    "dtype uint8": lambda c: setattr(c, "dtype", np.uint8),
    "dtype longlong": lambda c: setattr(c, "dtype", np.longlong),
    "dtype big-endian": lambda c: setattr(c, "dtype", np.dtype(">i8")),
    "shape column": lambda c: setattr(c, "shape", (-1, 1)),
    "shape row": lambda c: setattr(c, "shape", (1, -1)),
    "strides zero": zero_strides,
    "flags not aligned": lambda c: c.setflags(align=False),
    "setstate other positions": setstate_other_positions,
    "setstate then write": setstate_then_write,
    "setstate empty": lambda c: c.__setstate__((1, (0,), np.dtype(np.int64), False, b"")),
}


@pytest.fixture(scope="module", params=list(KINDS))
def built(request):
    return request.param, build(request.param)


@pytest.mark.parametrize("filter_", [None, "n >= 0", {"extra": 0}])
def test_a_changed_answer_reaches_no_other_call(built, filter_):
    kind, idx = built
    roles = ["public"]
    expected = found(idx, kind, filter=filter_, roles=roles)
    assert all(isinstance(row, list) and row and set(row) <= PUBLIC for row in expected), expected
    for name, change in CHANGES.items():
        c = idx.candidates(filter_, roles)
        values = c.tolist()
        assert idx.candidates(filter_, roles) is c  # the same object while it is intact
        try:
            change(c)
        except (ValueError, TypeError, AttributeError):
            pass  # refused by NumPy
        assert found(idx, kind, filter=filter_, roles=roles) == expected, name
        fresh = idx.candidates(filter_, roles)
        assert fresh.tolist() == values and fresh.dtype == np.int64 and fresh.ndim == 1, name
        assert not fresh.flags.writeable
        assert idx.candidates(filter_, roles) is fresh


def test_the_stores_own_answers(built):
    """SQLFilter.positions and a chain's positions() hand out the cached arrays too."""
    _, idx = built
    store = idx.sql_filter
    chain = store.where("n", "<", 20)
    for name, change in CHANGES.items():
        for get in (lambda: store.positions("n < 20", ["staff"]), chain.positions):
            c = get()
            values = c.tolist()
            try:
                change(c)
            except (ValueError, TypeError, AttributeError):
                pass
            again = get()
            assert again.tolist() == values and again.dtype == np.int64, name
            assert again is get()


class _GivenAnswers(SQLFilter):
    """A store whose query answers with whatever is set on it."""

    def _query_positions(self, compiled, roles):
        return self.answer


@pytest.mark.parametrize("answer", [np.array([0, 1], dtype=np.int32), np.array([[0], [1]], dtype=np.int64)])
def test_answers_that_cannot_be_frozen_are_not_kept(answer):
    # Such an answer (only a subclass's query gives one) could be changed by its
    # holder: each call gets its own, read-only.
    store = _GivenAnswers()
    store.add(["a", "b"], [{"x": 1}, {"x": 2}])
    store.answer = answer
    first = store.positions("x > 0")
    store.answer = answer.copy()
    second = store.positions("x > 0")
    assert first is not second and not first.flags.writeable and not second.flags.writeable
    assert not store._cache


@pytest.mark.parametrize("given", [None, np.arange(N)], ids=["no candidates", "candidates given"])
def test_an_answer_changed_while_a_search_runs(built, given):
    # Another thread may change the shared answer whenever the search runs Python
    # code (NumPy helpers, the intersection with given candidates); a profile hook
    # does it at each such moment here, as a thread switch could.
    kind, idx = built
    roles = ["public"]
    kw = {} if given is None else {"candidates": given}
    expected = found(idx, kind, roles=roles, **kw)
    assert all(isinstance(row, list) and row and set(row) <= PUBLIC for row in expected), expected
    for name in ("setstate other positions", "dtype uint8"):
        shared = idx.candidates(None, roles)

        def change(frame, event, arg, shared=shared, name=name):
            if event == "call" and frame.f_code.co_filename != __file__:
                try:
                    CHANGES[name](shared)
                except (ValueError, TypeError, AttributeError):
                    pass

        sys.setprofile(change)
        try:
            got = found(idx, kind, roles=roles, **kw)
        finally:
            sys.setprofile(None)
        assert got == expected, name
