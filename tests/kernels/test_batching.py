"""Batching policy: thread counts, chunk widths and the memory budget."""

import os
import subprocess
import sys

import pytest

from korvex_engine.kernels import _batching as B

GiB = 1 << 30
MiB = 1 << 20


class FakePath:
    """Stands in for pathlib.Path over an in-memory file table.

    A value of None in the table is a file that exists but cannot be read.
    """

    files: dict = {}

    def __init__(self, path):
        self.path = str(path)

    def exists(self):
        return self.path in self.files

    def read_text(self):
        if self.path not in self.files:
            raise FileNotFoundError(self.path)
        value = self.files[self.path]
        if value is None:
            raise PermissionError(self.path)
        return value


@pytest.fixture
def fs(monkeypatch):
    """Route the module's file reads to a table the test fills in."""
    table = {}
    fake = type("FakePathT", (FakePath,), {"files": table})
    monkeypatch.setattr(B, "Path", fake)
    return table


V2_MAX, V2_CUR = "/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"
V1_LIM, V1_USE = "/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.usage_in_bytes"
MEMINFO = "/proc/meminfo"


# --- resolve_num_threads ---------------------------------------------------------

@pytest.mark.parametrize("parallel,n,expected", [
    (False, 1000, 1),
    (True, 1, 1),
    (True, 0, 1),
    (True, -7, 1),
    (0, 50, 1),
])
def test_num_threads_serial_cases(parallel, n, expected):
    assert B.resolve_num_threads(parallel, n) == expected


def test_num_threads_caps_at_queries_and_openmp_limit():
    script = (
        "from korvex_engine.kernels import _batching as B;"
        "print(B.resolve_num_threads(True, 2), B.resolve_num_threads('yes', 1000))"
    )
    env = dict(os.environ, OMP_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-P", "-c", script], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    assert out == ["2", "4"]


@pytest.mark.parametrize("bad", [3.0, "3", None])
def test_num_threads_requires_integer_count(bad):
    with pytest.raises(TypeError):
        B.resolve_num_threads(True, bad)


def test_num_threads_truth_test_error_propagates():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        B.resolve_num_threads(Bad(), 10)


# --- resolve_batch_size: explicit mode --------------------------------------------

@pytest.mark.parametrize("n,batch,expected", [
    (0, -3, 1),
    (-5, None, 1),
    (10, 64, 10),
    (100, 64, 64),
    (100, 10 ** 30, 100),
    (100, 3, 3),
    (6000, 7, 7),
])
def test_explicit_batch_size(n, batch, expected):
    result = B.resolve_batch_size(n, 8, batch_size=batch)
    assert result == expected and type(result) is int


def test_explicit_int_subclass_comes_back_plain():
    class MyInt(int):
        pass

    result = B.resolve_batch_size(100, 8, batch_size=MyInt(5))
    assert result == 5 and type(result) is int


@pytest.mark.parametrize("bad,shown", [(True, "True"), (2.0, "2.0"), ("8", "'8'")])
def test_explicit_batch_size_type_error(bad, shown):
    with pytest.raises(TypeError) as exc:
        B.resolve_batch_size(100, 8, batch_size=bad)
    assert str(exc.value) == "batch_size must be an int or None, got " + shown


def test_explicit_numpy_integer_refused():
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError, match="^batch_size must be an int or None, got "):
        B.resolve_batch_size(100, 8, batch_size=np.int64(4))


@pytest.mark.parametrize("bad", [0, -1])
def test_explicit_batch_size_must_be_positive(bad):
    with pytest.raises(ValueError) as exc:
        B.resolve_batch_size(100, 8, batch_size=bad)
    assert str(exc.value) == f"batch_size must be positive, got {bad}"


def test_entry_conversions():
    with pytest.raises(TypeError):
        B.resolve_batch_size(10.0, 8)
    with pytest.raises(TypeError):
        B.resolve_batch_size(10, 8.0)
    with pytest.raises(TypeError, match="an integer is required"):
        B.resolve_batch_size(10, 8, num_threads="4")
    with pytest.raises(OverflowError):
        B.resolve_batch_size(10, 8, num_threads=1 << 40)
    with pytest.raises(OverflowError):
        B.resolve_batch_size(1 << 70, 8)
    # num_threads goes through __int__, so a float truncates
    assert B.resolve_batch_size(6000, 1, num_threads=2.9, max_bytes=1) == 32
    with pytest.raises(TypeError):
        B.resolve_batch_size(10)
    with pytest.raises(TypeError):
        B.resolve_batch_size(10, 8, bogus=1)


