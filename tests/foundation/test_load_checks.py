"""What every load checks in a saved directory before it answers anything: the kind
its config.json names, the settings it reads back, and the parts that must describe
the same documents. Each case doctors one saved directory of one kind."""

import errno
import json
import os
import shutil
import sqlite3

import numpy as np
import pytest

from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._bm25_impl import _RelevanceCore
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._keyword_impl import _HashMatchCore
from korvex_engine.indexes._korvex_impl import _KorvexCore, _VectorStore
from korvex_engine.indexes._posting_impl import _TextCore
from korvex_engine.indexes._sharded_impl import _StreamingCore

N, DIM = 40, 8
IDS = [f"d{i}" for i in range(N)]
TEXTS = [f"common word{i % 7} {'apple' if i % 2 else 'banana'} t{i}" for i in range(N)]
VECTORS = np.random.default_rng(3).normal(size=(N, DIM)).astype(np.float32)


def _korvex(n=N, ids=IDS):
    x = _KorvexCore()
    x.add(list(ids[:n]), VECTORS[:n])
    return x


def _braid(n=N):
    b = _BraidCore()
    b.add(IDS[:n], texts=TEXTS[:n], vectors=VECTORS[:n])
    return b


def _streaming():
    s = _StreamingCore()
    s.add_batch(TEXTS[:20], VECTORS[:20])
    s.add_batch(TEXTS[20:], VECTORS[20:])
    return s


def _filtered(inner):
    f = FilteredIndex(inner)
    f.add(IDS, texts=TEXTS, vectors=VECTORS, metadata=[{"year": 2000 + i} for i in range(N)])
    return f


def _filtered_streaming():
    f = FilteredIndex(_StreamingCore())
    f.add(IDS, TEXTS, VECTORS)
    return f


BUILDERS = {
    "korvex": _korvex,
    "lookup": lambda: _fitted(_TextCore(None)),
    "hashmatch": lambda: _fitted(_HashMatchCore(None)),
    "relevance": lambda: _fitted(_RelevanceCore()),
    "braid": _braid,
    "streaming": _streaming,
    "filtered": lambda: _filtered(_BraidCore()),
    "filtered_streaming": _filtered_streaming,
}


def _fitted(index):
    index.add(IDS, TEXTS)
    return index


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """kind -> a directory holding a good save of that kind (copy before doctoring)."""
    root = tmp_path_factory.mktemp("saved")
    out = {}
    for kind, build in BUILDERS.items():
        build().save(str(root / kind))
        out[kind] = root / kind
    return out


@pytest.fixture
def copy_of(saved, tmp_path):
    def copy(kind):
        target = tmp_path / kind
        shutil.copytree(saved[kind], target, symlinks=True)
        return target

    return copy


def edit_json(path, **changes):
    value = json.loads(path.read_text())
    value.update(changes)
    path.write_text(json.dumps(value))


# ---------------------------------------------------------------------------
# The kind config.json names

# (class, kind saved, sub-directory holding that class's save)
LOADS = [
    (_KorvexCore, "korvex", ""),
    (_VectorStore, "korvex", "bytes"),
    (_TextCore, "lookup", ""),
    (_HashMatchCore, "hashmatch", ""),
    (_RelevanceCore, "relevance", ""),
    (_BraidCore, "braid", ""),
    (_StreamingCore, "streaming", ""),
    (FilteredIndex, "filtered", ""),
]


@pytest.mark.parametrize("cls, kind, sub", LOADS, ids=[c.__name__ for c, _, _ in LOADS])
def test_a_directory_naming_another_kind_is_refused(copy_of, cls, kind, sub):
    d = copy_of(kind) / sub if sub else copy_of(kind)
    own = json.loads((d / "config.json").read_text())["index_type"]
    other = "korvex" if own != "korvex" else "relevance"
    edit_json(d / "config.json", index_type=other)
    with pytest.raises(ValueError, match=f"'{other}' index, not a '{own}' index"):
        cls.load(str(d))
    # A config without a kind, or naming its own, loads.
    edit_json(d / "config.json", index_type=own)
    cls.load(str(d))


