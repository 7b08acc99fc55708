import gc
import json
import logging
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from korvex_engine._registry import _ENGINE_REGISTRY
from korvex_engine.indexes._bm25_impl import _RelevanceCore


def test_new_index_is_empty():
    index = _RelevanceCore()
    assert (index.size, index.ids, index.is_trained, index.index_type) == (0, [], False, "relevance")


def test_registry_maps_relevance_kind():
    assert _ENGINE_REGISTRY["relevance"] is _RelevanceCore


def test_empty_query_placeholder_is_nul_wrapped(module):
    assert module._EMPTY_QUERY_TOKEN == "\x00__korvex_empty_query__\x00"
    assert len(module._EMPTY_QUERY_TOKEN) == 24


@pytest.mark.parametrize(
    "corpus, error, message",
    [
        ([], ValueError, "corpus cannot be empty"),
        (None, ValueError, "corpus cannot be empty"),
        (("a text",), TypeError, "Argument 'corpus' has incorrect type (expected list, got tuple)"),
        (type("L", (list,), {})(["a text"]), TypeError, "Argument 'corpus' has incorrect type"),
    ],
)
def test_fit_rejects_bad_corpus_and_keeps_state(make_index, corpus, error, message):
    index = make_index(ids=["a", "b", "c", "d", "e", "f"])
    with pytest.raises(error) as info:
        index.fit(corpus)
    assert message in str(info.value)
    assert index.ids == ["a", "b", "c", "d", "e", "f"]
    assert index.search("fish", 1)[0].id == "d"


def test_fit_numbers_ids_and_logs(caplog):
    index = _RelevanceCore()
    with caplog.at_level(logging.INFO, logger="korvex_engine.indexes._bm25_impl"):
        index.fit(["red apples", "green pears", "yellow bananas"])
    assert index.ids == ["0", "1", "2"] and index.size == 3 and index.is_trained
    messages = [r.getMessage() for r in caplog.records if r.name == "korvex_engine.indexes._bm25_impl"]
    assert messages == ["_RelevanceCore.fit \u2014 3 documents"]


def test_fit_keeps_ids_of_same_count_and_renumbers_otherwise(make_index, texts):
    index = make_index(ids=list("abcdef"))
    index.fit(list(reversed(texts)))
    assert index.ids == list("abcdef")
    assert index.search("fish", 1)[0].id == "c"  # position 2 of the reversed texts
    index.fit(texts[:2])
    assert index.ids == ["0", "1"]


def test_fit_keeps_its_own_copy_of_the_texts(contents):
    corpus = ["red apples", "green pears"]
    index = _RelevanceCore()
    index.fit(corpus)
    corpus[0] = "changed"
    corpus.append("more")
    assert contents(index) == (["0", "1"], ["red apples", "green pears"])


def test_texts_without_any_term_index_and_score_zero():
    # Empty texts, stop words and one-letter words leave no vocabulary at all.
    index = _RelevanceCore()
    index.fit(["", "the and of", "a b c"])
    assert index.is_trained and index.size == 3
    positions, scores = index.search_raw(["anything", ""], 3)
    assert sorted(positions[0].tolist()) == [0, 1, 2]
    assert not scores.any()
    index.add(["x"], ["real words here"])
    assert index.search("words", 1)[0].id == "x"


def test_empty_query_never_matches_a_text_holding_the_placeholder_name(module):
    index = _RelevanceCore()
    index.fit([module._EMPTY_QUERY_TOKEN, "__korvex_empty_query__", "plain"])
    positions, scores = index.search_raw([""], 3)
    assert not scores.any()


def test_constructor_config_reaches_saved_settings(tmp_path):
    _RelevanceCore(k1=2, b=1).save(str(tmp_path))
    meta = json.loads((tmp_path / "relevance_meta.json").read_text())
    assert meta == {"index_type": "relevance", "method": "lucene", "k1": 2.0, "b": 1.0,
                    "stopwords": "english", "stemmer": "english"}
    assert list(meta) == ["index_type", "method", "k1", "b", "stopwords", "stemmer"]
    assert isinstance(meta["k1"], float)


