"""What every part of a save and a load shares: paths, the step a save records per
entry, the hidden names saves make, walking and removing trees without recursion,
clean-up that an interrupt cannot cut short, and syncs."""

from __future__ import annotations

import bisect
import collections
import errno
import fcntl
import hashlib
import itertools
import logging
import operator
import os
import re
import secrets
import select
import stat
import threading
import weakref
from pathlib import Path
from typing import Callable, Optional, Union

# One round of a poll for a lock that another thread or process holds, with the
# interpreter lock released: a lock wait, which the package's exit hook does not wait
# for. A thread in it once the interpreter exits stops there for good (as in the
# native lock waits), all but the thread running the exit, which comes back.
from ..kernels._batching import _exiting, _quiet_pause as _pause
# Takes every descriptor out of a list, unlocks it (flock) and closes it in one C call.
# Every descriptor that may hold a lock is let go of through it: a lock belongs to the
# open file, which a forked child shares until its exec (a program being started), so
# closing our descriptor alone would leave the lock held. A child of os.fork lets go of
# its copies at once (_let_go_in_child), so the unlock drops no hold a child relies on.
from ..kernels._batching import _let_go
# The look-ups a save's or a load's course depends on: native calls that run no
# Python code (os.path's and pathlib's checks are Python code that takes an
# exception raised inside them, a signal handler's timeout, for an answer: "no such
# entry", "not a link"). Nothing here wraps them in an except clause: a caller's
# exception landing just before or after one goes on to the caller.
from ..kernels._batching import _entry, _mkdir, _realpath

logger = logging.getLogger(__package__)

PathLike = Union[str, os.PathLike]


def resolve_directory(directory: PathLike, base_dir: Optional[PathLike] = None) -> Path:
    """The index directory as a Path: ``base_dir / directory`` when a base is given.

    Nothing is created here; ``save`` creates the directory itself.
    """
    if directory is None:
        raise TypeError("directory must be a path, not None")
    path = Path(directory)
    if base_dir is not None:
        # (joinpath: pathlib's "/" takes any TypeError raised inside it, a signal
        # handler's too, for an operand it cannot join and answers NotImplemented.)
        path = Path(base_dir).joinpath(path)
    return path


def _absolute(path: PathLike) -> str:
    """``path`` made absolute without resolving "..".  The working directory is asked
    for only when the path is relative: a deleted one names no place to save to."""
    path = os.fspath(path)
    if os.path.isabs(path):
        return os.path.normpath(path)
    try:
        cwd = os.getcwdb() if isinstance(path, bytes) else os.getcwd()
    except FileNotFoundError as e:
        raise FileNotFoundError(
            errno.ENOENT, "the working directory was deleted, so this relative path names no place; give an "
            "absolute path", path) from e
    return os.path.normpath(os.path.join(cwd, path))


def _inside(path: str, root: Optional[str]) -> bool:
    """Whether ``path`` is ``root`` or lies below it (both absolute and normalised):
    compared as text, so that nothing raised meanwhile is taken for "not inside"."""
    if root is None:
        return True
    return path == root or path.startswith(root if root.endswith(os.sep) else root + os.sep)


def _split(path: PathLike) -> tuple[str, str, str]:
    final = os.fspath(path)
    parent, name = os.path.split(final)
    return final, parent or ".", name


# Where the classes come from that a save or a load raises of itself: the interpreter,
# this package, and what it reads saved files through.
_OWN_ERRORS = frozenset({"builtins", "korvex_engine", "json", "numpy", "sqlite3"})


def _from_caller(error: BaseException) -> bool:
    """Whether ``error`` is one that neither a system call nor a saved file raises: an
    OSError without an errno (a TimeoutError a signal handler raised), a failed
    assertion, or an instance of a class of the caller's own (a timeout deriving from
    ValueError, say). The package's own except clauses let it through to the caller."""
    if isinstance(error, OSError):
        return error.errno is None
    if isinstance(error, AssertionError):
        return True
    module = getattr(type(error), "__module__", None)
    return not isinstance(module, str) or module.partition(".")[0] not in _OWN_ERRORS


def _lmode(path) -> int:
    """The mode of the entry at ``path`` (a symlink's own), 0 where there is none or
    it cannot be examined."""
    entry = _entry(path, False)
    return 0 if entry is None else entry[0]


