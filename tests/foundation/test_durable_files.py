"""Staged saves and checked reads of korvex_engine._persistence, the one mechanism every
index's save and load goes through. (Special files and full disks are exercised per
index kind in tests/robustness/test_durable_saves.py.)"""

import fcntl
import json
import os

import numpy as np
import pytest

from korvex_engine import _persistence as P
from korvex_engine._persistence import commit_exchange as X, common, reading
from korvex_engine.indexes._posting_impl import _TextCore

# Where the save machinery's code lives (trace hooks pick its frames by file).
PACKAGE = os.path.dirname(P.__file__) + os.sep


def snapshot(root):
    out = {}
    for dirpath, _, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        out[rel + "/"] = None
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as fh:
                out[os.path.join(rel, name)] = fh.read()
    return out


def make_saved(d):
    """A directory as an earlier save left it."""
    d.mkdir()
    (d / "config.json").write_text('{"index_type": "old"}')
    (d / "stale.json").write_text("[1]")
    (d / "sub").mkdir()
    np.save(d / "sub" / "a.npy", np.arange(3))
    return d


@pytest.fixture
def saved(tmp_path):
    return make_saved(tmp_path / "idx")


def save_everything(d):
    """A save touching every kind of step: a new directory, JSON, arrays, a removal."""
    P.make_directory(d / "new" / "deeper")
    P.write_npy(d / "new" / "deeper" / "b.npy", np.ones((4, 2), np.float32))
    P.write_npy(d / "sub" / "a.npy", np.arange(5))
    P.remove_path(d / "stale.json")
    P.write_directory(d / "model", lambda tmp: np.save(os.path.join(tmp, "m.npy"), np.arange(7)))
    P.write_config(d / "config.json", {"index_type": "new"})


def test_nothing_changes_until_the_scope_commits(saved):
    before = snapshot(saved)
    with P.save_scope():
        save_everything(saved)
        with P.save_scope():  # a nested save joins the open one
            P.write_text(saved / "sub" / "t.txt", "x")
        now = snapshot(saved)
        assert all(now[k] == v for k, v in before.items())
        # New so far: only the directories made and hidden temporary names.
        hidden = [k for k in now if any(part.startswith(".") and part != "." for part in k.split("/"))]
        assert set(now) - set(before) - set(hidden) == {"new/", "new/deeper/"}
    after = snapshot(saved)
    assert not [k for k in after if any(p.startswith(".") and p != "." for p in k.split("/"))]  # nothing aside
    assert json.loads(after["./config.json"]) == {"index_type": "new"}
    assert "./stale.json" not in after and after["sub/t.txt"] == b"x"
    assert np.load(saved / "model" / "m.npy").tolist() == list(range(7))
    assert np.load(saved / "sub" / "a.npy").tolist() == list(range(5))


@pytest.mark.parametrize("where", ["before_commit", "nested", "swallowed_nested", "in_directory_fill"])
def test_a_failed_save_changes_nothing(saved, where):
    before = snapshot(saved)

    def boom(*_):
        raise KeyError("boom")

    with pytest.raises((KeyError, RuntimeError)):
        with P.save_scope():
            save_everything(saved)
            if where == "before_commit":
                boom()
            elif where == "nested":
                with P.save_scope():
                    P.write_text(saved / "n.txt", "n")
                    boom()
            elif where == "swallowed_nested":
                try:
                    with P.save_scope():
                        boom()
                except KeyError:
                    pass  # the caller goes on; the save must still not commit
            else:
                P.write_directory(saved / "other", boom)
    assert snapshot(saved) == before


def test_a_failed_rename_puts_back_what_earlier_renames_replaced(tmp_path, monkeypatch):
    real = os.rename
    renames = []
    monkeypatch.setattr(os, "rename", lambda *a: renames.append(a) or real(*a))
    save_everything(make_saved(tmp_path / "counted"))
    assert len(renames) > 5
    for fail_at in range(len(renames)):
        target = make_saved(tmp_path / f"fail{fail_at}")
        before = snapshot(target)
        calls = []

        def failing(*a):
            calls.append(a)
            if len(calls) == fail_at + 1:
                raise OSError(5, "injected", a[0])
            return real(*a)

        monkeypatch.setattr(os, "rename", failing)
        with pytest.raises(OSError, match="injected"):
            with P.save_scope():
                save_everything(target)
        monkeypatch.setattr(os, "rename", real)
        assert snapshot(target) == before, fail_at


