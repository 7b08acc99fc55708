"""search builds its records through the module's SearchResult, looked up at each
call; a replacement that writes to the index while records are being made must
not leave search reading an id list that was freed."""

import pytest

PRELUDE = """
import gc
import importlib
import numpy as np
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._posting_impl import _TextCore
from korvex_engine.indexes._keyword_impl import _HashMatchCore
from korvex_engine.indexes._bm25_impl import _RelevanceCore

V = np.random.default_rng(0).normal(size=(20, 8)).astype("float32")
TEXTS = ["the cat sat on the mat", "dogs chase cats", "a quick brown fox", "lazy dogs sleep", "fox and cat"] * 4
IDS = ["d%d" % i for i in range(len(TEXTS))]
KINDS = {
    "postings": (_TextCore, "korvex_engine.indexes._posting_impl"),
    "hashmatch": (_HashMatchCore, "korvex_engine.indexes._keyword_impl"),
    "relevance": (_RelevanceCore, "korvex_engine.indexes._bm25_impl"),
    "vector": (_KorvexCore, "korvex_engine.indexes._korvex_impl"),
}
ACTIONS = {
    "clear_ids": lambda index, kind: index.ids.clear(),
    "delete": lambda index, kind: index.delete(["d%d" % i for i in range(15)]),
    "refit": lambda index, kind: index.fit(V[:3] if kind == "vector" else ["x y", "z w", "q"]),
}


def run(kind, action):
    cls, module = KINDS[kind]
    index = cls()
    index.add(list(IDS), V if kind == "vector" else list(TEXTS))
    made = []

    def record(rank, id, score):
        made.append(id)
        if len(made) == 1:
            ACTIONS[action](index, kind)
            gc.collect()
            # new lists take the memory of any list freed just now
            made.append([[None] * 2 for _ in range(200)])
        return (rank, id, score)

    mod = importlib.import_module(module)
    mod.SearchResult = record
    query = V[:1] if kind == "vector" else "cat dogs fox"
    try:
        records = index.search(query, 5)
    except IndexError:
        return  # the ids changed under the search: refusing is fine
    held = set(IDS) | {str(p) for p in range(len(IDS))}
    assert all(isinstance(r[1], str) and r[1] in held for r in records), records
"""

CASES = [
    (f"{kind}-{action}", f"run({kind!r}, {action!r})\n", None)
    for kind in ["postings", "hashmatch", "relevance", "vector"]
    for action in ["clear_ids", "delete", "refit"]
]


@pytest.fixture(scope="module")
def table(case_table):
    return case_table(PRELUDE, CASES)


@pytest.mark.parametrize("name", [c[0] for c in CASES])
def test_records_made_by_a_writing_hook(table, name):
    table.check(name)