def _lexists(path) -> bool:
    return _entry(path, False) is not None


def _isdir(path) -> bool:
    """``os.path.isdir`` (a symlink followed)."""
    entry = _entry(path, True)
    return entry is not None and stat.S_ISDIR(entry[0])


def _identity(path: str):
    """(st_dev, st_ino) of the entry at ``path`` (a symlink's own), or None."""
    entry = _entry(path, False)
    return None if entry is None else entry[1:]


def _identity_followed(path: Optional[str]):
    """(st_dev, st_ino) of what ``path`` names (a symlink followed), or None."""
    entry = None if path is None else _entry(path, True)
    return None if entry is None else entry[1:]


def _tidy(path: str) -> str:
    """``path`` as pathlib writes it: no empty or "." parts ("a//./b/" is "a/b")."""
    parts = [part for part in path.split(os.sep) if part not in ("", ".")]
    return (os.sep if path.startswith(os.sep) else "") + os.sep.join(parts) or "."


def _missing_directories(path: str) -> list:
    """``path`` and those of its parents that are not there, parents first."""
    missing = []
    path = _tidy(path)
    while not _lexists(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if not parent or parent == path:
            break
        path = parent
    missing.reverse()
    return missing


def _make_directories(paths) -> None:
    """mkdir each of ``paths`` in turn; one that is a directory already is kept.
    Each mkdir reports its errno rather than raising, so no exception raised
    meanwhile is taken for "it exists"."""
    for path in paths:
        failed = _mkdir(path, 0o777)
        if failed and not (failed == errno.EEXIST and _isdir(path)):
            raise OSError(failed, os.strerror(failed), path)


class _Step:
    """One entry of a save: ``staged`` (a temporary file or directory) is renamed to
    ``final``; a step without ``staged`` removes ``final``."""

    __slots__ = ("staged", "final", "backup", "placing", "made", "seen")

    def __init__(self, staged: Optional[str], final: str):
        self.staged = staged
        self.final = final
        # The entry there when the step was recorded: another save's commit made
        # entry by entry replaces it in place, and this save then gives way.
        self.seen = _identity(final)
        self.backup: Optional[str] = None  # where the earlier entry is moved aside
        self.placing = False  # the rename of staged to final has been started
        self.made = False  # staged has been created (until the commit moves it)


def _raise_replaced(save, cause: Optional[BaseException]) -> None:
    where = save.root or os.path.dirname(_shown(save, save.steps[-1].final))  # (a save of one file: its folder)
    raise RuntimeError(
        f"{where!r} was replaced by another save while this one ran; this save was abandoned and "
        "the other one left in place. Save again once the other save is done."
    ) from cause


# -- the directory a save opened. Every change a commit makes inside it goes through
# the descriptor the save holds (as /proc/self/fd/N/<entry>), so that a directory
# another save put at the path meanwhile is never touched.


def _pinned(save, path: str) -> str:
    """``path`` (inside the save's directory) reached through the save's own descriptor
    of the directory; unchanged where there is none."""
    at = getattr(save, "at_root", None)
    if at is None or path.startswith("/proc/self/fd/"):
        return path
    rel = os.path.relpath(_absolute(path), save.root)
    return at if rel == "." else os.path.join(at, rel)


def _shown(save, path):
    """A pinned path as the caller named it (for messages)."""
    at = getattr(save, "at_root", None)
    if at is not None and isinstance(path, str) and (path == at or path.startswith(at + "/")):
        return save.root + path[len(at):]
    at = getattr(save, "at_parent", None)
    if at is not None and isinstance(path, str) and path.startswith(at + "/"):
        return os.path.dirname(save.root) + path[len(at):]
    return path


def _unpin_message(save, error: BaseException) -> None:
    if isinstance(error, OSError) and not _from_caller(error):
        error.filename = _shown(save, error.filename)
        error.filename2 = _shown(save, error.filename2)


def _check_unchanged(save) -> None:
    for unchanged, what in save.checks:
        if not unchanged():
            raise RuntimeError(
                f"{what} was written to while it was being saved; the save was abandoned and the earlier "
                "save left in place. Save again when no write is running."
            )


# Hidden names carry a check of their own (6 random hex digits, then 6 derived from
# them and the name), so that clean-up removes only what a save made, never a file of
# yours that merely looks alike.
_NAME_MAX = 255
_SUFFIX_ROOM = len("-journal")  # SQLite puts its journal beside a database being written


def _short_name(name: str, suffix: str) -> str:
    """``name`` cut to what fits in a hidden name beside it (a name near the system's
    limit would otherwise make every save of it fail)."""
    room = _NAME_MAX - _SUFFIX_ROOM - len(f"..{'0' * 12}{suffix}")
    raw = os.fsencode(name)
    if len(raw) <= room:
        return name
    return os.fsdecode(raw[:room])


def _name_check(short: str, rand: str) -> str:
    return hashlib.blake2b(os.fsencode(short) + b"/" + rand.encode(), digest_size=3,
                           person=b"korvex-aside").hexdigest()


def _aside_name(parent: str, name: str, suffix: str) -> str:
    """A hidden name beside ``name`` that nothing else uses."""
    short = _short_name(name, suffix)
    while True:
        rand = secrets.token_hex(3)
        candidate = os.path.join(parent, f".{short}.{rand}{_name_check(short, rand)}{suffix}")
        if not _lexists(candidate):
            return candidate


# The names _aside_name makes: what saves killed before finishing leave behind (with
# the journal SQLite keeps beside a database being written).
_LEFTOVER = re.compile(r"\.(.+)\.([0-9a-f]{6})([0-9a-f]{6})\.(tmp|old)(-journal|-wal|-shm)?", re.DOTALL)


def _leftover(entry: str, name: Optional[str] = None) -> bool:
    """Whether ``entry`` is a hidden name a save made (beside ``name``, as a whole
    directory's temporary copy, when given)."""
    m = _LEFTOVER.fullmatch(entry)
    if m is None or _name_check(m[1], m[2]) != m[3]:
        return False
    if name is not None:
        return m[1] == _short_name(name, ".tmp") and m[4] == "tmp" and m[5] is None
    return True


# -- trees, walked with a list instead of recursion: a folder of yours may be nested
# far deeper than the interpreter's recursion limit.


def _directories(top: str) -> list:
    """``top`` and every directory below it, parents before children; symlinks are
    not followed and a file system mounted below is not entered."""
    device = os.lstat(top).st_dev
    found, pending = [], [top]
    while pending:
        path = pending.pop()
        found.append(path)
        with os.scandir(path) as it:
            for entry in it:
                if entry.is_dir(follow_symlinks=False) and entry.stat(follow_symlinks=False).st_dev == device:
                    pending.append(entry.path)
    return found


def _unescape(field: bytes) -> str:
    # (The table writes a space, tab, newline or backslash in a path as \ooo.)
    if b"\\" in field:
        field = re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m[1], 8)]), field)
    return os.fsdecode(field)


