"""Saves into directories set up as deployments set them up: wherever the index
directory's entries are writable, a save writes, whoever owns the parent, wherever
the process works, however deep your own folders in it go, whatever is mounted in it.

The saves run in child interpreters: some as another user (which needs root; those
cases are skipped otherwise), one with its working directory deleted."""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

from korvex_engine._guarded_index import FilteredIndex
from korvex_engine.indexes._bm25_impl import _RelevanceCore
from korvex_engine.indexes._korvex_impl import _KorvexCore

NOBODY = 65534
ROWS = np.random.default_rng(5).normal(size=(40, 8)).astype(np.float32)
KINDS = ("vector", "filtered")

# Run by the child: builds an index of `n` rows of the kind, saves it at `target`
# as `user` (dropping root's rights once everything the save and the load import is
# loaded: the interpreter's own files need not be readable by that user), loads it
# back and prints how many documents the load holds.
SAVE = r"""
import os, shutil, sys, tempfile
import numpy as np
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine._guarded_index import FilteredIndex

kind, target, n, user, gone = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rows = np.random.default_rng(5).normal(size=(40, 8)).astype(np.float32)[:n]
ids = [f"d{i}" for i in range(n)]
if kind == "vector":
    idx = _KorvexCore()
    idx.add(ids, rows)
else:
    idx = FilteredIndex(_KorvexCore())
    idx.add(ids, rows, metadata=[{"year": i} for i in range(n)])
scratch = tempfile.mkdtemp()
idx.save(os.path.join(scratch, "warm"))
type(idx).load(os.path.join(scratch, "warm"))
shutil.rmtree(scratch)
if user >= 0:
    os.setgroups([])
    os.setgid(user)
    os.setuid(user)
if gone != "-":
    os.chdir(gone)
    os.rmdir(gone)  # the working directory no longer exists
idx.save(target)
print(type(idx).load(target).size)
"""


def build(kind, n):
    ids = [f"d{i}" for i in range(n)]
    if kind == "vector":
        idx = _KorvexCore()
        idx.add(ids, ROWS[:n])
    else:
        idx = FilteredIndex(_KorvexCore())
        idx.add(ids, ROWS[:n], metadata=[{"year": i} for i in range(n)])
    return idx


def hidden(root):
    # Hidden entries anywhere below root (walked with a list: os.walk recurses).
    found, pending = [], [str(root)]
    while pending:
        with os.scandir(pending.pop()) as it:
            for entry in it:
                if entry.name.startswith("."):
                    found.append(entry.path)
                if entry.is_dir(follow_symlinks=False):
                    pending.append(entry.path)
    return found


def chown_tree(path, uid):
    for d, dirs, files in os.walk(path):
        os.chown(d, uid, uid)
        for n in files:
            os.chown(os.path.join(d, n), uid, uid)


def needs_root():
    if os.geteuid() != 0:
        pytest.skip("needs root to save as another user")


# Each set-up makes the directory tree under `base` (an earlier save of `kind` in
# it) and returns (index directory, user to save as or None, working directory to
# delete or None).


def saved(kind, idx, as_root_only=False):
    if as_root_only:
        needs_root()
    build(kind, 10).save(str(idx))
    return idx


def parent_not_writable(base, kind):
    # /var/lib/app/idx: the app's user owns and writes idx; root owns app (0755).
    idx = saved(kind, base / "app" / "idx", as_root_only=True)
    chown_tree(idx, NOBODY)
    os.chmod(base / "app", 0o755)
    return idx, NOBODY, None


def sticky_parent_directory_of_another(base, kind):
    # A directory root owns, its folders 0777, in a sticky (1777) parent, saved into by
    # another user whose files it holds: the copy beside it can be built, but the
    # system refuses to exchange a directory of another owner there.
    idx = saved(kind, base / "shared" / "idx", as_root_only=True)
    chown_tree(idx, NOBODY)
    os.chmod(base / "shared", 0o1777)
    for d, _, _ in os.walk(idx):
        os.chown(d, 0, 0)
        os.chmod(d, 0o777)
    return idx, NOBODY, None


def working_directory_deleted(base, kind):
    idx = saved(kind, base / "idx")
    (base / "cwd").mkdir()
    return idx, None, base / "cwd"


def deeply_nested_folder_of_yours(base, kind):
    # Your own folder in the index directory, nested deeper than the interpreter's
    # recursion limit: kept, and no walk of it recurses.
    idx = saved(kind, base / "idx")
    deep = os.path.join(idx, "mine")
    os.mkdir(deep)
    for _ in range(1100):  # (os.makedirs recurses)
        deep = os.path.join(deep, "d")
        os.mkdir(deep)
    with open(os.path.join(deep, "note.txt"), "w") as fh:
        fh.write("yours")
    return idx, None, None


SETUPS = [parent_not_writable, sticky_parent_directory_of_another, working_directory_deleted,
          deeply_nested_folder_of_yours]


@pytest.fixture
def base():
    # Under /tmp itself, open to every user: pytest's own temporary directories are not.
    path = tempfile.mkdtemp(prefix="korvex-setup-")
    os.chmod(path, 0o755)
    from pathlib import Path

    yield Path(path)
    subprocess.run(["rm", "-rf", path], check=True)  # (shutil.rmtree recurses)


