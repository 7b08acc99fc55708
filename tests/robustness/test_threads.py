"""Writes racing searches from other threads: a write may be refused with
RuntimeError, but must never replace arrays under a running search."""

PRELUDE = """
import threading
import time
import numpy as np
from korvex_engine.indexes._keyword_impl import _HashMatchCore
from korvex_engine.indexes._posting_impl import _TextCore
from korvex_engine.indexes._bm25_impl import _RelevanceCore

WORDS = ["w%d" % i for i in range(2000)]
KINDS = {"hashmatch": _HashMatchCore, "postings": _TextCore, "relevance": _RelevanceCore}


def texts(n, seed):
    rows = np.random.default_rng(seed).integers(0, len(WORDS), (n, 40))
    return [" ".join([WORDS[i] for i in row]) for row in rows.tolist()]


class StartsSearch:
    # An id whose hash starts a long search in another thread and lets it reach
    # its scan, so the write carries on while that search runs without the lock.
    def __init__(self, index, queries, target):
        self.index, self.queries, self.target, self.thread = index, queries, target, None

    def __hash__(self):
        if self.thread is None:
            started = threading.Event()

            def reader():
                started.set()
                try:
                    self.index.search_raw(self.queries, 10, False)
                except RuntimeError:
                    pass

            self.thread = threading.Thread(target=reader)
            self.thread.start()
            started.wait()
            time.sleep(0.05)
        return hash(self.target)

    def __eq__(self, other):
        return other is self or other == self.target


def race(kind, write, target):
    index = KINDS[kind]()
    index.add(["a%d" % i for i in range(20000)], texts(20000, 1))
    h = StartsSearch(index, texts(3000, 2), target)
    try:
        write(index, h)
    except RuntimeError:
        pass
    if h.thread is not None:
        h.thread.join()
    index.search_raw(texts(3, 3), 10)
"""

WRITES = {
    "add": ('lambda index, h: index.add(["x", h], ["w1 w2 w3", "w4 w5"])', "new"),
    "update": ('lambda index, h: index.update(["a1", h], ["w1 w2 w3", "w4 w5"])', "a5"),
    "delete": ('lambda index, h: index.delete(["a1", h])', "a5"),
}

CASES = [
    (f"{kind}-{name}", f"race({kind!r}, {write}, {target!r})\n", None)
    for kind in ["hashmatch", "postings"]
    for name, (write, target) in WRITES.items()
]


TIMEOUT = 60


def test_write_during_search(table, case):
    table.check(case)