def _at_or_below(ordered: list, path: str) -> bool:
    """Whether the sorted list ``ordered`` holds ``path`` or a path below it."""
    i = bisect.bisect_left(ordered, path)
    if i < len(ordered) and ordered[i] == path:
        return True
    below = path.rstrip("/") + "/"
    i = bisect.bisect_left(ordered, below)
    return i < len(ordered) and ordered[i].startswith(below)


class _MountTable:
    """The process's mount table, indexed: which paths have a file system mounted at
    or below them, and which folders are the source of a bind mount.  A bind mount of
    a folder of the same file system shows no different ``st_dev``: only the table
    names it."""

    def __init__(self, table: Optional[bytes]):
        self.points: dict = {}  # mount point -> (device field, root field); the last one mounted there is on top
        roots: dict = collections.defaultdict(list)  # device field -> the root fields of its mounts
        for line in (table or b"").splitlines():
            fields = line.split(b" ", 5)
            if len(fields) > 4:
                device, root = fields[2], _unescape(fields[3])
                self.points[_unescape(fields[4])] = (device, root)
                roots[device].append(root)
        self.ordered = sorted(self.points)
        self.roots = {device: sorted(found) for device, found in roots.items()}
        self._real: dict = {}

    # The table read last, kept with one descriptor of /proc/self/mountinfo that
    # poll() marks when the table changes, so that an unchanged table is not read
    # again.  The descriptor is opened once and kept for the life of the process: a
    # changed table is read again through it (from its start, with pread, so that
    # threads and a save run by a signal handler in the middle of another's read
    # share it safely); no interrupt can leave a second one open or close it twice.
    _fds: list = []  # the descriptor, once opened (only ever put in or taken out in C calls)
    _owner: Optional[tuple] = None  # (process, mount namespace) it was opened in
    _table: Optional["_MountTable"] = None  # what it showed last; None: to be read again
    _open_lock = threading.Lock()

    @classmethod
    def read(cls) -> "_MountTable":
        """The mount table as it is now (an empty one where there is none to read);
        what each save looks everything up in, read once for it."""
        try:
            owner = (os.getpid(), os.stat("/proc/self/ns/mnt").st_ino)
        except OSError as e:
            if _from_caller(e):
                raise
            return cls._read_fresh()
        if not cls._fds and not cls._open(owner):
            return cls._read_fresh()
        if cls._owner != owner:
            return cls._read_fresh()  # (a mount namespace the process entered since: not watched)
        fd = cls._fds[0]
        # Taken out before the poll: the poll takes the news of a change, and a table
        # kept through an interrupt landing after it would never be read again.
        table, cls._table = cls._table, None
        if table is not None:
            poller = select.poll()
            poller.register(fd, select.POLLPRI | select.POLLERR)
            if not poller.poll(0):
                cls._table = table
                return cls(None).copy_of(table)
        table = cls(cls._read_all(fd))
        cls._table = table
        return cls(None).copy_of(table)

    @classmethod
    def _open(cls, owner: tuple) -> bool:
        # Never waited for: another thread holding it may be stopped where it holds it
        # (a signal handler or a profile hook of its own running a save that waits
        # for this one); this save then reads the table itself, without the cache.
        if not cls._open_lock.acquire(blocking=False):
            return False
        try:
            if not cls._fds:
                cls._table = None
                cls._owner = owner  # (set first: a descriptor in the list is always this owner's)
                _open_into(cls._fds, "/proc/self/mountinfo", os.O_RDONLY | os.O_CLOEXEC)
            return True
        except OSError as e:
            if _from_caller(e):
                raise
            return False
        finally:
            cls._open_lock.release()

    @classmethod
    def _read_fresh(cls) -> "_MountTable":
        held: list = []
        try:
            return cls(cls._read_all(_open_into(held, "/proc/self/mountinfo", os.O_RDONLY | os.O_CLOEXEC)))
        except OSError as e:
            if _from_caller(e):
                raise
            return cls(None)
        finally:
            try: _let_go(held)  # (twice, the first on its try's line: see _open_into)
            finally: _let_go(held)

    @staticmethod
    def _read_all(fd: int) -> bytes:
        chunks, offset = [], 0
        while True:
            chunk = os.pread(fd, 1 << 20, offset)  # (one read hands out whole lines only: read to the end)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
            offset += len(chunk)

    def copy_of(self, table: "_MountTable") -> "_MountTable":
        # (The index is shared; what a save resolves is its own.)
        self.points, self.ordered, self.roots = table.points, table.ordered, table.roots
        return self

    def real(self, path: str) -> str:
        """``path`` with its parent resolved (as the table holds paths) and its own
        name kept (a symlink there is what a save replaces, not what it points to)."""
        absolute = os.path.abspath(path)
        parent, name = os.path.split(absolute)
        resolved = self._real.get(parent)
        if resolved is None:
            resolved = self._real[parent] = _realpath(parent)
        return os.path.join(resolved, name) if name else resolved

    def holds(self, path: str) -> bool:
        """Whether the table names a mount point at ``path`` or below it."""
        return _at_or_below(self.ordered, self.real(path))

    def bind_source(self, path: str) -> bool:
        """Whether the folder ``path`` (or a folder or file below it) is the root of a
        mount: the source of a bind mount, which shows the folder itself, so that
        replacing the folder would leave the mount showing the deleted one."""
        real = self.real(path)
        point = real
        while point not in self.points:
            parent = os.path.dirname(point)
            if parent == point:
                return False
            point = parent
        if point == real:
            return True  # a mount point itself
        device, root = self.points[point]  # the mount the folder is reached through
        inside = os.path.normpath(os.path.join(root, os.path.relpath(real, point)))
        return _at_or_below(self.roots.get(device, []), inside)


