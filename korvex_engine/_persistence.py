"""Directory and file helpers used by every index's save and load.

Saves are staged.  A save opens a scope (:func:`save_scope` here, ``korvex::SaveScope``
in the native modules); scopes opened while one is already open on the same thread
join it, so a composite index and the children whose ``save`` it calls make one save.
Inside a scope every file goes to a temporary name beside its final one, every byte is
checked as it is written and the file is flushed to disk; nothing visible changes.
When the outermost scope ends, the files are renamed into place in the order they were
written, each earlier entry moved aside first, and the moved-aside entries are removed
once the last rename has succeeded.  A failure before that point removes the temporary
files and the directories the save created; a rename that fails puts back what the
earlier ones replaced.  Either way the directory is left as the last good save left it.

Loads refuse anything that is not a regular file before opening it (a FIFO would
block the read, a device would never end) and read settings files only up to a bound.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import json
import logging
import os
import re
import secrets
import shutil
import stat
import threading
import weakref
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Callable, Mapping, Optional, Union

PathLike = Union[str, os.PathLike]

logger = logging.getLogger(__name__)

# Settings files (config.json, index_meta.json, relevance_meta.json, meta.json) hold a
# handful of keys and, for the streaming index, two integers per shard: a few kilobytes
# for any real index.  Reading more than this is refused rather than attempted.
MAX_SETTINGS_BYTES = 64 << 20


def resolve_directory(directory: PathLike, base_dir: Optional[PathLike] = None) -> Path:
    """The index directory as a Path: ``base_dir / directory`` when a base is given.

    Nothing is created here; ``save`` creates the directory itself.
    """
    if directory is None:
        raise TypeError("directory must be a path, not None")
    path = Path(directory)
    if base_dir is not None:
        path = Path(base_dir) / path
    return path


# ---------------------------------------------------------------------------
# Save scopes
#
# A save must leave its directory at the old save or the new one whatever stops it:
# an exception, an interrupt landing between any two bytecodes, or the process being
# killed.  Hence:
# - every state change of a scope is a single step (a set or list operation), and
#   closing a scope can be repeated: a second close finishes what an interrupted one
#   began, and a scope whose holder is gone (its token collected) counts as failed;
# - a file's or directory's step is recorded before it is created, so an abandoned
#   save removes whatever it made;
# - a save with a directory of its own is committed by building the complete new
#   directory beside it and exchanging the two in one rename (renameat2 with
#   RENAME_EXCHANGE); where that is not available it falls back to renaming entry by
#   entry, whose rollback is driven by what is on disk and retried when interrupted.


class _Step:
    """One entry of a save: ``staged`` (a temporary file or directory) is renamed to
    ``final``; a step without ``staged`` removes ``final``."""

    __slots__ = ("staged", "final", "backup", "placing")

    def __init__(self, staged: Optional[str], final: str):
        self.staged = staged
        self.final = final
        self.backup: Optional[str] = None  # where the earlier entry is moved aside
        self.placing = False  # the rename of staged to final has been started


class _Save:
    def __init__(self, root: Optional[str], sync: bool):
        self.root = root  # the directory the save owns (absolute), or None
        # The path as given, made absolute without resolving "..": where the files go.
        self.given: Optional[str] = None
        self.identity = None  # the directory's (device, inode) when the save began, if it existed
        self.sync = sync  # flush files and directories to the disk
        self.open = weakref.WeakSet()  # tokens of the scopes still open
        self.failed = False
        self.steps: list[_Step] = []
        self.created: list[str] = []  # directories this save made, parents first
        self.swap: Optional[str] = None  # the sibling directory an exchange commit builds
        self.swap_lock: Optional[int] = None  # a descriptor holding a lock on it while it is built
        self.checks: list = []  # (unchanged(), what): indexes that no write may touch meanwhile


class _Scope:
    """What :func:`begin_save` hands out: one per opened scope, joined or not."""

    __slots__ = ("save", "closed", "__weakref__")

    def __init__(self, save: _Save):
        self.save = save
        self.closed = False

    def __del__(self):
        # (An interrupt may have cut __init__ short: such a token was never handed out.)
        if not getattr(self, "closed", True):
            # The holder lost it (an interrupt between opening and storing it):
            # the save cannot be known complete.
            self.save.failed = True

    # Attribute access the writers use.
    @property
    def sync(self) -> bool:
        return self.save.sync


_local = threading.local()


def _stack() -> list:
    stack = getattr(_local, "stack", None)
    if stack is None:
        stack = _local.stack = []
    return stack


def _absolute(path: PathLike) -> str:
    return os.path.abspath(os.fspath(path))


def _inside(path: str, root: Optional[str]) -> bool:
    if root is None:
        return True
    try:
        return os.path.commonpath([path, root]) == root
    except ValueError:
        return False


def _reap(stack: list) -> None:
    # Saves whose every scope is gone without closing them (their holders were
    # interrupted): abandon them, so that they neither swallow later saves nor keep
    # their temporary files.
    while stack and not stack[-1].open:
        dead = stack.pop()
        dead.failed = True
        _abandon(dead)


def begin_save(directory: Optional[PathLike] = None, sync: bool = True, *, own: bool = True) -> _Scope:
    """Open a save scope on this thread.  It joins the innermost open save when
    ``directory`` lies inside that save's directory (a composite index saving its
    parts), or when no directory is given; otherwise it is a save of its own, committed
    on its own (a finaliser or unrelated code saving elsewhere).  ``sync=False`` (for a
    throwaway copy) skips flushing to the disk; a joined scope keeps the setting of
    the one it joins.  ``own=False``: a single file's save, which needs no directory
    exchange."""
    stack = _stack()
    _reap(stack)
    path = None if directory is None else _absolute(directory)
    top = stack[-1] if stack else None
    if top is not None and (path is None or _inside(path, top.root)):
        save = top
    else:
        save = _Save(path if own else None, bool(sync))
        if save.root is not None:
            save.given = os.path.join(os.getcwd(), os.fspath(directory))
            save.identity = _identity(save.root)
        stack.append(save)
    token = _Scope(save)
    save.open.add(token)
    return token


def end_save(token: _Scope, ok: bool) -> None:
    """Close a scope opened by :func:`begin_save`; ``ok`` is false when the code
    inside it raised.  The last scope of a save commits or abandons it.  Closing a
    scope again does nothing beyond finishing an interrupted close."""
    if not isinstance(token, _Scope):
        raise RuntimeError("end_save called for a save that is not open on this thread")
    save = token.save
    if not ok:
        save.failed = True
    token.closed = True
    save.open.discard(token)
    if save.open:
        return
    stack = _stack()
    if save not in stack:
        return  # already committed or abandoned
    stack.remove(save)
    # From here the save is closed: what follows only commits or cleans up.
    if save.failed:
        _abandon(save)
        if ok:
            # A nested save failed and its caller went on regardless.
            raise RuntimeError("save abandoned: part of it failed earlier; nothing was changed")
        return
    try:
        _commit(save)
    except BaseException as e:
        _abandon(save)
        if isinstance(e, OSError):
            _check_not_replaced(save)  # the cause, when another save exchanged the directory meanwhile
        raise


def watch_writes(unchanged: Callable[[], bool], what: str) -> None:
    """Have the open save refuse to commit unless ``unchanged()`` still holds: an
    index saved while a write ran would pair files from before and after it."""
    stack = _stack()
    if stack:
        stack[-1].checks.append((unchanged, what))


def _check_unchanged(save: _Save) -> None:
    for unchanged, what in save.checks:
        if not unchanged():
            raise RuntimeError(
                f"{what} was written to while it was being saved; the save was abandoned and the earlier "
                "save left in place. Save again when no write is running."
            )


def _close(token: _Scope, ok: bool) -> None:
    try:
        end_save(token, ok)
    except BaseException:
        # An interrupt may have cut the close short; closing again finishes it (and
        # is a no-op after a close that failed on its own).
        for _ in range(3):
            try:
                end_save(token, False)
                break
            except BaseException:
                continue
        raise


@contextmanager
def save_scope(directory: Optional[PathLike] = None, sync: bool = True):
    """``with save_scope(directory):`` — the Python form of :func:`begin_save`/:func:`end_save`."""
    token = begin_save(directory, sync)
    ok = False
    try:
        yield token
        ok = True
    finally:
        _close(token, ok)


@contextmanager
def _file_scope(path: PathLike):
    token = begin_save(path, True, own=False)
    ok = False
    try:
        yield token.save
        ok = True
    finally:
        _close(token, ok)


def _split(path: PathLike) -> tuple[str, str, str]:
    final = os.fspath(path)
    parent, name = os.path.split(final)
    return final, parent or ".", name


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
        if not os.path.lexists(candidate):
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


def _remove_entry(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def _quietly(what: str, fn: Callable, *args) -> None:
    try:
        fn(*args)
    except FileNotFoundError:
        pass
    except OSError as e:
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
        except OSError as e:
            logger.warning("save clean-up: cannot %s: %s", what, e)
            break
        except BaseException as e:  # an interrupt: the step is repeated
            if pending is None:
                pending = e
    if pending is not None:
        raise pending


def _fsync_directory(path: str) -> None:
    fd = None
    try:
        # Opened inside the try, so that an interrupt after the open still closes it.
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        os.fsync(fd)
    except OSError:
        pass  # some file systems cannot sync a directory; the renames are done
    finally:
        if fd is not None:
            os.close(fd)


def _identity(path: str):
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def _check_not_replaced(save: _Save) -> None:
    # Another save (another thread or process) exchanged the directory meanwhile: the
    # files this one staged went away with the old directory.
    if save.identity is not None and _identity(save.root) != save.identity:
        raise RuntimeError(
            f"{save.root!r} was replaced by another save while this one ran; this save was abandoned and "
            "the other one left in place. Save again once the other save is done."
        )


def _commit(save: _Save) -> None:
    _check_unchanged(save)
    _check_not_replaced(save)
    if save.root is not None and _exchange_commit(save):
        return
    _staged_commit(save)
    if save.root is not None:
        # Copies of the directory that saves killed during an exchange left beside it.
        _remove_leftovers(*os.path.split(save.root))


def _remove_leftovers(directory: str, name: Optional[str] = None) -> None:
    """Remove hidden temporary entries of saves killed before they finished (in
    ``directory``, or only those made beside ``name``)."""
    try:
        entries = os.listdir(directory)
    except OSError:
        return
    for entry in entries:
        if not _leftover(entry, name):
            continue
        path = os.path.join(directory, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            # Removed only under its lock: a save still building or exchanging it holds it.
            lock = None
            try:
                lock = _lock_directory(path)
                if lock is not None:
                    _quietly("remove", shutil.rmtree, path)
            finally:
                if lock is not None:
                    os.close(lock)
        else:
            _quietly("remove", _remove_entry, path)


# -- committing by one directory exchange

_RENAME_EXCHANGE = 2
_AT_FDCWD = -100
_renameat2 = None


def _load_renameat2():
    global _renameat2
    if _renameat2 is None:
        fn = False
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            fn = getattr(libc, "renameat2", None) or False
            if fn:
                fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
                fn.restype = ctypes.c_int
        except (OSError, AttributeError, ImportError):
            fn = False
        _renameat2 = fn
    return _renameat2 or None


def _exchange(a: str, b: str) -> None:
    """Swap the entries at ``a`` and ``b`` in one step."""
    import ctypes

    fn = _load_renameat2()
    if fn is None:
        raise OSError(errno.ENOSYS, "renameat2 is not available", a)
    if fn(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), a, None, b)


_NO_EXCHANGE = {errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EPERM, errno.EXDEV}
_NO_LINK = {errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK, errno.EXDEV, errno.EACCES}


class _Fallback(Exception):
    pass


def _exchange_commit(save: _Save) -> bool:
    """Build the whole new directory beside ``save.root`` (the files this save wrote,
    hard links to every other entry, leftovers of killed saves dropped) and exchange
    the two.  False, with nothing changed, where the file system cannot."""
    root = save.root
    parent, name = os.path.split(root)
    try:
        st = os.lstat(root)
        if not stat.S_ISDIR(st.st_mode) or os.stat(parent).st_dev != st.st_dev:
            return False  # a symlink or a mount point: exchanging it would change more than the save
        given = os.stat(save.given) if save.given is not None else st
        if (given.st_dev, given.st_ino) != (st.st_dev, st.st_ino):
            return False  # ".." after a symlink: the files went elsewhere than the path reads
    except OSError:
        return False
    if _load_renameat2() is None:
        return False
    try:
        if _inside(os.getcwd(), root):
            return False  # the process works inside it: exchanging would leave it in the deleted old one
    except OSError:
        return False
    for step in save.steps:
        final = os.path.abspath(step.final)
        if final == root or not _inside(final, root) or _through_symlink(root, os.path.dirname(final)):
            return False
    swap = _aside_name(parent, name, ".tmp")
    save.swap = swap  # recorded first: an abandoned save removes it
    os.mkdir(swap, 0o700)
    # Locked while it is this save's: another save clearing leftovers beside the
    # directory leaves it alone (the lock goes with a killed process, so a killed save's
    # copy is cleared).
    save.swap_lock = _lock_directory(swap)
    if save.swap_lock is None:
        raise OSError(errno.EBUSY, "another save took the directory's temporary copy", swap)
    try:
        try:
            probe_a, probe_b = os.path.join(swap, ".a"), os.path.join(swap, ".b")
            os.mkdir(probe_a)
            os.mkdir(probe_b)
            _exchange(probe_a, probe_b)
            os.rmdir(probe_a)
            os.rmdir(probe_b)
        except OSError as e:
            if e.errno in _NO_EXCHANGE:
                raise _Fallback() from e
            raise
        finals = {os.path.abspath(s.final) for s in save.steps}
        try:
            _link_tree(root, swap, finals)
        except OSError as e:
            if e.errno in _NO_LINK:
                raise _Fallback() from e
            raise
    except _Fallback:
        save.swap = None
        _persist("remove " + swap, shutil.rmtree, swap)
        _unlock(save)
        return False
    for step in save.steps:
        target = os.path.join(swap, os.path.relpath(os.path.abspath(step.final), root))
        if os.path.lexists(target):
            _remove_entry(target)  # written twice in one save, or removed after being written
        if step.staged is not None:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.rename(step.staged, target)
    if save.sync:
        for dirpath, _, _ in os.walk(swap, topdown=False):
            _fsync_directory(dirpath)
    _check_unchanged(save)
    _exchange(swap, root)
    # Committed: the old directory is at swap's name.
    if save.sync:
        _fsync_directory(parent)
    _persist("remove " + swap, shutil.rmtree, swap)
    save.swap = None
    _unlock(save)
    _remove_leftovers(parent, name)
    return True


def _lock_directory(path: str) -> Optional[int]:
    """A descriptor of the directory ``path`` holding an exclusive lock on it, or None
    when another holds one (or it is gone)."""
    fd = None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BaseException as e:  # an interrupt included: the descriptor is not kept
        if fd is not None:
            os.close(fd)
        if isinstance(e, OSError):
            return None
        raise
    return fd


def _unlock(save: _Save) -> None:
    fd, save.swap_lock = save.swap_lock, None
    if fd is not None:
        os.close(fd)


def _through_symlink(root: str, directory: str) -> bool:
    """Whether ``directory`` (inside ``root``) is reached through a symlink below
    ``root``: what the save writes there lies outside the directory it exchanges, so
    that it would change before the exchange and stay changed should the save stop."""
    while directory != root and _inside(directory, root):
        if os.path.islink(directory):
            return True
        directory = os.path.dirname(directory)
    return False


def _link_tree(src: str, dst: str, finals: set) -> None:
    """Recreate ``src`` under ``dst`` with hard links, leaving out the entries this
    save replaces and the hidden leftovers of saves."""
    os.chmod(dst, stat.S_IMODE(os.lstat(src).st_mode))
    with os.scandir(src) as it:
        entries = list(it)
    for entry in entries:
        path = os.path.abspath(entry.path)
        if path in finals or _leftover(entry.name):
            continue
        target = os.path.join(dst, entry.name)
        if entry.is_dir(follow_symlinks=False):
            os.mkdir(target, 0o700)
            _link_tree(entry.path, target, finals)
        else:
            os.link(entry.path, target, follow_symlinks=False)


# -- committing entry by entry (file systems without the exchange)


def _staged_commit(save: _Save) -> None:
    _check_unchanged(save)
    touched: list[_Step] = []
    try:
        for step in save.steps:
            touched.append(step)
            parent, name = os.path.split(step.final)
            if os.path.lexists(step.final):
                step.backup = _aside_name(parent or ".", name, ".old")
                os.rename(step.final, step.backup)
            if step.staged is not None:
                step.placing = True
                os.rename(step.staged, step.final)
    except BaseException:
        _persist("roll back the save", _roll_back, touched)
        raise
    parents = []
    for step in save.steps:
        if step.backup is not None:
            _quietly("remove", _remove_entry, step.backup)
        parent = os.path.dirname(step.final) or "."
        if parent not in parents:
            parents.append(parent)
    for parent in parents:
        if save.sync:
            _fsync_directory(parent)
        _remove_leftovers(parent)


def _roll_back(touched: list) -> None:
    # Driven by what is on disk, so that running it again after an interrupt
    # finishes the job: a new entry is moved back to its temporary name before the
    # old one returns (a directory cannot be renamed over a non-empty one).
    for step in reversed(touched):
        if step.placing and step.staged is not None and not os.path.lexists(step.staged) \
                and os.path.lexists(step.final):
            os.rename(step.final, step.staged)
        if step.backup is not None and os.path.lexists(step.backup):
            if os.path.lexists(step.final):
                parent, name = os.path.split(step.final)
                os.rename(step.final, _aside_name(parent or ".", name, ".tmp"))
            os.rename(step.backup, step.final)
        step.placing = False


def _abandon(save: _Save) -> None:
    if save.swap is not None:
        _persist("remove " + save.swap, shutil.rmtree, save.swap)
        save.swap = None
    _unlock(save)
    for step in reversed(save.steps):
        if step.staged is not None and not step.placing:
            _quietly("remove", _remove_entry, step.staged)
    for directory in reversed(save.created):
        try:
            os.rmdir(directory)
        except OSError:
            pass  # not empty: something outside this save wrote into it


# ---------------------------------------------------------------------------
# Writing


class _CheckedWriter:
    """A write-only file object over a descriptor whose ``write`` fails loudly: a
    write the system cuts short is continued, one that writes nothing is an OSError."""

    def __init__(self, fd: int, name: str):
        self._fd = fd
        self.name = name

    def write(self, data) -> int:
        view = memoryview(data)
        if not view.c_contiguous:
            view = memoryview(view.tobytes())
        view = view.cast("B")
        total = len(view)
        while view:
            n = os.write(self._fd, view)
            if n <= 0:
                raise OSError(errno.ENOSPC, "short write", self.name)
            view = view[n:]
        return total

    def flush(self) -> None:
        pass


def _fsync(fd: int) -> None:
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno not in (errno.EINVAL, errno.ENOTSUP):
            raise


def _stage(save: _Save, path: PathLike) -> _Step:
    """Record a file's step, with a fresh temporary name, before anything is created."""
    final, parent, name = _split(path)
    if os.path.isdir(final) and not os.path.islink(final):
        raise IsADirectoryError(errno.EISDIR, "a directory stands where the file is saved", final)
    step = _Step(_aside_name(parent, name, ".tmp"), final)
    save.steps.append(step)
    return step