def test_method_none_is_accepted(tmp_path):
    index = _RelevanceCore(method=None)
    index.save(str(tmp_path))
    assert json.loads((tmp_path / "relevance_meta.json").read_text())["method"] is None


@pytest.mark.parametrize(
    "kwargs, name",
    [({"method": 1}, "method"), ({"stopwords_lang": 1}, "stopwords_lang"),
     ({"stemmer_lang": b"english"}, "stemmer_lang")],
)
def test_constructor_type_checks_name_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        _RelevanceCore(**kwargs)


@pytest.mark.parametrize(
    "kwargs, error",
    [({"k1": "1.5"}, TypeError), ({"b": None}, TypeError), ({"stemmer_lang": "klingon"}, KeyError),
     ({"stopwords_lang": "klingon"}, ValueError)],
)
def test_constructor_errors_pass_through(kwargs, error):
    with pytest.raises(error):
        _RelevanceCore(**kwargs)


def test_positional_constructor_arguments(tmp_path):
    _RelevanceCore("robertson", 1.2, 0.5, None, "english").save(str(tmp_path))
    meta = json.loads((tmp_path / "relevance_meta.json").read_text())
    assert (meta["method"], meta["k1"], meta["b"], meta["stopwords"]) == ("robertson", 1.2, 0.5, None)


def test_instances_refuse_pickling(make_index):
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(make_index())


def test_subclass_fit_override_runs_for_writes(make_index):
    calls = []

    class Recording(_RelevanceCore):
        def fit(self, corpus, parallel=False):
            calls.append((len(corpus), parallel))
            super().fit(corpus, parallel)

    index = Recording()
    index.add(["a", "b"], ["red apples", "green pears"], parallel=True)
    index.update(["a"], ["blue apples"])
    index.delete(["b"])
    assert calls == [(2, True), (2, False), (1, False)]
    assert index.ids == ["a"]


def test_index_in_a_reference_cycle_is_collected():
    freed = []

    class Probe:
        def __init__(self, owner):
            self.owner = owner

        def __del__(self):
            freed.append(True)

    index = _RelevanceCore()
    index.ids.append(Probe(index))  # index -> ids -> probe -> index
    del index
    gc.collect()
    assert freed == [True]


def _run(code, env_updates):
    env = {k: v for k, v in os.environ.items() if k != "DISABLE_TQDM"}
    env.update(env_updates)
    out = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize("before, after", [(None, "1"), ("0", "0"), ("", "")])
def test_import_sets_disable_tqdm_only_when_unset(before, after):
    code = "import os, korvex_engine.indexes._bm25_impl; print(repr(os.environ.get('DISABLE_TQDM')))"
    env = {} if before is None else {"DISABLE_TQDM": before}
    assert _run(code, env) == repr(after)


def test_parallel_search_respects_a_smaller_numba_thread_limit(make_index, texts):
    # parallel=True asks the package for every CPU; with numba limited below
    # the CPU count that request must not fail, and results match serial.
    queries = ["cat mat", "morning", "fish river", "zebra"] * 3
    expected = make_index().search_raw(queries, 4)
    code = (
        "import json\n"
        "from korvex_engine.indexes._bm25_impl import _RelevanceCore\n"
        f"index = _RelevanceCore(); index.fit({texts!r})\n"
        f"p, s = index.search_raw({queries!r}, 4, parallel=True)\n"
        "print(json.dumps([p.tolist(), s.tolist()]))\n"
    )
    positions, scores = json.loads(_run(code, {"NUMBA_NUM_THREADS": "2"}).splitlines()[-1])
    assert positions == expected[0].tolist()
    assert scores == expected[1].tolist()