def _fresh_mount_cache() -> None:
    # A child of a fork starts without the parent's cached table and its lock (which
    # another thread of the parent may have held at the fork), and lets go of its copy
    # of the descriptor: the open file is shared, so a poll on it in the child would
    # take the news of a change from the parent.
    _MountTable._open_lock = threading.Lock()
    _MountTable._table = None
    _MountTable._owner = None
    _close_all(_MountTable._fds)


os.register_at_fork(after_in_child=_fresh_mount_cache)


def _holds_mount(path: str, table: Optional[_MountTable] = None) -> bool:
    """Whether a file system is mounted on the entry ``path`` (a folder or a file) or
    below it.  ``table``: the mount table, when the caller read it already."""
    st = os.lstat(path)
    absolute = os.path.abspath(path)
    parent = os.path.dirname(absolute)
    if os.lstat(parent).st_dev != st.st_dev:
        return True
    if table is None:
        table = _MountTable.read()
    if table.holds(absolute):
        return True
    if not stat.S_ISDIR(st.st_mode):
        return False
    device = st.st_dev
    pending = [path]
    while pending:
        with os.scandir(pending.pop()) as it:
            for entry in it:
                if entry.is_dir(follow_symlinks=False):
                    if entry.stat(follow_symlinks=False).st_dev != device:
                        return True
                    pending.append(entry.path)
    return False


