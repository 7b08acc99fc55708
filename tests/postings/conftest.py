import json
from pathlib import Path

import numpy as np
import pytest

from korvex_engine.indexes._posting_impl import _TextCore


@pytest.fixture
def plain():
    """An index without stop words, so every word is a term."""
    return _TextCore(None, "english")


@pytest.fixture
def saved(tmp_path):
    """Save an index and read back what the directory holds."""

    def read(index, name="idx"):
        index.save(name, str(tmp_path))
        d = tmp_path / name
        files = {
            "config": json.loads((d / "config.json").read_text()),
            "vocab": json.loads((d / "vocab.json").read_text()),
            "indptr": np.load(d / "indptr.npy").tolist(),
            "indices": np.load(d / "indices.npy").tolist(),
        }
        if (d / "ids.json").exists():
            files["ids.json"] = json.loads((d / "ids.json").read_text())
        return files

    return read


@pytest.fixture
def postings():
    """stem -> list of positions, from a saved directory's files."""

    def of(files):
        ip, ix = files["indptr"], files["indices"]
        return {stem: ix[ip[t]:ip[t + 1]] for stem, t in files["vocab"].items()}

    return of
