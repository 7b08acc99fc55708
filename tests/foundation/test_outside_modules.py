"""Records, persistence helpers, stop words and the engine registry."""

import json
import pickle

import pytest

from korvex_engine import _persistence, _registry, _stopwords, _types


def test_records_keyword_construction_and_reference_holding():
    r = _types.SearchResult(rank=0, id="a", score=1.5)
    assert (r.rank, r.id, r.score) == (0, "a", 1.5)
    p = _types.PredictionResult(text_k=10, vector_k=20, top_k=5, expected_recall=None)
    assert p.expected_recall is None
    bounds, medians = [1, 2], [3]
    params = _types._Parameters(boundaries=bounds, fit_values=medians)
    assert params.boundaries is bounds and params.fit_values is medians


def test_persistence_is_a_package_of_its_sections_with_its_names_where_they_were():
    # The installed package holds every section, and each name callers import (native
    # modules included) is still an attribute of korvex_engine._persistence.
    import importlib
    import os

    assert os.path.basename(_persistence.__file__) == "__init__.py"
    for section in ("scopes", "commit_exchange", "commit_staged", "writing", "reading", "common"):
        importlib.import_module(f"korvex_engine._persistence.{section}")
    names = ["MAX_SETTINGS_BYTES", "begin_save", "end_save", "save_scope", "watch_writes", "guard_load",
             "load_consistently", "make_directory", "write_npy", "write_text", "write_bytes", "write_config",
             "remove_path", "write_directory", "write_file_with", "load_npy", "read_json", "read_bytes",
             "read_text", "read_config", "require_regular_file", "check_npy_file", "check_saved_files",
             "reject_legacy_pickle", "resolve_directory", "saved_kind"]
    assert [n for n in names if not hasattr(_persistence, n)] == []
    assert sorted(_persistence.__all__) == sorted(set(_persistence.__all__))
    assert all(hasattr(_persistence, n) for n in _persistence.__all__)


def test_resolve_directory_joins_base(tmp_path):
    assert _persistence.resolve_directory("idx") == type(tmp_path)("idx")
    assert _persistence.resolve_directory("idx", tmp_path) == tmp_path / "idx"
    assert not (tmp_path / "idx").exists()


def test_write_config_replaces_atomically(tmp_path):
    path = tmp_path / "config.json"
    _persistence.write_config(path, {"index_type": "korvex", "n": 1})
    _persistence.write_config(path, {"index_type": "lookup"})
    assert _persistence.read_config(path) == {"index_type": "lookup"}
    assert [p.name for p in tmp_path.iterdir()] == ["config.json"]


def test_read_config_refuses_non_object(tmp_path):
    path = tmp_path / "config.json"
    path.write_text("[1, 2]")
    with pytest.raises(ValueError):
        _persistence.read_config(path)
    with pytest.raises(FileNotFoundError):
        _persistence.read_config(tmp_path / "missing.json")


def test_legacy_pickle_is_refused_without_being_opened(tmp_path):
    marker = tmp_path / "ran"

    class Evil:
        def __reduce__(self):
            return (marker.write_text, ("x",))

    (tmp_path / "ids.pkl").write_bytes(pickle.dumps(Evil()))
    with pytest.raises(ValueError, match="ids.pkl"):
        _persistence.reject_legacy_pickle(str(tmp_path), "ids.pkl")
    assert not marker.exists()


@pytest.mark.parametrize("language", ["english", "English", "en"])
def test_english_stopwords(language):
    words = _stopwords.load_stopwords(language)
    assert {"the", "and", "of", "is"} <= set(words)
    assert all(isinstance(w, str) and w == w.lower() for w in words)


def test_stopwords_none_and_unknown():
    assert list(_stopwords.load_stopwords(None)) == []
    with pytest.raises(ValueError, match="klingon"):
        _stopwords.load_stopwords("klingon")


def test_registry_rejects_unknown_kind(tmp_path):
    _persistence.write_config(tmp_path / "config.json", {"index_type": "nonesuch"})
    with pytest.raises(ValueError, match="nonesuch"):
        _registry.load_engine_from_directory(str(tmp_path))
    (tmp_path / "config.json").write_text(json.dumps({"index_type": ["list"]}))
    with pytest.raises(ValueError):
        _registry.load_engine_from_directory(str(tmp_path))


def test_registry_classes_offer_load():
    for kind, cls in _registry._ENGINE_REGISTRY.items():
        assert isinstance(kind, str) and kind == kind.lower()
        assert callable(getattr(cls, "load"))


def test_installed_version_is_the_package_version():
    # The build reads the version from the package, so the two never drift apart.
    import importlib.metadata

    import korvex_engine

    assert importlib.metadata.version("korvex_engine") == korvex_engine.__version__
