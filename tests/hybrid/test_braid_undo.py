"""A hybrid write whose vector half fails leaves both sides exactly as they were, for
every built-in text side; a write that succeeds logs nothing."""

from __future__ import annotations

import json
import logging

import numpy as np
import pytest

from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._bm25_impl import _RelevanceCore
from korvex_engine.indexes._keyword_impl import _HashMatchCore
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._posting_impl import _TextCore

from .conftest import DOCS, FakeText, FakeVector, doc_vectors

TEXT_KINDS = [_TextCore, _HashMatchCore, _RelevanceCore]
IDS = [f"d{i}" for i in range(4)]


class FailingVector(_KorvexCore):
    """The quantised vector side, except that while ``fail`` is set every write raises
    after the hybrid's own checks have passed."""

    fail = False

    def _check(self):
        if self.fail:
            raise RuntimeError("vector side failed")

    def fit(self, *args, **kwargs):
        self._check()
        return super().fit(*args, **kwargs)

    def add(self, *args, **kwargs):
        self._check()
        return super().add(*args, **kwargs)

    def update(self, *args, **kwargs):
        self._check()
        return super().update(*args, **kwargs)

    def delete(self, *args, **kwargs):
        self._check()
        return super().delete(*args, **kwargs)


def text_state(side, tmp_path):
    """Everything a text side holds that a caller can see: ids, trained state, search
    answers and, once it can be saved, its saved directory (arrays byte for byte, JSON
    files as the objects they hold: a hash map's key order is no content)."""
    state = {"ids": list(side.ids), "size": side.size, "trained": side.is_trained}
    if side.is_trained and side.size:
        P, S = side.search_raw(["apple banana cherry durian zebra", "tomato garden"], k=side.size)
        state["search"] = (P.tolist(), S.tolist())
    if side.is_trained:
        target = tmp_path / f"text{len(list(tmp_path.iterdir()))}"
        side.save(str(target))
        state["files"] = {
            str(p.relative_to(target)): json.loads(p.read_text()) if p.suffix == ".json" else p.read_bytes()
            for p in sorted(target.rglob("*"))
            if p.is_file()
        }
    return state


def vector_state(side):
    return {"ids": list(side.ids), "size": side.size, "matrix": None if side.size == 0 else side._matrix.tobytes()}


def hybrid(kind, n):
    b = _BraidCore(text_index=kind(), vector_index=FailingVector())
    if n:
        b.add(IDS[:n], DOCS[:n], doc_vectors()[:n])
    return b