def test_short_writes_continue_and_writes_of_nothing_fail(tmp_path, monkeypatch):
    real = os.write
    monkeypatch.setattr(os, "write", lambda fd, data: real(fd, bytes(memoryview(data)[:3])))
    P.write_npy(tmp_path / "a.npy", np.arange(100))
    assert np.load(tmp_path / "a.npy").tolist() == list(range(100))
    monkeypatch.setattr(os, "write", lambda fd, data: 0)
    with pytest.raises(OSError, match="short write"):
        P.write_config(tmp_path / "config.json", {"a": 1})
    assert sorted(os.listdir(tmp_path)) == ["a.npy"]


def test_a_package_directory_with_a_cut_short_array_is_refused(saved):
    before = snapshot(saved)

    def cut_short(tmp):
        np.save(os.path.join(tmp, "m.npy"), np.arange(100))
        os.truncate(os.path.join(tmp, "m.npy"), 300)

    with pytest.raises(OSError, match="m.npy"):
        P.write_directory(saved / "sub", cut_short)
    assert snapshot(saved) == before


def test_a_directory_where_a_file_is_saved_is_refused_before_writing(saved):
    before = snapshot(saved)
    with pytest.raises(IsADirectoryError):
        with P.save_scope():
            P.write_config(saved / "config.json", {"a": 1})
            P.write_text(saved / "sub", "x")
    assert snapshot(saved) == before


def test_settings_reads_are_bounded(tmp_path):
    big = tmp_path / "config.json"
    with open(big, "wb") as fh:
        fh.truncate(P.MAX_SETTINGS_BYTES + 1)  # sparse: nothing is read
    with pytest.raises(ValueError, match="config.json"):
        P.read_config(big)


def test_load_npy_checks_the_header_against_the_file(tmp_path):
    good = tmp_path / "good.npy"
    np.save(good, np.arange(6).reshape(2, 3))
    assert P.load_npy(good).tolist() == [[0, 1, 2], [3, 4, 5]]
    huge = tmp_path / "huge.npy"
    with open(huge, "wb") as fh:
        np.lib.format.write_array_header_1_0(
            fh, {"descr": "<f8", "fortran_order": False, "shape": (1 << 40, 1 << 10)}
        )
        fh.write(b"\0" * 64)
    with pytest.raises(ValueError, match="huge.npy"):
        P.load_npy(huge)
    junk = tmp_path / "junk.npy"
    junk.write_bytes(b"not an array")
    with pytest.raises(ValueError):  # numpy's own refusal
        P.load_npy(junk)
    with pytest.raises(FileNotFoundError):
        P.load_npy(tmp_path / "missing.npy")


def npy_claiming(path, version, shape):
    # A .npy file of the given format version whose header declares `shape` float32
    # values, followed by 16 bytes of data.
    import struct

    header = repr({"descr": "<f4", "fortran_order": False, "shape": shape}).encode("latin1")
    length = "<H" if version == (1, 0) else "<I"
    start = 8 + struct.calcsize(length)
    header += b" " * ((-(start + len(header) + 1)) % 64) + b"\n"
    path.write_bytes(b"\x93NUMPY" + bytes(version) + struct.pack(length, len(header)) + header + b"\0" * 16)
    return path


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
def test_every_npy_format_version_is_checked_before_numpy_reads_it(tmp_path, version):
    fits = npy_claiming(tmp_path / "fits.npy", version, (4,))
    assert P.load_npy(fits).tolist() == [0.0] * 4
    P.check_npy_file(fits)
    huge = npy_claiming(tmp_path / "huge.npy", version, (1 << 40,))  # 4 TiB declared
    for read in (P.load_npy, P.check_npy_file):
        with pytest.raises(ValueError, match="huge.npy.*declares 4398046511104 bytes"):
            read(huge)


