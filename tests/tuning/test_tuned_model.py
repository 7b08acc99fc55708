import gc
import math
import pickle

import numpy as np
import pytest

from korvex_engine.tuning._depth_tuner import TunedModel


def grid(C=3, K=2, D=4, **overrides):
    """A small consistent model: C corpus nodes, K cutoff nodes, D depth nodes."""
    arrays = {
        "corpus_size": np.array([1000, 10000, 100000, 1000000][:C]),
        "cutoff": np.array([10, 100, 1000][:K]),
        "depth": np.array([10, 100, 1000, 4000, 8000][:D]),
        "recall": np.full((C, K, D), 30000, np.uint16),
        "recall_range": np.array([0.0, 1.0]),
        "recall_at_deep_end": np.full((C, K), 0.95, np.float32),
        "recall_at_cutoff": np.full((C, K), 0.25, np.float32),
        "recall_needs_corpus": np.full(K, 1000),
        "log_value_per_candidate": np.tile(np.linspace(60000, 0, D).astype(np.uint16), (C, K, 1)),
        "log_value_range": np.array([-20.0, 0.0]),
        "deepest_depth": np.array([100.0, 400.0, 1600.0, 6400.0][:C]),
        "vector_k": np.array([50, 400, 900][:K]),
        "price": np.array([1e-2, 1e-4, 1e-7]),
        "speed_preference": np.array(["fast", "balanced", "accurate"]),
    }
    arrays.update(overrides)
    return arrays


def save(tmp_path, arrays, name="model.npz"):
    path = tmp_path / name
    np.savez(path, **arrays)
    return path


# ---- construction and loading --------------------------------------------------------


def test_load_two_nodes_per_axis_and_extra_members(tmp_path):
    path = save(tmp_path, grid(C=2, K=2, D=2, notes=np.arange(3)))
    model = TunedModel.load(str(path))
    assert model.speed_preferences == ["fast", "balanced", "accurate"]
    assert all(type(p) is str for p in model.speed_preferences)
    assert model.predict_one(5000, 10).top_k == 10


def test_load_on_a_subclass_gives_the_subclass(tmp_path):
    class Mine(TunedModel):
        pass

    assert type(Mine.load(save(tmp_path, grid()))) is Mine


@pytest.mark.parametrize("axis", ["corpus_size", "cutoff", "depth"])
def test_one_node_fails_before_other_arrays_are_read(axis):
    arrays = grid(**{axis: np.array([10])})
    del arrays["recall"], arrays["price"]
    with pytest.raises(ValueError, match="^a tuned model needs at least two nodes on every axis$"):
        TunedModel(arrays)


def test_missing_price_is_reported_after_earlier_arrays():
    arrays = grid()
    del arrays["price"]
    with pytest.raises(KeyError, match="price"):
        TunedModel(arrays)
    arrays["recall_at_cutoff"] = np.zeros(2, np.float32)  # an earlier array fails first
    with pytest.raises(ValueError, match=r"Buffer has wrong number of dimensions \(expected 2, got 1\)"):
        TunedModel(arrays)


def test_float_axis_nodes_are_truncated():
    truncated = TunedModel(grid(corpus_size=np.array([1000.9, 10000.7, 100000.2]), cutoff=np.array([10.5, 100.99])))
    plain = TunedModel(grid())
    for n, k in [(1000, 10), (3162, 40), (10000, 55), (50, 5)]:
        assert truncated.predict_one(n, k) == plain.predict_one(n, k)


@pytest.mark.parametrize(
    "value, message",
    [
        (np.array([0.0, 1.0], np.float32), None),
        ([0.0, 0.5, 1.0], "too many values to unpack (expected 2)"),
        ([1.0], "need more than 1 value to unpack"),
        ([], "need more than 0 values to unpack"),
    ],
)
def test_range_unpacking(value, message):
    arrays = grid(recall_range=value)
    if message is None:
        TunedModel(arrays)
    else:
        with pytest.raises(ValueError) as info:
            TunedModel(arrays)
        assert str(info.value) == message


def test_speed_preferences_list_semantics():
    names = ["fast", "balanced", "accurate"]
    model = TunedModel(grid(speed_preference=names))
    got = model.speed_preferences
    assert got is model.speed_preferences
    assert all(a is b for a, b in zip(got, names))  # plain str objects are kept
    got.reverse()  # the model's own list: later predictions see the change
    assert model.predict_one(10000, 10, "accurate").text_k == TunedModel(grid()).predict_one(10000, 10, "fast").text_k
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        model.speed_preferences = ("fast",)
    model.speed_preferences = None
    assert model.speed_preferences is None
    model.speed_preferences = ["fast"]
    del model.speed_preferences
    assert model.speed_preferences is None
    with pytest.raises(TypeError):
        model.predict_one(10000, 10, "fast")