def _remove_tree(top: str) -> None:
    """Remove the directory ``top`` and everything below it.  A file system mounted
    below is neither entered nor removed (so the directories above it stay, and their
    removal fails with the system's error).  Entries already gone are skipped, so a
    removal an interrupt cut short is finished by running it again."""
    device = os.lstat(top).st_dev
    pending = [(top, False)]
    rescans = 0
    while pending:
        path, emptied = pending.pop()
        if emptied:
            try:
                os.rmdir(path)
            except FileNotFoundError:
                if path == top:
                    raise  # top itself is missing
            except OSError as e:
                # Written into meanwhile (a save that opened this directory before
                # another replaced it writes on until its commit finds that out):
                # emptied again, a bounded number of times.
                if e.errno != errno.ENOTEMPTY or rescans >= _REMOVE_RESCANS:
                    raise
                rescans += 1
                pending.append((path, False))
            continue
        pending.append((path, True))
        try:
            with os.scandir(path) as it:
                entries = list(it)
        except FileNotFoundError:
            continue
        for entry in entries:
            # One entry another remover took first leaves the others to this one.
            try:
                if not entry.is_dir(follow_symlinks=False):
                    os.unlink(entry.path)
                elif entry.stat(follow_symlinks=False).st_dev == device:
                    pending.append((entry.path, False))
            except FileNotFoundError:
                pass


_REMOVE_RESCANS = 8


def _remove_entry(path: str) -> None:
    if stat.S_ISDIR(os.lstat(path).st_mode):  # (a directory, not a symlink to one)
        _remove_tree(path)
    else:
        os.unlink(path)


def _quietly(what: str, fn: Callable, *args) -> None:
    try:
        fn(*args)
    except FileNotFoundError:
        pass
    except OSError as e:
        if _from_caller(e):
            raise
        logger.warning("save clean-up: cannot %s %s: %s", what, args[0], e)


def _persist(what: str, fn: Callable, *args) -> None:
    """Run an idempotent clean-up step to its end even when interrupts land in it;
    the first interrupt is raised once it is done."""
    pending = None
    for _ in range(8):
        try:
            fn(*args)
            break
        except FileNotFoundError:
            break  # done already, by an earlier try an interrupt cut short
        except BaseException as e:  # an interrupt (a caller's exception): the step is repeated
            if isinstance(e, OSError) and not _from_caller(e):
                logger.warning("save clean-up: cannot %s: %s", what, e)
                break
            if pending is None:
                pending = e
    if pending is not None:
        raise pending


# -- syncs. A sync that fails means the disk may not hold what was written: the save
# fails. Only what says the file system cannot sync this kind of file is ignored.
_CANNOT_SYNC = (errno.EINVAL, errno.ENOTSUP)


def _fsync(fd: int) -> None:
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno not in _CANNOT_SYNC:
            raise


