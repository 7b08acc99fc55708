"""The whole road over every index kind: add with metadata and roles, filtered search,
delete, save and load. Kinds whose module is not built in this checkout are skipped."""

import importlib
import pickle

import numpy as np
import pytest

from korvex_engine import _registry
from korvex_engine._guarded_index import FilteredIndex

N, DIM = 24, 16
IDS = [f"d{i}" for i in range(N)]
TEXTS = [f"common word{i} {'apple' if i % 2 else 'banana'} topic{i % 5}" for i in range(N)]
VECTORS = np.random.default_rng(7).normal(size=(N, DIM)).astype(np.float32)
METADATA = [{"year": 2000 + i, "tags": ["even" if i % 2 == 0 else "odd"]} for i in range(N)]
ROLES = [["staff"] if i % 3 == 0 else None for i in range(N)]

# kind -> (module, class, how documents are given)
KINDS = {
    "korvex": ("korvex_engine.indexes._korvex_impl", "_KorvexCore", "vectors"),
    "lookup-postings": ("korvex_engine.indexes._posting_impl", "_TextCore", "texts"),
    "lookup-hashmatch": ("korvex_engine.indexes._keyword_impl", "_HashMatchCore", "texts"),
    "relevance": ("korvex_engine.indexes._bm25_impl", "_RelevanceCore", "texts"),
    "braid": ("korvex_engine.indexes._braid_impl", "_BraidCore", "both"),
    "streaming_hybrid": ("korvex_engine.indexes._sharded_impl", "_StreamingCore", "batch"),
}


def inner_class(kind):
    module, name, _ = KINDS[kind]
    try:
        return getattr(importlib.import_module(module), name)
    except ImportError:
        pytest.skip(f"{module} is not built in this checkout")


def add(idx, how, rows, **kw):
    ids, texts, vectors = [IDS[i] for i in rows], [TEXTS[i] for i in rows], VECTORS[rows]
    if how == "vectors":
        idx.add(ids, vectors, **kw)
    elif how == "texts":
        idx.add(ids, texts, **kw)
    elif how == "both":
        idx.add(ids, texts=texts, vectors=vectors, **kw)
    else:
        idx.add(ids, texts, vectors, **kw)


def search(idx, how, k, query_row=4, **kw):
    """Result ids of one query, best first."""
    vec = VECTORS[query_row]
    if how == "vectors":
        return [r.id for r in idx.search(vec, k, **kw)]
    if how == "texts":
        return [r.id for r in idx.search("common", k, **kw)]
    if how == "both":
        return [r.id for r in idx.search(query_text="common", query_vector=vec, k=k, **kw)]
    positions, _ = idx.search("common", vec, k=k, **kw)
    ids = idx.ids
    return [ids[p] for p in np.asarray(positions).ravel() if p >= 0]