# Index kinds a filter store may be saved beside, in one directory.
BESIDE = ["korvex", "lookup", "relevance", "braid"]


@pytest.mark.parametrize("store_last", [False, True], ids=["index-last", "store-last"])
@pytest.mark.parametrize("kind", BESIDE)
def test_a_filter_store_saved_beside_an_index_loads(tmp_path, kind, store_last):
    d = str(tmp_path / kind)
    store = SQLFilter()
    store.add(IDS, [{"year": 2000 + i} for i in range(N)])
    index = BUILDERS[kind]()
    for part in ([index, store] if store_last else [store, index]):
        part.save(d)
    loaded = SQLFilter.load(d)
    assert loaded.ids == IDS and loaded.positions("year >= 2030").tolist() == list(range(30, N))
    if store_last:
        # The store's save replaced the index's config.json, and with it the index's settings.
        with pytest.raises(ValueError, match="'sql_filter' index, not a"):
            LOADERS[kind].load(d)
    else:
        assert LOADERS[kind].load(d).size == N


def test_another_kinds_save_over_a_vector_directory_is_refused(tmp_path):
    d = str(tmp_path / "idx")
    _korvex().save(d)
    _fitted(_RelevanceCore()).save(d)  # leaves the vector files beside it
    with pytest.raises(ValueError, match="'relevance' index, not a 'korvex' index"):
        _KorvexCore.load(d)
    assert _RelevanceCore.load(d).size == N


# ---------------------------------------------------------------------------
# Settings read back

NAN, INF = float("nan"), float("inf")

# (kind, file, key, value); each refused with a ValueError naming the key
BAD_SETTINGS = [
    ("korvex", "index_meta.json", "d_scale", 1e-320),  # subnormal: every score but an exact match 0
    ("korvex", "index_meta.json", "d_scale", NAN),
    ("korvex", "index_meta.json", "d_scale", -2.0),
    ("korvex", "index_meta.json", "d_scale", "1.0"),
    ("korvex", "index_meta.json", "n_candidates", NAN),
    ("korvex", "index_meta.json", "n_candidates", "64"),
    ("lookup", "config.json", "n_docs", 40.5),
    ("lookup", "config.json", "n_terms", -1),
    ("hashmatch", "config.json", "n_docs", 40.5),
    ("hashmatch", "config.json", "n_docs", True),
    ("relevance", "relevance_meta.json", "k1", NAN),
    ("relevance", "relevance_meta.json", "k1", -1.0),
    ("relevance", "relevance_meta.json", "b", 1.5),
    ("relevance", "relevance_meta.json", "b", INF),
    ("braid", "config.json", "text_k", NAN),
    ("braid", "config.json", "text_k", -1),
    ("braid", "config.json", "text_k", 0),
    ("braid", "config.json", "text_k", "5"),
    ("braid", "config.json", "vector_k", INF),
    ("braid", "config.json", "vector_k", 2**40),
    ("braid", "config.json", "top_k", 2.5),
    ("braid", "config.json", "top_k", 0),
    ("braid", "config.json", "alpha_text", NAN),
    ("braid", "config.json", "alpha_vector", INF),
    ("braid", "config.json", "alpha_vector", None),
    ("streaming", "config.json", "top_k", 2.5),
    ("streaming", "config.json", "top_k", -1),
    ("streaming", "config.json", "rrf_k", -1),
    ("streaming", "config.json", "rrf_k", NAN),
    ("streaming", "config.json", "alpha_text", NAN),
    ("streaming", "config.json", "alpha_vector", "1"),
    ("streaming", "config.json", "n_candidates", 2.5),
    ("streaming", "config.json", "n_candidates", NAN),
]

