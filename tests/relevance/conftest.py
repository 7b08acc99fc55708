import json
from pathlib import Path

import pytest

from korvex_engine.indexes import _bm25_impl
from korvex_engine.indexes._bm25_impl import _RelevanceCore

# Six short documents with distinct vocabulary, so expected rankings are easy
# to state. Stemming folds "cats"/"cat" and "running"/"run".
TEXTS = [
    "the cat sat on the mat",
    "dogs chase cats around the yard",
    "a bird sings in the morning",
    "fresh fish swim in the river",
    "running shoes for morning running",
    "the old mat under the table",
]


@pytest.fixture(scope="session")
def texts():
    return list(TEXTS)


@pytest.fixture
def make_index():
    """A fresh index fitted on TEXTS (or the texts given), with ids when asked."""

    def make(texts=None, ids=None, **kwargs):
        index = _RelevanceCore(**kwargs)
        if ids is None:
            index.fit(list(TEXTS if texts is None else texts))
        else:
            index.add(list(ids), list(TEXTS if texts is None else texts))
        return index

    return make


@pytest.fixture
def module():
    return _bm25_impl


def read_json(path):
    return json.loads(Path(path).read_text(encoding="utf-8"))


def stored(index, tmp_path_factory):
    """The ids and texts an index holds, read back through its saved corpus.json."""
    directory = tmp_path_factory.mktemp("peek")
    index.save(str(directory))
    corpus = directory / "corpus.json"
    if not corpus.exists():
        return [], []
    data = read_json(corpus)
    return data["ids"], data["texts"]


@pytest.fixture
def contents(tmp_path_factory):
    return lambda index: stored(index, tmp_path_factory)
