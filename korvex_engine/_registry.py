"""Engine registry: index kind (the "index_type" of config.json) to index class.

Classes are imported on first use rather than at import time: the streaming index
imports ``_ENGINE_REGISTRY`` while it is itself being imported, so importing every
index module here eagerly would form a cycle.
"""

from __future__ import annotations

import importlib
import os
import stat
from pathlib import Path

from korvex_engine._persistence import load_consistently, read_config, read_npy_header
from korvex_engine._persistence.common import _from_caller

# kind -> (module, class name). Both text backends write "lookup"; the registry
# maps that kind to the postings index, and ``load_engine_from_directory`` tells a
# hash-match directory apart by its layout.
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


_HASH_MATCH = ("korvex_engine.indexes._keyword_impl", "_HashMatchCore")


def _npy_dtype(path):
    """The dtype named in the header of the .npy file at ``path``, or None when it is
    not a regular file or its header cannot be read. Only the header is read."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        with open(path, "rb") as fh:
            return read_npy_header(fh)[2]
    except (OSError, ValueError) as e:
        if _from_caller(e):
            raise
        return None


def _is_hash_match_layout(directory, config):
    """True for a "lookup" directory written by the hash-match index: its config has
    no "stemmer" key and its postings are int32 (the postings index writes int64
    postings and always records its stemmer)."""
    if "stemmer" in config:
        return False
    dtype = _npy_dtype(Path(directory).joinpath("indices.npy"))  # (joinpath: "/" takes a TypeError for NotImplemented)
    return dtype is not None and dtype.kind == "i" and dtype.itemsize == 4  # either byte order


def load_engine_from_directory(directory):
    """Load the index saved in ``directory`` with the class registered for its kind.

    A "lookup" directory in the hash-match layout loads with the hash-match index,
    so that every kind of index the package saves loads back through here. The kind
    is read in the same try as the load: a save that replaces the directory (with
    another kind, say) between the two makes both be read again."""
    return load_consistently(directory, lambda: _load_by_kind(directory))


def _load_by_kind(directory):
    config = read_config(Path(directory).joinpath("config.json"))
    kind = config.get("index_type")
    cls = _ENGINE_REGISTRY.get(kind) if isinstance(kind, str) else None
    if cls is None:
        raise ValueError(f"Unknown index type {kind!r} in {str(directory)!r}")
    if kind == "lookup" and _is_hash_match_layout(directory, config):
        module, attr = _HASH_MATCH
        cls = getattr(importlib.import_module(module), attr)
    return cls.load(str(directory))
