"""Save scopes: which save a scope belongs to, and how the save ends.

A save must leave its directory at the old save or the new one whatever stops it:
an exception, an interrupt landing between any two bytecodes (or raised by a trace
function at any event), or the process being killed.  Hence:
- the scope that opened a save (its owner) ends it, and nothing else does: a scope
  that joined it only reports how it ended, and one that never reports makes the save
  fail when the owner ends it, so no scope left behind can hold a save open;
- whoever opens a scope holds a list the scope goes into before it is registered
  anywhere, so an interrupt at any point of the opening, its return included, leaves
  the scope with someone who closes it; closing can be repeated, a second close
  finishing what an interrupted one began;
- a save remembers the frame that opened it and counts as running only while that
  frame is executing: should an owner's close never run (interrupts in the close
  itself), the next save on the thread abandons it instead of joining it;
- a file's or directory's step is recorded before it is created, so an abandoned
  save removes whatever it made.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
import threading
from typing import Callable, Optional

import fcntl
import time

from .commit_exchange import _exchange_commit, _exchanged, _unlock
from .commit_staged import _remove_markers, _staged_commit
from .reading import _loaded_elsewhere, _saves_waiting_here, _shared_here
from .common import (WAIT_NAME, PathLike, _absolute, _aside_name, _check_unchanged, _close_all, _drop, _exiting,
                     _from_caller, _holds_mount, _identity, _identity_followed, _inside, _lexists, _lmode, _locking,
                     _MountTable,
                     _new_locked_file, _open_into, _pause, _persist, _pinned, _quietly, _raise_replaced,
                     _release_claims, _remove_entry, _remove_leftovers, _remove_tree, _unpin_message)

_CLOSE_TRIES = 8
# Frames that can be suspended while a scope they opened stays open.
_SUSPENDABLE = 0x20 | 0x80 | 0x100 | 0x200  # generator, coroutine, iterable coroutine, async generator


class _Save:
    def __init__(self, root: Optional[str], sync: bool):
        self.root = root  # the directory the save owns (absolute), or None
        # The path as given, made absolute without resolving "..": where the files go.
        self.given: Optional[str] = None
        self.identity = None  # the directory's (device, inode) the save writes into, once it exists
        self.pin: list = []  # a descriptor of it (then of its parent), through which the commit works
        self.at_root: Optional[str] = None  # the directory as reached through that descriptor
        self.at_parent: Optional[str] = None  # its parent, likewise (exchange commit)
        self.lock = _locking()  # a descriptor locking the directory against other saves' commits
        self.markers: list = []  # the commit markers a commit entry by entry put in place
        self.marker_lock = _locking()  # a descriptor holding their lock
        self.claims: list = []  # the save's claims on the folders it writes temporary entries in
        self.claimed: set = set()  # those folders
        self.claim_first: Optional[str] = None  # the claim the others are links to
        self.claim_lock = _locking()  # a descriptor holding their lock
        self.waits: list = []  # the notice the save puts in its directory while it waits for loads to end
        self.wait_lock = _locking()  # a descriptor holding its lock
        self.announced = False  # the notice was tried (made or not, it is tried once)
        self.sync = sync  # flush files and directories to the disk
        self.owner: Optional[_Scope] = None
        self.opener = None  # the frame that opened the save (None: counted as running throughout)
        self.joined: set = set()  # scopes that joined and have not closed yet
        self.failed = False
        self.committed = False  # the new save is in place
        self.ended = False  # committed or abandoned (a close repeated then only finishes its clean-up)
        self.steps: list = []
        self.created: list[str] = []  # directories this save made, parents first
        self.swap: Optional[str] = None  # the sibling directory an exchange commit builds
        self.swap_lock = _locking()  # a descriptor holding a lock on it while it is built
        self.old_identity = None  # the directory's identity just before the exchange
        self.checks: list = []  # (unchanged(), what): indexes that no write may touch meanwhile


class _Scope:
    """What :func:`begin_save` hands out: one per opened scope, joined or not."""

    __slots__ = ("save", "closed")

    def __init__(self, save: _Save):
        self.save = save
        self.closed = False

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


def _running(save: _Save) -> bool:
    opener = save.opener
    if opener is None:
        return True
    frame = sys._getframe(1)
    while frame is not None:
        if frame is opener:
            return True
        frame = frame.f_back
    return False


def _reap(stack: list) -> None:
    # Saves whose opener is no longer executing and whose close never ran (interrupts
    # in the close itself): abandoned, so that they neither swallow later saves nor
    # keep their temporary files.
    while stack and not _running(stack[-1]):
        _end_dead(stack, stack[-1])


def _end_dead(stack: list, dead: _Save) -> None:
    dead.failed = True
    if dead in stack:
        stack.remove(dead)
    _abandon(dead)


def _pin(save: _Save) -> None:
    # The directory the files go to, held open (O_PATH: no rights needed) while the
    # save runs: the commit works through this descriptor, so it can only ever change
    # the directory the save opened; and one another save replaced and deleted
    # meanwhile cannot have its inode number reused by one this save makes.
    try:
        fd = _open_into(save.pin, save.given, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        if _from_caller(e):
            raise
        return  # not there yet
    st = os.fstat(fd)
    save.identity = (st.st_dev, st.st_ino)
    at = f"/proc/self/fd/{fd}"
    try:
        seen = os.stat(at)
    except OSError as e:
        if _from_caller(e):
            raise
        return  # no /proc: paths are used as they are
    if (seen.st_dev, seen.st_ino) == save.identity:
        save.at_root = at


def _unpin(save: _Save) -> None:
    _release_claims(save)  # (first: the paths may go through the descriptors closed below)
    _withdraw(save)
    save.at_root = save.at_parent = None
    _close_all(save.lock)
    _close_all(save.pin)


# How long a commit waits for another save's commit of the same directory to finish.
_HOLD_SECONDS = 30.0


def _hold(save: _Save) -> None:
    """Lock the directory the save opened against the commits of other saves (each
    takes this lock for its commit), then make sure it is still at its path: a save
    that finds it replaced raises RuntimeError saying so and changes nothing."""
    if save.root is None or not save.pin:
        return
    if not save.lock:
        waiting = _saves_waiting_here()  # (a signal handler's load meanwhile does not wait for this save)
        try:
            waiting.append(save.identity)
            _wait_for_loads(save)
        finally:
            # (Loads that waited for this save now wait for its commit, or read.) Twice, the
            # first on its try's line: see _open_into.
            try: _withdraw(save); _drop(waiting, save.identity)
            finally: _withdraw(save); _drop(waiting, save.identity)
    if _identity_followed(save.given) != save.identity:
        _raise_replaced(save, None)
    for step in save.steps:
        if _identity(_pinned(save, step.final)) != step.seen:
            _raise_replaced(save, None)  # (committed over in place by another save)


# How long the thread running the exit lets another thread's load of the directory
# go on: one still running Python code ends its load, or stops at its next call.
_EXIT_GRACE_SECONDS = 1.0


def _wait_for_loads(save: _Save) -> None:
    deadline = time.monotonic() + _HOLD_SECONDS
    exit_deadline = None
    where = save.at_root or save.given
    while True:
        try:
            fd = _open_into(save.lock, where, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as e:
            if _from_caller(e):
                raise
            return  # a folder the caller may pass through but not read: not locked
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            pass
        try:
            # Held shared (loads) or exclusively (another save's commit, which
            # this save could only follow with the other's directory replaced
            # or changed under it: it gives way at once)?
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            shared_only = True
        except BlockingIOError:
            shared_only = False
        _close_all(save.lock)
        if not shared_only:
            _raise_replaced(save, None)
        if save.identity in _shared_here():
            return  # a load on this very thread holds it (a save from inside a load): it reads again
        now = time.monotonic()
        if now > deadline:
            _raise_busy(save)
        if _exiting() and _loaded_elsewhere(save.identity):
            # Past the exit hook only the thread running the exit comes back from
            # the pause below, and a load on another thread will not end.
            if exit_deadline is None:
                exit_deadline = now + _EXIT_GRACE_SECONDS
            elif now > exit_deadline:
                _raise_exiting(save)
        _announce(save, where)
        _pause(0.002)


# How many times a save tries to put its notice in place (a clean-up may take one
# between its creation and its lock) before it waits without one.
_ANNOUNCE_TRIES = 4


def _announce(save: _Save, where: str) -> None:
    """Put the save's notice that it waits for loads in its directory, once: loads
    starting from now on let it go first.  Where it cannot be made (a directory the
    caller may not write into), the save waits without it."""
    if save.announced:
        return
    save.announced = True
    for _ in range(_ANNOUNCE_TRIES):
        path = _aside_name(where, WAIT_NAME, ".old")
        save.waits.append(path)  # recorded first: the save's end removes it
        try:
            if _new_locked_file(path, save.wait_lock):
                return
        except FileExistsError:
            pass  # (another's, made since the name was picked)
        except OSError as e:
            save.waits.remove(path)
            if _from_caller(e):
                raise
            return
        save.waits.remove(path)


def _withdraw(save: _Save) -> None:
    # Removed before its lock goes, each once: running it again after an interrupt
    # finishes it.
    while save.waits:
        _quietly("remove", os.unlink, save.waits[-1])
        save.waits.pop()
    _close_all(save.wait_lock)


def _raise_busy(save: _Save) -> None:
    raise RuntimeError(
        f"{save.root!r} was held by a load all the {_HOLD_SECONDS:g} s this save waited to put its files in "
        "place (a load that never finishes, or a process that keeps it open); this save was abandoned and the "
        "earlier save left in place. Save again once the load is done."
    )


def _raise_exiting(save: _Save) -> None:
    raise RuntimeError(
        f"the interpreter is exiting and a load on another thread holds {save.root!r}; this save was abandoned and "
        "the earlier save left in place"
    )


def _opener(frame):
    if frame is None or frame.f_code.co_flags & _SUSPENDABLE:
        return None
    return frame


def _begin(directory, sync: bool, own: bool, holder: Optional[list], frame) -> _Scope:
    stack = _stack()
    _reap(stack)
    path = None if directory is None else _absolute(directory)
    top = stack[-1] if stack else None
    if top is not None and (path is None or _inside(path, top.root)):
        token = _Scope(top)
        if holder is not None:
            holder.append(token)  # first: should the next step be cut short, the holder closes it
        top.joined.add(token)
        return token
    save = _Save(path if own else None, bool(sync))
    token = save.owner = _Scope(save)
    if holder is not None:
        holder.append(token)
    save.opener = _opener(frame)
    stack.append(save)
    if save.root is not None:
        raw = os.fspath(directory)
        # (A relative path got this far only with a working directory to join it to.)
        save.given = raw if os.path.isabs(raw) else os.path.join(os.getcwd(), raw)
        _pin(save)  # last: a descriptor is opened only once the holder can close it
    return token


def begin_save(directory: Optional[PathLike] = None, sync: bool = True, *, own: bool = True,
               holder: Optional[list] = None) -> _Scope:
    """Open a save scope on this thread.  It joins the innermost running save when
    ``directory`` lies inside that save's directory (a composite index saving its
    parts), or when no directory is given; otherwise it is a save of its own, committed
    on its own (a finaliser or unrelated code saving elsewhere).  ``sync=False`` (for a
    throwaway copy) skips flushing to the disk; a joined scope keeps the setting of
    the one it joins.  ``own=False``: a single file's save, which needs no directory
    exchange.  ``holder``: a list the scope is appended to before it is registered,
    so that the caller can close it whatever cuts this call short."""
    return _begin(directory, sync, own, holder, sys._getframe().f_back)  # (None when called from outside any frame)


def end_save(token: _Scope, ok: bool) -> None:
    """Close a scope opened by :func:`begin_save`; ``ok`` is false when the code
    inside it raised.  The owner's close commits or abandons the save.  Closing a
    scope again does nothing beyond finishing an interrupted close."""
    if not isinstance(token, _Scope):
        raise RuntimeError("end_save called for a save that is not open on this thread")
    save = token.save
    if not ok:
        save.failed = True
    token.closed = True
    if token is not save.owner:
        save.joined.discard(token)
        return
    if save.ended:
        _abandon(save)  # finishes a clean-up an interrupt cut short (after a commit: the old copy, its lock)
        return
    stack = _stack()
    # Saves opened inside this one and never closed end with it.
    while save in stack and stack[-1] is not save:
        _end_dead(stack, stack[-1])
    if save in stack:
        stack.remove(save)
    save.opener = None  # (no longer needed; it would keep the frame's locals)
    # From here the save is closed: what follows only commits or cleans up.
    if save.failed or save.joined:
        # A part failed, or a scope that joined never closed (it was cut short).
        save.failed = True
        _abandon(save)
        if ok:
            # A nested save failed and its caller went on regardless.
            raise RuntimeError("save abandoned: part of it failed earlier; nothing was changed")
        return
    try:
        _commit(save)
        _unpin(save)
    except BaseException as e:
        # (Committed already: a sync after the commit failed, or an interrupt.)
        replaced = isinstance(e, Exception) and not isinstance(e, RuntimeError) and not _from_caller(e) and not (
            save.committed or _exchanged(save)) and _replaced(save, e, False)
        _unpin_message(save, e)
        _abandon(save)
        if replaced:
            _raise_replaced(save, e)
        raise


def watch_writes(unchanged: Callable[[], bool], what: str) -> None:
    """Have the open save refuse to commit unless ``unchanged()`` still holds: an
    index saved while a write ran would pair files from before and after it."""
    stack = _stack()
    if stack:
        stack[-1].checks.append((unchanged, what))


def _close_held(holder: list, ok: bool) -> None:
    """Close the scope in ``holder`` (if opening it got that far)."""
    if not holder:
        return
    token = holder[0]
    try:
        end_save(token, ok)
    except BaseException:
        # An interrupt may have cut the close short; closing again finishes it (and
        # is a no-op after a close that failed on its own).
        for _ in range(_CLOSE_TRIES):
            try: end_save(token, False); break  # (on its try's line: see _open_into)
            except BaseException: continue
        raise


class save_scope:
    """``with save_scope(directory):`` — the Python form of :func:`begin_save`/:func:`end_save`."""

    __slots__ = ("_directory", "_sync", "_held")

    def __init__(self, directory: Optional[PathLike] = None, sync: bool = True):
        self._directory = directory
        self._sync = sync
        self._held: list = []

    def __enter__(self) -> _Scope:
        self._held = []
        try:
            _begin(self._directory, self._sync, True, self._held, sys._getframe(1))
        except BaseException:
            _close_held(self._held, False)
            raise
        return self._held[0]

    def __exit__(self, kind, value, traceback) -> bool:
        _close_held(self._held, kind is None)
        return False


def _staging(path: PathLike, body: Callable) -> None:
    """``body(save)`` for the entry at ``path``, in a scope that joins the running
    save (or is a save of that one entry).  A failure while another save replaced the
    directory is reported as that: the entry's temporary name went with the old one."""
    held: list = []
    ok = False
    try:
        _stage(_begin(path, True, False, held, sys._getframe()).save, body)
        ok = True
    finally:
        # Twice, the first on its try's line (see _open_into); a close repeated with
        # the same outcome does nothing more.
        try: _close_held(held, ok)
        finally: _close_held(held, ok)


