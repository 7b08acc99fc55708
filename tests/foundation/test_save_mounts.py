"""Saves and the mount table: the table is read once per save and looked up by path;
a folder the table shows as the source of a bind mount (its root field) is saved in
place, so that readers at the mount see the new save. The mount cases run in a child
process in a private mount namespace of its own, and are skipped where one cannot be
made (not root, no unshare)."""

import os
import subprocess
import sys

import pytest

from korvex_engine._persistence import common

SCALE = float(os.environ.get("KORVEX_TEST_TIMEOUT_SCALE", "1"))


def test_the_mount_table_index():
    # Mount points, the folders above them, and the roots of bind mounts (one of them
    # a path with a space, which the table writes as \040).
    table = common._MountTable(b"\n".join([
        b"22 1 8:1 / / rw - ext4 /dev/sda1 rw",
        b"23 22 0:30 / /mnt/t rw - tmpfs none rw",
        b"24 22 8:1 /data/idx /srv/view rw - ext4 /dev/sda1 rw",
        b"25 22 8:1 /data/my\\040files/sub /srv/other rw - ext4 /dev/sda1 rw",
        b"26 23 0:30 /a /mnt/t/b rw - tmpfs none rw",
    ]))
    assert table.holds("/mnt") and table.holds("/mnt/t") and table.holds("/srv/view")
    assert not table.holds("/mnt/t/x") and not table.holds("/data")
    # Bind sources: the root itself, a folder above a root, a folder reached through the bind.
    assert table.bind_source("/data/idx") and table.bind_source("/srv/view")
    assert table.bind_source("/data/my files") and table.bind_source("/data/my files/sub")
    assert table.bind_source("/mnt/t/a")  # the root of 26, on the tmpfs of 23
    # Not: a folder beside a root, one below it, the same path on another file system.
    assert not table.bind_source("/data/idx2") and not table.bind_source("/data/idx/inner")
    assert not table.bind_source("/mnt/t/data/idx")
    assert not table.holds("/mn") and not table.holds("/srv/vie")  # (names that merely begin alike)
    assert not common._MountTable(None).holds("/x") and not common._MountTable(None).bind_source("/x")


