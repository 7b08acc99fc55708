"""Hybrid index: construction and depths, cascade search, raw paths, writes, save/load."""

from __future__ import annotations

import gc
import json
import math
import pickle
import weakref

import numpy as np
import pytest

from korvex_engine._registry import load_engine_from_directory
from korvex_engine._types import SearchResult
from korvex_engine.fusion.rrf import ReciprocalRankFusion
from korvex_engine.indexes import _braid_impl
from korvex_engine.indexes._bm25_impl import _RelevanceCore
from korvex_engine.indexes._braid_impl import MAX_DEFAULT_SUB_K, _BraidCore
from korvex_engine.indexes._korvex_impl import _KorvexCore

from .conftest import FakeText, FakeVector, doc_vectors


def fake_braid(n_text=5, n_vec=None, **kw):
    text = FakeText(ids=[f"t{i}" for i in range(n_text)])
    vec = FakeVector(ids=[f"t{i}" for i in range(n_text if n_vec is None else n_vec)])
    return _BraidCore(text_index=text, vector_index=vec, **kw), text, vec


def calls_named(side, name):
    return [c for c in side.calls if c[0] == name]


# ---------------------------------------------------------------- construction

def test_defaults():
    b = _BraidCore()
    assert isinstance(b.text_index, _RelevanceCore)
    assert isinstance(b.vector_index, _KorvexCore)
    assert (b.index_type, b.size, b.expected_recall) == ("braid", 0, None)
    assert (b.text_k, b.vector_k, b.speed_preference) == (None, None, "balanced")
    assert b.is_trained is False
    assert b.boundaries is None and b.fit_values is None and b._params is None
    assert MAX_DEFAULT_SUB_K == 4096


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"top_k": 2**31}, OverflowError, "value too large to convert to int"),
        ({"top_k": "ten"}, TypeError, "an integer is required"),
        ({"alpha_text": "x"}, TypeError, None),
        ({"speed_preference": 5}, TypeError, "Argument 'speed_preference' has incorrect type"),
        ({"speed_preference": "warp"}, ValueError, r"^unknown speed preference 'warp'; pick one of \["),
        ({"speed_preference": None}, ValueError, r"^unknown speed preference None; pick one of \["),
        ({"alpha_text": float("nan")}, ValueError, r"weights must be finite, got \[nan, 1\.0\]"),
    ],
)
def test_constructor_rejects(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        _BraidCore(**kwargs)


def test_constructor_keeps_settings_unconverted():
    fusion = lambda pairs, k: (np.zeros(0, np.int64), np.zeros(0))  # noqa: E731
    b = _BraidCore(text_index=FakeText(), vector_index=FakeVector(), fusion=fusion, text_k="x",
                   alpha_text=float("nan"), top_k=7.9)
    assert b.text_k == "x"  # stored as given; only used when a search needs it


def test_attributes_are_read_only():
    b = _BraidCore()
    for name in ("text_k", "size", "speed_preference", "text_index"):
        with pytest.raises(AttributeError):
            setattr(b, name, 1)
    assert not hasattr(b, "ids")


@pytest.mark.parametrize("text_kind", ["lookup-unknown", None])
def test_tuner_falls_back_to_relevance(fake_tuner, text_kind):
    class Side(FakeText):
        pass

    if text_kind is None:
        Side.index_type = property(lambda self: (_ for _ in ()).throw(AttributeError("no kind")))
    else:
        Side.index_type = text_kind
    b = _BraidCore(text_index=Side(ids=["a"]), vector_index=FakeVector(ids=["a"]))
    assert fake_tuner.kinds == [text_kind, "relevance"]
    assert b.expected_recall == 0.9


def test_pickling_refused():
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(_BraidCore())


def test_reference_cycle_is_collected():
    text = FakeText()
    b = _BraidCore(text_index=text, vector_index=FakeVector())
    text.owner = b  # cycle: index -> side -> index
    ref = weakref.ref(text)
    del b, text
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- depths

def searched_depths(b, text, vec, k):
    text.calls.clear()
    vec.calls.clear()
    b.search("q", np.zeros(4, np.float32), k=k)
    return calls_named(text, "search_raw")[0][2]["k"], calls_named(vec, "search_raw")[0][2]["k"]


@pytest.mark.parametrize(
    "n_text, text_k, expected",
    [(20, 50, 20), (80, 50, 50), (80, 0, 0)],
)
def test_fixed_text_depth_is_capped_by_size(fake_tuner, n_text, text_k, expected):
    b, text, vec = fake_braid(n_text, text_k=text_k, vector_k=3)
    assert searched_depths(b, text, vec, 10)[0] == expected


def test_tuned_depths_use_query_k_and_text_size(fake_tuner):
    b, text, vec = fake_braid(1000, n_vec=25)
    assert searched_depths(b, text, vec, 10) == (30, 20)
    b2, text2, vec2 = fake_braid(1000, n_vec=15)
    assert searched_depths(b2, text2, vec2, 10) == (30, 15)  # vector depth capped by its size
    assert set(fake_tuner.predictions) == {(1000, 10, "balanced")}


def test_empty_sides_give_depth_one_without_tuner(fake_tuner):
    b, text, vec = fake_braid(0, n_vec=0)
    text.result = (np.full((1, 1), -1, np.int64), np.zeros((1, 1)))
    b.search("q", np.zeros(4), k=10)
    assert calls_named(text, "search_raw")[0][2]["k"] == 1
    assert calls_named(vec, "search_raw")[0][2]["k"] == 1
    assert fake_tuner.predictions == []


@pytest.mark.parametrize("k, n_vec, expected", [(5, 12, 5), (50, 12, 12), (0, 12, 1)])
def test_vector_depth_without_text_documents(fake_tuner, k, n_vec, expected):
    b, text, vec = fake_braid(0, n_vec=n_vec)
    b.search(None, np.zeros(4), k=k)
    assert calls_named(vec, "search_raw")[0][2]["k"] == expected


def test_expected_recall_raises_for_bad_top_k_once_filled(fake_tuner):
    b, _, _ = fake_braid(0, top_k=0)
    assert b.expected_recall is None
    b2, _, _ = fake_braid(3, top_k=0)
    with pytest.raises(ValueError, match="not a question this can answer"):
        b2.expected_recall


# ---------------------------------------------------------------- search forms

V1 = np.zeros(4, np.float32)


@pytest.mark.parametrize(
    "query_text, query_vector, shape",
    [
        ("q", V1, "flat"),
        ("q", V1[None, :], "flat"),
        (None, V1[None, :], "flat"),
        (["q"], None, [1]),
        (["q", "r", "s"], np.zeros((3, 4)), [3]),
        ("q", np.zeros((3, 4)), [3]),
        (("q", "r"), None, "empty-flat"),
        (None, None, "empty-flat"),
    ],
)
def test_result_shapes(fake_tuner, query_text, query_vector, shape):
    b, text, vec = fake_braid(5)
    out = b.search(query_text, query_vector, k=3)
    if shape == "flat":
        assert out and all(isinstance(r, SearchResult) for r in out)
    elif shape == "empty-flat":
        assert out == []
    else:
        assert len(out) == shape[0] and all(isinstance(row, list) for row in out)
    text_searched = bool(calls_named(text, "search_raw"))
    vector_batch = query_vector is not None and np.ndim(query_vector) == 2 and len(query_vector) > 1
    expected = isinstance(query_text, list) or (isinstance(query_text, str) and not vector_batch)
    assert text_searched == expected


def test_cascade_restricts_vector_side_to_text_hits(fake_tuner):
    b, text, vec = fake_braid(6)
    cands = np.array([1, 3, 5])
    b.search("q", V1, k=3, candidates=cands)
    t_call = calls_named(text, "search_raw")[0]
    v_call = calls_named(vec, "search_raw")[0]
    assert t_call[2]["candidates"] is cands
    cand_matrix = v_call[2]["candidates"]
    assert cand_matrix.shape[0] == 1 and cand_matrix.dtype == np.int64
    assert v_call[1][0].dtype == np.float32 and v_call[1][0].shape == (1, 4)


def test_without_text_stage_vector_side_gets_caller_candidates(fake_tuner):
    b, text, vec = fake_braid(6)
    cands = np.array([2, 4])
    b.search(None, V1, k=3, candidates=cands)
    assert calls_named(vec, "search_raw")[0][2]["candidates"] is cands
    b.search(None, V1, k=3)
    assert calls_named(vec, "search_raw")[1][2]["candidates"] is None


def test_text_call_omits_candidates_keyword_when_none(fake_tuner):
    seen = []

    class StrictText(FakeText):
        def search_raw(self, queries, **kw):
            seen.append(sorted(kw))
            return super().search_raw(queries, **kw)

    b = _BraidCore(text_index=StrictText(ids=["a", "b"]), vector_index=FakeVector(ids=["a", "b"]))
    b.search("q", None, k=2)
    b.search("q", None, k=2, candidates=np.array([1]))
    assert seen == [["k", "parallel"], ["candidates", "k", "parallel"]]


def test_ids_come_from_the_side_that_searched(fake_tuner):
    text = FakeText(ids=[])
    text.result = (np.array([[2, 0, -1]]), np.array([[3.0, 2.0, 0.0]]))
    vec = FakeVector(ids=["a", "b", "c"])
    b = _BraidCore(text_index=text, vector_index=vec)
    # Text side ran but holds no ids: decimal positions, even though the vector side has ids.
    assert [r.id for r in b.search("q", None, k=3)] == ["2", "0"]
    # No text stage: the vector side's ids.
    assert {r.id for r in b.search(None, V1, k=3)} <= {"a", "b", "c"}


def test_results_stop_at_first_empty_slot(fake_tuner):
    def fusion(pairs, k):
        return np.array([4, -1, 2]), np.array([1.0, 0.0, 0.5])

    b, text, _ = fake_braid(5, fusion=fusion)
    out = b.search("q", None, k=3)
    assert [(r.rank, r.id) for r in out] == [(0, "t4")]


def test_text_result_must_be_a_tuple(fake_tuner):
    b, text, _ = fake_braid(3)
    text.result = [np.zeros((1, 1), np.int64), np.zeros((1, 1))]
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        b.search("q", None, k=1)


def test_k_none_uses_top_k_and_k_is_converted(fake_tuner):
    b, text, vec = fake_braid(50, top_k=4, text_k=40, vector_k=40)
    assert len(b.search("q", None)) == 4
    assert len(b.search("q", None, k=2.9)) == 2
    with pytest.raises(TypeError, match="an integer is required"):
        b.search("q", None, k="3")
    with pytest.raises(OverflowError):
        b.search("q", None, k=2**31)


def test_plain_list_vector_raises_attribute_error(fake_tuner):
    b, _, _ = fake_braid(3)
    with pytest.raises(AttributeError):
        b.search("q", [0.0, 1.0])


@pytest.mark.parametrize("query_text, rows", [(["a", "b", "c"], 2), (["a", "b"], 1), ("a", 3)])
def test_batch_with_mismatched_rows_is_refused(fake_tuner, query_text, rows):
    b, text, vec = fake_braid(5)
    vectors = np.zeros((rows, 4), np.float32)
    if isinstance(query_text, str):
        # A str with several rows is a vector-only batch; that is not a mismatch.
        assert len(b.search(query_text, vectors, k=2)) == rows
        return
    with pytest.raises(ValueError, match="texts but query_vector holds"):
        b.search(query_text, vectors, k=2)
    with pytest.raises(ValueError, match="texts but query_vector holds"):
        b._retrieve_raw(query_text, vectors, 2)
    assert not calls_named(text, "search_raw") and not calls_named(vec, "search_raw")


# ---------------------------------------------------------------- batches and fusion

def test_batch_chunking_gives_the_same_rows(fake_tuner):
    b, text, vec = fake_braid(9)
    qs = [f"q{i}" for i in range(7)]
    vs = np.arange(28, dtype=np.float32).reshape(7, 4)
    whole = b.search(qs, vs, k=4)
    text.calls.clear()
    chunked = b.search(qs, vs, k=4, batch_size=2)
    assert chunked == whole
    assert [len(c[1][0]) for c in calls_named(text, "search_raw")] == [2, 2, 2, 1]


@pytest.mark.parametrize("batch_size, exc", [(0, ValueError), (-1, ValueError), (1.5, TypeError), (True, TypeError)])
def test_invalid_batch_size_raises_on_batches_only(fake_tuner, batch_size, exc):
    b, _, _ = fake_braid(4)
    assert b.search("q", V1, k=2, batch_size=batch_size)
    with pytest.raises(exc, match="batch_size must be"):
        b.search(["q", "r"], np.zeros((2, 4)), k=2, batch_size=batch_size)


def test_rrf_fuses_a_batch_in_one_call_custom_fusion_per_query(fake_tuner):
    calls = []

    class CountingRRF(ReciprocalRankFusion):
        def fuse_batch(self, a, b, k, parallel=False):
            calls.append(("batch", a.shape, b.shape, k, parallel))
            return super().fuse_batch(a, b, k, parallel)

    b, _, _ = fake_braid(6, fusion=CountingRRF(weights=[0.1, 1.0]))
    qs, vs = ["a", "b", "c"], np.zeros((3, 4))
    fast = b.search(qs, vs, k=3, parallel=True)
    assert len(calls) == 1 and calls[0][3:] == (3, True)

    def custom(pairs, k):
        calls.append(("one", len(pairs)))
        return ReciprocalRankFusion(weights=[0.1, 1.0])(pairs, k=k)

    b2, _, _ = fake_braid(6, fusion=custom)
    slow = b2.search(qs, vs, k=3)
    assert calls[1:] == [("one", 2)] * 3
    assert slow == fast


def test_one_sided_query_keeps_side_order(fake_tuner):
    b, text, _ = fake_braid(6)
    text.result = (np.array([[5, 1, 3]]), np.array([[9.0, 5.0, 1.0]]))
    assert [r.id for r in b.search("q", None, k=3)] == ["t5", "t1", "t3"]


# ---------------------------------------------------------------- raw paths

def test_retrieve_raw_returns_side_arrays_unchanged(fake_tuner):
    b, text, vec = fake_braid(5)
    T = (np.array([[1, 0, -1]]), np.array([[2.0, 1.0, 0.0]]))
    text.result = T
    qv = np.ones((1, 4), np.float64)
    out = b._retrieve_raw(["q"], qv, 3, False, np.array([0, 1]))
    assert out[0] is T[0] and out[1] is T[1]
    v_call = calls_named(vec, "search_raw")[0]
    assert v_call[1][0] is qv  # not converted
    assert v_call[2]["candidates"] is T[0]


def test_search_raw_fuses_with_constant_60_through_retrieve_raw(fake_tuner, monkeypatch):
    seen = {}

    def fake_merge(a, b, **kw):
        seen["args"] = (a, b)
        seen["kw"] = kw
        return np.zeros((1, kw["top_k"]), np.int64), np.zeros((1, kw["top_k"]))

    monkeypatch.setattr(_braid_impl, "fuse_results", fake_merge)

    class Sub(_BraidCore):
        def _retrieve_raw(self, qt, qv, k=None, parallel=False, candidates=None):
            return (np.array([[3, 1]], np.int32), None, np.array([[1]], np.int32), None)

    b = Sub(text_index=FakeText(ids=["a"]), vector_index=FakeVector(ids=["a"]), alpha_text=0.3, alpha_vector=0.7,
            fusion=ReciprocalRankFusion(k=2, weights=[1.0, 1.0]))
    P, S = b._search_raw(["q"], np.zeros((1, 4)), 5, 1)
    assert P.shape == (1, 5)
    assert seen["kw"] == {"k": 60, "top_k": 5, "alpha_distance": 0.7, "alpha_bm25": 0.3, "parallel": True}
    assert all(a.dtype == np.int64 for a in seen["args"])


def test_search_raw_with_real_kernel_pads_to_k(fake_tuner):
    b, text, _ = fake_braid(5)
    text.result = (np.array([[2, -1]]), np.array([[1.0, 0.0]]))
    P, S = b._search_raw(["q"], np.zeros((1, 4)), 4)
    assert P.shape == (1, 4) and P.dtype == np.int64 and S.dtype == np.float64
    assert P[0, 0] == 2 and (P[0, 1:] == -1).all() and (S[0, 1:] == 0).all()


# ---------------------------------------------------------------- writes

def test_add_calls_both_sides_in_order(fake_tuner):
    b, text, vec = fake_braid(2)
    vectors = np.zeros((2, 4))
    b.add(["x", "y"], ("tx", "ty"), vectors, parallel=1)
    assert text.calls[-1] == ("add", (["x", "y"], ["tx", "ty"], True), {})
    assert vec.calls[-1][0] == "add" and vec.calls[-1][1][2] is True
    assert b.size == 4


@pytest.mark.parametrize(
    "args, exc, match",
    [
        (({"x"}, ["t"], None), TypeError, "Argument 'ids' has incorrect type"),
        ((["x", "y"], ["t"], None), ValueError, "got 2 ids and 1 texts"),
        ((["x"], ["t"], np.zeros((2, 4))), ValueError, "got 1 ids and 2 vectors"),
        ((["x", "y"], None, np.zeros(4)), ValueError, "got 2 ids and 1 vectors"),
    ],
)
def test_add_checks_before_any_side_changes(fake_tuner, args, exc, match):
    b, text, vec = fake_braid(2)
    with pytest.raises(exc, match=match):
        b.add(*args)
    assert text.calls == [] and vec.calls == []


def test_add_one_side_or_none(fake_tuner):
    b, text, vec = fake_braid(2)
    b.add(["x"], texts=["t"])
    assert text.names() == ["add"] and vec.names() == []
    b.add([])
    assert text.names() == ["add"] and vec.names() == []


def test_failed_vector_add_is_undone_on_text_side(fake_tuner):
    b, text, vec = fake_braid(3)
    vec.fail = "add"
    with pytest.raises(RuntimeError, match="vector add failed"):
        b.add(["x", "y"], ["tx", "ty"], np.zeros((2, 4)))
    assert text.names() == ["add", "delete"] and text.calls[-1][1][0] == ["x", "y"]
    assert text.ids == ["t0", "t1", "t2"]


def test_failed_vector_add_on_empty_real_text_side_is_undone(fake_tuner, corpus):
    docs, _ = corpus
    text = _RelevanceCore()
    b = _BraidCore(text_index=text, vector_index=FakeVector(fail="add"))
    with pytest.raises(RuntimeError):
        b.add(["a", "b"], docs[:2], np.zeros((2, 4)))
    assert b.size == 0 and b.text_index.size == 0


def test_failed_vector_update_restores_texts(fake_tuner, corpus):
    docs, vecs = corpus
    text = _RelevanceCore()
    text.add(["a", "b", "c"], docs[:3])
    b = _BraidCore(text_index=text, vector_index=FakeVector(ids=["a", "b", "c"], fail="update"))
    with pytest.raises(RuntimeError):
        b.update(["b"], ["zebra stripes"], vecs[:1])
    P, S = b.text_index.search_raw(["banana"], k=1)
    assert P[0, 0] == 1 and S[0, 0] > 0  # the old text of "b" is searchable again
    _, S = b.text_index.search_raw(["zebra"], k=1)
    assert S[0, 0] == 0


def test_update_refuses_ids_the_vector_side_lacks(fake_tuner, corpus):
    docs, vecs = corpus
    text = _RelevanceCore()
    text.add(["a", "b"], docs[:2])
    vec = FakeVector(ids=["a"])
    b = _BraidCore(text_index=text, vector_index=vec)
    with pytest.raises(KeyError, match="'b'"):
        b.update(["b"], ["new text"], vecs[:1])
    assert vec.calls == []
    # An id neither side holds gets the text side's own error, before the vector side.
    with pytest.raises(ValueError, match="not found in index"):
        b.update(["zzz"], ["new text"], vecs[:1])
    assert vec.calls == []


def test_update_and_delete_route_and_check(fake_tuner):
    b, text, vec = fake_braid(4)
    b.update(["t1"], vectors=np.zeros((1, 4)))
    assert text.names() == [] and vec.names() == ["update"]
    with pytest.raises(ValueError, match="got 1 ids and 2 texts"):
        b.update(["t1"], ["a", "b"])
    with pytest.raises(KeyError, match=r"IDs not in index: \{'nope'\}"):
        b.delete(["t1", "nope"])
    vec._ids.remove("t2")  # sides out of step: the vector side lacks t2
    with pytest.raises(KeyError, match=r"IDs not in index: \{'t2'\}"):
        b.delete(["t2"])
    assert text.ids == ["t0", "t1", "t2", "t3"]
    b.delete([])
    b.delete(["t1", "t1"])
    assert text.calls[-1] == ("delete", (["t1", "t1"],), {}) and vec.calls[-1] == ("delete", (["t1", "t1"],), {})
    with pytest.raises(TypeError):
        b.delete(None)


def test_fit_passes_params_only_when_given(fake_tuner):
    b, text, vec = fake_braid(0)
    b.fit(["a", "b"], np.zeros((2, 4)))
    assert "params" not in vec.calls[-1][2]
    marker = object()
    b.fit(["a", "b"], np.zeros((2, 4)), True, marker)
    assert vec.calls[-1][2] == {"parallel": True, "params": marker}
    with pytest.raises(ValueError, match="corpus and vectors must be the same length"):
        b.fit(["a"], np.zeros((2, 4)))
    with pytest.raises(TypeError, match="Argument 'corpus'"):
        b.fit(("a",), np.zeros((1, 4)))


# ---------------------------------------------------------------- real sides

@pytest.fixture
def real(corpus):
    docs, vecs = corpus
    b = _BraidCore()
    b.add([f"d{i}" for i in range(len(docs))], docs, vecs)
    return b, docs, vecs


def test_real_sides_find_the_matching_document(real):
    b, docs, vecs = real
    assert b.size == len(docs) and b.is_trained
    out = b.search("durian market", vecs[3], k=3)
    assert out[0].id == "d3"
    batch = b.search(["apple pie", "cherry blossom"], vecs[[4, 2]], k=2)
    assert [row[0].id for row in batch] == ["d4", "d2"]
    cand = b.search("apple", vecs[0], k=5, candidates=np.array([4, 5]))
    assert {r.id for r in cand} <= {"d4", "d5"} and cand[0].id == "d4"
    assert b.search("apple", vecs[0], k=5, candidates=np.array([], np.int64)) == []
    assert isinstance(b._params.boundaries, object) and b.boundaries is None


def test_real_write_mismatch_leaves_both_sides(real):
    b, docs, vecs = real
    with pytest.raises(ValueError, match="dimension"):
        b.add(["new"], ["fresh text"], np.zeros((1, 3), np.float32))
    with pytest.raises(ValueError):
        b.add(["new"], ["fresh text"], np.full((1, 8), np.nan, np.float32))
    assert b.text_index.size == b.vector_index.size == len(docs)
    b.delete(["d1"])
    assert b.text_index.ids == b.vector_index.ids == [f"d{i}" for i in range(len(docs)) if i != 1]


def test_save_load_round_trip(real, tmp_path):
    b, docs, vecs = real
    b2 = _BraidCore(text_index=b.text_index, vector_index=b.vector_index, text_k=6, vector_k=None, top_k=7,
                    alpha_text=0.25, alpha_vector=0.75, speed_preference="fast",
                    fusion=ReciprocalRankFusion(k=5, weights=[0.5, 2.0]))
    b2.save("idx", base_dir=str(tmp_path))
    cfg = json.loads((tmp_path / "idx" / "config.json").read_text())
    assert list(cfg) == ["index_type", "text_index_type", "vector_index_type", "text_k", "vector_k", "top_k",
                         "alpha_text", "alpha_vector", "speed_preference", "fusion"]
    assert cfg["fusion"] == {"type": "rrf", "k": 5, "weights": [0.5, 2.0]}
    loaded = load_engine_from_directory(str(tmp_path / "idx"))
    assert type(loaded) is _BraidCore
    assert (loaded.text_k, loaded.vector_k, loaded.speed_preference) == (6, None, "fast")
    q = vecs[[0, 5]]
    assert loaded.search(["apple", "banana"], q) == b2.search(["apple", "banana"], q)
    b2.save(str(tmp_path / "idx"))  # saving again into an existing directory works


def test_load_defaults_and_subclass(real, tmp_path):
    b, _, vecs = real
    b.save(str(tmp_path))
    (tmp_path / "config.json").write_text(json.dumps({"index_type": "braid"}))

    class Sub(_BraidCore):
        pass

    loaded = Sub.load(str(tmp_path))
    assert type(loaded) is Sub
    assert (loaded.text_k, loaded.speed_preference) == (None, "balanced")
    assert loaded.search("apple", vecs[0]) == b.search("apple", vecs[0])


def test_save_refuses_custom_fusion_before_touching_disk(tmp_path):
    b = _BraidCore(fusion=lambda pairs, k: None)
    with pytest.raises(TypeError, match=r"custom fusion \(function\); only ReciprocalRankFusion is persisted"):
        b.save(str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()
    with pytest.raises(TypeError, match="Argument 'directory'"):
        _BraidCore().save(tmp_path)


def test_unfitted_vector_side_refuses_save_without_config(tmp_path):
    with pytest.raises(RuntimeError, match="Cannot save an unfitted"):
        _BraidCore().save(str(tmp_path / "x"))
    assert not (tmp_path / "x" / "config.json").exists()


def test_nan_weight_reaches_fusion_check():
    assert math.isnan(float("nan"))
    with pytest.raises(ValueError, match="weights must be finite"):
        _BraidCore(alpha_vector=float("inf"))


def test_vectors_of_any_float_dtype(real):
    b, _, vecs = real
    assert b.search(None, vecs[2].astype(np.float64), k=1)[0].id == "d2"
    assert doc_vectors().dtype == np.float32


def test_postings_text_side_round_trip(tmp_path, corpus):
    from korvex_engine.indexes._posting_impl import _TextCore

    docs, vecs = corpus
    b = _BraidCore(text_index=_TextCore())
    b.add([f"d{i}" for i in range(len(docs))], docs, vecs)
    assert b.search("durian market", vecs[3], k=2)[0].id == "d3"
    b.save(str(tmp_path))
    assert json.loads((tmp_path / "config.json").read_text())["text_index_type"] == "lookup"
    loaded = load_engine_from_directory(str(tmp_path))
    assert type(loaded.text_index) is _TextCore
    assert loaded.search(["cherry blossom"], vecs[2:3], k=3) == b.search(["cherry blossom"], vecs[2:3], k=3)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_query_vectors_are_refused(real, bad):
    b, _, vecs = real
    q = vecs[[0, 1]].copy()
    q[1, 0] = bad
    calls = [
        lambda: b.search("apple", q[1], k=3),
        lambda: b.search(None, q[1], k=3),
        lambda: b.search(["apple", "banana"], q, k=3),
        lambda: b.search(["apple", "banana"], q, k=3, batch_size=1),
        lambda: b._retrieve_raw(["apple", "banana"], q, 3, False, None),
        lambda: b._search_raw(["apple", "banana"], q, 3, False, None),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="query vectors contains NaN or infinite values"):
            call()
    assert b.search("apple", q[0], k=1)[0].id == "d0"