def _create(step: _Step):
    """The step's temporary file, created and opened for writing: an unbuffered file
    object, which closes its descriptor however it is dropped."""
    while True:
        try:
            return open(step.staged, "xb", buffering=0)
        except FileExistsError:
            final, parent, name = _split(step.final)
            step.staged = _aside_name(parent, name, ".tmp")


def _write_file(path: PathLike, produce: Callable[[_CheckedWriter], Any]) -> None:
    with _file_scope(path) as save:
        step = _stage(save, path)
        with _create(step) as fh:
            produce(_CheckedWriter(fh.fileno(), step.final))
            if save.sync:
                _fsync(fh.fileno())


def write_bytes(path: PathLike, data) -> None:
    """Write ``data`` as the file at ``path``, replacing any earlier file (staged)."""
    _write_file(path, lambda out: out.write(data))


def write_text(path: PathLike, text: str) -> None:
    """Write ``text`` as UTF-8 at ``path``, replacing any earlier file (staged)."""
    write_bytes(path, text.encode("utf-8"))



def write_config(path: PathLike, mapping: Mapping[str, Any]) -> None:
    """Write ``mapping`` as a JSON object at ``path``, replacing any earlier file."""
    write_text(path, json.dumps(dict(mapping), indent=2))


def write_npy(path: PathLike, array) -> None:
    """``np.save`` of ``array`` (pickles refused) at ``path``, staged."""
    import numpy as np

    array = np.asanyarray(array)
    _write_file(path, lambda out: np.lib.format.write_array(out, array, allow_pickle=False))