LOADERS = {
    "korvex": _KorvexCore,
    "lookup": _TextCore,
    "hashmatch": _HashMatchCore,
    "relevance": _RelevanceCore,
    "braid": _BraidCore,
    "streaming": _StreamingCore,
    "filtered": FilteredIndex,
    "filtered_streaming": FilteredIndex,
}


@pytest.mark.parametrize("kind, name, key, value", BAD_SETTINGS)
def test_a_setting_no_search_can_use_is_refused_naming_its_key(copy_of, kind, name, key, value):
    d = copy_of(kind)
    edit_json(d / name, **{key: value})
    with pytest.raises(ValueError, match=f'"{key}"'):
        LOADERS[kind].load(str(d))


# A hybrid's fusion fuses two lists with a native int rank constant.
BAD_FUSIONS = [
    ({"type": "rrf", "k": 1e308, "weights": None}, "fusion.k"),
    ({"type": "rrf", "k": 2**63, "weights": None}, "fusion.k"),
    ({"type": "rrf", "k": 2**31, "weights": None}, "fusion.k"),
    ({"type": "rrf", "k": NAN, "weights": None}, "fusion.k"),
    ({"type": "rrf", "k": 2, "weights": [1.0]}, "fusion.weights"),
    ({"type": "rrf", "k": 2, "weights": [1.0, 2.0, 3.0]}, "fusion.weights"),
    ({"type": "rrf", "k": 2, "weights": [1.0, NAN]}, "fusion.weights"),
    ({"type": "rrf", "k": 2, "weights": [1.0, "2"]}, "fusion.weights"),
]


# (kind, file, key, value): whole numbers beyond the range the setting takes, refused
# as ValueError and as the OverflowError of converting them to a native integer.
OUT_OF_RANGE = [
    ("lookup", "config.json", "n_docs", 2**31),
    ("lookup", "config.json", "n_terms", 2**40),
    ("lookup", "config.json", "n_terms", -1),
    ("hashmatch", "config.json", "n_docs", 2**63),
    ("braid", "config.json", "vector_k", 2**40),
    ("braid", "config.json", "top_k", 2**31),
    ("braid", "config.json", "fusion", {"type": "rrf", "k": 2**31, "weights": None}),
    ("braid", "config.json", "fusion", {"type": "rrf", "k": 1e308, "weights": None}),
    ("streaming", "config.json", "rrf_k", 2**63),
    ("streaming", "config.json", "top_k", 2.0**40),
    ("streaming", "config.json", "n_candidates", 2**31),
]


@pytest.mark.parametrize("kind, name, key, value", OUT_OF_RANGE)
def test_a_setting_out_of_range_is_also_an_overflow_error(copy_of, kind, name, key, value):
    d = copy_of(kind)
    edit_json(d / name, **{key: value})
    with pytest.raises(OverflowError) as info:
        LOADERS[kind].load(str(d))
    assert isinstance(info.value, ValueError) and "Refusing to load it" in str(info.value)


@pytest.mark.parametrize("fusion, key", BAD_FUSIONS)
def test_a_hybrid_fusion_no_search_can_use_is_refused(copy_of, fusion, key):
    d = copy_of("braid")
    edit_json(d / "config.json", fusion=fusion)
    with pytest.raises(ValueError, match=f'"{key}"'):
        _BraidCore.load(str(d))


def test_a_hybrid_fusion_as_saved_loads_and_searches(copy_of):
    d = copy_of("braid")
    edit_json(d / "config.json", fusion={"type": "rrf", "k": 0, "weights": [0.5, 2]})
    _BraidCore.load(str(d)).search(query_text="apple", query_vector=VECTORS[0], k=3)


def _write_json(path, value):
    path.write_text(json.dumps(value))