# numba's threading layer for parallel batches: OpenMP unless the process chose one
# (environment or numba's config before the import), which is kept. Four threads run
# parallel searches at once: on a chosen workqueue layer, which takes one launch at a
# time, that used to abort the process.
@pytest.mark.parametrize(
    "env, setup, layer",
    [
        ({}, "", "omp"),
        ({"NUMBA_THREADING_LAYER": "workqueue"}, "", "workqueue"),
        ({"NUMBA_THREADING_LAYER": "forksafe"}, "", "workqueue"),
        ({}, "import numba\nnumba.config.THREADING_LAYER = 'workqueue'\n", "workqueue"),
    ],
)
def test_threading_layer_and_concurrent_parallel_searches(make_index, texts, env, setup, layer):
    queries = ["cat mat", "morning", "fish river", "zebra"] * 3
    expected = make_index().search_raw(queries, 4)
    code = setup + (
        "import json, threading, numba\n"
        "from korvex_engine.indexes._bm25_impl import _RelevanceCore\n"
        f"index = _RelevanceCore(); index.fit({texts!r})\n"
        "got = []\n"
        "def search():\n"
        f"    got.extend(index.search_raw({queries!r}, 4, parallel=True) for _ in range(50))\n"
        "threads = [threading.Thread(target=search) for _ in range(4)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
        "print(json.dumps([numba.threading_layer(), len(got), [[p.tolist(), s.tolist()] for p, s in got]]))\n"
    )
    chosen, count, answers = json.loads(_run(code, env).splitlines()[-1])
    assert (chosen, count) == (layer, 200)
    assert all(a == [expected[0].tolist(), expected[1].tolist()] for a in answers)


# A timer's handler that raises while numba's dispatcher returns used to come out as
# SystemError ("... returned a result with an exception set"), often wrapped twice,
# so `except TimeoutError` missed it. Searches serial and parallel, under alarms at
# random short delays: only the handler's exception or a whole answer comes out.
def test_a_signal_handlers_exception_during_a_search_reaches_the_caller():
    code = (
        "import collections, json, random, signal\n"
        "from korvex_engine.indexes._bm25_impl import _RelevanceCore\n"
        "index = _RelevanceCore()\n"
        "index.fit([f'doc {i} apples {i % 7} pears {i % 13} w{i % 101}' for i in range(3000)])\n"
        "queries = [f'apples {i % 7} w{i}' for i in range(64)]\n"
        "expected = [a.tolist() for a in index.search_raw(queries, 10)]\n"
        "def alarm(*_):\n"
        "    raise TimeoutError('time is up')\n"
        "signal.signal(signal.SIGALRM, alarm)\n"
        "seen = collections.Counter()\n"
        "rng = random.Random(7)\n"
        "for i in range(600):\n"
        "    try:\n"
        "        signal.setitimer(signal.ITIMER_REAL, rng.uniform(2e-5, 3e-3))\n"
        "        got = index.search_raw(queries, 10, parallel=bool(i % 2))\n"
        "        signal.setitimer(signal.ITIMER_REAL, 0)\n"
        "        seen['whole' if [a.tolist() for a in got] == expected else 'wrong'] += 1\n"
        "    except TimeoutError as e:\n"
        "        seen['timeout' if str(e) == 'time is up' else repr(e)] += 1\n"
        "    except BaseException as e:\n"
        "        signal.setitimer(signal.ITIMER_REAL, 0)\n"
        "        seen[type(e).__name__] += 1\n"
        "signal.setitimer(signal.ITIMER_REAL, 0)\n"
        "print(json.dumps(seen))\n"
    )
    seen = json.loads(_run(code, {}).splitlines()[-1])
    assert set(seen) <= {"whole", "timeout"}, seen
    assert seen.get("timeout", 0) > 0