def save_in_child(kind, target, n, user=None, gone=None):
    args = [kind, str(target), str(n), str(-1 if user is None else user), str(gone or "-")]
    return subprocess.run([sys.executable, "-P", "-c", SAVE, *args], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("setup", SETUPS, ids=lambda f: f.__name__)
def test_a_save_writes_wherever_the_directory_is_writable(base, setup, kind):
    idx, user, gone = setup(base, kind)
    done = save_in_child(kind, idx, 30, user, gone)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["30"]
    assert type(build(kind, 1)).load(str(idx)).size == 30
    assert not hidden(idx.parent), hidden(idx.parent)[:5]
    if setup is deeply_nested_folder_of_yours:
        deep = os.path.join(idx, "mine", *(["d"] * 1100), "note.txt")
        with open(deep) as fh:
            assert fh.read() == "yours"


# -- file systems mounted inside the index directory


@pytest.fixture(params=["tmpfs", "bind"])
def mount_tmpfs(tmp_path, request):
    # A tmpfs, or a bind mount of a folder elsewhere on the same file system (which
    # shows no other st_dev than the folders around it).
    def mount(path):
        if os.geteuid() != 0 or shutil.which("mount") is None:
            pytest.skip("mounting needs root and mount(8)")
        if request.param == "tmpfs":
            command = ["mount", "-t", "tmpfs", "tmpfs", str(path)]
        else:
            source = tempfile.mkdtemp(dir=tmp_path, prefix="bound")
            if os.path.isfile(path):
                source = os.path.join(source, "file")
                shutil.copyfile(path, source)
            command = ["mount", "--bind", source, str(path)]
        done = subprocess.run(command, capture_output=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode(errors='replace').strip()}")

    yield mount
    # Every mount below the test's directory, wherever a save may have moved it.
    with open("/proc/self/mounts") as fh:
        points = [line.split()[1].encode().decode("unicode_escape") for line in fh]
    for point in sorted((p for p in points if p.startswith(str(tmp_path) + "/")), key=len, reverse=True):
        subprocess.run(["umount", "-l", point], check=True)


def mounted(path):
    # os.path.ismount misses a bind mount of the same file system.
    with open("/proc/self/mounts") as fh:
        return any(line.split()[1].encode().decode("unicode_escape") == str(path) for line in fh)


def snapshot(root):
    out = {}
    for d, dirs, files in os.walk(root):
        out[os.path.relpath(d, root) + "/"] = None
        for n in files:
            with open(os.path.join(d, n), "rb") as fh:
                out[os.path.relpath(os.path.join(d, n), root)] = fh.read()
    return out


def test_a_file_system_mounted_in_the_directory_is_never_entered(tmp_path, mount_tmpfs):
    # Your cache folder is a mount holding only folders so far: the save leaves it and
    # them alone (it commits entry by entry rather than rebuilding the directory).
    idx = tmp_path / "idx"
    build("vector", 10).save(str(idx))
    (idx / "cache").mkdir()
    mount_tmpfs(idx / "cache")
    (idx / "cache" / "a" / "b").mkdir(parents=True)
    (idx / "cache" / "c").mkdir()
    build("vector", 30).save(str(idx))
    assert _KorvexCore.load(str(idx)).size == 30
    assert mounted(idx / "cache")
    assert sorted(os.listdir(idx / "cache")) == ["a", "c"] and os.listdir(idx / "cache" / "a") == ["b"]
    assert not hidden(tmp_path), hidden(tmp_path)[:5]


def test_a_save_never_replaces_a_mount_point(tmp_path, mount_tmpfs):
    # The BM25 model folder is replaced whole by every save: with a file system mounted
    # there, the save is refused, naming it, before anything changes.
    texts = ["the cat sat", "dogs chase cats", "a quick fox", "lazy dogs", "fox and cat"]
    old = _RelevanceCore()
    old.add([f"d{i}" for i in range(5)], texts)
    idx = tmp_path / "idx"
    old.save(str(idx))
    model = idx / "relevance_model"
    kept = {n: (model / n).read_bytes() for n in os.listdir(model)}
    mount_tmpfs(model)
    for name, data in kept.items():
        (model / name).write_bytes(data)
    before = snapshot(idx)
    new = _RelevanceCore()
    new.add([f"d{i}" for i in range(10)], texts * 2)
    with pytest.raises(OSError, match="file system is mounted") as raised:
        new.save(str(idx))
    assert raised.value.filename.endswith("relevance_model")
    assert snapshot(idx) == before
    assert mounted(model)
    assert not hidden(tmp_path), hidden(tmp_path)[:5]


def test_an_index_directory_that_is_a_mount_point_saves_in_place(tmp_path, mount_tmpfs):
    idx = tmp_path / "idx"
    idx.mkdir()
    mount_tmpfs(idx)
    build("vector", 10).save(str(idx))
    (idx / "notes.txt").write_text("yours")
    build("vector", 30).save(str(idx))
    assert _KorvexCore.load(str(idx)).size == 30
    assert mounted(idx) and (idx / "notes.txt").read_text() == "yours"
    assert not hidden(tmp_path), hidden(tmp_path)[:5]


def test_a_file_mounted_over_a_saved_file_is_refused_before_any_change(tmp_path, mount_tmpfs):
    idx = tmp_path / "idx"
    build("vector", 10).save(str(idx))
    mount_tmpfs(idx / "ids.json")  # (a tmpfs cannot be mounted on a file: skipped)
    before = snapshot(idx)
    with pytest.raises(OSError, match="file system is mounted") as raised:
        build("vector", 30).save(str(idx))
    assert raised.value.filename.endswith("ids.json")
    assert snapshot(idx) == before
    assert mounted(idx / "ids.json")
    assert not hidden(tmp_path), hidden(tmp_path)[:5]