def write_file_with(path: PathLike, fill: Callable[[str], Any]) -> None:
    """Stage a file that ``fill(temporary_path)`` writes with its own I/O (an SQLite
    copy); it must leave a complete regular file there or raise."""
    with _file_scope(path) as save:
        step = _stage(save, path)
        _create(step).close()
        fill(step.staged)
        _seal_file(step.staged, step.final, save.sync)


def write_directory(path: PathLike, fill: Callable[[str], Any]) -> None:
    """Stage a whole directory: ``fill(temporary_directory)`` writes its files (a
    package's own save); the directory replaces ``path`` as one entry, so no file of
    an earlier one survives.  Every file written is checked before the swap: ``.npy``
    files must hold the data their header declares, ``.json`` files must parse."""
    with _file_scope(path) as save:
        final, parent, name = _split(path)
        tmp = _aside_name(parent, name, ".tmp")
        save.steps.append(_Step(tmp, final))  # recorded first: an abandoned save removes it
        os.mkdir(tmp, 0o777)
        fill(tmp)
        _seal_tree(tmp, final, save.sync)


def remove_path(path: PathLike) -> None:
    """Remove the file or directory at ``path`` (an earlier save's entry the new
    layout does not have) together with the save; nothing when it does not exist."""
    with _file_scope(path) as save:
        save.steps.append(_Step(None, os.fspath(path)))


