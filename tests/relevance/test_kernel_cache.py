"""bm25s's compiled kernels kept in numba's disk cache: a later process loads each kind
of search's own kernel and answers the same, and a damaged cache, or one that cannot
be written, costs a compile and nothing else. Each process is a child interpreter
with a cache directory of its own."""

import json
import os
import shutil
import subprocess
import sys

import pytest

SCALE = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))

# Searches of the kinds named in argv[1], in order; prints their answers, whether
# numba's thread pool started, and the cache hits and misses of the serial and the
# parallel kernel.
_CHILD = r"""
import json, sys
import numba
from korvex_engine.indexes._bm25_impl import _RelevanceCore
from bm25s.numba import retrieve_utils

index = _RelevanceCore()
index.fit([f"doc {i} apples {i % 7} pears {i % 13} w{i % 101}" for i in range(300)])
queries = [f"apples {i % 7} w{i}" for i in range(8)]
answers = {}
for kind in sys.argv[1].split(","):
    candidates = list(range(0, 300, 3)) if kind.endswith("candidates") else None
    p, s = index.search_raw(queries, 5, parallel=kind.startswith("parallel"), candidates=candidates)
    answers[kind] = [p.tolist(), s.tolist()]
try:
    numba.threading_layer()
    pool = True
except ValueError:
    pool = False
kernels = {"serial": retrieve_utils._retrieve_internal_jitted_serial,
           "parallel": retrieve_utils._retrieve_internal_jitted_parallel}
stats = {name: [sum(k.stats.cache_hits.values()), sum(k.stats.cache_misses.values())] for name, k in kernels.items()}
print(json.dumps({"answers": answers, "pool": pool, "stats": stats}))
"""


def _search(cache, *kinds):
    proc = subprocess.run([sys.executable, "-P", "-c", _CHILD, ",".join(kinds)],
                          env={**os.environ, "NUMBA_CACHE_DIR": str(cache)}, capture_output=True, text=True,
                          timeout=300 * SCALE)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "Traceback" not in proc.stderr, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


def _entries(cache, pattern):
    return sorted(p for p in cache.rglob(f"retrieve_utils._retrieve_internal_jitted-*{pattern}"))


# bm25s compiles one Python function serial and parallel, and numba names cache files
# after the Python function alone: the package puts the flavour in the names through
# numba's private caching classes. A numba that changes them leaves no such files
# (the index then compiles in every process), or files each flavour loads for the other.
def test_a_later_process_loads_the_serial_and_the_parallel_kernel_each_its_own(tmp_path):
    first, _ = _search(tmp_path, "parallel")
    assert (first["stats"]["parallel"], first["pool"]) == ([0, 1], True)
    names = [p.name for p in _entries(tmp_path, ".nbi")]
    assert [n.rsplit("-", 1)[1] for n in names] == ["parallel.nbi"], names

    second, _ = _search(tmp_path, "serial")  # compiles: the parallel entry is not its own
    assert (second["stats"]["serial"], second["pool"]) == ([0, 1], False)

    later, _ = _search(tmp_path, "serial", "parallel")
    assert later["stats"] == {"serial": [1, 0], "parallel": [1, 0]}
    assert later["pool"]
    assert later["answers"] == {**first["answers"], **second["answers"]}
    assert later["answers"]["serial"] == later["answers"]["parallel"]


@pytest.fixture(scope="module")
def warm_cache(tmp_path_factory):
    """A cache holding the serial kernel without and with candidates (entries 1 and 2),
    and the answers of the compiled kernels."""
    cache = tmp_path_factory.mktemp("warm")
    out, _ = _search(cache, "serial", "serial-candidates")
    assert out["stats"]["serial"] == [0, 2]
    return cache, out["answers"]["serial-candidates"]


def _cut_short(path):
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def _other_entrys_data(path):
    shutil.copyfile(path.with_name(path.name.replace(".2.nbc", ".1.nbc")), path)


def _directory_instead(path):
    path.unlink()
    path.mkdir()


@pytest.mark.parametrize(
    "entry, damage, mended, logged",
    [
        ("serial.nbi", _cut_short, True, "could not read"),
        ("serial.2.nbc", _cut_short, True, "could not read"),
        # what two processes saving two entries of one function at once can leave
        ("serial.2.nbc", _other_entrys_data, True, "compiled for other arguments"),
        # cannot be written (as on a full disk): the search compiles in every process
        ("serial.nbi", _directory_instead, False, "could not write"),
    ],
)
def test_a_damaged_cache_compiles_and_answers_the_same(tmp_path, warm_cache, entry, damage, mended, logged):
    warm, expected = warm_cache
    cache = tmp_path / "cache"
    shutil.copytree(warm, cache)
    (path,) = _entries(cache, entry)
    damage(path)

    out, stderr = _search(cache, "serial-candidates")
    assert out["stats"]["serial"] == [0, 1]
    assert out["answers"]["serial-candidates"] == expected
    assert logged in stderr

    again, _ = _search(cache, "serial-candidates")
    assert again["stats"]["serial"] == ([1, 0] if mended else [0, 1])
    assert again["answers"]["serial-candidates"] == expected