def _open_into(held: list, path: str, flags: int, mode: int = 0o777) -> int:
    """``os.open`` whose descriptor goes straight into ``held``: the open and the
    append are one call into the interpreter's C code, so no signal handler runs
    between them and an interrupt cannot strand the descriptor (it can between an
    ``os.open`` returning and its result being stored).  A list local to one call is
    closed with ``_let_go(held)``, C code too, in a finally that runs it twice:

        finally:
            try: _let_go(held)
            finally: _let_go(held)

    A trace function's exception at the line event of a finally's first statement
    (or a signal handler's before its call) would skip a single close; the first
    close here sits on the line of its own try, so such an exception lands inside
    that try and the second close runs.  Lines that compile to no more than a NOP
    (a ``try:``, a ``return`` of a constant, a ``continue``) are outside every
    handler of their frame: a trace function's exception there leaves the frame
    without running its finally. So code that holds a descriptor in a list runs
    in a function of its own, called from the try whose finally closes the list
    (:func:`_with_held`), and hands a descriptor on in one C call
    (``held.extend(map(mine.pop, (-1,)))``)."""
    held.extend(map(os.open, (path,), (flags,), (mode,)))
    return held[-1]


def _with_held(held: list, body: Callable, *args):
    """``body(held, *args)``, then whatever descriptors are left in ``held`` let go
    of, however ``body`` ends (see :func:`_open_into`)."""
    try:
        return body(held, *args)
    finally:
        try: _let_go(held)
        finally: _let_go(held)


def _drop(items: list, item) -> None:
    """Take ``item`` itself (not an equal one) out of ``items``, once: running it
    again after an interrupt finishes it and takes out no other entry."""
    for i in range(len(items) - 1, -1, -1):
        if items[i] is item:
            del items[i]
            return


def _close_all(held: list) -> None:
    """Unlock and close the descriptors in ``held``, each taken out, unlocked and
    closed within one C-level call (an interrupt lands before or after, never between);
    an interrupt landing here is raised once all are closed."""
    pending = None
    while held:
        try:
            _let_go(held)
        except BaseException as e:
            pending = pending or e
    if pending is not None:
        raise pending


class _Fds(list):
    """Descriptors that hold a lock (flock); kept in a set by identity."""

    __hash__ = object.__hash__
    __eq__ = object.__eq__
    __ne__ = object.__ne__


class _WeakList:
    """Weak references without a callback. A WeakSet's callback is Python code run
    wherever its object dies (inside any call, in a collection), and a signal
    handler's exception raised there is only printed: a caller's timeout was lost."""

    def __init__(self):
        self._refs: list = []
        self._limit = 64

    def add(self, item) -> None:
        refs = self._refs
        if len(refs) >= self._limit:
            # Dead ones dropped in one C-level step (no Python code runs in it, so
            # another thread's add is never lost, and nothing needs an except clause
            # a caller's exception could land in).
            refs[:] = itertools.compress(refs, map(operator.is_not, map(weakref.ref.__call__, refs),
                                                   itertools.repeat(None)))
            self._limit = max(64, 2 * len(refs))
        refs.append(weakref.ref(item))

    def __iter__(self):
        return iter([item for item in map(lambda ref: ref(), list(self._refs)) if item is not None])


_LOCKING = _WeakList()


def _locking() -> _Fds:
    """A list for descriptors that hold a lock: a child forked while one is held lets
    go of its copy at once (a lock belongs to the open file, which the fork shares,
    so the child would otherwise hold the directory or the file as long as it lives)."""
    fds = _Fds()
    _LOCKING.add(fds)
    return fds


def _let_go_in_child() -> None:
    # Each copy is replaced by /dev/null rather than closed: the number stays taken,
    # so code of the parent's that runs on in the child and closes it later closes
    # that, never a descriptor opened since under the same number.
    try:
        null = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        for fds in list(_LOCKING):
            for fd in list(fds):
                try:
                    os.dup2(null, fd, inheritable=False)
                except OSError:
                    pass
    finally:
        os.close(null)


os.register_at_fork(after_in_child=_let_go_in_child)