def test_speed_preferences_take_part_in_gc():
    model = TunedModel(grid())
    assert model.speed_preferences in gc.get_referents(model)


@pytest.mark.parametrize(
    "arrays, exc, message",
    [
        (type("Sub", (dict,), {})(grid()), TypeError,
         "Argument 'arrays' has incorrect type (expected dict, got Sub)"),
        (None, TypeError, "'NoneType' object is not subscriptable"),
        ({}, KeyError, "'corpus_size'"),
        (grid(recall=np.zeros((3, 2), np.uint16)), ValueError,
         "Buffer has wrong number of dimensions (expected 3, got 2)"),
    ],
)
def test_construction_errors(arrays, exc, message):
    with pytest.raises(exc) as info:
        TunedModel(arrays)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "overrides, what",
    [
        ({"recall": np.zeros((3, 2, 3), np.uint16)}, "'recall' has shape (3, 2, 3), the axes need (3, 2, 4)"),
        ({"log_value_per_candidate": np.zeros((2, 2, 4), np.uint16)}, "'log_value_per_candidate' has shape"),
        ({"recall_at_deep_end": np.zeros((3, 3), np.float32)}, "'recall_at_deep_end' has shape"),
        ({"recall_at_cutoff": np.zeros((2, 2), np.float32)}, "'recall_at_cutoff' has shape"),
        ({"recall_needs_corpus": np.zeros(1, np.int64)}, "'recall_needs_corpus' has shape (1,), the axes need (2,)"),
        ({"deepest_depth": np.ones(2)}, "'deepest_depth' has shape"),
        ({"vector_k": np.ones(5, np.int64)}, "'vector_k' has shape"),
        ({"price": np.ones(2)}, "'price' has shape (2,), the axes need (3,)"),
        ({"depth": np.array([10, 100, 100, 4000])}, "'depth' must be strictly ascending"),
        ({"cutoff": np.array([100, 10])}, "'cutoff' must be strictly ascending"),
        ({"corpus_size": np.array([0, 10000, 100000])}, "'corpus_size' must hold positive nodes"),
        ({"log_value_range": np.array([np.nan, 0.0])}, "'log_value_range' must be finite"),
    ],
)
def test_malformed_models_are_refused(overrides, what):
    with pytest.raises(ValueError) as info:
        TunedModel(grid(**overrides))
    assert str(info.value).startswith("malformed tuned model: " + what)


def test_failed_reconstruction_leaves_model_unusable():
    model = TunedModel(grid())
    with pytest.raises(KeyError):
        model.__init__({"corpus_size": [1, 2], "cutoff": [1, 2], "depth": [1, 2]})
    with pytest.raises(RuntimeError):
        model.predict_one(1000, 10)
    model.__init__(grid())
    assert model.predict_one(1000, 10).top_k == 10


def test_load_refuses_pickles_and_non_archives(tmp_path):
    arrays = grid()
    arrays["extra"] = np.array([{"a": 1}], dtype=object)
    with pytest.raises(ValueError, match="allow_pickle"):
        TunedModel.load(save(tmp_path, arrays, "pickled.npz"))
    single = tmp_path / "single.npy"
    np.save(single, np.arange(3))
    with pytest.raises(AttributeError, match="__exit__"):
        TunedModel.load(single)
    with pytest.raises(OSError):
        TunedModel.load(tmp_path / "missing.npz")


# A caller's timer whose handler raises, landing inside the read of a model file
# (zipfile's scan of the archive, numpy's header parse, the archive's close), was taken
# for a damaged file ("File is not a zip file", "descr is not a valid dtype
# descriptor") or printed as ignored and lost. The handlers wait for the read, and the
# caller gets its own exception right after it; the next load reads the file.
# (zipfile turns an OSError such as TimeoutError into BadZipFile, numpy a TypeError
# into ValueError.)
@pytest.mark.parametrize("module, name, base", [("zipfile", "_EndRecData", TimeoutError),
                                                ("numpy.lib._format_impl", "descr_to_dtype", TypeError),
                                                ("numpy.lib._npyio_impl", "NpzFile.__del__", Exception)])