# Files of the right name whose JSON has the wrong shape or type: refused with a
# ValueError naming the file or the key, not whatever failed inside the reader.
WRONG_SHAPES = [
    ("relevance", lambda d: _write_json(d / "relevance_model" / "vocab.index.json", []), "cannot be read"),
    ("relevance", lambda d: _write_json(d / "relevance_model" / "params.index.json", 1), "cannot be read"),
    ("relevance", lambda d: edit_json(d / "relevance_meta.json", stemmer=None), "relevance_meta.json.*settings"),
    ("streaming", lambda d: edit_json(d / "config.json", n_shards=2**63), '"n_shards"'),
    ("streaming", lambda d: edit_json(d / "config.json", shard_sizes=[2**63, 20]), '"shard_sizes"'),
    ("streaming", lambda d: edit_json(d / "config.json", cumulative_offsets=[0, 10**30]), '"cumulative_offsets"'),
]


@pytest.mark.parametrize("kind, doctor, message", WRONG_SHAPES)
def test_json_of_the_wrong_shape_is_refused_naming_it(copy_of, kind, doctor, message):
    d = copy_of(kind)
    doctor(d)
    with pytest.raises(ValueError, match=message):
        LOADERS[kind].load(str(d))


# Values a save of a working index writes, or that such an index searches with.
GOOD_SETTINGS = [
    ("korvex", "index_meta.json", "d_scale", 1e-300),
    ("korvex", "index_meta.json", "d_scale", None),
    ("korvex", "index_meta.json", "n_candidates", 7.9),  # kept as given, searches with 7
    ("braid", "config.json", "text_k", 7.9),
    ("braid", "config.json", "vector_k", True),
    ("braid", "config.json", "text_k", None),
    ("braid", "config.json", "alpha_text", -0.5),
    ("relevance", "relevance_meta.json", "b", 0),
    ("streaming", "config.json", "n_candidates", None),
    ("streaming", "config.json", "top_k", 0),
]


@pytest.mark.parametrize("kind, name, key, value", GOOD_SETTINGS)
def test_settings_a_working_index_saves_load(copy_of, kind, name, key, value):
    d = copy_of(kind)
    edit_json(d / name, **{key: value})
    LOADERS[kind].load(str(d))


# ---------------------------------------------------------------------------
# Parts that must describe the same documents


def _resave(index, path):
    shutil.rmtree(path)
    index.save(str(path))


def _permute_ids(path):
    ids = json.loads(path.read_text())
    path.write_text(json.dumps(ids[1:] + ids[:1]))


def _shrink_store(d):
    store = SQLFilter.load(str(d / "filter"))
    store.delete(IDS[30:])
    _resave(store, d / "filter")


def _edit_npy(path, change):
    array = np.load(path)
    np.save(path, change(array))


def _flip(a):
    a = a.copy()
    a.flat[0] ^= 1
    return a


