import json
import math
import pickle

import numpy as np
import pytest

from korvex_engine.fusion import rrf
from korvex_engine.fusion.rrf import ReciprocalRankFusion


def ranked(*ids):
    return (np.asarray(ids, dtype=np.int64), np.zeros(len(ids)))


def assert_fused(result, ids, scores):
    got_ids, got_scores = result
    assert got_ids.dtype == np.int64 and got_scores.dtype == np.float64
    np.testing.assert_array_equal(got_ids, ids)
    np.testing.assert_allclose(got_scores, scores, rtol=0, atol=1e-15)


# ---- construction and settings ----------------------------------------------------


@pytest.mark.parametrize(
    "k, stored",
    [(2, 2), (0, 0), (2.9, 2), (True, 1), (np.int64(7), 7), (np.float32(3.5), 3)],
)
def test_k_is_converted_with_int(k, stored):
    r = ReciprocalRankFusion(k)
    assert r._k == stored and type(r._k) is int


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"k": "2"}, TypeError, "Argument 'k' has incorrect type (expected int, got str)"),
        ({"k": None}, TypeError, "Argument 'k' has incorrect type (expected int, got NoneType)"),
        ({"k": -1}, ValueError, "k must be >= 0, got -1"),
        ({"weights": (1.0, 2.0)}, TypeError, "Argument 'weights' has incorrect type (expected list, got tuple)"),
        ({"weights": []}, ValueError, "weights must be None or a non-empty list"),
        ({"weights": [1, float("nan")]}, ValueError, "weights must be finite, got [1.0, nan]"),
        ({"weights": [float("inf"), 1]}, ValueError, "weights must be finite, got [inf, 1.0]"),
        ({"weights": ["1.0"]}, TypeError, None),
    ],
)
def test_constructor_rejects(kwargs, exc, message):
    with pytest.raises(exc) as info:
        ReciprocalRankFusion(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_weights_become_a_new_list_of_floats():
    given = [1, 2, np.float32(0.5), True]
    r = ReciprocalRankFusion(weights=given)
    assert r._weights == [1.0, 2.0, 0.5, 1.0]
    assert all(type(w) is float for w in r._weights)
    assert r._weights is not given
    given.append(9)
    assert len(r._weights) == 4


def test_plain_class_without_slots_that_pickles():
    r = ReciprocalRankFusion(3, [0.5, 2.0])
    assert type(ReciprocalRankFusion) is type
    assert not hasattr(ReciprocalRankFusion, "__slots__")
    assert vars(r) == {"_k": 3, "_weights": [0.5, 2.0]}
    back = pickle.loads(pickle.dumps(r))
    assert back.config() == r.config()
    assert_fused(back([ranked(1, 2), ranked(2)], k=2), [2, 1], [0.5 / 5 + 2.0 / 4, 0.5 / 4])


def test_config_round_trip():
    r = ReciprocalRankFusion()
    assert r.config() == {"type": "rrf", "k": 2, "weights": None}
    assert list(r.config()) == ["type", "k", "weights"]
    assert r.config() is not r.config()

    w = ReciprocalRankFusion(5, [0.1, 1.0])
    cfg = w.config()
    assert cfg["weights"] is w._weights  # the object's own list, not a copy
    back = ReciprocalRankFusion.from_config(json.loads(json.dumps(cfg)))
    assert (back._k, back._weights) == (5, [0.1, 1.0])
    lists = [ranked(4, 1, 9), ranked(9, 4)]
    for got, want in zip(back(lists, k=4), w(lists, k=4)):
        np.testing.assert_array_equal(got, want)

    # JSON integers come back as float weights through the constructor's checks
    assert ReciprocalRankFusion.from_config({"type": "rrf", "k": 1, "weights": [1, 2]})._weights == [1.0, 2.0]


def test_from_config_builds_the_calling_subclass():
    class Mine(ReciprocalRankFusion):
        pass

    assert type(Mine.from_config({"type": "rrf", "k": 2, "weights": None})) is Mine


@pytest.mark.parametrize(
    "config, exc, message",
    [
        ({}, ValueError, "not a ReciprocalRankFusion config: {}"),
        ({"type": "max", "k": 2, "weights": None}, ValueError, None),
        ({"type": "rrf"}, KeyError, "'k'"),
        ({"type": "rrf", "k": 2}, KeyError, "'weights'"),
        ({"type": "rrf", "k": -3, "weights": None}, ValueError, "k must be >= 0, got -3"),
        ([("type", "rrf")], TypeError, "Argument 'config' has incorrect type (expected dict, got list)"),
    ],
)
def test_from_config_rejects(config, exc, message):
    with pytest.raises(exc) as info:
        ReciprocalRankFusion.from_config(config)
    if message is not None:
        assert str(info.value) == message


# ---- weights per call ---------------------------------------------------------------


def test_weights_for():
    two = ReciprocalRankFusion(weights=[0.1, 1.0])
    assert two._weights_for(1) == [1.0]
    assert two._weights_for(2) is two._weights
    assert ReciprocalRankFusion()._weights_for(3) == [1.0, 1.0, 1.0]
    assert ReciprocalRankFusion()._weights_for(0) == []
    with pytest.raises(ValueError, match=r"^ReciprocalRankFusion has 2 weight\(s\) but is fusing 3 result list\(s\); "
                                         r"pass one weight per list$"):
        two._weights_for(3)


# ---- one query ----------------------------------------------------------------------


@pytest.mark.parametrize("weights", [None, [1.0, 2.0], [3.0]])
@pytest.mark.parametrize("k", [0, 5, 2.5])
def test_empty_results_give_empty_arrays(weights, k):
    assert_fused(ReciprocalRankFusion(weights=weights)([], k=k), [], [])


def test_single_list_ignores_weights():
    r = ReciprocalRankFusion(weights=[5.0, 7.0])
    assert_fused(r([ranked(5, 3)], k=4), [5, 3, -1, -1], [1 / 3, 1 / 4, 0.0, 0.0])


def test_n_list_path_cutoffs_and_padding():
    r = ReciprocalRankFusion()
    assert_fused(r([ranked(5, 3)], k=0), [], [])
    assert_fused(r([ranked(1, 2), ranked(2, 3), ranked(9)], k=1), [2], [1 / 4 + 1 / 3])
    with pytest.raises(ValueError):
        r([ranked(5, 3)], k=-1)


@pytest.mark.parametrize("path", ["one", "two"])
def test_negative_ids_are_dropped_before_ranking(path):
    r = ReciprocalRankFusion()
    lists = [(np.array([-1, 7, -1, 4]), None)]
    if path == "two":
        lists.append(ranked())
    assert_fused(r(lists, k=3), [7, 4, -1], [1 / 3, 1 / 4, 0.0])


@pytest.mark.parametrize("path", ["one", "two"])
def test_repeated_id_counts_once_per_occurrence(path):
    r = ReciprocalRankFusion()
    lists = [ranked(8, 8, 1)]
    if path == "two":
        lists.append(ranked())
    assert_fused(r(lists, k=2), [8, 1], [1 / 3 + 1 / 4, 1 / 5])


def test_three_lists_tie_keeps_first_seen_order():
    r = ReciprocalRankFusion()
    assert_fused(r([ranked(1, 2), ranked(2, 1), ranked(3)], k=3), [1, 2, 3], [1 / 3 + 1 / 4] * 2 + [1 / 3])
    assert_fused(r([ranked(2, 1), ranked(1, 2), ranked(3)], k=3), [2, 1, 3], [1 / 3 + 1 / 4] * 2 + [1 / 3])


def test_two_lists_weighting_text_first():
    r = ReciprocalRankFusion(weights=[0.1, 1.0])
    ids, scores = r([ranked(1, 2), ranked(2, 1)], k=2)
    assert ids.tolist() == [2, 1]
    assert scores.tolist() == [0.1 / 4 + 1.0 / 3, 0.1 / 3 + 1.0 / 4]


def test_ids_of_any_shape_and_dtype_are_flattened():
    r = ReciprocalRankFusion()
    row = (np.array([[3, -1, 2]], dtype=np.int32), None)
    assert_fused(r([row, ranked(2)], k=2), [2, 3], [1 / 4 + 1 / 3, 1 / 3])
    assert_fused(r([([3.0, 2.0], None)], k=2), [3, 2], [1 / 3, 1 / 4])


def test_weight_count_must_match_number_of_lists():
    r = ReciprocalRankFusion(weights=[1.0, 2.0])
    with pytest.raises(ValueError, match=r"has 2 weight\(s\) but is fusing 3 result list\(s\)"):
        r([ranked(1), ranked(2), ranked(3)], k=2)
    with pytest.raises(ValueError, match=r"has 3 weight\(s\) but is fusing 2 result list\(s\)"):
        ReciprocalRankFusion(weights=[1.0, 2.0, 3.0]).fuse_batch(np.zeros((1, 1)), np.zeros((1, 1)), 1)


@pytest.mark.parametrize(
    "results, k, exc, message",
    [
        ((ranked(1),), 2, TypeError, "Argument 'results' has incorrect type (expected list, got tuple)"),
        ([ranked(1)], "2", TypeError, "Argument 'k' has incorrect type (expected int, got str)"),
        ([[[1], [0.5]], [[2], [0.5]]], 2, TypeError, "Expected tuple, got list"),
        ([ranked(1), None], 2, TypeError,
         "Argument 'result_b' has incorrect type (expected tuple, got NoneType)"),
        ([(), ranked(1)], 2, IndexError, None),
        ([ranked(1), ranked(2), (np.array([3]),)], 2, ValueError, "not enough values to unpack (expected 2, got 1)"),
    ],
)
def test_call_rejects(results, k, exc, message):
    with pytest.raises(exc) as info:
        ReciprocalRankFusion()(results, k=k)
    if message is not None:
        assert str(info.value) == message


def test_three_plain_lists_are_fused():
    r = ReciprocalRankFusion()
    ids, _ = r([[[1], [0.5]], [[2], [0.5]], [[1], [0.5]]], k=2)
    assert ids.tolist() == [1, 2]


def test_internal_methods_are_reached_through_the_instance():
    calls = []

    class Traced(ReciprocalRankFusion):
        def _fuse_two_numba(self, a, b, weights, k):
            calls.append(("two", weights, k))
            return super()._fuse_two_numba(a, b, weights, k)

        def _weights_for(self, n_results):
            calls.append(("weights", n_results))
            return super()._weights_for(n_results)

    Traced(weights=[2.0, 3.0])([ranked(1), ranked(1)], k=1.5)
    assert calls == [("weights", 2), ("two", [2.0, 3.0], 1)]


# ---- kernel path against the reference ---------------------------------------------


def random_list(rng, width):
    ids = rng.integers(-1, 40, size=width)  # -1 padding and repeats included
    return (ids, rng.random(width))


@pytest.mark.parametrize("constant", [0, 2, 60])
def test_kernel_and_reference_paths_agree(constant):
    rng = np.random.default_rng(constant)
    for trial in range(150):
        weights = rng.uniform(-1.0, 3.0, size=2).round(2).tolist() if trial % 3 else None
        r = ReciprocalRankFusion(constant, weights)
        a, b = random_list(rng, rng.integers(0, 30)), random_list(rng, rng.integers(0, 30))
        k = int(rng.integers(0, 50))
        kernel = r([a, b], k=k)
        reference = r._fuse_n_python([a, b], r._weights_for(2), k)
        np.testing.assert_array_equal(kernel[0], reference[0])
        np.testing.assert_array_equal(kernel[1], reference[1])  # bit-identical scores


@pytest.mark.parametrize("parallel", [False, True])
def test_fuse_batch_rows_rank_as_call(parallel):
    rng = np.random.default_rng(7)
    r = ReciprocalRankFusion(weights=[0.1, 1.0])
    ids_a = rng.integers(-1, 300, size=(64, 25)).astype(np.int32)
    ids_b = rng.integers(-1, 300, size=(64, 12))
    ids, scores = r.fuse_batch(ids_a, ids_b, 10, parallel)
    assert ids.shape == scores.shape == (64, 10)
    for q in range(64):
        want_ids, want_scores = r([(ids_a[q], None), (ids_b[q], None)], k=10)
        np.testing.assert_array_equal(ids[q], want_ids)
        np.testing.assert_array_equal(scores[q], want_scores)


def test_fuse_batch_needs_a_tuple_from_the_kernel(monkeypatch):
    r = ReciprocalRankFusion()
    seen = {}

    def fake(a, b, **kw):
        seen.update(kw, a_dtype=a.dtype, contiguous=a.flags.c_contiguous)
        return [a, b]

    monkeypatch.setattr(rrf, "_rrf_batch_kernel", fake)
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        r.fuse_batch(np.arange(6, dtype=np.int32).reshape(2, 3)[:, ::2], np.zeros((2, 1)), 3, parallel="yes")
    assert seen == {"k": 2, "top_k": 3, "alpha_distance": 1.0, "alpha_bm25": 1.0, "parallel": True,
                    "skip_negative": True, "a_dtype": np.int64, "contiguous": True}


def test_scores_match_the_formula():
    r = ReciprocalRankFusion(4, [0.25, 2.0])
    ids, scores = r([ranked(10, 20, 30), ranked(30, 40)], k=4)
    want = {10: 0.25 / 5, 20: 0.25 / 6, 30: 0.25 / 7 + 2.0 / 5, 40: 2.0 / 6}
    assert ids.tolist() == sorted(want, key=want.get, reverse=True)
    assert all(math.isclose(s, want[i]) for i, s in zip(ids.tolist(), scores.tolist()))