def test_none_reaches_the_conversions():
    # None is an ordinary argument: false as `parallel`, refused by the conversions
    # with their own messages rather than by argument binding.
    assert B.resolve_num_threads(None, 50) == 1
    assert B.resolve_num_threads(parallel=None, n_queries=1000) == 1
    assert B.resolve_batch_size(10, 8, batch_size=None, max_bytes=None) == 10
    for call in (lambda: B.resolve_num_threads(True, None),
                 lambda: B.resolve_batch_size(None, 8),
                 lambda: B.resolve_batch_size(10, None)):
        with pytest.raises(TypeError, match="^'NoneType' object cannot be interpreted as an integer$"):
            call()
    with pytest.raises(TypeError, match="^an integer is required$"):
        B.resolve_batch_size(10, 8, num_threads=None)
    with pytest.raises(TypeError, match="^an integer is required$"):
        B.resolve_batch_size(10, 8, None, None)


# --- resolve_batch_size: automatic mode -------------------------------------------

@pytest.mark.parametrize("kwargs,expected", [
    (dict(n=5000, bpq=10 ** 12), 5000),
    (dict(n=10000, bpq=320, max_bytes=1048576), 2500),
    (dict(n=6000, bpq=100000, max_bytes=67108864), 667),
    (dict(n=5001, bpq=10, max_bytes=1), 32),
    (dict(n=6000, bpq=10, max_bytes=1, num_threads=8000), 6000),
    (dict(n=6000, bpq=0, max_bytes=100), 100),
    (dict(n=6000, bpq=-5, max_bytes=100), 100),
    (dict(n=6000, bpq=3, max_bytes=-100), 32),
])
def test_automatic_width(kwargs, expected):
    n, bpq = kwargs.pop("n"), kwargs.pop("bpq")
    assert B.resolve_batch_size(n, bpq, **kwargs) == expected


