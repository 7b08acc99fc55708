"""Streaming sharded index: shard building, snapshots, cross-shard search, persistence, threads."""

from __future__ import annotations

import gc
import json
import logging
import os
import pickle
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

from korvex_engine._registry import _ENGINE_REGISTRY, load_engine_from_directory
from korvex_engine._types import _Parameters
from korvex_engine.indexes import _sharded_impl
from korvex_engine.indexes._bm25_impl import _RelevanceCore
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._sharded_impl import _StreamingCore

from .conftest import DOCS, doc_vectors

VECS = doc_vectors(24)
TEXTS = [DOCS[i % len(DOCS)] + f" item{i}" for i in range(24)]


class RecordingKorvex(_KorvexCore):
    """The real vector index, remembering how it was built and fitted."""

    built = []
    fits = []

    def __init__(self, **kw):
        super().__init__(**kw)
        RecordingKorvex.built.append(kw)

    def fit(self, embeddings, parallel=False, params=None, **kw):
        RecordingKorvex.fits.append({"params": params, **kw})
        if params is None:
            return super().fit(embeddings, parallel=parallel)
        return super().fit(embeddings, parallel=parallel, params=params)


@pytest.fixture(autouse=True)
def _reset_recorders():
    RecordingKorvex.built.clear()
    RecordingKorvex.fits.clear()


def filled(batches=((0, 3), (3, 5)), **kw):
    s = _StreamingCore(**kw)
    for lo, hi in batches:
        s.add_batch(TEXTS[lo:hi], VECS[lo:hi])
    return s


# ---------------------------------------------------------------- construction

