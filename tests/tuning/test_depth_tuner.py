import importlib.resources
import pickle
import signal
import types
from pathlib import Path

import numpy as np
import pytest

from korvex_engine._types import PredictionResult
from korvex_engine.tuning import _depth_tuner
from korvex_engine.tuning._depth_tuner import DepthTuner, TunedModel, default_tuner

from .test_tuned_model import grid, save


class CountingModel(TunedModel):
    def __init__(self, arrays):
        super().__init__(arrays)
        self.calls = []

    def predict_one(self, corpus_size, cutoff, speed_preference="balanced"):
        self.calls.append((corpus_size, cutoff, speed_preference))
        return super().predict_one(corpus_size, cutoff, speed_preference)


@pytest.fixture
def model_file(tmp_path):
    return save(tmp_path, grid())


@pytest.fixture
def counting(monkeypatch):
    """DepthTuner loads through the module's TunedModel: make it count predictions."""
    monkeypatch.setattr(_depth_tuner, "TunedModel", CountingModel)


def test_repeated_question_is_answered_from_the_cache(model_file, counting):
    tuner = DepthTuner(model_file)
    first = tuner.predict(1000, 10)
    assert isinstance(first, PredictionResult)
    assert tuner.predict(1000, 10) is first
    assert tuner.model.calls == [(1000, 10, "balanced")]


@pytest.mark.parametrize(
    "questions, asked",
    [
        ([(1000, 5000), (1000, 1200), (1000, 1000)], [(1000, 5000, "balanced")]),  # key (1000, 1000, "balanced")
        ([(1000.9, 10), (1000, 10)], [(1000, 10, "balanced")]),
        ([(1000, 10, "fast"), (1000, 10, "accurate"), (1000, 10, "fast")],
         [(1000, 10, "fast"), (1000, 10, "accurate")]),
        ([(3162, 10), (3163, 10)], [(3162, 10, "balanced"), (3163, 10, "balanced")]),  # exact sizes
    ],
)
def test_cache_keys(model_file, counting, questions, asked):
    tuner = DepthTuner(model_file)
    answers = [tuner.predict(*q) for q in questions]
    assert tuner.model.calls == asked
    if len(asked) == 1:
        assert all(a is answers[0] for a in answers)


def test_without_cache_every_call_asks_the_model(model_file, counting):
    tuner = DepthTuner(model_file, use_cache=None)
    assert tuner.use_cache is False
    tuner.predict(1000.5, 10)
    tuner.predict(1000.5, 10)
    assert tuner.model.calls == [(1000.5, 10, "balanced")] * 2


def test_failed_prediction_is_not_cached(model_file, counting):
    tuner = DepthTuner(model_file)
    for bad in ("slow", None):
        with pytest.raises(ValueError, match="^unknown speed preference"):
            tuner.predict(1000, 10, bad)
    with pytest.raises(ValueError, match="passages returning"):
        tuner.predict(0, 10)
    assert tuner.predict(1000, 10, "fast").top_k == 10
    assert len(tuner.model.calls) == 4


@pytest.mark.parametrize("preference", [5, b"fast", type("S", (str,), {})("fast")])
def test_preference_must_be_a_plain_str(model_file, counting, preference):
    tuner = DepthTuner(model_file)
    with pytest.raises(TypeError, match="Argument 'speed_preference' has incorrect type"):
        tuner.predict(1000, 10, preference)
    assert tuner.model.calls == []


def test_predict_all(model_file):
    tuner = DepthTuner(model_file)
    every = tuner.predict_all(5000, 20)
    assert list(every) == ["fast", "balanced", "accurate"]
    for name, answer in every.items():
        assert tuner.predict(5000, 20, name) is answer
    # depths grow as the preference trades speed for recall
    depths = [every[n].text_k for n in every]
    assert depths == sorted(depths)


def test_predict_all_goes_through_a_predict_override(model_file):
    class Mine(DepthTuner):
        def predict(self, corpus_size, cutoff, speed_preference="balanced"):
            return speed_preference.upper()

    assert Mine(model_file).predict_all(100, 10) == {"fast": "FAST", "balanced": "BALANCED", "accurate": "ACCURATE"}


def test_predict_all_checks_the_model_names(model_file, counting):
    tuner = DepthTuner(model_file)
    tuner.model.speed_preferences = ["fast", 3]
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        tuner.predict_all(100, 10)
    tuner.predict(100, 10, "fast")  # computed before the failure, and cached
    assert tuner.model.calls == [(100, 10, "fast")]
    tuner.model.speed_preferences = None
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        tuner.predict_all(100, 10)


def test_speed_preferences_are_copied_on_every_read(model_file):
    tuner = DepthTuner(model_file)
    a, b = tuner.speed_preferences, tuner.speed_preferences
    assert a == b == ["fast", "balanced", "accurate"] and a is not b
    a.clear()
    assert tuner.speed_preferences == ["fast", "balanced", "accurate"]