# (kind, doctoring, what the message says)
MISMATCHES = [
    # a hybrid whose text side holds 40 documents and vector side 30
    ("braid", lambda d: _resave(_korvex(30), d / "vector"), "40 documents but the vector side holds 30"),
    ("braid", lambda d: _resave(_braid(30).text_index, d / "text"), "30 documents but the vector side holds 40"),
    ("braid", lambda d: _permute_ids(d / "vector" / "ids.json"), "different ids"),
    ("braid", lambda d: (d / "vector" / "ids.json").unlink(), "vector side holds documents without ids"),
    # a streaming shard with 20 texts and 30 vectors
    ("streaming", lambda d: _resave(_korvex(30), d / "shard_0001" / "vector"), "shard 1: the text side"),
    # both sides of a shard agree, but not with the layout
    ("streaming", lambda d: _both_sides(d / "shard_0000", 30), "shard 0: the text side holds 30 documents but the"),
    ("streaming", lambda d: _edit_npy(d / "all_bytes.npy", lambda a: a[:-1]), "all_bytes.npy does not hold one row"),
    ("streaming", lambda d: _edit_npy(d / "all_bytes.npy", _flip), "all_bytes.npy does not hold shard 0"),
    ("streaming", lambda d: _edit_npy(d / "bin_edges.npy", lambda a: a + 1), "first shard's quantisation"),
    (
        "streaming",
        lambda d: edit_json(d / "config.json", n_shards=0, shard_sizes=[], cumulative_offsets=[]),
        "all_bytes.npy holds codes but the saved layout has no shard",
    ),
    # a filtered hybrid whose filter holds 30 documents
    ("filtered", _shrink_store, "inner index holds 40 documents but the filter holds 30"),
    ("filtered_streaming", _shrink_store, "inner index holds 40 documents but the filter holds 30"),
    ("filtered", lambda d: edit_json(d / "config.json", inner_index_type="korvex"), "names a 'korvex' inner index"),
    # a side that never held a document beside one that holds them all
    ("braid", lambda d: _resave(_RelevanceCore(), d / "text"), "text side holds no documents but the other side holds 40"),
    ("streaming", lambda d: _resave(_RelevanceCore(), d / "shard_0001" / "text"), "shard 1: the text side holds no"),
    ("filtered", lambda d: _empty_inner(d), "inner index holds 0 documents but the filter holds 40"),
    # a side of another kind than the config names
    ("braid", lambda d: _resave(_braid(), d / "vector"), "names a 'korvex' vector side but 'vector' holds a 'braid'"),
    ("braid", lambda d: _resave(_korvex(), d / "text"), "names a 'relevance' text side but 'text' holds a 'korvex'"),
]


def _empty_inner(d):
    _resave(_RelevanceCore(), d / "inner")
    edit_json(d / "config.json", inner_index_type="relevance")


def _both_sides(shard, n):
    b = _braid(n)
    _resave(b.text_index, shard / "text")
    _resave(b.vector_index, shard / "vector")


@pytest.mark.parametrize("kind, doctor, message", MISMATCHES)
def test_parts_that_disagree_are_refused(copy_of, kind, doctor, message):
    d = copy_of(kind)
    LOADERS[kind].load(str(d))  # the save itself loads
    doctor(d)
    with pytest.raises(ValueError, match=message):
        LOADERS[kind].load(str(d))