def test_chunks_rebalance_evenly():
    for n in (5001, 7777, 10000, 123457):
        width = B.resolve_batch_size(n, 4096, max_bytes=8 * MiB)
        c = max(8 * MiB // 4096, 32)
        c = min(c, n)
        n_chunks = -(-n // c)
        assert -(-n // width) == n_chunks and width <= c


def test_fixed_budget_attribute_read_each_call(monkeypatch):
    monkeypatch.setattr(B, "MAX_SEARCH_BATCH_BYTES", 1 << 62)
    assert B.resolve_batch_size(20000, 1 << 40) == 20000
    calls = []
    monkeypatch.setattr(B, "_resolve_batch_byte_budget", lambda: calls.append(1) or 64 * 320)
    monkeypatch.setattr(B, "MAX_SEARCH_BATCH_BYTES", None)
    assert B.resolve_batch_size(20000, 320) == 64
    assert calls == [1]


def test_auto_chunk_threshold_attribute(monkeypatch):
    monkeypatch.setattr(B, "AUTO_CHUNK_MIN_QUERIES", 0)
    assert B.resolve_batch_size(10, 100, max_bytes=1) == 10  # floor of 32 capped at n
    monkeypatch.setattr(B, "MIN_SEARCH_BATCH", 3)
    assert B.resolve_batch_size(10, 100, max_bytes=1) == 3
    monkeypatch.setattr(B, "AUTO_CHUNK_MIN_QUERIES", "x")
    with pytest.raises(TypeError):
        B.resolve_batch_size(10, 100)


def test_non_integer_budget_sources_raise(monkeypatch):
    with pytest.raises(TypeError):
        B.resolve_batch_size(6000, 10, max_bytes=1.5)
    monkeypatch.setattr(B, "MAX_SEARCH_BATCH_BYTES", 2.0)
    with pytest.raises(TypeError):
        B.resolve_batch_size(6000, 10)
    monkeypatch.setattr(B, "MAX_SEARCH_BATCH_BYTES", None)
    monkeypatch.setattr(B, "_resolve_batch_byte_budget", lambda: "lots")
    with pytest.raises(TypeError):
        B.resolve_batch_size(6000, 10)


def test_explicit_and_small_batches_never_read_memory(monkeypatch):
    def boom():
        raise AssertionError("memory read")

    monkeypatch.setattr(B, "_resolve_batch_byte_budget", boom)
    assert B.resolve_batch_size(100, 8) == 100
    assert B.resolve_batch_size(10 ** 6, 8, batch_size=5) == 5


# --- byte budget and memory sources -----------------------------------------------

@pytest.mark.parametrize("available,expected", [
    (16 * GiB, 4 * GiB),
    (100 * MiB, 64 * MiB),
    (64 * GiB, 8 * GiB),
    (0, 64 * MiB),
    (None, 256 * MiB),
])
def test_byte_budget_table(monkeypatch, available, expected):
    monkeypatch.setattr(B, "_resolve_available_memory_bytes", lambda: available)
    assert B._resolve_batch_byte_budget() == expected


def test_fallback_ignores_rebound_bounds(monkeypatch):
    monkeypatch.setattr(B, "_resolve_available_memory_bytes", lambda: None)
    monkeypatch.setattr(B, "MIN_DYNAMIC_BATCH_BYTES", 1 << 40)
    monkeypatch.setattr(B, "MAX_DYNAMIC_BATCH_BYTES", 1 << 41)
    assert B._resolve_batch_byte_budget() == 268435456


def test_inverted_bounds_give_upper(monkeypatch):
    monkeypatch.setattr(B, "_resolve_available_memory_bytes", lambda: 16 * GiB)
    monkeypatch.setattr(B, "MIN_DYNAMIC_BATCH_BYTES", 10 * GiB)
    monkeypatch.setattr(B, "MAX_DYNAMIC_BATCH_BYTES", 1 * GiB)
    assert B._resolve_batch_byte_budget() == 1 * GiB


@pytest.mark.parametrize("files,expected", [
    # v2 with a limit
    ({V2_MAX: "1000\n", V2_CUR: "400\n"}, 600),
    # usage above the limit: 0, no fall back to meminfo
    ({V2_MAX: "1000", V2_CUR: "1001", MEMINFO: "MemAvailable: 5 kB\n"}, 0),
    # "max" means no v2 limit; v1 consulted next
    ({V2_MAX: "max\n", V2_CUR: "5", V1_LIM: "900", V1_USE: "100"}, 800),
    # garbage in v2 is abandoned silently
    ({V2_MAX: "lots", V2_CUR: "5", V1_LIM: "900", V1_USE: "100"}, 800),
    # v2 unreadable
    ({V2_MAX: None, V2_CUR: "5", V1_LIM: "900", V1_USE: "100"}, 800),
    # v1 "unlimited" sentinel and above
    ({V1_LIM: str(1 << 62), V1_USE: "1"}, None),
    ({V1_LIM: str((1 << 62) + 5), V1_USE: "1"}, None),
    ({V1_LIM: str((1 << 62) - 1), V1_USE: "1"}, (1 << 62) - 2),
    # int() syntax: sign, underscores, surrounding blanks
    ({V1_LIM: " 1_000 ", V1_USE: "+10"}, 990),
    ({V1_LIM: "900", V1_USE: "x"}, None),
    # only one file of a pair
    ({V2_MAX: "1000"}, None),
    ({}, None),
])
def test_cgroup_lookup(fs, files, expected):
    fs.update(files)
    assert B._cgroup_memory_available() == expected


@pytest.mark.parametrize("meminfo,expected", [
    ("MemTotal: 99 kB\nMemAvailable:    2048 kB\n", 2097152),
    ("MemAvailable:\n", None),
    ("MemAvailable: lots kB\n", None),
    ("MemTotal: 99 kB\n", None),
    (None, None),
])
def test_available_memory_from_meminfo(fs, meminfo, expected):
    if meminfo is not None:
        fs[MEMINFO] = meminfo
    assert B._resolve_available_memory_bytes() == expected


def test_v2_max_uses_meminfo_when_no_v1(fs):
    fs.update({V2_MAX: "max\n", V2_CUR: "123", MEMINFO: "MemAvailable: 4 kB\n"})
    assert B._resolve_available_memory_bytes() == 4096


def test_cgroup_zero_budget_is_lower_bound(fs):
    fs.update({V2_MAX: "1000", V2_CUR: "5000"})
    assert B._resolve_batch_byte_budget() == 64 * MiB


def test_exists_error_propagates(monkeypatch):
    class Broken:
        def __init__(self, path):
            pass

        def exists(self):
            raise RuntimeError("stat failed")

    monkeypatch.setattr(B, "Path", Broken)
    with pytest.raises(RuntimeError, match="stat failed"):
        B.resolve_batch_size(10000, 10)


def test_undetermined_memory_uses_fallback_end_to_end(fs):
    # 256 MiB / 4096 bytes per query = 65536 >= 10000 queries: one chunk
    assert B.resolve_batch_size(10000, 4096) == 10000
    # 256 MiB / 64 KiB = 4096 per chunk -> 3 chunks of 3334
    assert B.resolve_batch_size(10000, 65536) == 3334


def test_namespace_order():
    names = [n for n in vars(B) if not n.startswith("__")]
    expected = ["Path", "MAX_SEARCH_BATCH_BYTES", "MEMORY_BUDGET_FRACTION", "MAX_DYNAMIC_BATCH_BYTES",
                "MIN_DYNAMIC_BATCH_BYTES", "FALLBACK_SEARCH_BATCH_BYTES", "_cgroup_memory_available",
                "_resolve_available_memory_bytes", "_resolve_batch_byte_budget", "MIN_SEARCH_BATCH",
                "AUTO_CHUNK_MIN_QUERIES", "resolve_num_threads", "resolve_batch_size"]
    assert [n for n in names if n in expected] == expected
    assert B.MEMORY_BUDGET_FRACTION == 0.25 and isinstance(B.MEMORY_BUDGET_FRACTION, float)