def _stage(save: _Save, body: Callable) -> None:
    if save.root is not None and not save.pin:
        _pin(save)  # the first save of a directory, once it exists
    try:
        body(save)
    except Exception as e:
        if not isinstance(e, RuntimeError) and not _from_caller(e) and _replaced(save, e, True):
            _raise_replaced(save, e)
        raise


def _replaced(save: _Save, error: Optional[BaseException], staging: bool) -> bool:
    """Whether another save (another thread or process) overtook this one: it
    exchanged the directory, taking this save's temporary entries with the old one,
    or (committing entry by entry) cleared them away as leftovers.  ``staging``: the
    commit has not begun, so every temporary entry made must still be there."""
    if save.root is not None and save.identity is not None and _identity_followed(save.given) != save.identity:
        return True
    staged = {step.staged for step in save.steps if step.made and step.staged is not None}
    if isinstance(error, FileNotFoundError) and (error.filename in staged or error.filename2 in staged):
        return True
    return staging and any(not _lexists(path) for path in staged)


def _check_not_replaced(save: _Save) -> None:
    if _replaced(save, None, True):
        _raise_replaced(save, None)


def _refuse_mount_points(save: _Save, table: _MountTable) -> None:
    # A step replaces its entry whole: a file system mounted there (or below) would be
    # moved aside with it and then emptied. Refused before anything changes.
    for step in save.steps:
        try:
            holds = not stat.S_ISLNK(_lmode(step.final)) and _holds_mount(step.final, table)
        except FileNotFoundError:
            continue
        if holds:
            raise OSError(
                errno.EBUSY, "a file system is mounted at or below this entry, which the save replaces; unmount it or "
                "move it out of the index directory", step.final)