def test_constructor(model_file, monkeypatch):
    tuner = DepthTuner(model_file=str(model_file), use_cache=0)
    assert type(tuner.model) is TunedModel and tuner.use_cache is False
    with pytest.raises(AttributeError):
        tuner.model = None
    tuner.__init__(model_file)  # reloads and starts an empty cache
    assert tuner.use_cache is True
    with pytest.raises(FileNotFoundError):
        DepthTuner(Path(model_file).with_name("absent.npz"))
    monkeypatch.setattr(_depth_tuner, "TunedModel", types.SimpleNamespace(load=lambda path: 5))
    with pytest.raises(TypeError, match="^Expected TunedModel, got int$"):
        DepthTuner(model_file)


def test_tuner_without_constructor_fails_cleanly():
    tuner = DepthTuner.__new__(DepthTuner)
    assert tuner.model is None and tuner.use_cache is False
    with pytest.raises(RuntimeError):
        tuner.predict(1000, 10)
    with pytest.raises(RuntimeError):
        tuner.speed_preferences


def test_tuner_refuses_pickling(model_file):
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(DepthTuner(model_file))


# ---- default_tuner -----------------------------------------------------------------------


class SpyResources:
    """Stands in for importlib.resources, serving model files from a directory."""

    def __init__(self, root):
        self.root, self.lookups = root, []

    def files(self, package):
        self.lookups.append(package)
        return self.root

    as_file = staticmethod(importlib.resources.as_file)


@pytest.fixture
def spy(tmp_path, monkeypatch):
    (tmp_path / "models").mkdir()
    spy = SpyResources(tmp_path)
    monkeypatch.setattr(_depth_tuner, "resources", spy)
    return spy


@pytest.mark.parametrize("kind", [42, None, "", "a-b", "../relevance", "models/relevance", "relevance.npz", b"lookup"])
def test_kinds_that_are_not_identifiers_give_none(spy, kind):
    assert default_tuner(kind) is None
    assert spy.lookups == []


def test_str_subclass_cannot_smuggle_a_path(spy):
    class Sneaky(str):
        def isidentifier(self):
            return True

        def __format__(self, format_spec):
            return "../../etc/passwd"

    assert default_tuner(Sneaky("../x")) is None
    assert spy.lookups == []
    np.savez(spy.root / "models" / "sneaky_kind_51b0.npz", **grid())
    assert isinstance(default_tuner(Sneaky("sneaky_kind_51b0")), DepthTuner)


def test_unknown_kind_is_remembered_as_none(spy):
    assert default_tuner("kind_without_model_7f3a") is None
    assert default_tuner(index_type="kind_without_model_7f3a") is None
    assert spy.lookups == ["korvex_engine.tuning"]


def test_model_that_fails_to_load_is_retried(spy):
    path = spy.root / "models" / "kind_broken_2c91.npz"
    path.write_bytes(b"not an archive")
    for _ in range(2):
        with pytest.raises(Exception):
            default_tuner("kind_broken_2c91")
    np.savez(path, **grid())
    tuner = default_tuner("kind_broken_2c91")
    assert isinstance(tuner, DepthTuner) and tuner.use_cache
    assert default_tuner("kind_broken_2c91") is tuner
    assert len(spy.lookups) == 3


# A caller's timer whose exception derives from ValueError, landing in the lookup of
# the model file, was taken by pathlib's is_file for a missing file: the kind had no
# tuner for the rest of the process. The caller now gets it, and the next call loads.
def test_a_timer_inside_the_lookup_reaches_the_caller_and_the_model_still_loads(spy, monkeypatch):
    np.savez(spy.root / "models" / "kind_timed_9d41.npz", **grid())
    real, fired = Path.stat, []

    def stat(self, *args, **kwargs):
        if not fired and self.name == "kind_timed_9d41.npz":
            fired.append(1)
            signal.raise_signal(signal.SIGALRM)
        return real(self, *args, **kwargs)

    class Timeout(ValueError):
        pass

    def on_alarm(*_):
        raise Timeout()

    monkeypatch.setattr(Path, "stat", stat)
    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        with pytest.raises(Timeout):
            default_tuner("kind_timed_9d41")
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert fired
    assert isinstance(default_tuner("kind_timed_9d41"), DepthTuner)


@pytest.mark.parametrize("kind", ["relevance", "lookup"])
def test_shipped_models(kind):
    tuner = default_tuner(kind)
    assert isinstance(tuner, DepthTuner)
    assert default_tuner(kind) is tuner
    assert tuner.speed_preferences == ["fast", "balanced", "accurate"]
    for n in (1_000, 10_000, 100_000, 1_000_000):
        for k in (1, 10, 100):
            answers = tuner.predict_all(n, k)
            depths = [answers[p].text_k for p in ("fast", "balanced", "accurate")]
            assert depths == sorted(depths)
            for a in answers.values():
                assert min(k, n) <= a.text_k <= 4096
                assert a.vector_k >= a.top_k == min(k, n)
                assert a.expected_recall is None or 0.0 <= a.expected_recall < 1.0