def make_directory(path: PathLike) -> None:
    """``mkdir(parents=True, exist_ok=True)``; directories a failed save created are
    removed again."""
    with _file_scope(path) as save:
        missing = []
        p = Path(os.fspath(path))
        while not os.path.lexists(p) and p != p.parent:
            missing.append(os.fspath(p))
            p = p.parent
        save.created.extend(reversed(missing))  # recorded first: an abandoned save removes them
        Path(os.fspath(path)).mkdir(parents=True, exist_ok=True)


def _seal_file(tmp: str, final: str, sync: bool) -> None:
    st = os.lstat(tmp)
    if not stat.S_ISREG(st.st_mode):
        raise OSError(errno.EIO, "the save did not leave a regular file", final)
    if tmp.endswith(".npy") or final.endswith(".npy"):
        _check_npy_size(tmp, final, exact=True)
    elif final.endswith(".json"):
        with open(tmp, "rb") as fh:  # the save's own regular file; a file object, closed however dropped
            json.loads(fh.read().decode("utf-8"))
    if not sync:
        return
    with open(tmp, "rb", buffering=0) as fh:  # a file object: closed however it is dropped
        _fsync(fh.fileno())


def _seal_tree(tmp: str, final: str, sync: bool) -> None:
    for entry in sorted(os.listdir(tmp)):
        path = os.path.join(tmp, entry)
        st = os.lstat(path)
        if stat.S_ISDIR(st.st_mode):
            _seal_tree(path, os.path.join(final, entry), sync)
        else:
            _seal_file(path, os.path.join(final, entry), sync)
    if sync:
        _fsync_directory(tmp)


