"""Candidate arrays that look frozen but whose values change while they live.

NumPy's unpickling (``ndarray.__setstate__``) makes a writable array over any large
``bytes`` it is handed, so an array viewing a ``bytes`` object can change although its
own write flag is clear. Searches keep masks and checked plans for frozen candidate
arrays and read them in place: for these arrays they must answer from the values the
array holds now, as for a fresh copy of them. Out-of-range values appearing in an array
once checked as clean must never be read as rows (that crashed the vector index).
"""

PRELUDE = r"""
import importlib
import threading

N = 2400
_rng = np.random.default_rng(1)
_V = _rng.normal(size=(N, 16)).astype("float32")
_WORDS = ["w%d" % i for i in range(30)]
_T = [" ".join(_rng.choice(_WORDS, 4)) for _ in range(N)]
_IDS = ["d%d" % i for i in range(N)]
_TEXT_CORES = {"postings": ("_posting_impl", "_TextCore"), "hashmatch": ("_keyword_impl", "_HashMatchCore"),
               "relevance": ("_bm25_impl", "_RelevanceCore")}


_BUILT = {}


def build(kind):
    # Searches leave an index as it was, so the cases of a kind share one.
    if kind not in _BUILT:
        _BUILT[kind] = _build(kind)
    return _BUILT[kind]


def _build(kind):
    if kind == "vector":
        # A narrow shortlist makes broad subsets scan through the sliced kernel with a row mask.
        index = _KorvexCore(n_candidates=16)
        index.add(_IDS, _V)
    elif kind == "braid":
        from korvex_engine.indexes._braid_impl import _BraidCore
        index = _BraidCore()
        index.add(_IDS, texts=_T, vectors=_V)
    elif kind == "streaming":
        from korvex_engine.indexes._sharded_impl import _StreamingCore
        index = _StreamingCore()
        for lo in range(0, N, 800):
            index.add_batch(_T[lo : lo + 800], _V[lo : lo + 800])
    else:
        module, name = _TEXT_CORES[kind]
        index = getattr(importlib.import_module("korvex_engine.indexes." + module), name)()
        index.add(_IDS, _T)
    return index


def answer(index, kind, candidates):
    try:
        if kind == "vector":
            rows = index.search(_V[:2], 10, candidates=candidates)
            return [[(r.id, r.score) for r in row] for row in rows]
        if kind == "braid":
            hits = index.search(query_text="w1 w2 w3", query_vector=_V[0], k=10, candidates=candidates)
        elif kind == "streaming":
            positions, scores = index.search("w1 w2 w3", _V[0], k=10, candidates=candidates)
            return np.asarray(positions).tolist(), np.asarray(scores).tolist()
        else:
            hits = index.search("w1 w2 w3", 10, candidates=candidates)
        return [(r.id, r.score) for r in hits]
    except (ValueError, IndexError) as e:
        return type(e).__name__


def unpickled(values):
    # A writable array over a bytes object of its own (over 1,000 bytes, so NumPy
    # views the bytes rather than copying them).
    values = np.asarray(values, dtype=np.int64)
    a = np.empty(0, dtype=np.int64)
    a.__setstate__((1, values.shape, values.dtype, False, values.tobytes()))
    assert a.flags.writeable and isinstance(a.base, bytes)
    return a


# how an array's values change -> (the array, a function giving it new values)
def view_of_writable(values):
    holder = unpickled(values)
    arr = holder[:]
    arr.setflags(write=False)

    def change(new):
        holder[:] = new
    return arr, change


def unpickled_again(values):
    arr = np.frombuffer(np.asarray(values, dtype=np.int64).tobytes(), dtype=np.int64)

    def change(new):
        new = np.asarray(new, dtype=np.int64)
        arr.__setstate__((1, new.shape, new.dtype, False, new.tobytes()))
        arr.setflags(write=False)
    return arr, change


def rewritten_in_place(values):
    arr = np.frombuffer(np.asarray(values, dtype=np.int64).tobytes(), dtype=np.int64)

    def change(new):
        arr.__setstate__((1, arr.shape, arr.dtype, False, arr.base))  # the same memory, writable
        arr[:] = new
        arr.setflags(write=False)
    return arr, change


def with_outsiders(values, low, high):
    out = np.array(values, dtype=np.int64)
    out[len(out) // 4 : len(out) // 2] = high  # the last value stays in range
    out[2:6] = low
    return out


_WIDE = np.arange(0, N, 2)
_NARROW = np.arange(0, N, 12)
VALUES = {
    "wide-shifted": (_WIDE, _WIDE + 1),
    "wide-outsiders": (_WIDE, with_outsiders(_WIDE, -3, 10**11)),
    "narrow-outsiders": (_NARROW, with_outsiders(_NARROW, -3, 10**11)),
    "narrow-huge": (_NARROW, with_outsiders(_NARROW, 0, 2**62)),
    "all-to-half": (np.arange(N), np.minimum(np.arange(N), N // 2)),
    "half-to-all": (np.minimum(np.arange(N), N // 2), np.arange(N)),
}


def check_changed(kind, how, values):
    index = build(kind)
    before, after = VALUES[values]
    arr, change = how(before)
    for _ in range(2):  # the second search meets what the first one kept
        assert answer(index, kind, arr) == answer(index, kind, np.array(arr))
    change(after)
    assert np.array_equal(arr, after) and not arr.flags.writeable
    for _ in range(2):
        assert answer(index, kind, arr) == answer(index, kind, np.array(arr))


def search_beside_writer(kind, values):
    # A thread rewrites the memory under a read-only view while searches read it.
    index = build(kind)
    before, after = VALUES[values]
    holder = unpickled(before)
    arr = holder[:]
    arr.setflags(write=False)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            holder[:] = after
            holder[:] = before
    writer = threading.Thread(target=flip)
    writer.start()
    try:
        for _ in range(200):
            answer(index, kind, arr)
    finally:
        stop.set()
        writer.join()
"""

KINDS = ["vector", "postings", "hashmatch", "relevance", "braid", "streaming"]
HOWS = ["view_of_writable", "unpickled_again", "rewritten_in_place"]
VALUE_SETS = ["wide-shifted", "wide-outsiders", "narrow-outsiders", "narrow-huge", "all-to-half", "half-to-all"]

CASES = [
    (f"{kind}-{how}-{values}", f"check_changed({kind!r}, {how}, {values!r})", None)
    for kind in KINDS
    for how in HOWS
    for values in VALUE_SETS
] + [
    (f"{kind}-writer-{values}", f"search_beside_writer({kind!r}, {values!r})", None)
    for kind in KINDS
    for values in ["wide-outsiders", "narrow-huge"]
]
TIMEOUT = 60.0


def test_arrays_changed_under_a_clear_write_flag(table, case):
    table.check(case)
