"""search builds its records through the module's SearchResult, looked up at each
call; a replacement that writes to the index while records are being made must
not leave search reading an id list that was freed."""

PRELUDE = """
import importlib

MODULES = {
    "postings": "korvex_engine.indexes._posting_impl",
    "hashmatch": "korvex_engine.indexes._keyword_impl",
    "relevance": "korvex_engine.indexes._bm25_impl",
    "vector": "korvex_engine.indexes._korvex_impl",
}

ACTIONS = {
    "clear_ids": lambda index, kind: index.ids.clear(),
    "delete": lambda index, kind: index.delete(["d%d" % i for i in range(15)]),
    "refit": lambda index, kind: index.fit(V[:3] if kind == "vector" else ["x y", "z w", "q"]),
}


def run(kind, action):
    index = make_index(kind)
    made = []

    def record(rank, id, score):
        made.append(id)
        if len(made) == 1:
            ACTIONS[action](index, kind)
            gc.collect()
            # new lists take the memory of any list freed just now
            made.append([[None] * 2 for _ in range(200)])
        return (rank, id, score)

    mod = importlib.import_module(MODULES[kind])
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


def test_records_made_by_a_writing_hook(table, case):
    table.check(case)