# ---------------------------------------------------------------------------
# Reading


def _kind_of(mode: int) -> str:
    for test, kind in (
        (stat.S_ISDIR, "a directory"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
        (stat.S_ISSOCK, "a socket"),
    ):
        if test(mode):
            return kind
    return "not a regular file"


def _refuse_special(path: PathLike, mode: int):
    raise ValueError(
        f"Refusing to read {os.fspath(path)!r}: it is {_kind_of(mode)}, where a saved index has a regular file"
    )


def require_regular_file(path: PathLike) -> os.stat_result:
    """Refuse ``path`` unless it is a regular file (a symlink is followed), before
    anything opens it.  A missing file raises the interpreter's FileNotFoundError."""
    st = os.stat(path)
    if not stat.S_ISREG(st.st_mode):
        _refuse_special(path, st.st_mode)
    return st


def _open_regular(path: PathLike) -> int:
    require_regular_file(path)
    # O_NONBLOCK: should the entry be swapped for a FIFO after the check, the open
    # still returns at once and the check below refuses it.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            _refuse_special(path, st.st_mode)
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_bytes(path: PathLike, limit: Optional[int] = None) -> bytes:
    """The contents of the regular file at ``path``; ValueError when it holds more
    than ``limit`` bytes.  Never reads more than the file's size."""
    fd = _open_regular(path)
    with os.fdopen(fd, "rb") as fh:
        size = os.fstat(fd).st_size
        if limit is not None and size > limit:
            raise ValueError(
                f"Refusing to read {os.fspath(path)!r}: it holds {size} bytes, more than the {limit} "
                "such a file can need"
            )
        data = fh.read(size + 1)
    if len(data) > size:
        raise ValueError(f"Refusing to read {os.fspath(path)!r}: it grew while being read")
    return data


def read_text(path: PathLike, limit: Optional[int] = None) -> str:
    """:func:`read_bytes` decoded as UTF-8."""
    return read_bytes(path, limit).decode("utf-8")


def read_json(path: PathLike, limit: Optional[int] = None) -> Any:
    """The JSON value in the regular file at ``path`` (the decoder's own error when it
    is not valid JSON)."""
    return json.loads(read_text(path, limit))


def read_config(path: PathLike) -> dict:
    """Read a JSON object written by :func:`write_config`."""
    value = read_json(path, MAX_SETTINGS_BYTES)
    if not isinstance(value, dict):
        raise ValueError(f"{path} does not hold a JSON object")
    return value


def saved_kind(directory: PathLike) -> Optional[str]:
    """The ``index_type`` in ``directory``'s config.json, or None when there is no
    readable one (used by saves to recognise their own earlier entries; read through a
    file object, so that an interrupt cannot leak its descriptor)."""
    path = os.path.join(os.fspath(directory), "config.json")
    try:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode) or st.st_size > MAX_SETTINGS_BYTES:
            return None
        with open(path, "rb") as fh:
            if not stat.S_ISREG(os.fstat(fh.fileno()).st_mode):
                return None
            value = json.loads(fh.read(MAX_SETTINGS_BYTES).decode("utf-8"))
    except (OSError, ValueError):
        return None
    kind = value.get("index_type") if isinstance(value, dict) else None
    return kind if isinstance(kind, str) else None