@pytest.mark.parametrize("version", [(1, 0), (2, 0)])
def test_a_header_cut_short_is_refused_as_a_bad_file(tmp_path, version):
    # numpy's reader of these versions tokenizes a header it cannot parse: a dict cut
    # short raised tokenize.TokenError, out of every load of a saved index.
    path = npy_claiming(tmp_path / "cut.npy", version, (4,))
    data = path.read_bytes()
    cut = data.index(b"'shape'")
    path.write_bytes(data[:cut] + b"'shape': (4, " + b" " * (data.index(b"\n") - cut - 13) + data[data.index(b"\n"):])
    for read in (P.load_npy, lambda p: P.read_npy_header(open(p, "rb"))):
        with pytest.raises(ValueError):
            read(path)


@pytest.mark.parametrize("exchange", [True, False])
def test_every_failed_sync_fails_the_save(tmp_path, monkeypatch, exchange):
    # EIO from the n-th sync of a save, for every n (files, the new directory and its
    # folders, the parent): the save raises it, and the directory holds the old save
    # or the new one, whole.
    import errno

    if not exchange:
        monkeypatch.setattr(X, "_load_renameat2", lambda: None)
    calls = [0]
    fail_at = [None]

    def fsync(fd):  # (the disk itself is not what is tested)
        calls[0] += 1
        if calls[0] == fail_at[0]:
            raise OSError(errno.EIO, "injected")

    monkeypatch.setattr(os, "fsync", fsync)
    d = make_saved(tmp_path / "counted")
    with P.save_scope(d):
        save_everything(d)
    new, total = snapshot(d), calls[0]
    assert total >= 8
    for n in range(1, total + 1):
        d = make_saved(tmp_path / f"fail{n}")
        old = snapshot(d)
        calls[0], fail_at[0] = 0, n
        with pytest.raises(OSError, match="injected"):
            with P.save_scope(d):
                save_everything(d)
        assert snapshot(d) in (old, new), f"sync {n} of {total}"
        assert not [e for e in os.listdir(tmp_path) if e.startswith(".")], f"sync {n} of {total}"
    fail_at[0] = None


@pytest.mark.parametrize("sync", [True, False])
def test_saves_sync_to_disk_unless_a_throwaway_copy(tmp_path, monkeypatch, sync):
    synced = []
    real = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: synced.append(fd) or real(fd))
    with P.save_scope(sync=sync):
        with P.save_scope():  # a nested save keeps the outer one's setting
            save_everything(make_saved(tmp_path / "idx"))
    assert bool(synced) == sync


@pytest.mark.parametrize("failing", ["outer", "inner"])
def test_a_save_elsewhere_inside_a_save_is_a_save_of_its_own(tmp_path, failing):
    # A finaliser or unrelated code saving while another save is open on the thread.
    a, b = make_saved(tmp_path / "a"), make_saved(tmp_path / "b")
    before_a, before_b = snapshot(a), snapshot(b)
    with pytest.raises(KeyError):
        with P.save_scope(a):
            P.write_text(a / "x.txt", "outer")
            try:
                with P.save_scope(b):
                    P.write_text(b / "y.txt", "inner")
                    if failing == "inner":
                        raise KeyError("inner")
            except KeyError:
                assert failing == "inner"
            if failing == "outer":
                raise KeyError("outer")
            raise KeyError("done")
    # Each save stands or falls alone.
    assert snapshot(a) == before_a
    if failing == "inner":
        assert snapshot(b) == before_b
    else:
        assert (b / "y.txt").read_text() == "inner"
    with P.save_scope(a):
        P.write_text(a / "x.txt", "outer")
        with P.save_scope(b):
            P.write_text(b / "y.txt", "again")
            with P.save_scope(b / "sub"):  # inside b: joins b's save
                P.write_text(b / "sub" / "z.txt", "z")
                assert len(P._stack()) == 2
    assert (a / "x.txt").read_text() == "outer" and (b / "sub" / "z.txt").read_text() == "z"


