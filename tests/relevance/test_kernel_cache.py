"""bm25s's compiled kernels kept on disk: a later process loads each kind of search's
own kernel and answers the same, also where a umask of 002 made the folders
group-writable; an entry that is damaged, whose file another user could have written,
or that was compiled from other bm25s sources is compiled anew instead of run; a cache
that cannot be written costs a compile and nothing else. Each process is a child
interpreter with a cache directory of its own."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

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


def _search(cache, *kinds, env=None, umask=None):
    """Searches in a child; with no `cache` numba's own choice of place (NUMBA_CACHE_DIR
    unset; so is a variable `env` maps to None), with a `umask` set before anything else
    runs."""
    environ = {**os.environ, "NUMBA_CACHE_DIR": cache and str(cache), **(env or {})}
    environ = {name: value for name, value in environ.items() if value is not None}
    child = _CHILD if umask is None else f"import os; os.umask({umask:#o})\n" + _CHILD
    proc = subprocess.run([sys.executable, "-P", "-c", child, ",".join(kinds)], env=environ, capture_output=True,
                          text=True, timeout=300 * SCALE)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "Traceback" not in proc.stderr, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr


# An entry file: a 16-byte magic, the SHA-256 of the rest, the identity's size (4 bytes,
# little-endian), the identity (flavour, signature and target, code, sources), the code.
_DIGEST, _SIZE, _IDENTITY = 16, 48, 52


def _identity(path):
    data = path.read_bytes()
    return data[_IDENTITY:_IDENTITY + int.from_bytes(data[_SIZE:_IDENTITY], "little")].decode()


def _entries(cache, flavour):
    return sorted(cache.rglob(f"retrieve_utils._retrieve_internal_jitted-*-{flavour}.*.nbc"))


def _entry(cache, flavour, candidates):
    """The retrieve kernel's entry of one flavour, for searches with candidates (whose
    last argument, the weight mask, is an array) or without (none)."""
    found = [p for p in _entries(cache, flavour)
             if _identity(p).split("\n")[1].split("), ('")[0].endswith("none") != candidates]
    assert len(found) == 1, found
    return found[0]


# bm25s compiles one Python function serial and parallel, and numba names cache files
# after the Python function alone: the package puts the flavour in the names. A numba
# whose private caching classes changed leaves no such files (the index then compiles
# in every process), or files each flavour loads for the other.
def test_a_later_process_loads_the_serial_and_the_parallel_kernel_each_its_own(tmp_path):
    first, _ = _search(tmp_path, "parallel")
    assert (first["stats"]["parallel"], first["pool"]) == ([0, 1], True)
    assert [len(_entries(tmp_path, f)) for f in ("parallel", "serial")] == [1, 0]

    second, _ = _search(tmp_path, "serial")  # compiles: the parallel entry is not its own
    assert (second["stats"]["serial"], second["pool"]) == ([0, 1], False)

    later, _ = _search(tmp_path, "serial", "parallel")
    assert later["stats"] == {"serial": [1, 0], "parallel": [1, 0]}
    assert later["pool"]
    assert later["answers"] == {**first["answers"], **second["answers"]}
    assert later["answers"]["serial"] == later["answers"]["parallel"]


@pytest.fixture(scope="module")
def warm_cache(tmp_path_factory):
    """A cache holding the serial kernel without and with candidates and the parallel one
    with candidates, and the answers of the compiled kernels."""
    cache = tmp_path_factory.mktemp("warm")
    out, _ = _search(cache, "serial", "serial-candidates", "parallel-candidates")
    assert out["stats"] == {"serial": [0, 2], "parallel": [0, 1]}
    return cache, out["answers"]


def _copy(warm, tmp_path):
    cache = tmp_path / "cache"
    shutil.copytree(warm, cache, symlinks=True)
    return cache


def _cut_short(path):
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def _emptied(path):
    path.write_bytes(b"")


def _garbage(path):
    path.write_bytes(os.urandom(path.stat().st_size))


def _flip(where):
    """One byte flipped: in the header, the identity, or the compiled code."""

    def flip(path):
        data = bytearray(path.read_bytes())
        at = {"identity": _IDENTITY + 2, "code": (len(data) + _IDENTITY) // 2, "last byte": len(data) - 1}[where]
        data[at] ^= 0x5A
        path.write_bytes(bytes(data))

    flip.__name__ = f"flip {where}"
    return flip


def _other_entrys_data(path):
    shutil.copyfile(_entry(path.parent.parent, "serial", candidates=False), path)


def _other_flavours_data(path):
    shutil.copyfile(_entry(path.parent.parent, "parallel", candidates=True), path)


def _rewritten(path, identity):
    """The entry at `path` with another identity, its digest made to match, as anyone
    who can write an entry can make it."""
    data = path.read_bytes()
    rest = len(identity.encode()).to_bytes(4, "little") + identity.encode()
    rest += data[_IDENTITY + len(_identity(path).encode()):]
    return data[:_DIGEST] + hashlib.sha256(rest).digest() + rest


def _other_sources(path):
    """The entry rewritten as compiled from other bm25s sources."""
    identity = _identity(path)
    path.write_bytes(_rewritten(path, identity[: identity.rindex("\n") + 1] + "0" * 64))


def _directory_instead(path):
    path.unlink()
    path.mkdir()


@pytest.mark.parametrize(
    "damage, mended, logged",
    [
        (_cut_short, True, "could not read"),
        (_emptied, True, "could not read"),
        (_garbage, True, "could not read"),
        # numba keeps no checksum: these ran as they were, crashing or answering wrong
        (_flip("identity"), True, "could not read"),
        (_flip("code"), True, "could not read"),
        (_flip("last byte"), True, "could not read"),
        (_other_entrys_data, True, "another kernel's entry"),
        (_other_flavours_data, True, "another kernel's entry"),
        (_other_sources, True, None),
        # cannot be replaced: the search compiles in every process, which says so once
        (_directory_instead, False, "it is not a regular file"),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_a_damaged_entry_is_compiled_anew_and_answers_the_same(tmp_path, warm_cache, damage, mended, logged):
    warm, expected = warm_cache
    cache = _copy(warm, tmp_path)
    damage(_entry(cache, "serial", candidates=True))

    out, stderr = _search(cache, "serial-candidates")
    assert out["stats"]["serial"] == [0, 1]
    assert out["answers"]["serial-candidates"] == expected["serial-candidates"]
    if logged:
        assert logged in stderr
        assert stderr.count("numba's disk cache") == 1, stderr
    else:
        assert "numba's disk cache" not in stderr, stderr

    again, _ = _search(cache, "serial-candidates")
    assert again["stats"]["serial"] == ([1, 0] if mended else [0, 1])
    assert again["answers"]["serial-candidates"] == expected["serial-candidates"]


# Entries are pickles that numba runs: an entry file whose bytes another user could have
# written is not loaded. Tests run as root, so "another user" is nobody (65534). The
# trust is the file's own: another user who can write a folder can add, remove or
# rename names in it, but cannot make a file of this user's nor change one that no group
# or other can write; so folders are not checked, and users sharing one keep their own
# entries.
_REFUSED = "may not be this user's"


def _kernel_folder(cache):
    return _entry(cache, "serial", candidates=False).parent


def _chmod(mode, folder=None):
    def plant(cache):
        target = {None: lambda: _entry(cache, "serial", candidates=False), "entries": lambda: _kernel_folder(cache),
                  "cache": lambda: cache}[folder]()
        target.chmod(target.stat().st_mode | mode)

    plant.__name__ = f"{folder or 'entry'} {oct(mode)}"
    return plant


def _chown(folder=None):
    def plant(cache):
        target = _kernel_folder(cache) if folder else _entry(cache, "serial", candidates=False)
        os.chown(target, 65534, 65534)

    plant.__name__ = f"{folder or 'entry'} of nobody"
    return plant


def _entry_linked(cache):
    path = _entry(cache, "serial", candidates=False)
    path.rename(path.with_name("elsewhere"))
    path.symlink_to("elsewhere")


def _hard_linked(cache):
    """The user's own entry, given a second name: a file of two names can be any file of
    the user's, linked in by another user who can write the folder."""
    os.link(_entry(cache, "serial", candidates=False), cache / "second name")