@pytest.fixture(params=list(KINDS))
def built(request):
    kind = request.param
    cls = inner_class(kind)
    how = KINDS[kind][2]
    idx = FilteredIndex(cls())
    add(idx, how, list(range(N // 2)), metadata=METADATA[: N // 2], roles=ROLES[: N // 2])
    add(idx, how, list(range(N // 2, N)), metadata=METADATA[N // 2 :], roles=ROLES[N // 2 :])
    return kind, cls, how, idx


def year(doc_id):
    return 2000 + int(doc_id[1:])


def test_filtered_search_respects_filter_and_roles(built):
    kind, _, how, idx = built
    assert idx.ids == IDS and idx.size == N and idx.is_trained
    inner_ids = getattr(idx.inner, "ids", None)
    if inner_ids is not None:
        assert list(inner_ids) == IDS

    got = search(idx, how, 5, filter="year >= 2004")
    assert got and all(year(i) >= 2004 for i in got)
    if how in ("vectors", "both"):
        assert got[0] == "d4"  # the query is d4's own vector
    got = search(idx, how, 5, filter={"tags": "odd"}, roles=["staff"])
    assert got and all(int(i[1:]) % 2 == 1 and int(i[1:]) % 3 == 0 for i in got)
    got = search(idx, how, 5, filter=idx.sql_filter.where("year", "<", 2003))
    assert set(got) <= {"d0", "d1", "d2"} and got
    assert search(idx, how, 5, roles=[]) == []
    assert search(idx, how, 5, filter="year > 3000") == []
    got = search(idx, how, 5, candidates=[4, 6, 9999], roles=["staff"])
    assert got == ["d6"]


def test_delete_keeps_both_sides_aligned(built):
    kind, _, how, idx = built
    if how == "batch":
        with pytest.raises(NotImplementedError):
            idx.delete(["d0"])
        return
    idx.delete(["d0", "d5", "d13"])
    survivors = [i for i in IDS if i not in ("d0", "d5", "d13")]
    assert idx.ids == survivors
    if getattr(idx.inner, "ids", None) is not None:
        assert list(idx.inner.ids) == survivors
    got = search(idx, how, 6, filter="year >= 2010")
    assert got and all(year(i) >= 2010 and i in survivors for i in got)
    got = search(idx, how, 6, roles=["staff"])
    assert got and all(int(i[1:]) % 3 == 0 and i != "d0" for i in got)


def test_unknown_ids_are_a_key_error_and_the_stores_value_error(built):
    """The store checks ids before the inner index is touched; its error is also the
    KeyError the inner indexes raise for ids they do not hold, and reads as its message."""
    kind, _, how, idx = built
    if how == "batch":
        pytest.skip("the streaming index has no delete or update")
    before = (idx.ids, list(getattr(idx.inner, "ids", None) or []), idx.size)
    message = "IDs not in filter: ['zz', 'yy']. Add them first."
    texts_or_vectors = {"vectors": (VECTORS[:3],), "texts": (TEXTS[:3],), "both": ()}[how]
    kw = {"texts": TEXTS[:3], "vectors": VECTORS[:3]} if how == "both" else {}
    for call in (lambda: idx.delete(["d1", "zz", "yy"]),
                 lambda: idx.update(["d1", "zz", "yy"], *texts_or_vectors, metadata=[{}, {}, {}], **kw),
                 lambda: idx.update(["d1", "zz", "yy"], metadata=[{}, {}, {}])):
        with pytest.raises(KeyError) as info:
            call()
        assert isinstance(info.value, ValueError)
        assert str(info.value) == message and info.value.args == (message,)
        assert (idx.ids, list(getattr(idx.inner, "ids", None) or []), idx.size) == before
    try:
        idx.delete(["zz", "yy"])
    except ValueError as e:  # caught as the store's error too
        assert str(e) == message
    # It pickles (a module attribute), as the interpreter's own errors do.
    copy = pickle.loads(pickle.dumps(info.value))
    assert type(copy) is type(info.value) and str(copy) == message


def test_save_load_round_trip(built, tmp_path, monkeypatch):
    kind, cls, how, idx = built
    if _registry._ENGINE_REGISTRY.get(idx.inner.index_type) is not cls:
        # "lookup" maps to one backend; load the other one directly.
        monkeypatch.setattr(FilteredIndex, "_load_inner", staticmethod(cls.load))
    idx.save(str(tmp_path / "f"))
    loaded = FilteredIndex.load(str(tmp_path / "f"))
    assert type(loaded.inner) is cls and loaded.ids == idx.ids
    for kw in ({"filter": "year >= 2004"}, {"roles": ["staff"]}, {}):
        assert search(loaded, how, 5, **kw) == search(idx, how, 5, **kw)


@pytest.mark.parametrize("kind", ["lookup-hashmatch", "korvex", "braid"])
def test_role_isolation_under_concurrent_writes(kind):
    import threading

    cls = inner_class(kind)
    how = KINDS[kind][2]
    idx = FilteredIndex(cls())
    # Even positions are public, odd ones secret; deletes and adds keep reshuffling them.
    roles = [["public"] if i % 2 == 0 else ["secret"] for i in range(N)]
    add(idx, how, list(range(N)), metadata=METADATA, roles=roles)
    stop = threading.Event()
    leaks, errors = [], []

    def writer():
        try:
            for i in range(1, 9, 2):
                idx.delete([IDS[i]])
                add(idx, how, [i], roles=[["secret"]])
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)
        finally:
            stop.set()

    def searcher():
        try:
            while not stop.is_set():
                leaks.extend(i for i in search(idx, how, 8, roles=["public"]) if int(i[1:]) % 2)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=searcher) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and leaks == []


def test_both_lookup_layouts_load_through_the_registry(tmp_path):
    """Both text backends save kind "lookup"; the registry tells them apart by layout,
    and the postings index still refuses the hash-match layout itself."""
    hash_cls, postings_cls = inner_class("lookup-hashmatch"), inner_class("lookup-postings")
    for cls in (hash_cls, postings_cls):
        idx = FilteredIndex(cls())
        add(idx, "texts", list(range(N)), metadata=METADATA, roles=ROLES)
        target = tmp_path / cls.__name__
        idx.save(str(target))
        loaded = FilteredIndex.load(str(target))  # no patching of the inner loader
        assert type(loaded.inner) is cls and loaded.ids == idx.ids
        for kw in ({"filter": "year >= 2004"}, {"roles": ["staff"]}, {}):
            assert search(loaded, "texts", 5, **kw) == search(idx, "texts", 5, **kw)
        assert type(_registry.load_engine_from_directory(str(target / "inner"))) is cls
    with pytest.raises(ValueError, match="not a valid postings index directory"):
        postings_cls.load(str(tmp_path / hash_cls.__name__ / "inner"))


def test_hash_match_text_side_of_a_hybrid_loads(tmp_path):
    hash_cls = inner_class("lookup-hashmatch")
    braid_cls = inner_class("braid")
    b = braid_cls(text_index=hash_cls())
    b.add(IDS, texts=TEXTS, vectors=VECTORS)
    b.save(str(tmp_path))
    loaded = _registry.load_engine_from_directory(str(tmp_path))
    assert type(loaded.text_index) is hash_cls
    assert loaded.search("apple", VECTORS[3], k=4) == b.search("apple", VECTORS[3], k=4)


@pytest.mark.parametrize("spoil", ["stemmer_key", "int64_postings", "no_postings", "postings_dir"])
def test_lookup_layout_that_is_not_hash_match_goes_to_the_registered_class(tmp_path, spoil):
    hash_cls = inner_class("lookup-hashmatch")
    idx = hash_cls()
    idx.add(IDS, TEXTS)
    idx.save(str(tmp_path))
    config = tmp_path / "config.json"
    indices = tmp_path / "indices.npy"
    if spoil == "stemmer_key":
        config.write_text(config.read_text().replace('"lookup",', '"lookup", "stemmer": "english",'))
    elif spoil == "int64_postings":
        np.save(indices, np.load(indices).astype(np.int64))
    elif spoil == "no_postings":
        indices.unlink()
    else:
        indices.unlink()
        indices.mkdir()  # never opened by the layout probe
    with pytest.raises((ValueError, OSError)):
        _registry.load_engine_from_directory(str(tmp_path))