def test_a_save_clears_leftovers_of_killed_saves_and_nothing_else(tmp_path):
    d = make_saved(tmp_path / "idx")

    def made(path, suffix, extra=""):
        # A name a killed save gave its temporary entry beside `path`.
        return type(path)(common._aside_name(str(path.parent), path.name, suffix) + extra)

    leftovers = [made(d / "config.json", ".tmp"), made(d / "sub" / "a.npy", ".old"),
                 made(d / "filter.db", ".tmp", "-journal"), made(tmp_path / "idx", ".tmp")]
    for path in leftovers:
        path.write_bytes(b"x" * 100)
    model = made(d / "relevance_model", ".tmp")
    model.mkdir()
    (model / "m.npy").write_bytes(b"x")
    # Yours, however alike: only names a save made itself are removed, in the directory,
    # in its folders and beside it.
    kept = [d / ".notes.tmp", d / "photo.jpg", tmp_path / ".idx.notes.tmp", tmp_path / ".other.0123456789ab.tmp",
            d / ".photo.jpg.0123456789ab.tmp", d / "sub" / ".a.npy.0123456789ab.old",
            tmp_path / ".idx.00112233aabb.tmp", made(tmp_path / "other", ".tmp")]
    for path in kept:
        path.write_bytes(b"mine")
    (tmp_path / ".idx.aabbccddeeff.tmp").mkdir()
    (tmp_path / ".idx.aabbccddeeff.tmp" / "precious").write_bytes(b"mine")
    kept.append(tmp_path / ".idx.aabbccddeeff.tmp" / "precious")
    with P.save_scope(d):
        P.write_npy(d / "sub" / "a.npy", np.arange(4))
        P.write_config(d / "config.json", {"index_type": "new"})
    assert not any(p.exists() for p in leftovers) and not model.exists()
    assert all(p.read_bytes() == b"mine" for p in kept)
    assert np.load(d / "sub" / "a.npy").tolist() == [0, 1, 2, 3] and (d / "stale.json").read_text() == "[1]"


@pytest.mark.parametrize("exchange", [True, False])
@pytest.mark.parametrize("name", ["n" * 255, "\u00e9" * 127, "x" * 240 + ".db"])
def test_a_directory_named_near_the_limit_saves_and_its_leftovers_go(tmp_path, monkeypatch, exchange, name):
    # Hidden names beside a long one are cut to fit; the clean-up still knows them.
    if not exchange:
        monkeypatch.setattr(X, "_load_renameat2", lambda: None)
    d = tmp_path / name
    d.mkdir()
    (d / name).write_text("yours")
    leftover = common._aside_name(str(tmp_path), name, ".tmp")
    os.mkdir(leftover)
    for step in range(2):
        with P.save_scope(d):
            P.write_text(d / name, f"saved {step}")
            P.write_config(d / "config.json", {"step": step})
    assert (d / name).read_text() == "saved 1" and P.read_config(d / "config.json") == {"step": 1}
    assert sorted(os.listdir(tmp_path)) == [name] and sorted(os.listdir(d)) == sorted(["config.json", name])


@pytest.mark.parametrize("exchange", [True, False])
def test_interrupts_in_closing_a_scope_leave_none_open(tmp_path, monkeypatch, exchange):
    # KeyboardInterrupt at the first line of end_save (the close of a save) and of
    # the clean-up it runs; the next save on the thread must work.
    import sys

    if not exchange:
        monkeypatch.setattr(X, "_load_renameat2", lambda: None)
    for target in ("end_save", "_abandon", "_commit", "_roll_back", "_remove_entry"):
        d = make_saved(tmp_path / f"{target}-{exchange}")
        before = snapshot(d)
        fired = []

        def hook(frame, event, arg):
            if event == "call" and frame.f_code.co_name == target and frame.f_code.co_filename.startswith(PACKAGE) \
                    and not fired:
                fired.append(1)
                raise KeyboardInterrupt
            return None

        sys.settrace(hook)
        try:
            with P.save_scope(d):
                P.write_config(d / "config.json", {"index_type": "new"})
                P.write_directory(d / "sub", lambda tmp: np.save(os.path.join(tmp, "b.npy"), np.arange(2)))
        except KeyboardInterrupt:
            pass
        finally:
            sys.settrace(None)
        assert not P._stack(), target
        after = snapshot(d)
        assert after == before or json.loads(after["./config.json"]) == {"index_type": "new"}, target
        with P.save_scope(d):
            P.write_config(d / "config.json", {"index_type": "next"})
        assert json.loads((d / "config.json").read_text()) == {"index_type": "next"}
        assert not [n for n in os.listdir(d) if n.startswith(".")], target