# A worker's timer and a SIGTERM come together, and the timer's handler raises in a
# signal check of C code inside the search (here pthread_sigmask's, as numba's or a
# sleep's would): the interpreter then leaves the SIGTERM unseen until its next such
# check, perhaps never, and a worker waiting for work never stopped. Its handler now
# runs as the search's exception leaves it, whatever the kind of search.
@pytest.mark.parametrize("where", ["tokenize", "retrieve"])
@pytest.mark.parametrize("how", ["serial", "parallel", "candidates"])
def test_signals_that_came_with_a_raising_handler_run_after_the_search(where, how):
    code = (
        "import os, signal, time, bm25s\n"
        "from korvex_engine.indexes._bm25_impl import _RelevanceCore\n"
        "from korvex_engine._guarded_index import FilteredIndex\n"
        "index = FilteredIndex(_RelevanceCore())\n"
        "index.add([f'd{i}' for i in range(50)], [f'red apple {i} green pear' for i in range(50)],\n"
        "          metadata=[{'n': i} for i in range(50)])\n"
        f"kw = dict(parallel={how == 'parallel'}, filter={'n > 3' if how == 'candidates' else None!r})\n"
        "index.search(['apple', 'pear'], 3, **kw)\n"
        "class Timeout(Exception):\n"
        "    pass\n"
        "def on_alarm(*_):\n"
        "    raise Timeout()\n"
        "stopping = []\n"
        "signal.signal(signal.SIGALRM, on_alarm)\n"
        "signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))\n"
        f"owner = bm25s.BM25 if {where!r} == 'retrieve' else bm25s\n"
        f"real = getattr(owner, {where!r})\n"
        "def trapped(*args, **kwargs):\n"
        "    both = {signal.SIGALRM, signal.SIGTERM}\n"
        "    signal.pthread_sigmask(signal.SIG_BLOCK, both)\n"
        "    signal.pthread_kill(threading.main_thread().ident, signal.SIGALRM)\n"
        "    signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)\n"
        "    signal.pthread_sigmask(signal.SIG_UNBLOCK, both)\n"
        "    return real(*args, **kwargs)\n"
        f"setattr(owner, {where!r}, trapped)\n"
        "try:\n"
        "    index.search(['apple', 'pear'], 3, **kw)\n"
        "    print('no timeout')\n"
        "except Timeout:\n"
        "    ran = bool(stopping)\n"
        "    time.sleep(0.2)\n"
        "    print('ran' if ran else 'late' if stopping else 'lost')\n"
    )
    assert _run("import threading\n" + code, {}).splitlines()[-1] in ("ran", "late")


# A request timer's exception and a second signal whose handler calls C code (a clock,
# an Event's set) came together inside a serial search after the first: numba's
# dispatcher ran the second handler with the first's exception still set, and the
# process died with SIGSEGV within a second of such pairs, or the Event's lock stayed
# held. Handlers now wait for every search, so each pair runs once it returns.
def test_a_raising_timer_beside_a_second_handler_crashes_no_serial_search():
    code = (
        "import os, random, signal, threading, time\n"
        "from korvex_engine.indexes._bm25_impl import _RelevanceCore\n"
        "index = _RelevanceCore()\n"
        "index.fit([f'doc {i} apples {i % 7} pears {i % 13} w{i % 101}' for i in range(5000)])\n"
        "queries = [f'apples {i % 7} w{i}' for i in range(4)]\n"
        "expected = index.search_raw(queries, 5)[0].tolist()\n"
        "class Timeout(Exception):\n"
        "    pass\n"
        "def on_alarm(*_):\n"
        "    raise Timeout()\n"
        "stopping = threading.Event()\n"
        "def on_term(*_):\n"
        "    time.monotonic()\n"
        "    stopping.set()\n"
        "signal.signal(signal.SIGALRM, on_alarm)\n"
        "signal.signal(signal.SIGTERM, on_term)\n"
        "rng = random.Random(5)\n"
        "for trial in range(300):\n"
        "    delay = rng.random() * 0.005\n"
        "    def send():\n"
        "        time.sleep(delay)\n"
        "        os.kill(os.getpid(), signal.SIGALRM)\n"
        "        os.kill(os.getpid(), signal.SIGTERM)\n"
        "    sender = threading.Thread(target=send)\n"
        "    try:\n"
        "        sender.start()\n"
        "        while True:\n"
        "            assert index.search_raw(queries, 5)[0].tolist() == expected\n"
        "    except Timeout:\n"
        "        pass\n"
        "    while sender.is_alive():\n"
        "        try:\n"
        "            sender.join()\n"
        "        except Timeout:\n"
        "            pass\n"
        "    assert stopping.wait(5), trial\n"
        "    stopping.clear()\n"
        "print('ok')\n"
    )
    assert _run(code, {}).splitlines()[-1] == "ok"