# name -> (documents held first, the write)
WRITES = {
    "first add": (0, lambda b, v: b.add(["a", "b"], DOCS[4:6], v[4:6])),
    "first add of nothing": (0, lambda b, v: b.add([], [], v[:0])),
    "add new ids": (4, lambda b, v: b.add(["e", "f"], DOCS[4:6], v[4:6])),
    "add repeating a held id": (4, lambda b, v: b.add(["d1", "e"], DOCS[4:6], v[4:6])),
    "add one new id twice": (4, lambda b, v: b.add(["x", "x"], ["zebra one", "zebra two"], v[4:6])),
    "update": (4, lambda b, v: b.update(["d0", "d2"], ["zebra stripes", "tomato garden"], v[4:6])),
    "update one id twice": (4, lambda b, v: b.update(["d1", "d1"], ["zebra", "tomato"], v[4:6])),
    "delete": (4, lambda b, v: b.delete(["d1", "d1", "d3"])),
    "fit": (4, lambda b, v: b.fit(DOCS[4:8], v[4:8])),
}


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=lambda k: k.__name__)
@pytest.mark.parametrize("write", list(WRITES))
def test_failed_vector_half_leaves_both_sides_as_before(kind, write, tmp_path):
    n, call = WRITES[write]
    vectors = doc_vectors()
    b, twin = hybrid(kind, n), hybrid(kind, n)
    text, vec = b.text_index, b.vector_index
    before_text, before_vec = text_state(text, tmp_path), vector_state(vec)

    vec.fail = True
    with pytest.raises((RuntimeError, ValueError)):
        call(b, vectors)
    vec.fail = False

    assert b.text_index is text
    assert text_state(text, tmp_path) == before_text
    assert vector_state(vec) == before_vec
    # Nothing hidden was left behind either: the same next write gives the same index.
    for h in (b, twin):
        h.add(["n1", "n2"], ["zebra crossing apple", "tomato soup"], vectors[6:8])
    assert text_state(b.text_index, tmp_path) == text_state(twin.text_index, tmp_path)
    assert vector_state(b.vector_index) == vector_state(twin.vector_index)


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=lambda k: k.__name__)
def test_successful_writes_log_no_warning(kind, caplog):
    vectors = doc_vectors()
    b = _BraidCore(text_index=kind())
    with caplog.at_level(logging.DEBUG, logger="korvex_engine.indexes._braid_impl"):
        b.add(IDS, DOCS[:4], vectors[:4])
        b.update(["d1"], ["zebra stripes"], vectors[4:5])
        b.add(["e", "f"], DOCS[4:6], vectors[4:6])
        b.delete(["e"])
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert [r for r in caplog.records if r.name == "korvex_engine.indexes._braid_impl"] == []


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=lambda k: k.__name__)
def test_subclass_redefining_a_write_is_restored_whole(kind, tmp_path, caplog):
    calls = []

    class Counting(kind):
        """An add of its own that makes two writes of the base class."""

        def add(self, ids, texts, parallel=False):
            calls.append(list(ids))
            super().add(ids, texts, parallel)
            if ids:
                self.update(ids[:1], [texts[0] + " again"])

    b = _BraidCore(text_index=Counting(), vector_index=FailingVector())
    vectors = doc_vectors()
    b.add(IDS, DOCS[:4], vectors[:4])
    text = b.text_index
    before = text_state(text, tmp_path)
    b.vector_index.fail = True
    with pytest.raises(RuntimeError):
        b.add(["x", "y"], ["zebra one", "zebra two"], vectors[4:6])
    with pytest.raises(RuntimeError):
        b.update(["d0"], ["zebra"], vectors[4:5])
    assert b.text_index is text and type(text) is Counting
    assert text_state(text, tmp_path) == before
    assert calls == [IDS, ["x", "y"]]
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_update_refused_by_an_empty_vector_side_before_the_text_side(tmp_path):
    b = _BraidCore(text_index=_TextCore())
    b.add(["a", "b"], DOCS[:2])  # texts only: the vector side holds nothing
    before = text_state(b.text_index, tmp_path)
    with pytest.raises(KeyError, match="'a'"):
        b.update(["a"], ["zebra"], doc_vectors()[:1])
    assert text_state(b.text_index, tmp_path) == before


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=lambda k: k.__name__)
def test_savepoint_misuse_is_refused(kind):
    side, other = kind(), kind()
    for s in (side, other):
        s.add(IDS, DOCS[:4])
    with pytest.raises(TypeError, match="Argument 'ids'"):
        side._savepoint(("a",))
    with pytest.raises(ValueError, match="write must be None, 'add', 'update', 'delete' or 'fit'"):
        side._savepoint(None, "merge")
    with pytest.raises(TypeError, match="savepoint"):
        side._rollback(object())
    with pytest.raises(ValueError, match="another index"):
        side._rollback(other._savepoint(["e"]))
    sp = side._savepoint(["e"])
    side.add(["e"], ["zebra"])
    side.add(["f"], ["tomato"])
    with pytest.raises(RuntimeError, match="changed more than once"):
        side._rollback(sp)
    assert list(side.ids) == IDS + ["e", "f"]
    sp = side._savepoint(["g"])
    side.add(["g"], ["garden"])
    side._rollback(sp)
    with pytest.raises(RuntimeError, match="already been rolled back"):
        side._rollback(sp)
    assert list(side.ids) == IDS + ["e", "f"]
    # A whole savepoint covers any number of writes.
    whole = side._savepoint()
    side.add(["h"], ["harvest"])
    side.update(["d0"], ["zebra"])
    side.delete(["e"])
    side._rollback(whole)
    assert list(side.ids) == IDS + ["e", "f"]
    P, _ = side.search_raw(["zebra"], k=1)
    assert P[0, 0] == 4
    # A savepoint for one update, spent on a fit to fewer terms instead: refused or
    # restored, the index stays searchable.
    sp = side._savepoint(["d0"])
    side.fit(["ab", "cd"] * 3)
    try:
        side._rollback(sp)
    except RuntimeError:
        pass
    side.search_raw(["ab zebra"], k=1)