@pytest.mark.parametrize("given, works_in", [
    (".", "."),  # the working directory, as "."
    ("link/idx", "."),  # through a symlinked parent: the working directory comes resolved, the path does not
    ("link/idx", "sub"),  # a folder of the user's inside it
    ("link/idx/../idx", "sub"),
])
def test_a_save_into_the_working_directory_keeps_it_usable(tmp_path, monkeypatch, given, works_in):
    d = make_saved(tmp_path / "idx")
    (tmp_path / "link").symlink_to(tmp_path)
    monkeypatch.chdir(d / works_in)
    with P.save_scope(os.path.join(tmp_path, given) if given != "." else given):
        P.write_config(d / "config.json", {"index_type": "new"})
    assert os.path.samefile(os.getcwd(), d / works_in) and os.stat(".").st_nlink > 0
    with open("notes.txt", "w") as fh:  # still a directory one can write into
        fh.write("x")
    assert json.loads((d / "config.json").read_text()) == {"index_type": "new"}


def test_a_save_never_clears_the_copy_another_save_is_exchanging(tmp_path, monkeypatch):
    # Two saves into one directory at once: B has built its complete copy and is about
    # to exchange it in when A commits. A finds B's commit under way (each commit locks
    # the directory it opened) and says it was overtaken; it neither clears B's copy
    # as a leftover nor commits onto B's directory.
    import threading

    d = make_saved(tmp_path / "idx")
    ready, go = threading.Event(), threading.Event()
    real_exchange = X._exchange

    def exchange(a, b):
        if threading.current_thread().name == "B" and os.path.basename(b) == d.name:
            ready.set()
            go.wait(30)
        return real_exchange(a, b)

    monkeypatch.setattr(X, "_exchange", exchange)
    errors = []

    def save_b():
        try:
            with P.save_scope(d):
                for i in range(8):
                    P.write_text(d / f"b{i}.txt", "from B")
                P.write_config(d / "config.json", {"index_type": "B"})
        except BaseException as e:
            errors.append(e)

    b = threading.Thread(target=save_b, name="B")
    b.start()
    assert ready.wait(30)
    with pytest.raises(RuntimeError, match="replaced by another save while this one ran"):
        with P.save_scope(d):
            P.write_config(d / "config.json", {"index_type": "A"})
    go.set()
    b.join(30)
    assert not errors, errors
    assert P.read_config(d / "config.json") == {"index_type": "B"}
    assert all((d / f"b{i}.txt").read_text() == "from B" for i in range(8))
    assert not [e for e in os.listdir(tmp_path) if e.startswith(".")]


@pytest.mark.parametrize("exchange", [True, False])
def test_a_save_through_a_symlink_and_dotdot_goes_where_the_system_resolves_it(tmp_path, monkeypatch, exchange):
    # "lnk/../idx" is, to the system, the idx beside lnk's target; the directory the
    # path reads as without resolving it (tmp_path/idx) is someone else's and stays so.
    if not exchange:
        monkeypatch.setattr(X, "_load_renameat2", lambda: None)
    (tmp_path / "x" / "y" / "z").mkdir(parents=True)
    (tmp_path / "x" / "y" / "idx").mkdir()
    (tmp_path / "idx").mkdir()
    (tmp_path / "idx" / "mine.txt").write_text("yours")
    (tmp_path / "lnk").symlink_to(tmp_path / "x" / "y" / "z")
    target = os.path.join(tmp_path, "lnk", "..", "idx")
    with P.save_scope(target):
        P.write_config(os.path.join(target, "config.json"), {"saved": True})
    assert os.listdir(tmp_path / "idx") == ["mine.txt"]
    assert P.read_config(tmp_path / "x" / "y" / "idx" / "config.json") == {"saved": True}