# Automatic collections wait for a held call: the interpreter records no main thread
# meanwhile, and a finalizer they ran there (an unclosed asyncio loop's, freed from a
# cycle) could not put its signal handler back ("signal only works in main thread"),
# leaving its no-op handler and its wakeup fd in place for good.
def test_a_loop_collected_during_a_load_puts_its_signal_handler_back(tmp_path):
    code = (
        "import asyncio, gc, signal, warnings\n"
        "import bm25s\n"
        "from korvex_engine.indexes._bm25_impl import _RelevanceCore\n"
        "warnings.simplefilter('ignore')\n"
        "index = _RelevanceCore()\n"
        "index.fit(['apples pears', 'pears plums'])\n"
        f"index.save({str(tmp_path / 'saved')!r})\n"
        "loop = asyncio.new_event_loop()\n"
        "loop.add_signal_handler(signal.SIGUSR2, lambda: None)\n"
        "loop.me = loop\n"
        "del loop\n"
        "real = bm25s.BM25.load\n"
        "def load(*args, **kwargs):\n"
        "    gc.set_threshold(1)\n"
        "    junk = [[] for _ in range(1000)]\n"
        "    gc.set_threshold(700)\n"
        "    return real(*args, **kwargs)\n"
        "bm25s.BM25.load = load\n"
        f"_RelevanceCore.load({str(tmp_path / 'saved')!r})\n"
        "gc.collect()\n"
        "print(signal.getsignal(signal.SIGUSR2) == signal.SIG_DFL, signal.set_wakeup_fd(-1))\n"
    )
    proc = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and "Exception ignored" not in proc.stderr, proc.stderr
    assert proc.stdout.split() == ["True", "-1"]


# A process's first search of each kind has numba load or compile its kernel and,
# for a parallel one, start its pool, which imports multiprocessing. A timer's
# exception raised in there used to break the process: numba's typing registries
# were left half-read (every later search raised RuntimeError "generator raised
# StopIteration", KeyError or TypingError, or the process died of a segfault or a
# double free), or numba took it for a failure to make its lock (a TimeoutError is
# an OSError) and the caller never saw it, or an import was left half-done (a later
# one raised ImportError). The signal comes here at a set point inside that work;
# now the first search finishes, the timer's exception comes right after it, and
# every later search answers.
TRAPS = {
    # inside the generator that hands numba a typing registry's new entries
    "compile": (
        "import sys, numba.core.utils as nu\n"
        "def trapped(entries):\n"
        "    if sys._getframe(1).f_code.co_name == 'stream_list':\n"
        "        del nu.len\n"
        "        signal.raise_signal(signal.SIGALRM)\n"
        "    return len(entries)\n"
        "nu.len = trapped\n"
    ),
    # half-way through importing multiprocessing
    "pool": (
        "import sys\n"
        "assert 'multiprocessing' not in sys.modules\n"
        "class Trap:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'multiprocessing.process':\n"
        "            sys.meta_path.remove(self)\n"
        "            signal.raise_signal(signal.SIGALRM)\n"
        "        return None\n"
        "sys.meta_path.insert(0, Trap())\n"
    ),
}


# The bm25l and bm25+ methods give the kernel another argument, which numba
# compiles for anew after a default index has run every kind of search.
def unpickle_trap(signal_name):
    """Child code: `trap`, a profile hook raising the signal once numba's parallel
    kernel calls back into Python (to unpickle its constants)."""
    return (
        "def trap(frame, event, arg):\n"
        "    if event == 'call' and frame.f_code.co_name == '_numba_unpickle':\n"
        "        sys.setprofile(None)\n"
        f"        signal.raise_signal(signal.{signal_name})\n"
    )


def run_quietly(code):
    """Runs a child that must exit 0 with nothing on stderr; its last line, as JSON."""
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    return json.loads(out.stdout.splitlines()[-1])