def _commit(save: _Save) -> None:
    _check_unchanged(save)
    _check_not_replaced(save)
    table = _MountTable.read()  # read once: every check of the save looks it up
    _refuse_mount_points(save, table)
    if save.root is not None and _exchange_commit(save, table, lambda: _hold(save)):
        save.ended = True
        return
    _hold(save)  # (no fallback onto a directory that is not the one the save opened)
    _staged_commit(save)
    save.ended = True
    if save.root is not None:
        # Copies of the directory that saves killed during an exchange left beside it.
        _remove_leftovers(*os.path.split(save.root), save)


def _abandon(save: _Save) -> None:
    # Idempotent, so that a close repeated after an interrupt finishes it.
    if save.swap is not None:
        # Either the new copy (never exchanged) or, exchanged, the old directory.
        exchanged = _exchanged(save)
        _persist("remove " + save.swap, _remove_tree, save.swap)
        save.swap = None
        if exchanged:
            save.committed = True
    _unlock(save)
    if save.markers and (save.committed or not any(
            step.backup is not None and _lexists(step.backup) for step in save.steps)):
        _persist("remove the commit's markers", _remove_markers, save)
    _close_all(save.marker_lock)
    save.ended = True
    if not save.committed:
        for step in reversed(save.steps):
            if step.staged is not None and not step.placing:
                _quietly("remove", _remove_entry, _pinned(save, step.staged))
    _unpin(save)  # last: the paths above may go through its descriptor
    if save.committed:
        return  # what it made belongs to the new save
    for directory in reversed(save.created):
        try:
            os.rmdir(directory)
        except OSError as e:
            if _from_caller(e):
                raise
            # not empty: something outside this save wrote into it