def test_side_of_the_users_own_class_that_cannot_be_copied(caplog):
    """Nothing is logged while writes succeed; a failed write that cannot be undone says so."""
    text, vec = FakeText(ids=["t0"]), FakeVector(ids=["t0"])
    b = _BraidCore(text_index=text, vector_index=vec)
    with caplog.at_level(logging.DEBUG, logger="korvex_engine.indexes._braid_impl"):
        b.add(["x", "y"], ["a", "b"], np.zeros((2, 4)))
        b.update(["t0"], ["c"], np.zeros((1, 4)))
        assert caplog.records == []
        vec.fail = "update"
        with pytest.raises(RuntimeError, match="vector update failed"):
            b.update(["t0"], ["d"], np.zeros((1, 4)))
    assert [r.levelno for r in caplog.records] == [logging.ERROR]
    assert "out of step" in caplog.records[0].getMessage()


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=lambda k: k.__name__)
@pytest.mark.parametrize("between", [[], [("add", ["f"], ["soup"])]], ids=["directly", "after a new write"])
def test_savepoint_of_a_state_rolled_back_past_is_refused(kind, between, tmp_path):
    """A savepoint taken after a write that a later rollback took back describes a state
    the index no longer has: using it would cut the index's lists to one length while
    its postings or model keep another."""
    side = kind()
    side.add(["a", "b"], ["apple zebra", "tomato"])
    first = side._savepoint(["c"], "add")
    side.add(["c"], ["zebra garden"])
    second = side._savepoint(["d"], "add")
    side._rollback(first)
    for name, ids, texts in between:
        getattr(side, name)(ids, texts)
    before = text_state(side, tmp_path)
    with pytest.raises(RuntimeError, match="rolled back past it"):
        side._rollback(second)
    assert text_state(side, tmp_path) == before
    side.add(["e"], ["zebra soup"])
    assert list(side.ids) == ["a", "b"] + [i for _, ids, _ in between for i in ids] + ["e"]
    assert [r.id for r in side.search("zebra", k=side.size)][:1] in (["a"], ["e"])


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=lambda k: k.__name__)
def test_nested_savepoints_roll_back_innermost_first(kind, tmp_path):
    side = kind()
    side.add(["a", "b"], ["apple zebra", "tomato"])
    before = text_state(side, tmp_path)
    outer = side._savepoint(["c"], "add")
    side.add(["c"], ["zebra garden"])
    inner = side._savepoint(["b"], "update")
    side.update(["b"], ["zebra soup"])
    side._rollback(inner)
    side._rollback(outer)
    assert text_state(side, tmp_path) == before


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=lambda k: k.__name__)
def test_text_subclass_failing_after_its_write_is_taken_back(kind, tmp_path):
    """A subclass's own write may raise after the base class's write went in; the
    hybrid holds a whole copy of such a side and puts it back, so the sides stay in step."""

    class FailsAfter(kind):
        fail = False

        def add(self, ids, texts, parallel=False):
            super().add(ids, texts, parallel)
            if self.fail:
                raise RuntimeError("text side failed after its write")

        def update(self, ids, texts):
            super().update(ids, texts)
            if self.fail:
                raise RuntimeError("text side failed after its write")

    vectors = doc_vectors()
    b = _BraidCore(text_index=FailsAfter(), vector_index=FailingVector())
    b.add(IDS, DOCS[:4], vectors[:4])
    text, vec = b.text_index, b.vector_index
    before_text, before_vec = text_state(text, tmp_path), vector_state(vec)
    text.fail = True
    with pytest.raises(RuntimeError, match="after its write"):
        b.add(["x", "z", "y"], ["zebra one", "zebra two", "tomato"], vectors[4:7])
    with pytest.raises(RuntimeError, match="after its write"):
        b.update(["d0"], ["zebra"], vectors[4:5])
    text.fail = False
    assert b.text_index is text
    assert text_state(text, tmp_path) == before_text
    assert vector_state(vec) == before_vec