@pytest.mark.parametrize(
    "trap, parallel, method",
    [("compile", False, None), ("pool", True, None), ("compile", False, "bm25l"), ("compile", True, "bm25+")],
)
def test_a_timer_in_the_first_search_of_a_kind_leaves_later_searches_whole(
    make_index, trap, parallel, method
):
    if method is None:
        # the pool's case after a serial search: the typing registries are read then
        before = "index = _RelevanceCore(); index.fit(corpus)\n"
        before += "index.search_raw(queries, 10)\n" if parallel else ""
    else:
        before = (
            "warm = _RelevanceCore(); warm.fit(corpus)\n"
            "for p in (False, True):\n"
            "    for c in (None, list(range(0, 3000, 2))):\n"
            "        warm.search_raw(queries, 10, parallel=p, candidates=c)\n"
            f"index = _RelevanceCore(method={method!r}); index.fit(corpus)\n"
        )
    code = (
        "import json, signal\n"
        "from korvex_engine.indexes._bm25_impl import _RelevanceCore\n"
        "corpus = [f'doc {i} apples {i % 7} pears {i % 13} w{i % 101}' for i in range(3000)]\n"
        "queries = [f'apples {i % 7} w{i}' for i in range(64)]\n"
        + before +
        "def alarm(*_):\n"
        "    raise TimeoutError('time is up')\n"
        "signal.signal(signal.SIGALRM, alarm)\n"
        + TRAPS[trap] +
        "try:\n"
        f"    index.search_raw(queries, 10, parallel={parallel})\n"
        "    outcome = 'no timeout'\n"
        "except Exception as e:\n"
        "    outcome = repr(e)\n"
        "answers = [[a.tolist() for a in index.search_raw(queries, 10, parallel=p)] for p in (False, True)]\n"
        "import multiprocessing; multiprocessing.get_context()\n"
        "print(json.dumps([outcome, answers]))\n"
    )
    outcome, answers = run_quietly(code)
    assert outcome == "TimeoutError('time is up')"
    corpus = [f"doc {i} apples {i % 7} pears {i % 13} w{i % 101}" for i in range(3000)]
    queries = [f"apples {i % 7} w{i}" for i in range(64)]
    index = make_index(corpus) if method is None else make_index(corpus, method=method)
    expected = [a.tolist() for a in index.search_raw(queries, 10)]
    assert answers == [expected, expected]


# A parallel search's kernel calls back into Python as it runs (numba unpickles
# its constants there). A handler run in there that forked, as a pre-fork server's
# SIGCHLD handler respawning a worker does, beside one that raised, could crash the
# process inside numba. The signal comes here at that call-back: its handler now
# runs once the search has returned, outside numba; the fork's child runs and the
# handler's exception reaches the caller.
def test_a_handler_runs_after_a_parallel_search_not_inside_numba(make_index):
    code = (
        "import json, os, signal, sys\n"
        "from korvex_engine.indexes._bm25_impl import _RelevanceCore\n"
        "corpus = [f'doc {i} apples {i % 7} pears {i % 13} w{i % 101}' for i in range(3000)]\n"
        "queries = [f'apples {i % 7} w{i}' for i in range(64)]\n"
        "index = _RelevanceCore(); index.fit(corpus)\n"
        "index.search_raw(queries, 10, parallel=True)\n"
        "seen = []\n"
        "def alarm(signum, frame):\n"
        "    names = set()\n"
        "    while frame is not None:\n"
        "        names.add(frame.f_code.co_name)\n"
        "        frame = frame.f_back\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        os._exit(7)\n"
        "    seen.append(['_numba_unpickle' in names, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])])\n"
        "    raise TimeoutError('time is up')\n"
        "signal.signal(signal.SIGALRM, alarm)\n"
        + unpickle_trap("SIGALRM") +
        "outcomes = []\n"
        "for attempt in range(5):\n"
        "    sys.setprofile(trap)\n"
        "    try:\n"
        "        index.search_raw(queries, 10, parallel=True)\n"
        "        outcomes.append('no timeout')\n"
        "    except Exception as e:\n"
        "        outcomes.append(repr(e))\n"
        "    sys.setprofile(None)\n"
        "answers = [[a.tolist() for a in index.search_raw(queries, 10, parallel=p)] for p in (False, True)]\n"
        "print(json.dumps([outcomes, seen, answers]))\n"
    )
    outcomes, seen, answers = json.loads(_run(code, {}).splitlines()[-1])
    assert outcomes == ["TimeoutError('time is up')"] * 5
    assert seen == [[False, 7]] * 5
    corpus = [f"doc {i} apples {i % 7} pears {i % 13} w{i % 101}" for i in range(3000)]
    queries = [f"apples {i % 7} w{i}" for i in range(64)]
    expected = [a.tolist() for a in make_index(corpus).search_raw(queries, 10)]
    assert answers == [expected, expected]