def _fifo(cache):
    """Opened, a FIFO would wait for a writer; it is never opened."""
    path = _entry(cache, "serial", candidates=False)
    path.unlink()
    os.mkfifo(path)


def _files(cache):
    return {p: p.stat().st_mtime_ns for p in cache.rglob("*") if p.is_file()}


# An entry file refused is replaced by one of this process's; the folders of a planted
# fault leave the user's own entries loadable.
@pytest.mark.parametrize(
    "plant, refused",
    [
        (_chmod(0o020), True),
        (_chmod(0o002), True),
        (_chown(), True),
        (_entry_linked, True),
        (_hard_linked, True),
        (_fifo, True),
        (_chmod(0o020, "entries"), False),
        (_chown("entries"), False),
        (_chmod(0o002, "cache"), False),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_an_entry_another_user_could_have_written_is_not_loaded(tmp_path, warm_cache, plant, refused):
    warm, expected = warm_cache
    cache = _copy(warm, tmp_path)
    planted = _entry(cache, "serial", candidates=False)
    plant(cache)
    before = _files(cache)

    # two kernels, one warning: the entry planted is the first's
    out, stderr = _search(cache, "serial", "serial-candidates")
    assert [out["answers"][k] == expected[k] for k in ("serial", "serial-candidates")] == [True, True]
    if not refused:
        assert out["stats"]["serial"] == [2, 0]
        assert "numba's disk cache" not in stderr, stderr
        assert _files(cache) == before
        return
    assert out["stats"]["serial"] == [1, 1]
    assert stderr.count(_REFUSED) == 1, stderr
    assert str(planted) in stderr
    entry = planted.lstat()
    assert (entry.st_uid, entry.st_mode & 0o7777, entry.st_nlink) == (os.getuid(), 0o644, 1)
    again, stderr = _search(cache, "serial")
    assert again["stats"]["serial"] == [1, 0]
    assert "numba's disk cache" not in stderr, stderr


# A link only chooses which files are read, each of which is checked; but another
# user's link would choose where the process writes, so nothing is saved through one.
@pytest.mark.parametrize("owner", [None, 65534], ids=["own link", "link of nobody"])
def test_a_linked_cache_folder_loads_the_users_entries_it_leads_to(tmp_path, warm_cache, owner):
    warm, expected = warm_cache
    link, cold = tmp_path / "link", tmp_path / "cold"
    link.symlink_to(_copy(warm, tmp_path))
    cold.symlink_to(tmp_path / "elsewhere")
    (tmp_path / "elsewhere").mkdir()
    if owner is not None:
        os.lchown(link, owner, owner)
        os.lchown(cold, owner, owner)

    out, stderr = _search(link, "serial")
    assert out["stats"]["serial"] == [1, 0]
    assert out["answers"]["serial"] == expected["serial"]
    assert "numba's disk cache" not in stderr, stderr

    out, stderr = _search(cold, "serial")
    assert out["answers"]["serial"] == expected["serial"]
    written = list((tmp_path / "elsewhere").rglob("*.nbc"))
    if owner is None:
        assert written and "numba's disk cache" not in stderr, stderr
    else:
        assert not written and stderr.count("is a link made by another user") == 1, stderr


def _bm25s_package(root):
    import bm25s

    shutil.copytree(Path(bm25s.__file__).parent, root / "bm25s", ignore=shutil.ignore_patterns("__pycache__"))
    return root / "bm25s"


def _private_cache_dir(tmp_path):
    """NUMBA_CACHE_DIR inside a folder of mode 0700: the folders numba makes in it are
    group-writable under the umask."""
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    return private / "numba", {}, private / "numba"


def _beside_bm25s(tmp_path):
    """__pycache__ beside the modules of a bm25s installed under the umask."""
    package = _bm25s_package(tmp_path)
    return None, {"PYTHONPATH": str(tmp_path), "PYTHONDONTWRITEBYTECODE": "1"}, package / "numba" / "__pycache__"


def _user_wide(tmp_path):
    """~/.cache/numba, where bm25s's own folder cannot hold a cache: as root every folder
    is writable, so a file takes the place of its __pycache__."""
    package = _bm25s_package(tmp_path)
    (package / "numba" / "__pycache__").write_bytes(b"")
    home = tmp_path / "home"
    home.mkdir()
    env = {"PYTHONPATH": str(tmp_path), "PYTHONDONTWRITEBYTECODE": "1", "HOME": str(home), "XDG_CACHE_HOME": None}
    return None, env, home / ".cache" / "numba"


# A umask of 002, the default where each user has a group of their own, makes numba's
# folders group-writable: a later process still loads the kernels, and nothing is logged.
@pytest.mark.parametrize("place", [_private_cache_dir, _beside_bm25s, _user_wide], ids=lambda f: f.__name__[1:])
def test_a_cache_made_under_umask_002_is_loaded_by_a_later_process(tmp_path, place):
    cache, env, where = place(tmp_path)
    first, stderr = _search(cache, "serial", "parallel", env=env, umask=0o002)
    assert first["stats"] == {"serial": [0, 1], "parallel": [0, 1]}
    assert "numba's disk cache" not in stderr, stderr
    entries = _entries(where, "serial") + _entries(where, "parallel")
    assert len(entries) == 2, entries
    assert entries[0].parent.stat().st_mode & 0o020  # the umask took effect
    assert {e.stat().st_mode & 0o777 for e in where.rglob("*.nbc")} == {0o644}

    later, stderr = _search(cache, "serial", "parallel", env=env, umask=0o002)
    assert later["stats"] == {"serial": [1, 0], "parallel": [1, 0]}
    assert later["answers"] == first["answers"]
    assert "numba's disk cache" not in stderr, stderr


# Users sharing a cache folder each keep their own entries: another user's, whatever it
# holds, is neither loaded nor replaced.
def test_users_sharing_a_cache_folder_keep_their_own_entries(tmp_path, warm_cache):
    warm, expected = warm_cache
    cache = _copy(warm, tmp_path)
    ours = _entry(cache, "serial", candidates=False)
    theirs = ours.with_name(ours.name.replace(f".u{os.geteuid()}.nbc", ".u65534.nbc"))
    shutil.copyfile(ours, theirs)
    os.chown(theirs, 65534, 65534)
    ours.unlink()

    out, stderr = _search(cache, "serial")
    assert (out["stats"]["serial"], out["answers"]["serial"]) == ([0, 1], expected["serial"])
    assert "numba's disk cache" not in stderr, stderr
    assert ours.stat().st_uid == os.getuid()
    assert theirs.stat().st_uid == 65534


# numba checks an entry against the file its function is defined in alone, but the
# compiled kernel holds the code it calls in bm25s's other files. A copy of bm25s first
# on the path, whose files the cases change (each restored after).
_CHANGES = {
    "scoring.py": ("scores[indices[j]] += data[j]", "scores[indices[j]] += 2 * data[j]"),
    "numba/selection.py": ("values = values[sorted_indices]", "values = values[sorted_indices] + 1"),
}


@pytest.fixture(scope="module")
def bm25s_copy(tmp_path_factory):
    import bm25s

    root = tmp_path_factory.mktemp("bm25s-copy")
    shutil.copytree(Path(bm25s.__file__).parent, root / "bm25s", ignore=shutil.ignore_patterns("__pycache__"))
    env = {"PYTHONPATH": str(root), "PYTHONDONTWRITEBYTECODE": "1"}
    cache = tmp_path_factory.mktemp("copy-cache")
    out, _ = _search(cache, "serial", env=env)
    assert out["stats"]["serial"] == [0, 1]
    return root / "bm25s", env, cache, out["answers"]["serial"]


@pytest.mark.parametrize("module", sorted(_CHANGES))
def test_an_entry_compiled_from_other_bm25s_sources_is_compiled_anew(tmp_path, bm25s_copy, module):
    package, env, warm, before = bm25s_copy
    cache = _copy(warm, tmp_path)
    source = package / module
    text = source.read_text()
    old, new = _CHANGES[module]
    assert text.count(old) == 1
    try:
        source.write_text(text.replace(old, new))
        changed, _ = _search(cache, "serial", env=env)
        again, _ = _search(cache, "serial", env=env)
    finally:
        source.write_text(text)
    assert changed["stats"]["serial"] == [0, 1]
    assert changed["answers"]["serial"] != before
    assert (again["stats"]["serial"], again["answers"]["serial"]) == ([1, 0], changed["answers"]["serial"])


# A member of the folder's group replaces an entry with code of their choosing, keeping
# the layout and recomputing the digest: the digest is no guard against a writer, the
# owner check is. The code is the kernel compiled from a changed bm25s, which answers
# otherwise.
@pytest.fixture(scope="module")
def changed_entry(tmp_path_factory, bm25s_copy):
    package, env, _, before = bm25s_copy
    cache = tmp_path_factory.mktemp("changed-cache")
    source = package / "scoring.py"
    text = source.read_text()
    old, new = _CHANGES["scoring.py"]
    try:
        source.write_text(text.replace(old, new))
        out, _ = _search(cache, "serial", env=env)
    finally:
        source.write_text(text)
    assert out["answers"]["serial"] != before
    return _entry(cache, "serial", candidates=False), out["answers"]["serial"]


@pytest.mark.parametrize("owner", [65534, None], ids=["written by nobody", "control: written by the user"])
def test_an_entry_forged_by_another_user_is_not_loaded(tmp_path, bm25s_copy, changed_entry, owner):
    package, env, warm, before = bm25s_copy
    forged_from, forged_answers = changed_entry
    cache = _copy(warm, tmp_path)
    entry = _entry(cache, "serial", candidates=False)
    entry.write_bytes(_rewritten(forged_from, _identity(entry)))
    os.chown(entry, owner or os.getuid(), owner or os.getgid())

    out, stderr = _search(cache, "serial", env=env)
    if owner is None:  # the forgery is whole: only its owner keeps it from running
        assert (out["stats"]["serial"], out["answers"]["serial"]) == ([1, 0], forged_answers)
        return
    assert (out["stats"]["serial"], out["answers"]["serial"]) == ([0, 1], before)
    assert stderr.count(_REFUSED) == 1, stderr
    assert entry.stat().st_uid == os.getuid()