def _npy_data_extent(fh):
    """(bytes of data the header declares, offset where the data starts), or None
    when the header is not one this check reads (numpy then reports it itself)."""
    import numpy as np

    fmt = np.lib.format
    try:
        version = fmt.read_magic(fh)
        if version == (1, 0):
            shape, _, dtype = fmt.read_array_header_1_0(fh)
        elif version == (2, 0):
            shape, _, dtype = fmt.read_array_header_2_0(fh)
        else:
            return None
    except Exception:
        return None
    if dtype.hasobject:
        return None
    count = 1
    for n in shape:
        count *= n
    return count * dtype.itemsize, fh.tell()


def _check_npy_size(path: str, shown: str, exact: bool) -> None:
    with open(path, "rb") as fh:
        extent = _npy_data_extent(fh)
        size = os.fstat(fh.fileno()).st_size
    if extent is None:
        if exact:
            raise OSError(errno.EIO, "the save left an unreadable .npy file", shown)
        return
    needed, start = extent
    held = size - start
    if held < needed or (exact and held != needed):
        if exact:
            raise OSError(errno.EIO, f"the save left {held} of {needed} data bytes", shown)
        raise ValueError(
            f"Refusing to read {shown!r}: its header declares {needed} bytes of array data but the file holds {held}"
        )