def test_a_timer_inside_the_read_reaches_the_caller_as_itself(tmp_path, monkeypatch, module, name, base):
    import importlib
    import signal

    path = save(tmp_path, grid())
    owner = importlib.import_module(module)
    if "." in name:
        owner, name = getattr(owner, name.split(".")[0]), name.split(".")[1]
    real, fired = getattr(owner, name), []

    def trapped(*args, **kwargs):
        if not fired:
            fired.append(1)
            signal.raise_signal(signal.SIGALRM)
        return real(*args, **kwargs)

    class Timeout(base):
        pass

    def on_alarm(*_):
        raise Timeout()

    unraisable = []
    monkeypatch.setattr(owner, name, trapped)
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        with pytest.raises(Timeout):
            TunedModel.load(path)
        gc.collect()
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert fired and not unraisable
    assert TunedModel.load(path).predict_one(1000, 10).top_k == 10


def test_model_refuses_pickling():
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(TunedModel(grid()))


# ---- prediction ----------------------------------------------------------------------


def deep_end_of(n):
    """Text depth with a price of 0: always the deep end (status 1)."""
    model = TunedModel(grid(C=3, price=np.array([0.0, 1e-4, 1e-7])))
    return model.predict_one(n, 1, "fast")


@pytest.mark.parametrize(
    "n, text_k",
    [
        (10000, 400),      # node 1 alone
        (3162, 200),       # nodes 0 and 1, weights ~0.50004 / ~0.49996
        (100, 25),         # weights 2 and -1: 100**2 / 400
        (1000000, 6400),   # weights -1 and 2: 1600**2 / 400
    ],
)
def test_corpus_bracket_interpolates_and_extrapolates_in_log_space(n, text_k):
    result = deep_end_of(n)
    assert result.text_k == text_k
    if n >= 1000:
        assert result.expected_recall == pytest.approx(0.95)  # read from recall_at_deep_end


@pytest.mark.parametrize("k, vector_k", [(40, 167), (55, 225), (5, 31), (1000, 3900), (10, 50), (100, 400)])
def test_vector_depth_is_linear_over_cutoffs(k, vector_k):
    model = TunedModel(grid())
    assert model.predict_one(10**7, k).vector_k == vector_k


@pytest.mark.parametrize("vk_hi, rounded", [(5, 2), (7, 4), (9, 4), (11, 6)])
def test_rounding_halves_to_even(vk_hi, rounded):
    model = TunedModel(grid(cutoff=np.array([10, 20]), vector_k=np.array([0, vk_hi])))
    assert model.predict_one(10**6, 15).vector_k == rounded


def test_price_at_or_above_the_peak_stops_at_the_peak():
    # the curve's largest value occurs at depth nodes 1 and 2: the first one wins
    values = np.tile(np.array([100, 200, 200, 50], np.uint16), (3, 2, 1))
    model = TunedModel(grid(log_value_per_candidate=values, price=np.array([1.0, 1e-4, 1e-7])))
    result = model.predict_one(10000, 10, "fast")
    assert (result.text_k, result.expected_recall) == (100, pytest.approx(30000 / 65535))


def test_price_below_the_curve_takes_the_deep_end():
    model = TunedModel(grid(price=np.array([1e-2, 1e-4, 1e-30])))
    result = model.predict_one(10000, 10, "accurate")
    assert result.text_k == 400 and result.expected_recall == pytest.approx(0.95)


def test_depth_below_cutoff_is_held_at_cutoff():
    model = TunedModel(grid())
    result = model.predict_one(100000, 100, "fast")  # the grid gives ~30 candidates
    assert (result.text_k, result.top_k) == (100, 100)
    assert result.expected_recall == pytest.approx(0.25)  # from recall_at_cutoff


def test_deep_end_below_cutoff_wins():
    model = TunedModel(grid(deepest_depth=np.array([5.0, 5.0, 5.0])))
    result = model.predict_one(10000, 50, "balanced")
    assert result.text_k == 5 and result.top_k == 50


def test_cutoff_is_capped_at_corpus_size():
    result = TunedModel(grid()).predict_one(40, 500)
    assert result.top_k == 40
    assert result.vector_k == TunedModel(grid()).predict_one(10**6, 40).vector_k