# A streaming index's shared arrays with the same bytes under a header declaring raw
# bytes or records, which numpy refuses to compare with the shards' own (a TypeError).
_VOID_DTYPES = {
    "void": lambda a: a.view("V%d" % a.dtype.itemsize),
    "record": lambda a: a.view([("x", a.dtype)]),
    "wide void": lambda a: a.reshape(-1)[: a.size // 2 * 2].view("V%d" % (2 * a.dtype.itemsize)),
}
_SHARED_ARRAYS = {
    "bin_edges.npy": "bin_edges.npy and medians.npy are not the first shard's quantisation",
    "medians.npy": "bin_edges.npy and medians.npy are not the first shard's quantisation",
    "all_bytes.npy": "all_bytes.npy does not hold (one row|shard 0)",
}


@pytest.mark.parametrize("dtype", list(_VOID_DTYPES))
@pytest.mark.parametrize("name", list(_SHARED_ARRAYS))
def test_streaming_arrays_declaring_records_or_raw_bytes_are_refused(copy_of, name, dtype):
    d = copy_of("streaming")
    _edit_npy(d / name, _VOID_DTYPES[dtype])
    with pytest.raises(ValueError, match="Corrupted index at .*: " + _SHARED_ARRAYS[name]):
        LOADERS["streaming"].load(str(d))


def _doctor_db(d, sql):
    db = d / "filter" / "filter.db"
    conn = sqlite3.connect(db)
    conn.executescript(sql)
    conn.commit()
    conn.close()


# Positions link the filter store to the inner index: a store whose positions are
# not 0..n-1, or whose rows name positions no document holds, would filter to the
# wrong documents (or none) while the counts still agree.
BAD_POSITIONS = [
    ("UPDATE docs SET position = 100 WHERE position = 39; UPDATE metadata SET position = 100 WHERE position = 39",
     "at positions 0 to 40 - 1"),
    ("UPDATE docs SET position = position + 1000; UPDATE metadata SET position = position + 1000",
     "at positions 0 to 40 - 1"),
    ("DELETE FROM metadata WHERE position = 5; INSERT INTO metadata (position) VALUES (77)",
     "one row for each document"),
    ("DELETE FROM docs WHERE position >= 30", "one row for each document"),
    ("INSERT INTO metadata_multi VALUES (500, 'tag', 'x')", "metadata_multi names a position"),
    ("INSERT INTO doc_access VALUES (500, 'admin')", "doc_access names a position"),
]


@pytest.mark.parametrize("sql, message", BAD_POSITIONS)
def test_a_filter_store_with_positions_off_its_documents_is_refused(copy_of, sql, message):
    d = copy_of("filtered")
    _doctor_db(d, sql)
    with pytest.raises(ValueError, match=message):
        FilteredIndex.load(str(d))


def test_a_filter_store_after_deletes_loads_with_its_positions(tmp_path):
    index = _filtered(_BraidCore())
    index.delete(IDS[3:9])
    index.grant(IDS[20:22], ["admin"])
    index.save(str(tmp_path / "f"))
    back = FilteredIndex.load(str(tmp_path / "f"))
    q = dict(query_text="common", query_vector=VECTORS[4], k=5)
    assert back.search(**q, filter="year >= 2030") == index.search(**q, filter="year >= 2030")


# Vector code boundaries every encoding refuses: the load refuses them rather than
# every later search.
BAD_BOUNDARIES = [
    ("nan", lambda b: np.full_like(b, np.nan)),
    ("inf", lambda b: np.where(np.arange(b.shape[1]) == 3, np.inf, b).astype(b.dtype)),
    ("descending", lambda b: b[:, ::-1].copy()),
    ("uint8", lambda b: b.astype(np.uint8)),
]


@pytest.mark.parametrize("name, change", BAD_BOUNDARIES, ids=[b[0] for b in BAD_BOUNDARIES])
@pytest.mark.parametrize("kind, sub", [("korvex", "bytes"), ("braid", "vector/bytes")])
def test_vector_boundaries_no_encoding_accepts_are_refused(copy_of, kind, sub, name, change):
    d = copy_of(kind)
    _edit_npy(d / sub / "boundaries.npy", change)
    with pytest.raises(ValueError, match="boundaries.npy cannot encode a vector"):
        LOADERS[kind].load(str(d))


@pytest.mark.parametrize("name", ["data", "indices", "indptr"])
def test_a_relevance_model_in_the_other_byte_order_loads_and_answers(copy_of, saved, name):
    d = copy_of("relevance")
    _edit_npy(d / "relevance_model" / f"{name}.csc.index.npy", lambda a: a.astype(a.dtype.newbyteorder(">")))
    want = _RelevanceCore.load(str(saved["relevance"])).search("common apple t3", 5)
    assert _RelevanceCore.load(str(d)).search("common apple t3", 5) == want


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_a_relevance_model_with_a_score_not_finite_is_refused(copy_of, value):
    d = copy_of("relevance")
    _edit_npy(d / "relevance_model" / "data.csc.index.npy", lambda a: np.where(np.arange(a.size) == 2, value, a))
    with pytest.raises(ValueError, match="a score is not finite"):
        _RelevanceCore.load(str(d))


def _cut_header(path):
    # The header's dict cut short, the file's length kept: numpy hands it to tokenize,
    # which raised its TokenError out of the BM25 package's own read of the model.
    data = path.read_bytes()
    cut, end = data.index(b"'shape'"), data.index(b"\n")
    path.write_bytes(data[:cut] + b"'shape': (4, " + b" " * (end - cut - 13) + data[end:])


@pytest.mark.parametrize("name", ["data", "indptr"])
@pytest.mark.parametrize("kind", ["relevance", "braid", "streaming", "filtered", "filtered_streaming"])
def test_a_bm25_model_array_with_its_header_cut_short_is_refused_naming_it(copy_of, kind, name):
    from korvex_engine._registry import load_engine_from_directory

    d = copy_of(kind)
    path = next(d.rglob("relevance_model")) / f"{name}.csc.index.npy"
    _cut_header(path)
    for load in (LOADERS[kind].load, load_engine_from_directory):
        with pytest.raises(ValueError, match=f"Refusing to read '{path}': cannot read the .npy header"):
            load(str(d))


def test_a_streaming_load_still_answers_as_saved(saved):
    before, after = _streaming(), _StreamingCore.load(str(saved["streaming"]))
    for a, b in zip(before.search("apple", VECTORS[3], k=5), after.search("apple", VECTORS[3], k=5)):
        np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------
# The filter store's own file


def _long_dir(root):
    # Past the 512 bytes SQLite's file layer can open, within the kernel's limit.
    d = root
    for i in range(6):
        d = d / (f"{i}" * 100)
    return d


def test_a_filtered_index_saves_and_loads_under_a_long_path(tmp_path):
    d = _long_dir(tmp_path)
    assert len(os.fsencode(str(d))) > 600
    index = _filtered(_BraidCore())
    index.save(str(d))
    back = FilteredIndex.load(str(d))
    assert back.sql_filter.ids == IDS
    q = dict(query_text="common", query_vector=VECTORS[4], k=5)
    assert back.search(**q, filter="year >= 2030") == index.search(**q, filter="year >= 2030")
    # The file is the database SQLite writes: a short path to it loads through SQLite.
    short = tmp_path / "short"
    short.mkdir()
    shutil.copy(d / "filter" / "filter.db", short / "filter.db")
    assert SQLFilter.load(str(short)).ids == IDS


def test_a_damaged_database_under_a_long_path_is_refused(tmp_path):
    d = _long_dir(tmp_path)
    SQLFilter().save(str(d))
    (d / "filter.db").write_bytes(b"not a database" * 100)
    with pytest.raises(sqlite3.DatabaseError, match="filter.db cannot be read"):
        SQLFilter.load(str(d))


def _hot_journal(db):
    # A journal SQLite would have to roll back, which a read-only open cannot.
    db.with_name("filter.db-journal").write_bytes(b"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7" + bytes(600))


def _duplicate_id(db):
    # An id twice in a table whose unique index does not know it.
    conn = sqlite3.connect(db)
    conn.execute("PRAGMA writable_schema=ON")
    index = conn.execute("SELECT * FROM sqlite_master WHERE name = 'sqlite_autoindex_docs_1'").fetchone()
    conn.execute("DELETE FROM sqlite_master WHERE name = 'sqlite_autoindex_docs_1'")
    conn.execute("UPDATE sqlite_master SET sql = replace(sql, 'UNIQUE ', '') WHERE name = 'docs'")
    conn.commit()
    conn.close()
    conn = sqlite3.connect(db)
    conn.execute("UPDATE docs SET id = 'd0' WHERE position = 1")
    conn.commit()
    conn.execute("PRAGMA writable_schema=ON")
    conn.execute("UPDATE sqlite_master SET sql = replace(sql, 'id TEXT NOT', 'id TEXT UNIQUE NOT') WHERE name = 'docs'")
    conn.execute("INSERT INTO sqlite_master VALUES (?, ?, ?, ?, ?)", index)
    conn.commit()
    conn.close()


# Every damaged filter.db is refused naming the file, at a short path as at a long one.
DAMAGED_DBS = [
    (lambda db: db.write_bytes(b"not a database" * 100), "cannot be read .file is not a database"),
    (lambda db: db.write_bytes(db.read_bytes()[:5000]), "cannot be read .database disk image is malformed"),
    (_hot_journal, "cannot be read"),
    (_duplicate_id, "docs holds an id twice"),
]


@pytest.mark.parametrize("doctor, message", DAMAGED_DBS)
def test_a_damaged_filter_db_is_refused_naming_it(tmp_path, doctor, message):
    store = SQLFilter()
    store.add(IDS, [{"year": 2000 + i} for i in range(N)])
    store.save(str(tmp_path))
    doctor(tmp_path / "filter.db")
    with pytest.raises(ValueError, match=message) as info:
        SQLFilter.load(str(tmp_path))
    assert str(tmp_path) in str(info.value)
    # Also the sqlite3 module's error for a damaged database.
    assert isinstance(info.value, sqlite3.DatabaseError)


def test_a_filter_db_symlink_loop_is_reported_as_such(tmp_path):
    SQLFilter().save(str(tmp_path))
    db = tmp_path / "filter.db"
    db.unlink()
    os.symlink(db, db)
    with pytest.raises(OSError) as info:
        SQLFilter.load(str(tmp_path))
    assert info.value.errno == errno.ELOOP and str(db) in str(info.value)
    db.unlink()
    os.symlink(tmp_path / "elsewhere.db", db)
    with pytest.raises(FileNotFoundError, match="filter.db in .* is a link to nothing: .*elsewhere.db"):
        SQLFilter.load(str(tmp_path))
    db.unlink()
    with pytest.raises(FileNotFoundError, match="No filter.db"):
        SQLFilter.load(str(tmp_path))


# Names SQLite would read as a URI or a special database if it were handed them
# as they are, and names with characters a URI must quote.
ODD_NAMES = [
    "file::memory:",
    "file:x?mode=memory",
    "file:x?mode=ro",
    ":memory:",
    "a?b#c%3F",
    "line\nbreak",
    os.fsdecode(b"not-utf8-\xff\xfe"),
]


@pytest.mark.parametrize("name", ODD_NAMES)
def test_a_filter_saves_and_loads_under_odd_relative_names(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    index = _filtered(_BraidCore())
    index.save(name)
    assert sorted(os.listdir(tmp_path)) == [name]
    assert FilteredIndex.load(name).sql_filter.ids == IDS
    assert SQLFilter.load(os.path.join(name, "filter")).ids == IDS


# An ids.json damaged into a link to nothing, or a link to itself, is a damaged save:
# it used to be taken for no ids.json at all, and the index loaded answering "17"
# where it had saved "d17".
@pytest.mark.parametrize("link", ["dangling", "loop"])
@pytest.mark.parametrize("kind, cls", [("korvex", _KorvexCore), ("lookup", _TextCore), ("hashmatch", _HashMatchCore)])
def test_an_ids_file_damaged_into_a_broken_link_is_refused(copy_of, kind, cls, link):
    directory = copy_of(kind)
    ids = directory / "ids.json"
    ids.unlink()
    os.symlink(directory / "gone.json" if link == "dangling" else ids, ids)
    with pytest.raises(OSError) as info:
        cls.load(str(directory))
    assert info.value.filename is None or isinstance(info.value.filename, str)


def test_a_failed_look_up_names_its_path_as_a_string(tmp_path):
    loop = tmp_path / "filter.db"
    os.symlink(loop, loop)
    with pytest.raises(OSError) as info:
        SQLFilter.load(str(tmp_path))
    assert info.value.errno == errno.ELOOP and info.value.filename == str(loop)


# A .npy file emptied or cut inside its magic string: numpy's EOFError named no file.
@pytest.mark.parametrize("size", [0, 3])
@pytest.mark.parametrize("kind, cls, name", [("korvex", _KorvexCore, "bytes/matrix.npy"),
                                             ("lookup", _TextCore, "indices.npy")])
def test_a_npy_file_shorter_than_its_magic_is_refused_naming_it(copy_of, kind, cls, name, size):
    directory = copy_of(kind)
    target = directory / name
    target.write_bytes(target.read_bytes()[:size])
    with pytest.raises(ValueError, match="Refusing to read .*" + os.path.basename(name)):
        cls.load(str(directory))