def test_new_index():
    s = _StreamingCore()
    assert (s.size, s.n_shards, s.is_trained, s.expected_recall) == (0, 0, False, None)
    assert (s.boundaries, s.fit_values, s.index_type, s.speed_preference) == (None, None, "streaming_hybrid", "balanced")
    with pytest.raises(AttributeError):
        s.size = 3
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(s)


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"speed_preference": None}, ValueError, r"^unknown speed preference None; pick one of \["),
        ({"speed_preference": 5}, TypeError, "Argument 'speed_preference'"),
        ({"top_k": 2**31}, OverflowError, None),
        ({"rrf_k": "x"}, TypeError, None),
        ({"n_candidates": 2**40}, OverflowError, None),
        ({"vector_index_cls": 3}, TypeError, None),
    ],
)
def test_constructor_rejects(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        _StreamingCore(**kwargs)


@pytest.mark.parametrize("n_candidates, expected", [(None, 5000), (64, 64)])
def test_quantised_shards_get_shortlist_width(n_candidates, expected):
    filled(((0, 3), (3, 5)), vector_index_cls=RecordingKorvex, n_candidates=n_candidates)
    assert RecordingKorvex.built == [{"n_candidates": expected}] * 2


def test_other_vector_classes_are_built_without_arguments():
    built = []

    class Plain:
        def __new__(cls, *args, **kw):
            built.append((args, kw))
            return _KorvexCore()

    filled(((0, 3),), vector_index_cls=Plain, n_candidates=64)
    assert built == [((), {})]


# ---------------------------------------------------------------- shard building

def test_batches_become_shards_sharing_the_first_quantisation():
    s = filled(((0, 3), (3, 5)), vector_index_cls=RecordingKorvex)
    assert (s.size, s.n_shards, s.is_trained) == (5, 2, True)
    first, second = RecordingKorvex.fits
    assert first["params"] is None
    assert isinstance(second["params"], _Parameters)
    assert second["params"].boundaries is s.boundaries and second["params"].fit_values is s.fit_values
    P, _ = s.search(TEXTS[4], VECS[4], k=5)
    assert set(P[P >= 0]) <= set(range(5))


def test_all_bytes_is_a_fresh_concatenation(tmp_path):
    s = filled(((0, 3), (3, 5)))
    s.save(str(tmp_path))
    all_bytes = np.load(tmp_path / "all_bytes.npy")
    assert all_bytes.shape == (5, VECS.shape[1]) and all_bytes.dtype == np.uint8
    cfg = json.loads((tmp_path / "config.json").read_text())
    assert (cfg["shard_sizes"], cfg["cumulative_offsets"], cfg["n_shards"]) == ([3, 2], [0, 3], 2)


def test_failed_batch_changes_nothing_and_next_batch_appends():
    class FailSecond(_KorvexCore):
        def fit(self, embeddings, parallel=False, params=None):
            if params is not None and len(embeddings) == 2:
                raise RuntimeError("vector fit failed")
            return super().fit(embeddings, parallel=parallel, params=params) if params is not None else \
                super().fit(embeddings, parallel=parallel)

    s = _StreamingCore(vector_index_cls=FailSecond)
    s.add_batch(TEXTS[:3], VECS[:3])
    with pytest.raises(RuntimeError, match="vector fit failed"):
        s.add_batch(TEXTS[3:5], VECS[3:5])
    assert (s.size, s.n_shards) == (3, 1)
    s.add_batch(TEXTS[3:6], VECS[3:6])
    assert (s.size, s.n_shards) == (6, 2)
    P, _ = s.search(TEXTS[5], VECS[5], k=3)
    assert P[0] == 5


@pytest.mark.parametrize(
    "corpus, vectors, exc, match",
    [
        (TEXTS[:3], VECS[:2], ValueError, "got 3 texts and 2 vector rows"),
        (tuple(TEXTS[:3]), VECS[:3], TypeError, "Argument 'corpus'"),
        ([], np.zeros((0, 8), np.float32), ValueError, "corpus cannot be empty"),
    ],
)
def test_bad_batches_leave_index_unchanged(corpus, vectors, exc, match):
    s = filled(((0, 3),))
    with pytest.raises(exc, match=match):
        s.add_batch(corpus, vectors)
    assert (s.size, s.n_shards) == (3, 1)


def test_expected_recall_is_lowest_shard_recall(fake_tuner):
    fake_tuner.recall = lambda n: {3: 0.91, 2: 0.87}.get(n)
    s = filled(((0, 3), (3, 5)))
    assert s.expected_recall == 0.87
    s.add_batch(TEXTS[5:9], VECS[5:9])  # a shard the tuner cannot vouch for
    assert s.expected_recall is None


def test_reentrant_read_inside_a_shard_build_sees_old_count():
    seen = []
    holder = {}

    class Peeking(_RelevanceCore):
        def fit(self, corpus, parallel=False):
            seen.append((holder["index"].n_shards, holder["index"].size))
            return super().fit(corpus, parallel=parallel)

    s = _StreamingCore(text_index_cls=Peeking)
    holder["index"] = s
    s.add_batch(TEXTS[:3], VECS[:3])
    s.add_batch(TEXTS[3:5], VECS[3:5])
    assert seen == [(0, 0), (1, 3)]


@pytest.mark.parametrize("held", [0, 1])
def test_append_inside_an_append_on_the_same_thread_is_refused(tmp_path, held):
    # Code run inside an append on its own thread (a signal handler, a text side's
    # own code): searches and saves see the index as it was; an append of the same
    # index is refused. It used to go ahead, and the outer append then committed
    # over it with stale offsets: positions mapped to the wrong documents, and the
    # save could not be loaded.
    seen = []
    holder = {"armed": False}

    class Nesting(_RelevanceCore):
        def fit(self, corpus, parallel=False):
            out = super().fit(corpus, parallel=parallel)
            if holder.pop("armed", False):
                s = holder["index"]
                seen.append(s.search(TEXTS[0], VECS[0], k=2)[0].tolist())
                s.save(str(tmp_path / "inner"))
                with pytest.raises(RuntimeError, match="this thread is appending to the streaming index"):
                    s.add_batch(TEXTS[7:9], VECS[7:9])
            return out

    s = _StreamingCore(text_index_cls=Nesting)
    holder["index"] = s
    ref = filled([(0, 3)][:held])
    if held:
        s.add_batch(TEXTS[:3], VECS[:3])
    holder["armed"] = True
    s.add_batch(TEXTS[3:6], VECS[3:6])
    assert "armed" not in holder and seen == [ref.search(TEXTS[0], VECS[0], k=2)[0].tolist()]
    assert _StreamingCore.load(str(tmp_path / "inner")).size == ref.size
    assert (s.n_shards, s.size) == (held + 1, held * 3 + 3)
    s.save(str(tmp_path / "outer"))
    cfg = json.loads((tmp_path / "outer" / "config.json").read_text())
    assert cfg["cumulative_offsets"] == [0, 3][: held + 1]
    assert _StreamingCore.load(str(tmp_path / "outer")).size == s.size


def test_reference_cycle_is_collected():
    class Sentinel:
        pass

    holder = {}

    class Owning(_RelevanceCore):
        def __init__(self):
            super().__init__()
            self.owner = holder["index"]  # index -> shard -> text side -> index
            self.sentinel = holder["sentinel"]

    holder["sentinel"] = Sentinel()
    ref = weakref.ref(holder["sentinel"])
    s = _StreamingCore(text_index_cls=Owning)
    holder["index"] = s
    s.add_batch(TEXTS[:3], VECS[:3])
    del s
    holder.clear()
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- search

def test_empty_index_returns_empty_arrays_whatever_the_arguments():
    s = _StreamingCore()
    for args in [("q", np.zeros(8)), (["a", "b"], np.zeros((2, 8)))]:
        P, S = s.search(*args, k=-5, batch_size="bad")
        assert P.shape == (0,) and P.dtype == np.int64 and S.dtype == np.float64


@pytest.mark.parametrize("query_vector", [VECS[4], VECS[4:5]])
def test_str_query_gives_flat_rows_list_query_gives_matrix(query_vector):
    s = filled()
    P, S = s.search(TEXTS[4], query_vector, k=4)
    assert P.shape == (4,) and S.shape == (4,) and P[0] == 4
    P2, S2 = s.search([TEXTS[4]], VECS[4:5], k=4)
    assert P2.shape == (1, 4)
    np.testing.assert_array_equal(P2[0], P)


def test_k_defaults_to_top_k_and_must_be_positive():
    s = filled(top_k=3)
    assert s.search(TEXTS[0], VECS[0])[0].shape == (3,)
    for k in (0, -2):
        with pytest.raises(ValueError, match="k must be a positive number"):
            s.search(TEXTS[0], VECS[0], k=k)
    with pytest.raises(ValueError, match="query_vector holds 1 rows"):
        s.search(TEXTS[:2], VECS[:1], k=2)


def test_candidates_split_into_shards(monkeypatch):
    s = filled(((0, 3), (3, 6), (6, 9)))
    P, _ = s.search(TEXTS[4], VECS[4], k=6, candidates=np.array([5, 3, 4, 4, 99, -1]))
    kept = P[P >= 0]
    assert len(kept) and set(kept) <= {3, 4, 5}
    again, _ = s.search(TEXTS[4], VECS[4], k=6, candidates=np.array([3, 4, 5]))
    np.testing.assert_array_equal(P, again)
    empty, scores = s.search([TEXTS[4], TEXTS[1]], VECS[[4, 1]], k=6, candidates=np.array([], np.int64))
    assert (empty == -1).all() and (scores == 0).all()


def test_process_batch_gets_stacked_shard_results(monkeypatch):
    s = filled(((0, 3), (3, 6), (6, 9)), rrf_k=7, alpha_text=0.2, alpha_vector=0.8)
    seen = []
    real = _sharded_impl._process_batch

    def spy(vp, vv, tp, ts, offsets, **kw):
        seen.append((vp, vv, tp, ts, offsets, kw))
        return real(vp, vv, tp, ts, offsets, **kw)

    monkeypatch.setattr(_sharded_impl, "_process_batch", spy)
    s.search([TEXTS[4], TEXTS[7]], VECS[[4, 7]], k=5, candidates=np.array([4, 5]))
    (vp, vv, tp, ts, offsets, kw), = seen
    assert kw == {"top_k": 5, "rrf_k": 7, "alpha_distance": 0.8, "alpha_bm25": 0.2}
    assert (vp.dtype, vv.dtype, tp.dtype, ts.dtype, offsets.dtype) == (np.int64, np.float32, np.int64, np.float64,
                                                                      np.int64)
    assert vp.shape[:2] == tp.shape[:2] == (3, 2)
    assert offsets.tolist() == [0, 3, 6]
    # Only shard 1 holds allowed documents: shards 0 and 2 contribute nothing.
    assert (tp[[0, 2]] == -1).all() and (vp[[0, 2]] == -1).all()
    assert set(tp[1][tp[1] >= 0]) <= {1, 2} and set(vp[1][vp[1] >= 0]) <= {1, 2}


def test_chunked_batch_equals_whole_batch():
    s = filled(((0, 5), (5, 12), (12, 20)))
    qs = TEXTS[:9]
    qv = VECS[:9]
    whole = s.search(qs, qv, k=4)
    for bs in (1, 2, 4):
        part = s.search(qs, qv, k=4, batch_size=bs)
        np.testing.assert_array_equal(part[0], whole[0])
        np.testing.assert_allclose(part[1], whole[1])
    with pytest.raises(ValueError, match="batch_size must be positive"):
        s.search(qs, qv, k=4, batch_size=0)


def test_text_scores_compare_across_shards():
    s = filled(((0, 8), (8, 16), (16, 24)))
    P, _ = s.search("durian smell controversy", VECS[3], k=3)
    assert P[0] in {3, 11, 19}


# ---------------------------------------------------------------- persistence

def test_save_load_round_trip(tmp_path):
    s = filled(((0, 3), (3, 7)), top_k=6, rrf_k=9, alpha_text=0.3, alpha_vector=0.6, n_candidates=77,
               speed_preference="fast")
    s.save("idx", base_dir=str(tmp_path))
    d = tmp_path / "idx"
    cfg = json.loads((d / "config.json").read_text())
    assert list(cfg) == ["index_type", "text_index_type", "vector_index_type", "n_shards", "shard_sizes",
                         "cumulative_offsets", "speed_preference", "top_k", "rrf_k", "alpha_text", "alpha_vector",
                         "n_candidates"]
    assert (cfg["text_index_type"], cfg["vector_index_type"], cfg["n_candidates"]) == ("relevance", "korvex", 77)
    assert sorted(p.name for p in d.iterdir()) == ["all_bytes.npy", "bin_edges.npy", "config.json", "medians.npy",
                                                   "shard_0000", "shard_0001"]
    t = load_engine_from_directory(str(d))
    assert type(t) is _StreamingCore and (t.size, t.n_shards, t.speed_preference) == (7, 2, "fast")
    np.testing.assert_array_equal(np.asarray(t.boundaries), np.asarray(s.boundaries))
    np.testing.assert_array_equal(np.asarray(t.fit_values), np.asarray(s.fit_values))
    q = VECS[[1, 5]]
    for a, b in zip(t.search(TEXTS[1:2] + TEXTS[5:6], q), s.search(TEXTS[1:2] + TEXTS[5:6], q)):
        np.testing.assert_array_equal(a, b)
    t.add_batch(TEXTS[7:9], VECS[7:9])  # loaded quantisation is reused
    assert t.n_shards == 3 and t.search(TEXTS[8], VECS[8], k=1)[0][0] == 8


def test_empty_index_round_trip(tmp_path):
    _StreamingCore().save(str(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json"]
    t = _StreamingCore.load(str(tmp_path))
    assert (t.n_shards, t.boundaries, t.fit_values) == (0, None, None)


def test_resave_removes_stale_shards_and_arrays(tmp_path):
    filled(((0, 2), (2, 4), (4, 6))).save(str(tmp_path))
    (tmp_path / "shard_notes").mkdir()
    filled(((0, 2),)).save(str(tmp_path))
    names = sorted(p.name for p in tmp_path.iterdir())
    assert names == ["all_bytes.npy", "bin_edges.npy", "config.json", "medians.npy", "shard_0000", "shard_notes"]
    _StreamingCore().save(str(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json", "shard_notes"]
    assert not list(tmp_path.glob(".*tmp"))


def test_resave_keeps_a_users_folder_named_like_a_shard(tmp_path):
    filled(((0, 2), (2, 4))).save(str(tmp_path))
    (tmp_path / "shard_0005").mkdir()
    (tmp_path / "shard_0005" / "photo.jpg").write_bytes(b"\xff\xd8 a photo")
    (tmp_path / "shard_0006").mkdir()
    (tmp_path / "shard_0006" / "config.json").write_text('{"index_type": "notes"}')
    filled(((0, 2),)).save(str(tmp_path))
    assert not (tmp_path / "shard_0001").exists()  # the earlier save's own shard goes
    assert (tmp_path / "shard_0005" / "photo.jpg").read_bytes() == b"\xff\xd8 a photo"
    assert (tmp_path / "shard_0006" / "config.json").exists()
    assert _StreamingCore.load(str(tmp_path)).n_shards == 1


def test_meta_json_and_legacy_keys(tmp_path, caplog):
    s = filled(((0, 3),))
    s.save(str(tmp_path))
    cfg = json.loads((tmp_path / "config.json").read_text())
    (tmp_path / "config.json").unlink()
    del cfg["n_candidates"]
    cfg.update({"k_hamming": 3000, "text_k": 50})
    (tmp_path / "meta.json").write_text(json.dumps(cfg))
    with caplog.at_level(logging.WARNING, logger="korvex_engine.indexes._sharded_impl"):
        t = _StreamingCore.load(str(tmp_path))
    assert [r.getMessage() for r in caplog.records if r.name == _sharded_impl.__name__] == [
        f"Index at '{tmp_path}' was saved with text_k=50, vector_k=None. Streaming indexes now take their search "
        "depths from the tuner only; the saved values are ignored."]
    t.save(str(tmp_path / "again"))
    assert json.loads((tmp_path / "again" / "config.json").read_text())["n_candidates"] == 3000


@pytest.mark.parametrize(
    "edit, exc, match",
    [
        (lambda c: c.pop("rrf_k"), KeyError, "rrf_k"),
        (lambda c: c.pop("shard_sizes"), KeyError, "shard_sizes"),
        (lambda c: c.update(shard_sizes=[3, 1]), ValueError, "one entry per shard"),
        (lambda c: c.update(cumulative_offsets=[5]), ValueError, "inconsistent shard layout"),
        (lambda c: c.update(shard_sizes=[4]), ValueError, "holds 3 documents"),
        (lambda c: c.update(n_shards="1"), TypeError, "n_shards"),
        (lambda c: c.update(n_shards=2, shard_sizes=[3, 0], cumulative_offsets=[0, 3]), FileNotFoundError, None),
    ],
)
def test_load_refuses_damaged_config(tmp_path, edit, exc, match):
    filled(((0, 3),)).save(str(tmp_path))
    cfg = json.loads((tmp_path / "config.json").read_text())
    edit(cfg)
    (tmp_path / "config.json").write_text(json.dumps(cfg))
    with pytest.raises(exc, match=match):
        _StreamingCore.load(str(tmp_path))


def test_unregistered_text_class_saves_as_relevance(tmp_path):
    class Local(_RelevanceCore):
        pass

    s = _StreamingCore(text_index_cls=Local)
    s.add_batch(TEXTS[:3], VECS[:3])
    s.save(str(tmp_path))
    assert json.loads((tmp_path / "config.json").read_text())["text_index_type"] == "relevance"
    t = _StreamingCore.load(str(tmp_path))
    t.add_batch(TEXTS[3:5], VECS[3:5])
    assert t.size == 5
    assert _ENGINE_REGISTRY["streaming_hybrid"] is _StreamingCore


def test_postings_text_shards_round_trip(tmp_path):
    # The postings text kind keeps no ids after a fit, so its shards report size 0
    # although they hold their batch; the saved layout must still load.
    lookup = _ENGINE_REGISTRY["lookup"]
    s = _StreamingCore(text_index_cls=lookup)
    s.add_batch(TEXTS[:3], VECS[:3])
    s.add_batch(TEXTS[3:5], VECS[3:5])
    s.save(str(tmp_path))
    assert json.loads((tmp_path / "config.json").read_text())["text_index_type"] == "lookup"
    t = _StreamingCore.load(str(tmp_path))
    assert (t.size, t.n_shards) == (5, 2)
    for a, b in zip(t.search(TEXTS[4], VECS[4], k=3), s.search(TEXTS[4], VECS[4], k=3)):
        np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------- threads

def expected_answers(batches, queries, qv, k):
    """Search results after each prefix of the batches (0 shards included)."""
    answers = [None]
    ref = _StreamingCore()
    for lo, hi in batches:
        ref.add_batch(TEXTS[lo:hi], VECS[lo:hi])
        answers.append(ref.search(queries, qv, k=k))
    return answers


@pytest.mark.parametrize("round_", range(3))
def test_readers_see_committed_states_while_batches_are_added(round_):
    batches = [(0, 4), (4, 9), (9, 15), (15, 24)]
    queries, qv, k = TEXTS[:6], VECS[:6], 5
    answers = expected_answers(batches, queries, qv, k)
    s = _StreamingCore()
    results, errors = [], []
    done = threading.Event()

    def reader():
        try:
            while not done.is_set():
                n_before = s.n_shards
                P, S = s.search(queries, qv, k=k)
                results.append((n_before, s.n_shards, P, S))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    def writer():
        try:
            for lo, hi in batches:
                s.add_batch(TEXTS[lo:hi], VECS[lo:hi])
        except BaseException as e:  # pragma: no cover
            errors.append(e)
        finally:
            done.set()

    threads = [threading.Thread(target=reader) for _ in range(4)] + [threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert not errors
    for n_before, n_after, P, S in results:
        if P.ndim == 1:  # no shard yet
            assert n_before == 0 and P.size == 0
            continue
        matches = [m for m in range(max(n_before, 1), n_after + 1)
                   if np.array_equal(P, answers[m][0]) and np.allclose(S, answers[m][1])]
        assert matches, "answer matches no committed shard list"
    final = s.search(queries, qv, k=k)
    np.testing.assert_array_equal(final[0], answers[-1][0])


def test_concurrent_add_batches_serialise(tmp_path):
    s = _StreamingCore()
    s.add_batch(TEXTS[:2], VECS[:2])
    threads = [threading.Thread(target=s.add_batch, args=(TEXTS[i:i + 2], VECS[i:i + 2])) for i in range(2, 12, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert (s.n_shards, s.size) == (6, 12)
    s.save(str(tmp_path))
    cfg = json.loads((tmp_path / "config.json").read_text())
    assert cfg["shard_sizes"] == [2] * 6 and cfg["cumulative_offsets"] == list(range(0, 12, 2))


# Checkpoints beside a feed. First in lockstep: in each save, once it has written
# its shards, the feed commits one append. Then a feed appending back to back while
# saves are made. Every save succeeds (each used to refuse to commit over the appends
# that ran meanwhile) and holds whole batches, the first ones of the feed: its answers
# are the live index's over that prefix. The feed loses nothing.
_SAVES_BESIDE_FEED = r"""
import os, sys, threading, time
import numpy as np
from korvex_engine.indexes import _sharded_impl
from korvex_engine.indexes._sharded_impl import _StreamingCore
directory, B, FED = sys.argv[1], 200, 12
rng = np.random.default_rng(7)
words = ["w%d" % i for i in range(3000)]
texts = [" ".join(words[j] for j in row) for row in rng.integers(0, len(words), (B * FED, 10)).tolist()]
vecs = rng.normal(size=(B * FED, 16)).astype(np.float32)
batch = lambda i: (texts[i * B:(i + 1) * B], vecs[i * B:(i + 1) * B])
write_config = _sharded_impl.write_config
turn = threading.Semaphore(0)

def appending(path, config):
    turn.release()
    while s.n_shards == config["n_shards"]:
        time.sleep(0.001)
    return write_config(path, config)

def lockstep(batches):
    for i in batches:
        turn.acquire()
        s.add_batch(*batch(i))

def back_to_back(batches):
    for i in batches:
        s.add_batch(*batch(i))

def saves_beside(feed, fed, saves):
    global s
    s = _StreamingCore()
    s.add_batch(*batch(0))
    feeder = threading.Thread(target=feed, args=(range(1, fed),), daemon=True)
    feeder.start()
    paths = [os.path.join(directory, "%s%d" % (feed.__name__, n)) for n in range(saves)]
    for path in paths:
        s.save(path)
    feeder.join()
    assert (s.n_shards, s.size) == (fed, fed * B)
    for path in paths:
        loaded = _StreamingCore.load(path)
        m = loaded.n_shards
        assert m >= 1 and loaded.size == m * B, (path, m, loaded.size)
        rows = [i * B + 3 for i in range(m)]
        got = loaded.search([texts[r] for r in rows], vecs[rows], k=5)
        want = s.search([texts[r] for r in rows], vecs[rows], k=5, candidates=np.arange(m * B))
        assert np.array_equal(got[0], want[0]) and np.allclose(got[1], want[1]), path

_sharded_impl.write_config = appending
saves_beside(lockstep, 4, 3)
_sharded_impl.write_config = write_config
saves_beside(back_to_back, FED, 3)
print("ok")
"""


def test_saves_beside_a_feed_hold_whole_batches(tmp_path):
    scale = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))
    proc = subprocess.run([sys.executable, "-P", "-c", _SAVES_BESIDE_FEED, str(tmp_path)],
                          capture_output=True, text=True, timeout=120 * scale)
    assert (proc.returncode, proc.stdout) == (0, "ok\n"), proc.stderr[-3000:]


@pytest.mark.parametrize("candidates", [None, np.array([1, 4]), np.array([], np.int64)])
def test_non_finite_query_vectors_are_refused(candidates):
    s = filled()
    q = VECS[[1, 4]].copy()
    q[0, 2] = np.nan
    for args in ((TEXTS[1], q[0]), (TEXTS[1:2] + TEXTS[4:5], q)):
        with pytest.raises(ValueError, match="^query vectors contains NaN or infinite values$"):
            s.search(*args, k=2, candidates=candidates)
    q[0, 2] = -np.inf
    with pytest.raises(ValueError, match="NaN or infinite"):
        s.search(TEXTS[1:2] + TEXTS[4:5], q, k=2, batch_size=1, candidates=candidates)
    assert s.search(TEXTS[4], VECS[4], k=1)[0][0] == 4