def test_a_save_whose_directory_another_save_replaced_says_so(saved, tmp_path):
    # Another process's save exchanged the directory while this one wrote its files.
    with pytest.raises(RuntimeError, match="replaced by another save while this one ran"):
        with P.save_scope(saved):
            P.write_config(saved / "config.json", {"index_type": "mine"})
            os.rename(saved, tmp_path / "gone")
            make_saved(saved)
    assert P.read_config(saved / "config.json") == {"index_type": "old"}
    assert not [n for n in os.listdir(saved) if n.startswith(".")]


@pytest.mark.parametrize("race", ["removed first", "written meanwhile"])
def test_removing_a_tree_another_process_removes_or_writes_into_finishes(tmp_path, monkeypatch, race):
    # A save clearing the old directory it exchanged out, while a save that had opened
    # that directory removes its own files there, or still writes them: the tree goes
    # all the same (a single entry gone first left the rest of its folder behind).
    top = tmp_path / "old"
    (top / "shard" / "text").mkdir(parents=True)
    for i in range(5):
        (top / "shard" / "text" / f"f{i}").write_bytes(b"x")
    real_unlink, raced = os.unlink, []

    def unlink(path, *args, **kwargs):
        if not raced:
            raced.append(path)
            if race == "removed first":
                real_unlink(path)  # the other remover took it
            else:
                (top / "shard" / "text" / "late").write_bytes(b"y")
        return real_unlink(path, *args, **kwargs)

    monkeypatch.setattr(os, "unlink", unlink)
    common._remove_tree(str(top))
    assert raced and not top.exists()


# Headers a save never writes, each with data enough for what it declares (or, for a
# negative count, some): a load answers what np.load answers, or refuses what it
# refuses, naming the file.
CRAFTED_HEADERS = [
    ("<f4", False, (3, 4)),
    ("<f4", True, (3, 4)),
    ("<f4", False, ()),
    ("<f4", True, (0, 5)),
    (("<f4", (3,)), True, (4, 2)),  # a subarray dtype: numpy expands it into more items than the shape holds
    (("<f4", (3,)), False, (4, 2)),
    (("<f4", (1,)), False, (5,)),
    (("<f4", (1,)), True, (5, 2)),
    ([("a", "<i4", (2,)), ("b", "<f8")], True, (3, 2)),  # a subarray field: items of a fixed size
    ("<f4", False, (-1,)),  # numpy reads "to the end"
    ("<f4", False, (2, -1)),
    ("|S0", False, (3,)),
    ("|V0", True, (2, 2)),
    ([], False, (4,)),
]


@pytest.mark.parametrize("descr, fortran_order, shape", CRAFTED_HEADERS)
def test_a_crafted_npy_header_loads_as_numpy_loads_it(tmp_path, descr, fortran_order, shape):
    path = str(tmp_path / "a.npy")
    with open(path, "wb") as fh:
        np.lib.format.write_array_header_1_0(fh, {"descr": descr, "fortran_order": fortran_order, "shape": shape})
        fh.write(np.arange(60, dtype=np.uint32).tobytes())
    try:
        expected = np.load(path, allow_pickle=False)
    except ValueError:
        with pytest.raises(ValueError, match="Refusing to read " + repr(path)):
            P.load_npy(path)
        return
    got = P.load_npy(path)
    layout = (got.flags.c_contiguous, got.flags.f_contiguous)
    assert (got.dtype, got.shape, layout, got.tobytes()) == (
        expected.dtype, expected.shape, (expected.flags.c_contiguous, expected.flags.f_contiguous), expected.tobytes())


def _open_fds():
    return set(os.listdir("/proc/self/fd"))


