"""fit / add: ids, vocabulary, CSR rows, atomicity and the parallel build."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def test_fit_gives_default_ids_and_trains(fitted, corpus):
    assert fitted.ids == [str(i) for i in range(len(corpus))]
    assert fitted.size == len(corpus)
    assert fitted.is_trained
    assert fitted.index_type == "lookup"
    assert fitted.ids is fitted.ids


def test_fit_postings_match_the_texts(fitted, corpus, postings, model):
    got = postings(fitted)
    expected = {}
    for pos, text in enumerate(corpus):
        for term in model.terms(text):
            expected.setdefault(term, []).append(pos)
    assert got == expected
    assert fitted.nnz == sum(len(v) for v in expected.values())
    assert fitted.vocab_size == len(expected)


@pytest.mark.parametrize(
    "bad, error, message",
    [
        (None, TypeError, "object of type 'NoneType' has no len()"),
        ([], ValueError, "corpus cannot be empty"),
        (("a",), TypeError, "Argument 'corpus' has incorrect type (expected list, got tuple)"),
        (["fine", 3, "fine"], TypeError, "corpus entries must be str, got int"),
        (["fine", b"bytes"], TypeError, "corpus entries must be str, got bytes"),
    ],
)
def test_fit_errors_leave_the_index_unchanged(fitted, postings, bad, error, message):
    before = (postings(fitted), list(fitted.ids), fitted.vocab_size)
    with pytest.raises(error) as info:
        fitted.fit(bad)
    assert str(info.value) == message
    assert (postings(fitted), list(fitted.ids), fitted.vocab_size) == before


def test_refit_replaces_content_and_restarts_term_ids(fitted, postings):
    fitted.fit(["alpha beta", "beta gamma", "delta", "x", "y"])
    assert postings(fitted) == {"alpha": [0], "beta": [0, 1], "gamma": [1], "delta": [2], "x": [3], "y": [4]}
    assert fitted.vocab_size == 6


def test_refit_keeps_ids_of_the_same_count_and_resets_others(Index):
    index = Index(None)
    index.add(["a", "b"], ["one", "two"])
    index.fit(["three", "four"])
    assert index.ids == ["a", "b"]
    index.fit(["five", "six", "seven"])
    assert index.ids == ["0", "1", "2"]
    assert index.search("seven", 1)[0].id == "2"


def test_add_on_untrained_equals_fit(Index, corpus, postings):
    a = Index(None)
    a.add([f"id{i}" for i in range(len(corpus))], list(corpus))
    b = Index(None)
    b.fit(list(corpus))
    assert postings(a) == postings(b)
    assert a.ids == [f"id{i}" for i in range(len(corpus))]


def test_add_appends_rows_and_new_terms(fitted, corpus, postings):
    before = postings(fitted)
    fitted.add(["x", "y"], ["brand new fox", ""])
    after = postings(fitted)
    assert after["fox"] == before["fox"] + [5]
    assert after["brand"] == [5] and after["new"] == [5]
    assert fitted.ids[-2:] == ["x", "y"]
    assert fitted.size == len(corpus) + 2
    assert [r.id for r in fitted.search("fox", 5)] == ["0", "3", "x"]


@pytest.mark.parametrize(
    "ids, texts, error, message",
    [
        (["a", "b"], ["one"], ValueError, "ids and texts must be the same length (2 != 1)"),
        (None, ["one"], TypeError, "object of type 'NoneType' has no len()"),
        (("a",), ["one"], TypeError, "Argument 'ids' has incorrect type (expected list, got tuple)"),
        (["a"], ("one",), TypeError, "Argument 'texts' has incorrect type (expected list, got tuple)"),
        (["new", "0"], ["x", "y"], ValueError, "IDs already in index: ['0']. Use update() to replace."),
        (["new"], [7], TypeError, "corpus entries must be str, got int"),
        ([["unhashable"]], ["x"], TypeError, None),
    ],
)
def test_add_errors_leave_the_index_unchanged(fitted, postings, ids, texts, error, message):
    before = (postings(fitted), list(fitted.ids))
    with pytest.raises(error) as info:
        fitted.add(ids, texts)
    if message is not None:
        assert str(info.value) == message
    assert (postings(fitted), list(fitted.ids)) == before


def test_add_same_id_twice_is_refused(Index):
    index = Index(None)
    index.add(["a"], ["text"])
    with pytest.raises(ValueError, match=r"^IDs already in index: \['a'\]\. Use update\(\) to replace\.$"):
        index.add(["a"], ["text"])


def test_failed_first_add_keeps_the_index_untrained_without_ids(Index):
    index = Index(None)
    with pytest.raises(ValueError, match="corpus cannot be empty"):
        index.add([], [])
    with pytest.raises(TypeError):
        index.add(["a", "b"], ["ok", None])
    assert not index.is_trained and index.ids == [] and index.size == 0


def test_add_empty_batch_on_trained_index_changes_nothing(fitted, postings):
    before = postings(fitted)
    fitted.add([], [])
    assert postings(fitted) == before


def test_add_calls_a_subclass_fit(Index):
    calls = []

    class Sub(Index):
        def fit(self, corpus, parallel=False):
            calls.append((list(corpus), parallel))
            return super().fit(corpus, parallel)

    index = Sub(None)
    index.add(["a"], ["hello"], parallel=True)
    index.add(["b"], ["again"])
    assert calls == [(["hello"], True)]
    assert index.ids == ["a", "b"]


def test_repeated_terms_record_once_and_empty_texts_count(Index, postings):
    index = Index("english")
    index.fit(["dog dog DOG", "", "the and of", "!!!"])
    assert postings(index) == {"dog": [0]}
    assert index.size == 4
    assert index.nnz == 1


def test_memory_bytes_of_a_new_index(Index):
    index = Index(None)
    assert index.memory_bytes == {
        "vocab_nodes": 0,
        "vocab_buckets": 8,
        "vocab_key_heap": 0,
        "term_indptr": 0,
        "term_indices": 0,
        "doc_indptr": 0,
        "doc_indices": 0,
    }
    assert (index.vocab_size, index.nnz, index.size, index.is_trained) == (0, 0, 0, False)


def test_memory_bytes_counts_long_keys_and_survives_reset(Index):
    index = Index(None)
    index.add(["a", "b"], ["short " + "x" * 15, "y" * 16])
    mem = index.memory_bytes
    assert mem["vocab_nodes"] == 3 * 56
    assert mem["vocab_key_heap"] == 17  # only the 16-byte term lives outside the string
    assert mem["term_indices"] >= 3 * 4 and mem["doc_indptr"] >= 3 * 8
    index.delete(["a", "b"])
    after = index.memory_bytes
    assert after["vocab_nodes"] == 0 and after["vocab_key_heap"] == 0
    for key in ("vocab_buckets", "term_indptr", "term_indices", "doc_indptr", "doc_indices"):
        assert after[key] == mem[key]


_PARALLEL_SCRIPT = textwrap.dedent(
    """
    import json, random, sys
    from korvex_engine.indexes._keyword_impl import _HashMatchCore, PARALLEL_BUILD_MIN_TEXTS

    assert PARALLEL_BUILD_MIN_TEXTS == 2000
    rng = random.Random(7)
    words = ["w%d" % i for i in range(3000)] + ["Éé", "ΣΟΦΙΑ", "x²", "the"]
    def text():
        return " ".join(rng.choice(words) for _ in range(rng.randint(0, 12)))
    first = [text() for _ in range(int(sys.argv[1]))]
    more = [text() for _ in range(2500)]

    def snapshot(parallel):
        index = _HashMatchCore("english")
        index.fit(list(first), parallel=parallel)
        index.add(["n%d" % i for i in range(len(more))], list(more), parallel=parallel)
        out = {}
        directory = sys.argv[2] + ("/par" if parallel else "/ser")
        index.save(directory)
        import numpy as np
        vocab = json.load(open(directory + "/vocab.json"))
        ptr = np.load(directory + "/indptr.npy"); idx = np.load(directory + "/indices.npy")
        post = {t: idx[ptr[i]:ptr[i + 1]].tolist() for t, i in vocab.items()}
        hits = index.search([text() for _ in range(50)], 7, parallel=parallel)
        return post, [[(r.id, r.score) for r in row] for row in hits], index.memory_bytes["doc_indices"]

    rng_state = rng.getstate()
    serial = snapshot(False)
    rng.setstate(rng_state)
    parallel = snapshot(True)
    print(json.dumps(serial[:2] == parallel[:2]))
    """
)


@pytest.mark.parametrize("n_first", [1999, 2000, 2001, 4003])
def test_parallel_build_equals_serial_build(tmp_path, n_first):
    env = dict(os.environ, OMP_NUM_THREADS="4")
    out = subprocess.run(
        [sys.executable, "-P", "-c", _PARALLEL_SCRIPT, str(n_first), str(tmp_path)],
        env=env, capture_output=True, text=True, check=True,
    )
    assert json.loads(out.stdout) is True


def test_parallel_build_numbers_terms_like_the_serial_build(tmp_path, Index, read_saved):
    texts = [f"t{i % 997} u{i % 13} common" for i in range(4500)]
    for parallel in (False, True):
        index = Index(None)
        index.fit(list(texts), parallel=parallel)
        index.save(str(tmp_path / str(parallel)))
    a = read_saved(tmp_path / "False")
    b = read_saved(tmp_path / "True")
    assert a[0] == b[0]
    assert np.array_equal(a[1], b[1]) and np.array_equal(a[2], b[2])


def test_index_takes_part_in_garbage_collection(Index):
    import gc
    import weakref

    index = Index(None)
    index.add(["a"], ["text"])
    assert gc.is_tracked(index)
    assert any(r is index.ids for r in gc.get_referents(index))

    class Holder:
        pass

    holder = Holder()
    index.ids.append(holder)  # a cycle through the ids list
    holder.index = index
    probe = weakref.ref(holder)
    del index, holder
    gc.collect()
    assert probe() is None


_OOM_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys
    from korvex_engine.indexes._keyword_impl import _HashMatchCore

    parallel = sys.argv[2] == "parallel"
    index = _HashMatchCore(None)
    index.add(["p", "q"], ["alpha beta", "gamma"])
    big = ["w%d x%d y%d" % (i, i, i) for i in range(300000)]
    # Start the thread team now: a thread cannot be created once memory is capped.
    _HashMatchCore(None).fit(big[:5000], parallel=parallel)
    index.search_raw(["alpha", "beta"], 2, parallel=parallel)
    ids = ["i%d" % i for i in range(len(big))]
    fresh = [" ".join("u%d_%d" % (i, j) for j in range(40)) for i in range(8000)]

    def state():
        return [index.size, index.vocab_size, index.nnz,
                [(r.id, r.score) for r in index.search("alpha gamma beta", 3)]]

    def vmsize():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    limit = vmsize() + int(sys.argv[1]) * 2**20
    ops = [("update", lambda: index.update(["p"] * len(fresh), fresh)),
           ("search", lambda: index.search_raw(["alpha"] * 100000, 64, parallel=parallel)),
           ("add", lambda: index.add(ids, big, parallel=parallel)), ("fit", lambda: index.fit(big, parallel=parallel))]
    report = []
    for name, op in ops:
        before = state()
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        try:
            op()
            outcome = "ok"
        except MemoryError:
            outcome = "MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        report.append([name, outcome, outcome == "ok" or state() == before])
    print(json.dumps(report))
    """
)


@pytest.mark.parametrize("mode", ["serial", "parallel"])
@pytest.mark.parametrize("headroom_mib", [4, 48, 150])
def test_running_out_of_memory_leaves_the_index_unchanged(headroom_mib, mode):
    out = subprocess.run(
        [sys.executable, "-P", "-c", _OOM_SCRIPT, str(headroom_mib), mode],
        env=dict(os.environ, OMP_NUM_THREADS="2"), capture_output=True, text=True,
    )
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert all(unchanged for _, _, unchanged in report), report
    assert any(outcome == "MemoryError" for _, outcome, _ in report), report