def test_recall_needs_corpus_at_either_cutoff_node():
    model = TunedModel(grid(recall_needs_corpus=np.array([1000, 20000])))
    assert model.predict_one(10000, 10).expected_recall is not None   # node 0 alone
    low = model.predict_one(10000, 40)                                # nodes 0 and 1
    assert low.expected_recall is None and low.text_k > 0 and low.vector_k == 167
    assert model.predict_one(20000, 40).expected_recall is not None


def test_recall_of_one_counts_as_tiny_miss_rate():
    model = TunedModel(grid(recall=np.full((3, 2, 4), 65535, np.uint16), recall_range=[0.0, 1.5],
                            recall_at_deep_end=np.full((3, 2), 1.0, np.float32),
                            recall_at_cutoff=np.full((3, 2), 1.2, np.float32)))
    for pref in ("fast", "accurate"):
        assert model.predict_one(3162, 40, pref).expected_recall == pytest.approx(1 - 1e-9, abs=1e-15)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((0, 0), ValueError, "0 passages returning 0 results is not a question this can answer"),
        ((1234567, 0), ValueError, "1,234,567 passages returning 0 results is not a question this can answer"),
        ((-5, 10), ValueError, "-5 passages returning -5 results is not a question this can answer"),
        ((0, 0, "slow"), ValueError,
         "unknown speed preference 'slow'; pick one of ['fast', 'balanced', 'accurate']"),
        ((10, 5, None), ValueError, "unknown speed preference None; pick one of ['fast', 'balanced', 'accurate']"),
        ((10, 5, 5), TypeError, "Argument 'speed_preference' has incorrect type (expected str, got int)"),
        ((10, 5, type("S", (str,), {})("fast")), TypeError, None),
        (("ten", 5), ValueError, None),
        ((2**64, 5), OverflowError, None),
    ],
)
def test_prediction_errors(args, exc, message):
    with pytest.raises(exc) as info:
        TunedModel(grid()).predict_one(*args)
    if message is not None:
        assert str(info.value) == message


def test_extrapolated_recall_is_never_negative():
    # miss rates 0.9 at 1,000 and 0.1 at 10,000 passages: at 100 passages the log-space
    # line gives a miss rate of 8.1
    at_deep = np.array([[0.1, 0.1], [0.9, 0.9], [0.95, 0.95]], np.float32)
    model = TunedModel(grid(recall_at_deep_end=at_deep, recall_needs_corpus=np.array([10, 10]),
                            price=np.array([0.0, 1e-4, 1e-7])))
    assert model.predict_one(100, 10, "fast").expected_recall == 0.0
    assert model.predict_one(3162, 10, "fast").expected_recall == pytest.approx(1 - 0.3, abs=1e-3)


def test_replaced_names_never_read_past_the_prices():
    model = TunedModel(grid())
    model.speed_preferences = ["fast", "balanced", "accurate", "extra"]
    with pytest.raises(ValueError, match="has no price"):
        model.predict_one(10000, 10, "extra")


def test_nan_price_takes_the_deep_end():
    model = TunedModel(grid(price=np.array([np.nan, -1.0, 1e-7])))
    for pref in ("fast", "balanced"):
        result = model.predict_one(10000, 10, pref)
        assert result.text_k == 400 and result.expected_recall == pytest.approx(0.95)


def test_depths_beyond_64_bits_raise():
    wild = TunedModel(grid(deepest_depth=np.array([1e10, 1e15, 1e18]), price=np.array([0.0, 1e-4, 1e-7])))
    with pytest.raises(ValueError, match="does not fit in 64 bits"):
        wild.predict_one(10**12, 1, "fast")
    steep = TunedModel(grid(vector_k=np.array([0, 2**62])))
    with pytest.raises(ValueError, match="vector depth .* does not fit in 64 bits"):
        steep.predict_one(10**9, 10**6)


# ---- reference check on random grids ---------------------------------------------------