CHILD = r"""
import os, subprocess, sys
import numpy as np
from korvex_engine.indexes._korvex_impl import _KorvexCore
from korvex_engine.indexes._braid_impl import _BraidCore
from korvex_engine.indexes._sharded_impl import _StreamingCore
from korvex_engine._persistence import common, commit_exchange as X

work, case = sys.argv[1], sys.argv[2]
subprocess.run(["mount", "-t", "tmpfs", "none", work], check=True)
rng = np.random.default_rng(1)
VECS = rng.normal(size=(40, 8)).astype(np.float32)
TEXTS = [f"word{i} common topic{i % 5}" for i in range(40)]


def vector(n):
    idx = _KorvexCore()
    idx.add([f"d{i}" for i in range(n)], VECS[:n])
    return idx


def hybrid(n):
    idx = _BraidCore()
    idx.add([f"d{i}" for i in range(n)], texts=TEXTS[:n], vectors=VECS[:n])
    return idx


def hidden(top):
    return [os.path.join(d, n) for d, ds, fs in os.walk(top) for n in ds + fs if n.startswith(".")]


def bind(src, dst):
    os.makedirs(dst, exist_ok=True)
    subprocess.run(["mount", "--bind", src, dst], check=True)


if case == "bind_source":
    # The index folder is bound to a second path (a container volume, a chroot): it is
    # saved in place, and the second path loads every later save.
    src, view = os.path.join(work, "data", "idx"), os.path.join(work, "view")
    vector(10).save(src)
    bind(src, view)
    inode = os.stat(src).st_ino
    for n in (20, 30):
        vector(n).save(src)
        assert os.stat(src).st_ino == inode
        assert _KorvexCore.load(view).size == n and _KorvexCore.load(src).size == n
    assert not hidden(os.path.dirname(src)), hidden(os.path.dirname(src))
elif case == "bind_beneath":
    # A folder inside the index is bound elsewhere: the whole index is saved in place.
    src, view = os.path.join(work, "h"), os.path.join(work, "view")
    hybrid(10).save(src)
    bind(os.path.join(src, "vector"), view)
    hybrid(25).save(src)
    assert _KorvexCore.load(view).size == 25 and _BraidCore.load(src).size == 25
    assert not hidden(src)
elif case == "read_only_subfolder":
    # A folder of the index is mounted read-only: the save fails naming it, the old
    # save stays, nothing is left behind and no clean-up warns of a claim never made.
    import logging
    warned = []
    logging.getLogger("korvex_engine").addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: warned.append(r.getMessage())})())
    src = os.path.join(work, "h")
    hybrid(10).save(src)
    sub = os.path.join(src, "vector")
    bind(sub, sub)
    subprocess.run(["mount", "-o", "remount,bind,ro", sub], check=True)
    try:
        hybrid(25).save(src)
    except OSError as e:
        assert e.filename.startswith(sub), e
    else:
        raise AssertionError("saved into a read-only folder")
    assert _BraidCore.load(src).size == 10 and not hidden(src), hidden(src)
    assert not warned, warned
elif case == "unrelated_bind":
    # A bind of a folder beside the index changes nothing: the save still exchanges.
    src = os.path.join(work, "idx")
    vector(10).save(src)
    os.makedirs(os.path.join(work, "idx2"))
    bind(os.path.join(work, "idx2"), os.path.join(work, "view"))
    inode = os.stat(src).st_ino
    vector(20).save(src)
    assert os.stat(src).st_ino != inode and _KorvexCore.load(src).size == 20
elif case == "many_mounts":
    # 3,000 unrelated mounts: the table is read once per save, and the save exchanges.
    base = os.path.join(work, "mounts")
    os.mkdir(base)
    for i in range(3000):
        os.mkdir(os.path.join(base, f"m{i}"))
    subprocess.run(["sh", "-c", f'for d in {base}/m*; do mount -t tmpfs -o size=16k none "$d"; done'], check=True)
    reads = []
    real = common._MountTable.read.__func__
    common._MountTable.read = classmethod(lambda cls: reads.append(1) or real(cls))
    idx = _StreamingCore()
    for lo in range(0, 40, 2):
        idx.add_batch(TEXTS[lo:lo + 2], VECS[lo:lo + 2])
    target = os.path.join(work, "s")
    idx.save(target)
    inode = os.stat(target).st_ino
    reads.clear()
    idx.save(target)
    assert reads == [1], reads
    assert os.stat(target).st_ino != inode  # exchanged
    assert _StreamingCore.load(target).size == 40
elif case == "table_changes":
    # The table changes (another process mounts) and the next read is stopped by an
    # interrupt at each of its events in turn, its traceback kept: first where a
    # signal handler runs (as each C call returns), then at every event a trace
    # function sees. The one descriptor the table is watched through stays the same,
    # none other stays open, and the read after that shows the change.
    def fds():
        return sorted(os.listdir("/proc/self/fd"))

    def traced(hook, every):
        sys.setprofile(hook)
        if every:
            sys.settrace(hook)
        try:
            return common._MountTable.read()
        finally:
            sys.settrace(None)
            sys.setprofile(None)

    def mount_new(name):
        point = os.path.join(work, f"p{name}")
        os.mkdir(point)
        subprocess.run(["mount", "-t", "tmpfs", "none", point], check=True)
        return point

    common._MountTable.read()
    before = fds()
    kept = []
    for every in (False, True):
        def counted(event):
            return every or event == "c_return"

        seen = []

        def counting(frame, event, arg):
            if counted(event):
                seen.append(event)
            return counting

        subprocess.run(["umount", mount_new(f"count{every}")], check=True)
        mount_new(f"counted{every}")
        traced(counting, every)
        for n in range(len(seen)):
            point = mount_new(f"{every}{n}")
            count = [0]

            def hook(frame, event, arg):
                if counted(event):
                    count[0] += 1
                    if count[0] == n + 1:
                        raise KeyboardInterrupt
                return hook

            try:
                traced(hook, every)
            except KeyboardInterrupt as e:
                kept.append(e)
            where = f"interrupt at event {n} of {len(seen)} ({seen[n]}), every event: {every}"
            assert fds() == before, (where, before, fds())
            assert common._MountTable.read().holds(point), where
            assert fds() == before, where
            subprocess.run(["umount", point], check=True)  # (a table that grows would slow each read)
        assert len(kept) > 5, len(kept)
    # A child forked with the table cached reads the change it made through a
    # descriptor of its own: the parent's still tells the parent of the change.
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            point = mount_new("child")
            code = 0 if common._MountTable.read().holds(point) else 2
        finally:
            os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0
    assert common._MountTable.read().holds(os.path.join(work, "pchild")) and fds() == before
print("ok")
"""


def run_in_namespace(tmp_path, case):
    if os.geteuid() != 0:
        pytest.skip("needs root for a private mount namespace")
    work = tmp_path / "ns"
    work.mkdir()
    try:
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True,
                               timeout=60 * SCALE)
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"no unshare here: {e}")
    if probe.returncode != 0:
        pytest.skip(f"cannot make a private mount namespace here: {probe.stderr.decode()[-300:]}")
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-P", "-c", CHILD,
                           str(work), case], capture_output=True, text=True, timeout=600 * SCALE)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-3000:]


@pytest.mark.parametrize("case", ["bind_source", "bind_beneath", "read_only_subfolder", "unrelated_bind", "many_mounts", "table_changes"])
def test_saves_beside_mounts(tmp_path, case):
    run_in_namespace(tmp_path, case)