def _fsync_directory(path: str) -> None:
    held: list = []
    try:
        try:
            fd = _open_into(held, path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except PermissionError:
            return  # a directory the caller may pass through but not read cannot be opened to sync
        _fsync(fd)
    finally:
        try: _let_go(held)  # (twice, the first on its try's line: see _open_into)
        finally: _let_go(held)


def _sync_all(what: str, paths) -> None:
    """Sync each directory of ``paths``; the first failure is raised after the rest
    were tried (they are part of a clean-up that goes on regardless)."""
    failure = None
    for path in paths:
        try:
            _fsync_directory(path)
        except OSError as e:
            if not _from_caller(e):
                logger.warning("save: cannot sync %s %s: %s", what, path, e)
            failure = failure or e
    if failure is not None:
        raise failure


def _lock_directory(path: str, held: list) -> bool:
    """Put in ``held`` a descriptor of the directory ``path`` holding an exclusive
    lock on it; False, with nothing held, when another holds one (or it is gone)."""
    return _with_held(_locking(), _lock_directory_in, path, held)


def _lock_directory_in(mine: list, path: str, held: list) -> bool:
    try:
        fd = _open_into(mine, path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        if _from_caller(e):
            raise
        return False
    held.extend(map(mine.pop, (-1,)))  # (one C call: the descriptor is in one list or the other)
    return True


def _remove_leftovers(directory: str, name: Optional[str] = None, save=None) -> None:
    """Remove hidden temporary entries of saves killed before they finished (in
    ``directory``, or only those made beside ``name``).  ``save``: the save clearing
    them up, whose own claim on the folder does not count as another save's."""
    try:
        entries = os.listdir(directory)
    except OSError as e:
        if _from_caller(e):
            raise
        return
    found = [entry for entry in entries if _leftover(entry, name)]
    if not found:
        return
    # Listed after the candidates: a save claims a folder before it makes anything
    # in it, so a temporary entry listed above has its save's claim listed here.
    busy = _others_saving(directory, save)
    for entry in found:
        path = os.path.join(directory, entry)
        if _claim_name(entry):
            continue  # (a dead claim went in _others_saving)
        if _marker(entry) or _waiting(entry):
            # A commit's marker, or a save's notice that it waits for loads: removed
            # only when no save holds it.
            lock = _locking()
            try:
                if _lock_file(path, lock, fcntl.LOCK_EX):
                    _quietly("remove", os.unlink, path)
            finally:
                try: _let_go(lock)  # (twice, the first on its try's line: see _open_into)
                finally: _let_go(lock)
        elif busy:
            continue  # another save is writing here: what looks left over may be its own
        elif stat.S_ISDIR(_lmode(path)):
            # Removed only under its lock: a save still building or exchanging it holds it.
            lock = _locking()
            try:
                if _lock_directory(path, lock):
                    _quietly("remove", _remove_tree, path)
            finally:
                try: _let_go(lock)  # (twice, the first on its try's line: see _open_into)
                finally: _let_go(lock)
        else:
            _quietly("remove", _remove_entry, path)


# -- a save's claim on a folder it writes temporary entries in: a file, locked by the
# save while it runs and put in place before its first temporary entry there (one
# file hard linked into every folder, so one descriptor holds them all). Clean-up
# leaves a folder's temporary entries alone while another save's claim on it is held;
# a claim that nothing holds (its save was killed) is removed.
CLAIM_NAME = "korvex-save"


def _claim_name(entry: str) -> bool:
    m = _LEFTOVER.fullmatch(entry)
    return m is not None and m[1] == CLAIM_NAME and m[4] == "old" and m[5] is None and _leftover(entry)


def _others_saving(directory: str, save=None) -> bool:
    """Whether a save other than ``save`` holds a claim on ``directory``; claims
    nothing holds are removed on the way."""
    try:
        entries = os.listdir(directory)
    except OSError as e:
        if _from_caller(e):
            raise
        return True  # (unknown: nothing is removed)
    own = set()
    for fd in (save.claim_lock if save is not None else ()):
        st = os.fstat(fd)
        own.add((st.st_dev, st.st_ino))
    busy = False
    for entry in entries:
        if not _claim_name(entry):
            continue
        path = os.path.join(directory, entry)
        if _identity(path) in own:
            continue
        busy = _with_held(_locking(), _clear_claim, path) or busy
    return busy


def _clear_claim(lock: list, path: str) -> bool:
    """Remove the claim at ``path`` unless a save holds it; True when one does."""
    try:
        fd = _open_into(lock, path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except FileNotFoundError:
        return False  # its save ended meanwhile
    except OSError as e:
        if _from_caller(e):
            raise
        return True  # held, or not ours to open: taken as held
    _quietly("remove", os.unlink, path)
    return False


def _new_locked_file(path: str, held: list) -> bool:
    """Create ``path`` and put in ``held`` a descriptor locking it; False, with
    nothing held and nothing left at ``path``, where a clean-up took it between the
    two (it found it unlocked), or where another lock on it kept this one out (a
    clean-up's, or a load's looking at it for a moment)."""
    return _with_held(_locking(), _new_locked_file_in, path, held)


def _new_locked_file_in(mine: list, path: str, held: list) -> bool:
    fd = _open_into(mine, path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
    st = os.fstat(fd)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        ok = _identity(path) == (st.st_dev, st.st_ino)
    except BlockingIOError:
        ok = False
        if _identity(path) == (st.st_dev, st.st_ino):
            _quietly("remove", os.unlink, path)  # (still the file made here: a load's lock kept it)
    if not ok:
        return False
    held.extend(map(mine.pop, (-1,)))  # (one C call: the descriptor is in one list or the other)
    return True


def _claim_folder(save, folder: str) -> None:
    """Put the save's claim in ``folder`` (once per folder), before the save makes
    its first temporary entry there."""
    key = _absolute(folder)
    if key in save.claimed:
        return
    where = _pinned(save, key) if save.root is not None and _inside(key, save.root) else key
    while True:
        path = _aside_name(where, CLAIM_NAME, ".old")
        save.claims.append(path)  # recorded first: the save's end removes it
        try:
            if save.claim_first is not None:
                try:
                    os.link(save.claim_first, path)
                    break
                except OSError as e:
                    if e.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK, errno.EXDEV):
                        raise
                # No hard links here: a claim of its own, locked too.
            if _new_locked_file(path, save.claim_lock):
                if save.claim_first is None:
                    save.claim_first = path
                break
        except FileExistsError:
            save.claims.remove(path)  # (another's, made since the name was picked)
        except OSError as e:
            save.claims.remove(path)  # (nothing was made there: no clean-up to warn about it)
            if _from_caller(e):
                raise
            # Named as the folder the caller gave (the save cannot write into it).
            raise type(e)(e.errno, e.strerror, _shown(save, where)) from e
    save.claimed.add(key)


def _release_claims(save) -> None:
    # Driven by the list, each removed once: running it again after an interrupt
    # finishes it. Removed before the lock goes, so that no clean-up finds one unheld.
    while save.claims:
        _quietly("remove", os.unlink, save.claims[-1])
        save.claims.pop()
    save.claimed.clear()
    save.claim_first = None
    _close_all(save.claim_lock)


# -- the marker of a commit made entry by entry. It is put in every folder the commit
# renames entries in before the first rename, and removed once the last is in place
# (or the old ones are back): a folder holding one that no running save holds locked
# was left by a save killed halfway, and may hold entries of two saves.
MARKER_NAME = "korvex-commit"


def _marker(entry: str) -> bool:
    m = _LEFTOVER.fullmatch(entry)
    return m is not None and m[1] == MARKER_NAME and m[4] == "old" and m[5] is None and _leftover(entry)


# -- a save's notice that it waits for the loads of its directory to end: a file in
# the directory, locked by the save while it waits. A load that finds one held waits
# (a bounded time) before it takes its own hold, so that loads following one another
# without pause cannot keep the save out: it waits only for those already under way.
WAIT_NAME = "korvex-save-waits"


def _waiting(entry: str) -> bool:
    m = _LEFTOVER.fullmatch(entry)
    return m is not None and m[1] == WAIT_NAME and m[4] == "old" and m[5] is None and _leftover(entry)


def _lock_file(path: str, held: list, how: int) -> bool:
    """Put in ``held`` a descriptor of the file ``path`` holding a lock (``how``) on
    it; False, with nothing held, when another save holds a conflicting one."""
    return _with_held(_locking(), _lock_file_in, path, held, how)


def _lock_file_in(mine: list, path: str, held: list, how: int) -> bool:
    try:
        fd = _open_into(mine, path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a marker", path)
        fcntl.flock(fd, how | fcntl.LOCK_NB)
    except OSError as e:
        if _from_caller(e):
            raise
        return False
    held.extend(map(mine.pop, (-1,)))  # (one C call: the descriptor is in one list or the other)
    return True