def check_npy_file(path: PathLike) -> None:
    """Refuse a ``.npy`` path that is not a regular file, or whose header declares
    more data than the file holds (numpy would allocate it all before reading)."""
    require_regular_file(path)
    _check_npy_size(os.fspath(path), os.fspath(path), exact=False)


def load_npy(path: PathLike):
    """``np.load(path, allow_pickle=False)`` of a checked ``.npy`` file."""
    import numpy as np

    fd = _open_regular(path)
    with os.fdopen(fd, "rb") as fh:
        extent = _npy_data_extent(fh)
        if extent is not None:
            needed, start = extent
            held = os.fstat(fd).st_size - start
            if held < needed:
                raise ValueError(
                    f"Refusing to read {os.fspath(path)!r}: its header declares {needed} bytes of array data "
                    f"but the file holds {held}"
                )
        fh.seek(0)
        value = np.load(fh, allow_pickle=False)
        if not isinstance(value, np.ndarray):
            close = getattr(value, "close", None)
            if close is not None:
                close()
            raise ValueError(f"{os.fspath(path)!r} holds an archive, not a single .npy array")
        return value


def check_saved_files(directory: PathLike) -> None:
    """Refuse a directory written by a package's own save (read by its own load)
    when any entry is not a regular file or a ``.npy`` file is short of the data its
    header declares, before the package opens anything."""
    for entry in sorted(os.listdir(directory)):
        path = os.path.join(os.fspath(directory), entry)
        if entry.endswith(".npy"):
            check_npy_file(path)
        else:
            require_regular_file(path)