def _held_by_another(path):
    # A descriptor of another open file locking path: the helpers' own lock then fails.
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def _saved_and_loaded(tmp_path, held):
    index = _TextCore()
    index.add(["a", "b"], ["one text", "another text"])
    index.save(str(tmp_path / "d"))
    assert _TextCore.load(str(tmp_path / "d")).size == 2


# Each call, given the list its caller closes; and a file another descriptor holds a lock on
# meanwhile, so that the call takes its failure path.
HOLDING_CALLS = {
    "lock a directory": (lambda tmp_path, held: common._lock_directory(str(tmp_path / "d"), held), None),
    "lock a locked directory": (lambda tmp_path, held: common._lock_directory(str(tmp_path / "d"), held), "d"),
    "a new locked file": (lambda tmp_path, held: common._new_locked_file(str(tmp_path / f"f{len(os.listdir(tmp_path))}"),
                                                                         held), None),
    "lock a marker": (lambda tmp_path, held: common._lock_file(str(tmp_path / "m"), held, fcntl.LOCK_EX), None),
    "lock a locked marker": (lambda tmp_path, held: common._lock_file(str(tmp_path / "m"), held, fcntl.LOCK_EX), "m"),
    "sync a directory": (lambda tmp_path, held: common._fsync_directory(str(tmp_path / "d")), None),
    "read a file": (lambda tmp_path, held: P.read_bytes(tmp_path / "m"), None),
    "load a .npy": (lambda tmp_path, held: P.load_npy(tmp_path / "d" / "a.npy"), None),
    "a live marker's state": (lambda tmp_path, held: reading._marker_state(str(tmp_path / "m")), "m"),
    "save and load": (_saved_and_loaded, None),
    "save entry by entry and load": (_saved_and_loaded, None),
}


@pytest.mark.parametrize("case", list(HOLDING_CALLS))
def test_a_trace_function_raising_at_any_line_leaves_no_descriptor(tmp_path, monkeypatch, case):
    # A trace function (a debugger quitting, a profiler's error) raising at each line
    # event of the package's code in turn: no descriptor stays open, so no lock stays
    # held, and no load or save stays named as holding or waiting for a directory.
    import sys

    if "entry by entry" in case:
        monkeypatch.setattr(X, "_load_renameat2", lambda: None)
    call, locked = HOLDING_CALLS[case]
    d = tmp_path / "d"
    d.mkdir()
    np.save(d / "a.npy", np.arange(4))
    (tmp_path / "m").write_bytes(b"x")
    other = _held_by_another(tmp_path / locked) if locked else None
    events = [0]

    def hook(frame, event, arg):
        if not frame.f_code.co_filename.startswith(PACKAGE):
            return None

        def line(frame, event, arg):
            if event == "line":
                events[0] += 1
                if events[0] == n:
                    raise KeyboardInterrupt
            return line
        return line

    def run():
        events[0] = 0
        held = common._locking()
        sys.settrace(hook)
        try:
            call(tmp_path, held)
        except KeyboardInterrupt:
            pass
        finally:
            sys.settrace(None)
        common._close_all(held)

    def sweep():
        nonlocal n
        run()  # (counting the events; a first save opens the mount table it keeps open)
        total = events[0]
        before = _open_fds()
        # Every line event of the helpers; some 200 spread over a whole save and load.
        for n in range(1, total + 1, max(1, total // 200)):
            run()
            assert not _open_fds() - before, (case, n)  # (one of an earlier test's may close meanwhile)
            assert not P._stack() and not reading._shared_here() and not reading._saves_waiting_here(), (case, n)
        assert total > 3

    # On a thread of its own: an exception raised at a line that is a bare no-op inside
    # an except clause leaves that clause's exception as the thread's one being handled
    # (CPython skips the clause's clean-up), which would follow the tests after this one.
    import threading

    n, failed = 0, []

    def swept():
        try:
            sweep()
        except BaseException as e:
            failed.append(e)

    try:
        thread = threading.Thread(target=swept)
        thread.start()
        thread.join()
        if failed:
            raise failed[0]
    finally:
        if other is not None:
            os.close(other)