# A pre-fork server's SIGCHLD comes during a parallel search, whose hold runs the
# handler once the search is over, in a call of the interpreter's that nothing
# nests in; the handler forks a worker, which runs inside that call for good. The
# worker's first search with candidates holds its handlers too (numba loads a
# kernel there), and a timer's exception must still reach the worker's code: it
# was printed as ignored, or never raised, and the search answered.
def test_a_worker_forked_by_a_held_sigchld_handler_gets_its_timeouts():
    code = (
        "import json, os, signal, sys\n"
        "from korvex_engine.indexes._bm25_impl import _RelevanceCore\n"
        "queries = [f'apples {i % 7} w{i}' for i in range(64)]\n"
        "index = _RelevanceCore(); index.fit([f'doc {i} apples {i % 7} w{i % 101}' for i in range(3000)])\n"
        "index.search_raw(queries, 10, parallel=True)\n"
        "read, write = os.pipe()\n"
        "def worker():\n"
        "    def alarm(*_):\n"
        "        raise TimeoutError('time is up')\n"
        "    signal.signal(signal.SIGALRM, alarm)\n"
        "    signal.signal(signal.SIGCHLD, signal.SIG_DFL)\n"
        + textwrap.indent(TRAPS["compile"], "    ") +
        "    try:\n"
        "        index.search_raw(queries, 10, candidates=list(range(0, 3000, 2)))\n"
        "        outcome = 'no timeout'\n"
        "    except TimeoutError as e:\n"
        "        outcome = repr(e)\n"
        "    os.write(write, outcome.encode())\n"
        "    os._exit(0)\n"
        "workers = []\n"
        "def chld(*_):\n"
        "    if not workers:\n"
        "        pid = os.fork()\n"
        "        if pid == 0:\n"
        "            worker()\n"
        "        workers.append(pid)\n"
        "signal.signal(signal.SIGCHLD, chld)\n"
        + unpickle_trap("SIGCHLD") +
        "sys.setprofile(trap)\n"
        "index.search_raw(queries, 10, parallel=True)\n"
        "sys.setprofile(None)\n"
        "os.close(write)\n"
        "status = os.waitpid(workers[0], 0)[1]\n"
        "print(json.dumps([os.read(read, 4096).decode(), os.waitstatus_to_exitcode(status)]))\n"
    )
    assert run_quietly(code) == ["TimeoutError('time is up')", 0]


@pytest.mark.parametrize(
    "queries, parallel, expected",
    [(["cat", "fish"], True, "pool"), (["cat"], True, 0), ("cat", True, 0), (["cat", "fish"], False, 0)],
)
def test_thread_pool_request(make_index, monkeypatch, queries, parallel, expected):
    import bm25s
    import numba

    seen = []

    def spy(self, tokens, k, **kwargs):
        # Records the request without running (and compiling) the pool.
        seen.append(kwargs["n_threads"])
        return np.zeros((len(tokens), k), dtype=np.int32), np.zeros((len(tokens), k), dtype=np.float32)

    monkeypatch.setattr(bm25s.BM25, "retrieve", spy)
    index = make_index()
    if isinstance(queries, str):
        index.search(queries, 2, parallel=parallel)
    else:
        index.search_raw(queries, 2, parallel=parallel)
    pool = -1 if os.cpu_count() <= numba.config.NUMBA_NUM_THREADS else numba.config.NUMBA_NUM_THREADS
    assert seen == [pool if expected == "pool" else expected]
