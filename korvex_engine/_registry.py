"""Engine registry: index kind (the "index_type" of config.json) to index class.

Classes are imported on first use rather than at import time: the streaming index
imports ``_ENGINE_REGISTRY`` while it is itself being imported, so importing every
index module here eagerly would form a cycle.
"""

from __future__ import annotations

import importlib
from pathlib import Path

from korvex_engine._persistence import read_config

# kind -> (module, class name). Both text backends write "lookup"; the registry
# maps that kind to one of them.
_KINDS = (
    ("relevance", "korvex_engine.indexes._bm25_impl", "_RelevanceCore"),
    ("korvex", "korvex_engine.indexes._korvex_impl", "_KorvexCore"),
    ("lookup", "korvex_engine.indexes._posting_impl", "_TextCore"),
    ("sql_filter", "korvex_engine._filter_store", "SQLFilter"),
    ("filtered", "korvex_engine._guarded_index", "FilteredIndex"),
    ("braid", "korvex_engine.indexes._braid_impl", "_BraidCore"),
    ("streaming_hybrid", "korvex_engine.indexes._sharded_impl", "_StreamingCore"),
)


class _Registry(dict):
    """A dict that fills itself from ``_KINDS`` on first read."""

    def _fill(self):
        for kind, module, attr in _KINDS:
            if not dict.__contains__(self, kind):
                dict.__setitem__(self, kind, getattr(importlib.import_module(module), attr))

    def __getitem__(self, key):
        self._fill()
        return dict.__getitem__(self, key)

    def __contains__(self, key):
        self._fill()
        return dict.__contains__(self, key)

    def __iter__(self):
        self._fill()
        return dict.__iter__(self)

    def __len__(self):
        self._fill()
        return dict.__len__(self)

    def get(self, key, default=None):
        self._fill()
        return dict.get(self, key, default)

    def items(self):
        self._fill()
        return dict.items(self)

    def keys(self):
        self._fill()
        return dict.keys(self)

    def values(self):
        self._fill()
        return dict.values(self)


_ENGINE_REGISTRY: dict = _Registry()


def load_engine_from_directory(directory):
    """Load the index saved in ``directory`` with the class registered for its kind."""
    config = read_config(Path(directory) / "config.json")
    kind = config.get("index_type")
    cls = _ENGINE_REGISTRY.get(kind) if isinstance(kind, str) else None
    if cls is None:
        raise ValueError(f"Unknown index type {kind!r} in {str(directory)!r}")
    return cls.load(str(directory))