def reference_predict(a, n, k, price):
    """A plain NumPy reading of a model grid."""
    lc, lq, ld = (np.log(a[key].astype(np.float64)) for key in ("corpus_size", "cutoff", "depth"))

    def bracket(x, axis):
        hi = min(max(int(np.searchsorted(axis, x, "left")), 1), len(axis) - 1)
        f = (x - axis[hi - 1]) / (axis[hi] - axis[hi - 1])
        return [(hi - 1, 1.0)] if f == 0 else [(hi, 1.0)] if f == 1 else [(hi - 1, 1 - f), (hi, f)]

    def rnd(x):
        return int(np.rint(x))

    k = min(k, n)
    cb, qb = bracket(math.log(n), lc), bracket(math.log(k), lq)
    lo, hi = a["log_value_range"]
    v = sum(wc * wq * a["log_value_per_candidate"][c, q].astype(np.float64) for c, wc in cb for q, wq in qb)
    v = v * ((hi - lo) / 65535.0) + lo
    g = int(np.argmax(v))
    x = math.log(price) if price > 0 else -math.inf
    if x >= v[g]:
        d = float(a["depth"][g])
    elif x <= v[-1]:
        d = math.inf
    else:
        d = math.exp(np.interp(x, v[g:][::-1], ld[g:][::-1]))
    e = rnd(math.exp(sum(w * math.log(a["deepest_depth"][c]) for c, w in cb)))
    status, text_k = (1, e) if d > e else (2, k) if d < k else (0, rnd(d))
    rlo, rhi = a["recall_range"]
    m = 0.0
    for c, wc in cb:
        for q, wq in qb:
            if status == 1:
                r = float(a["recall_at_deep_end"][c, q])
            elif status == 2:
                r = float(a["recall_at_cutoff"][c, q])
            else:
                row = a["recall"][c, q].astype(np.float64) * ((rhi - rlo) / 65535.0) + rlo
                r = np.interp(math.log(max(text_k, 1)), ld, row)
            m += wc * wq * math.log(max(1e-9, 1 - r))
    need = max(a["recall_needs_corpus"][q] for q, _ in qb)
    cut = a["cutoff"]
    hi_i = min(max(int(np.searchsorted(cut, k, "left")), 1), len(cut) - 1)
    f = (k - cut[hi_i - 1]) / (cut[hi_i] - cut[hi_i - 1])
    vk = rnd((a["vector_k"][hi_i] - a["vector_k"][hi_i - 1]) * f + a["vector_k"][hi_i - 1])
    return text_k, vk, k, (None if n < need else max(0.0, 1 - math.exp(m)))


def unimodal_codes(rng, C, K, D):
    """Value curves that rise to one shared peak and fall after it, as measured ones do."""
    peak = int(rng.integers(0, D))
    codes = np.empty((C, K, D), np.uint16)
    for c in range(C):
        for q in range(K):
            vals = np.sort(rng.choice(65536, size=D, replace=False))
            codes[c, q] = np.concatenate([vals[:peak], vals[peak:][::-1]])
    return codes


def test_prediction_matches_a_plain_reading_of_random_grids():
    rng = np.random.default_rng(42)
    for trial in range(40):
        C, K, D = rng.integers(2, 6, size=3)
        a = {
            "corpus_size": np.cumsum(rng.integers(50, 5000, size=C)),
            "cutoff": np.cumsum(rng.integers(1, 30, size=K)),
            "depth": np.cumsum(rng.integers(1, 500, size=D)),
            "recall": rng.integers(0, 65536, size=(C, K, D)).astype(np.uint16),
            "recall_range": np.array([0.0, 1.0]),
            "recall_at_deep_end": rng.random((C, K)).astype(np.float32),
            "recall_at_cutoff": rng.random((C, K)).astype(np.float32),
            "recall_needs_corpus": rng.integers(1, 3000, size=K),
            "log_value_per_candidate": unimodal_codes(rng, C, K, D),
            "log_value_range": np.sort(rng.uniform(-15, 0, size=2)),
            "deepest_depth": rng.uniform(5, 3000, size=C),
            "vector_k": rng.integers(1, 1000, size=K),
            "price": np.exp(rng.uniform(-16, 1, size=3)),
            "speed_preference": ["a", "b", "c"],
        }
        model = TunedModel(a)
        for _ in range(10):
            # inside the axes, where a mix of falling curves still falls
            n = int(rng.integers(a["corpus_size"][0], a["corpus_size"][-1] + 1))
            k = int(rng.integers(a["cutoff"][0], a["cutoff"][-1] + 1))
            pref = ["a", "b", "c"][int(rng.integers(3))]
            got = model.predict_one(n, k, pref)
            text_k, vector_k, top_k, recall = reference_predict(a, n, k, a["price"][["a", "b", "c"].index(pref)])
            assert (got.text_k, got.vector_k, got.top_k) == (text_k, vector_k, top_k)
            if recall is None:
                assert got.expected_recall is None
            else:
                assert got.expected_recall == pytest.approx(recall, rel=1e-9, abs=1e-12)