OTHER_WRITES = {
    "fit": lambda s: s.fit(["kiwi zebra", "lime", "mango"]),
    "update of another id": lambda s: s.update(["b"], ["apple"]),
    "add of other ids": lambda s: s.add(["k"], ["apple tomato"]),
    "delete": lambda s: s.delete(["b"]),
}


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=lambda k: k.__name__)
@pytest.mark.parametrize(
    "covered", [("add", ["c", "c"]), ("update", ["a"]), ("delete", None), ("fit", None)], ids=lambda c: c[0]
)
@pytest.mark.parametrize("other", list(OTHER_WRITES))
def test_savepoint_spent_on_another_write_restores_exactly_or_is_refused(kind, covered, other, tmp_path):
    """A savepoint for one write, rolled back after a different write: the index
    goes back exactly to the savepoint's state, or the rollback is refused and the
    index keeps what the other write made of it; never a mix of the two."""
    side = kind()
    side.add(["a", "b", "z"], ["apple zebra", "tomato", "garden soup"])
    before = text_state(side, tmp_path)
    write, ids = covered
    sp = side._savepoint(ids, write)
    OTHER_WRITES[other](side)
    after = text_state(side, tmp_path)
    try:
        side._rollback(sp)
    except RuntimeError:
        assert text_state(side, tmp_path) == after
    else:
        assert text_state(side, tmp_path) == before


def _held_twice(kind):
    # Sides that hold "d1" twice, written directly (each side alone accepts a repeat).
    b = _BraidCore(text_index=kind(), vector_index=_KorvexCore())
    b.text_index.add(IDS + ["d1"], DOCS[:5])
    b.vector_index.add(IDS + ["d1"], doc_vectors()[:5])
    return b


# name -> (the write, the error it must raise and its message)
REFUSED = {
    "add repeating an id in its batch": (lambda b, v: b.add(["e", "f", "e"], DOCS[4:7], v[4:7]),
                                         ValueError, "IDs repeated in ids: ['e']. Each id may be added once."),
    "add of a held id": (lambda b, v: b.add(["e", "d2"], DOCS[4:6], v[4:6]),
                         ValueError, "IDs already in index: ['d2']. Use update() to replace."),
    "add of a held id, vectors only": (lambda b, v: b.add(["d3"], None, v[4:5]),
                                       ValueError, "IDs already in index: ['d3']"),
    "delete of an unknown id": (lambda b, v: b.delete(["d0", "nope"]), KeyError, "IDs not in index: {'nope'}"),
}


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=lambda k: k.__name__)
@pytest.mark.parametrize("write", list(REFUSED))
def test_writes_the_sides_would_part_on_are_refused_first(kind, write, tmp_path):
    call, error, message = REFUSED[write]
    b = hybrid(kind, 4)
    before = text_state(b.text_index, tmp_path), vector_state(b.vector_index)
    with pytest.raises(error) as info:
        call(b, doc_vectors())
    assert message in str(info.value)
    assert (text_state(b.text_index, tmp_path), vector_state(b.vector_index)) == before


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=lambda k: k.__name__)
def test_delete_of_an_id_a_side_holds_twice_is_refused(kind):
    b = _held_twice(kind)
    with pytest.raises(ValueError, match=r"IDs held more than once: \['d1'\]"):
        b.delete(["d0", "d1"])
    assert list(b.text_index.ids) == list(b.vector_index.ids) == IDS + ["d1"]
    b.delete(["d0", "d0", "d2"])  # a repeat within one delete removes its document once on both sides
    assert list(b.text_index.ids) == list(b.vector_index.ids) == ["d1", "d3", "d1"]