def reject_legacy_pickle(directory: PathLike, filename: str) -> None:
    """Refuse a legacy pickle file. Pickles can run arbitrary code, so the file is
    never opened, let alone unpickled."""
    raise ValueError(
        f"Refusing to load legacy pickle file {filename!r} in {str(directory)!r}: "
        "pickled files are not loaded. Re-create the index and save it again."
    )


# ---------------------------------------------------------------------------
# Loads beside saves

# A load that keeps seeing its directory replaced gives up after this many tries.
_LOAD_TRIES = 5


def _still_there(fd: int, path: str) -> bool:
    try:
        st = os.stat(path)
    except OSError:
        return False
    held = os.fstat(fd)
    return (st.st_dev, st.st_ino) == (held.st_dev, held.st_ino)


def load_consistently(directory: PathLike, load: Callable[[], Any]) -> Any:
    """``load()`` of the saved directory at ``directory``, run again when a save
    replaced the directory meanwhile (a save swaps in a new directory as a whole), so
    that what it returns was read from one save.  The directory is held open while
    ``load`` runs: the replaced one cannot be freed and its identity reused."""
    path = os.fspath(directory)
    for _ in range(_LOAD_TRIES):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return load()  # the load reports a missing or unreadable directory itself
        try:
            try:
                value = load()
            except Exception:
                if _still_there(fd, path):
                    raise
                continue  # read across a save: read the new directory again
            if _still_there(fd, path):
                return value
        finally:
            os.close(fd)
    raise RuntimeError(
        f"{path!r} was replaced by a save each of {_LOAD_TRIES} times it was being loaded; load it once the saves stop"
    )


def guard_load(cls) -> None:
    """Wrap the classmethod ``cls.load(directory, base_dir=None, ...)`` in
    :func:`load_consistently`."""
    inner = cls.__dict__["load"].__func__

    def load(klass, *args, **kwargs):
        directory = args[0] if args else kwargs.get("directory")
        base_dir = args[1] if len(args) > 1 else kwargs.get("base_dir")
        try:
            path = resolve_directory(directory, base_dir)
        except Exception:
            return inner(klass, *args, **kwargs)  # the load refuses the arguments itself
        return load_consistently(path, lambda: inner(klass, *args, **kwargs))

    load.__name__ = "load"
    load.__qualname__ = f"{cls.__name__}.load"
    load.__doc__ = getattr(inner, "__doc__", None)
    load.__wrapped__ = inner
    setattr(cls, "load", classmethod(load))
