"""Reading saved files: refusing what is not a regular file before opening it,
bounding what is read, and reading a directory again when a save replaced it meanwhile."""

from __future__ import annotations

import errno
import fcntl
import json
import os
import stat
import threading
import time
import tokenize
from typing import Any, Callable, Optional

from ..kernels._batching import _hold_for_load, _let_go_after_load, _with_signals_held
from .common import (PathLike, _WeakList, _drop, _exiting, _from_caller, _identity_followed, _let_go, _locking,
                     _marker, _open_into, _pause, _waiting, _with_held, resolve_directory)


# Settings files (config.json, index_meta.json, relevance_meta.json, meta.json) hold a
# handful of keys and, for the streaming index, two integers per shard: a few kilobytes
# for any real index.  Reading more than this is refused rather than attempted.
MAX_SETTINGS_BYTES = 64 << 20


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


def _open_regular(path: PathLike, held: list) -> int:
    """A descriptor of the regular file at ``path``, put in ``held`` (which the caller
    closes with _let_go, whatever stops it: the open and the append are one C
    call, so an interrupt cannot strand the descriptor between them)."""
    require_regular_file(path)
    # O_NONBLOCK: should the entry be swapped for a FIFO after the check, the open
    # still returns at once and the check below refuses it.
    fd = _open_into(held, path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        _refuse_special(path, st.st_mode)
    os.set_blocking(fd, True)
    return fd


def read_bytes(path: PathLike, limit: Optional[int] = None) -> bytes:
    """The contents of the regular file at ``path``; ValueError when it holds more
    than ``limit`` bytes.  Never reads more than the file's size."""
    held: list = []
    try:
        fd = _open_regular(path, held)
        size = os.fstat(fd).st_size
        if limit is not None and size > limit:
            raise ValueError(
                f"Refusing to read {os.fspath(path)!r}: it holds {size} bytes, more than the {limit} "
                "such a file can need"
            )
        chunks = []
        wanted = size + 1  # (one byte more: a file that grew shows it)
        while wanted > 0:
            chunk = os.read(fd, wanted)
            if not chunk:
                break
            chunks.append(chunk)
            wanted -= len(chunk)
    finally:
        try: _let_go(held)  # (twice, the first on its try's line: see _open_into)
        finally: _let_go(held)
    data = chunks[0] if len(chunks) == 1 else b"".join(chunks)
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
    except (OSError, ValueError) as e:
        if _from_caller(e):
            raise
        return None
    kind = value.get("index_type") if isinstance(value, dict) else None
    return kind if isinstance(kind, str) else None


# CPython 3.11 before 3.11.8 keeps one count of the AST constructor's depth per
# interpreter: a parse on another thread (numpy reads every .npy header with
# ast.literal_eval) landing in the middle of one makes it fail with this SystemError,
# though nothing is wrong with what it parsed. Parsed again, it reads.
_AST_CLASH = "AST constructor recursion depth mismatch"
_AST_TRIES = 8


def _ast_clash(error: BaseException) -> bool:
    return isinstance(error, SystemError) and _AST_CLASH in str(error)


def _reparsed(fh, read: Callable[[], Any]) -> Any:
    """``read()`` from where ``fh`` stands, read again from there after a clash."""
    start = fh.tell()
    for attempt in range(_AST_TRIES):
        try:
            return read()
        except SystemError as e:
            if not _ast_clash(e) or attempt == _AST_TRIES - 1:
                raise
        except tokenize.TokenError as e:
            # numpy hands a version 1 or 2 header it cannot parse to tokenize, which
            # raises this for one cut short: a fault of the file, as its others are.
            raise ValueError(f"cannot read the .npy header: {e}") from None
        fh.seek(start)


def read_npy_header(fh):
    """(shape, fortran_order, dtype) from the header of the ``.npy`` file open as
    ``fh``, leaving it at the first data byte; numpy's ValueError when it is not one.
    Every format version is read: 3.0 is 2.0's layout with a UTF-8 header, which read
    as 2.0's Latin-1 differs only in non-ASCII field names, never in a size.
    Signal handlers wait for numpy's parse, which takes an exception raised inside
    it (a caller's timeout deriving from TypeError) for a dtype it cannot read."""
    return _reparsed(fh, lambda: _with_signals_held(_read_npy_header, fh))


def _read_npy_header(fh):
    import numpy as np

    fmt = np.lib.format
    version = fmt.read_magic(fh)
    if version == (1, 0):
        return fmt.read_array_header_1_0(fh)
    if version in ((2, 0), (3, 0)):
        return fmt.read_array_header_2_0(fh)
    raise ValueError(f"unknown .npy format version {version[0]}.{version[1]}")


_NPY_MAGIC = b"\x93NUMPY"
# What numpy's header reader raises for a header it cannot read.
_BAD_HEADER = (ValueError, TypeError, SyntaxError, KeyError, OverflowError, RecursionError, EOFError, SystemError)


def _npy_header(fh, shown: str, exact: bool = False):
    """:func:`read_npy_header`, with a header that cannot be read refused naming the
    file: a ValueError, or with ``exact`` (a save reading back what it wrote) an
    OSError."""
    try:
        return read_npy_header(fh)
    except _BAD_HEADER as e:
        # Only what a bad header raises: a signal handler's exception raised meanwhile
        # (a timeout's, often a plain Exception or a ValueError of its own) goes on to
        # the caller. Nothing goes on past a header not read.
        if _from_caller(e):
            raise
        if exact:
            raise OSError(errno.EIO, "the save left an unreadable .npy file", shown) from e
        detail = str(e) if isinstance(e, ValueError) else f"its .npy header cannot be read ({type(e).__name__}: {e})"
        raise ValueError(f"Refusing to read {shown!r}: {detail}") from None


def _data_bytes(shape, dtype) -> int:
    count = 1
    for n in shape:
        count *= n
    return count * dtype.itemsize


def _short_data(shown: str, needed: int, held: int) -> ValueError:
    return ValueError(f"Refusing to read {shown!r}: its header declares {needed} bytes of array data but the file "
                      f"holds {held}")


def _check_npy_size(path: str, shown: str, exact: bool) -> None:
    _with_held([], _check_npy_size_in, path, shown, exact)


def _check_npy_size_in(held: list, path: str, shown: str, exact: bool) -> None:
    # (The descriptor is the list's to close, not a file object's: one a trace function's exception at
    # the end of its `with` left open would stay open as long as a kept traceback holds this frame.)
    fd = _open_into(held, path, os.O_RDONLY | os.O_CLOEXEC)
    with open(fd, "rb", closefd=False) as fh:
        shape, _, dtype = _npy_header(fh, shown, exact)
        start = fh.tell()
        size = os.fstat(fd).st_size
    if dtype.hasobject:  # (numpy refuses to read one: its objects are pickles)
        if exact:
            raise OSError(errno.EIO, "the save left an unreadable .npy file", shown)
        return
    needed = _data_bytes(shape, dtype)
    held = size - start
    if held < needed or (exact and held != needed):
        if exact:
            raise OSError(errno.EIO, f"the save left {held} of {needed} data bytes", shown)
        raise _short_data(shown, needed, held)


def check_npy_file(path: PathLike) -> None:
    """Refuse a ``.npy`` path that is not a regular file, whose header cannot be read,
    or whose header declares more data than the file holds (numpy would allocate it
    all before reading)."""
    require_regular_file(path)
    _check_npy_size(os.fspath(path), os.fspath(path), exact=False)


def load_npy(path: PathLike):
    """``np.load(path, allow_pickle=False)`` of a checked ``.npy`` file."""
    import numpy as np

    held: list = []
    try:
        fd = _open_regular(path, held)
        # (The descriptor stays the list's to close: a file object that closed it too
        # could close another file opened since under its number.)
        with open(fd, "rb", closefd=False) as fh:
            header = None
            magic = fh.read(len(_NPY_MAGIC))
            if magic == _NPY_MAGIC:  # (anything else numpy reports: an archive, a pickle)
                fh.seek(0)
                header = _npy_header(fh, os.fspath(path))
            elif len(magic) < len(_NPY_MAGIC):  # (numpy's EOFError named no file)
                raise ValueError(f"Refusing to read {os.fspath(path)!r}: its .npy header cannot be read (the file "
                                 f"holds {len(magic)} bytes)")
            if header is None or not _plain_npy(*header):
                fh.seek(0)
                value = _numpy_load(fh, os.fspath(path))
            else:
                value = _read_npy_data(fh, os.fspath(path), *header)
    finally:
        try: _let_go(held)  # (twice, the first on its try's line: see _open_into)
        finally: _let_go(held)
    if not isinstance(value, np.ndarray):
        close = getattr(value, "close", None)
        if close is not None:
            close()
        raise ValueError(f"{os.fspath(path)!r} holds an archive, not a single .npy array")
    return value


def _plain_npy(shape, fortran_order: bool, dtype) -> bool:
    """Whether the array is read here as numpy reads it: items of a fixed size, no
    Python objects, no subarray dtype (which numpy expands into more items than the
    header's shape holds), no negative count (which numpy reads as "to the end").
    Anything else is numpy's to read or refuse, as np.load would."""
    return not dtype.hasobject and dtype.subdtype is None and dtype.itemsize > 0 and all(n >= 0 for n in shape)


def _numpy_load(fh, shown: str):
    """np.load of ``fh`` without pickles; its refusal of the file named."""
    import numpy as np

    try:
        # (Handlers wait, as for a header: np.load reads one, and its data through np.fromfile.)
        return _reparsed(fh, lambda: _with_signals_held(np.load, fh, allow_pickle=False))
    except ValueError as e:
        if _from_caller(e):
            raise
        raise ValueError(f"Refusing to read {shown!r}: {e}") from None


def _read_npy_data(fh, shown: str, shape, fortran_order: bool, dtype):
    """The array whose data starts where ``fh`` stands, read here rather than by
    np.fromfile: numpy's check there of whether it was handed a path takes an
    exception raised meanwhile (a signal handler's) for a TypeError of its own."""
    import numpy as np

    needed = _data_bytes(shape, dtype)
    held = os.fstat(fh.fileno()).st_size - fh.tell()
    if held < needed:
        raise _short_data(shown, needed, held)
    value = np.empty(shape[::-1] if fortran_order else shape, dtype=dtype)
    if needed and fh.readinto(value.reshape(-1).view(np.uint8)) != needed:
        raise ValueError(f"Refusing to read {shown!r}: it shrank while being read")
    return value.transpose() if fortran_order else value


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


# A load that keeps seeing its directory replaced gives up after this many tries.
_LOAD_TRIES = 5


def _still_there(fd: int, path: str) -> bool:
    held = os.fstat(fd)
    return _identity_followed(path) == (held.st_dev, held.st_ino)


# How long a load waits for a save putting its entries in place one by one.
_COMMIT_WAIT_SECONDS = 30.0


def _marker_state(path: str) -> str:
    """"live" (a running save holds it), "dead" (left by a stopped save) or "gone"
    (of a commit's marker, or a save's notice that it waits for loads)."""
    return _with_held(_locking(), _marker_state_in, path)


def _marker_state_in(held: list, path: str) -> str:
    try:
        fd = _open_into(held, path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except FileNotFoundError:
        return "gone"
    except OSError as e:
        if _from_caller(e):
            raise
        return "dead"
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return "live"
    except OSError as e:
        if _from_caller(e):
            raise
        return "dead"
    return "dead"


def _markers(path: str) -> list:
    try:
        return [name for name in os.listdir(path) if _marker(name)]
    except OSError as e:
        if _from_caller(e):
            raise
        return []


def _await_commits(path: str) -> None:
    """Return once no save is putting entries in place one by one in ``path``;
    ValueError when one was stopped halfway there (its marker is still in place)."""
    deadline = None
    suspect = set()
    while True:
        names = _markers(path)
        if not names:
            return
        live = False
        for name in names:
            state = _marker_state(os.path.join(path, name))
            if state == "dead":
                if name in suspect:
                    raise ValueError(
                        f"Refusing to load {path!r}: a save that was putting its entries in place one by one was "
                        f"stopped halfway (it left {name!r}), so it may hold entries of two saves, or miss one. Save "
                        "the index into it again, or restore it from a copy."
                    )
                suspect.add(name)  # (looked at again: a save makes its marker, then locks it)
            live = live or state != "gone"
        now = time.monotonic()
        if deadline is None:
            deadline = now + _COMMIT_WAIT_SECONDS
        elif live and now > deadline:
            raise RuntimeError(f"{path!r} was being saved entry by entry all the {_COMMIT_WAIT_SECONDS:g} s this load "
                               "waited; load it once the save is done")
        _pause(0.002 if not suspect else 0.02)


def _await_waiting_saves(path: str) -> None:
    """Return once no save waits for the loads of ``path`` to end (one puts a notice
    in the directory while it waits), or after a bounded time: a load that starts
    while a save waits lets it go first, so that loads following one another cannot
    keep it out.  (Its own wait is bounded the same, so this one rarely runs out.)"""
    deadline = None
    while True:
        try:
            names = [name for name in os.listdir(path) if _waiting(name)]
        except OSError as e:
            if _from_caller(e):
                raise
            return
        if not any(_marker_state(os.path.join(path, name)) == "live" for name in names):
            return
        now = time.monotonic()
        if deadline is None:
            deadline = now + _COMMIT_WAIT_SECONDS
        elif now > deadline:
            return  # (then the load takes its hold as it would have: the save may have hung)
        _pause(0.002)
        if _exiting():
            # Only the thread running the exit gets here: every other one, the
            # waiting save's included, has stopped for good, so the load goes first.
            return


_here = threading.local()


class _Held(list):
    """One thread's directories held by its loads; kept in a set by identity."""

    __hash__ = object.__hash__
    __eq__ = object.__eq__
    __ne__ = object.__ne__


# Every thread's list (a thread's goes with the thread).
_ALL_HELD = _WeakList()


def _shared_here() -> list:
    """The directories (device, inode) that loads on this thread hold shared."""
    held = getattr(_here, "held", None)
    if held is None:
        held = _here.held = _Held()
        _ALL_HELD.add(held)
    return held


def _loaded_elsewhere(identity) -> bool:
    """Whether a load on another thread of this process holds the directory
    ``identity`` (or is about to take its hold)."""
    mine = getattr(_here, "held", None)
    return any(identity in held for held in list(_ALL_HELD) if held is not mine)


def _forget_other_threads() -> None:
    # A forked child has only the forking thread, and lets go of the others' holds.
    mine = getattr(_here, "held", None)
    for held in list(_ALL_HELD):
        if held is not mine:
            held.clear()


os.register_at_fork(after_in_child=_forget_other_threads)


def _saves_waiting_here() -> list:
    """The directories (device, inode) whose loads a save on this thread waits for."""
    waiting = getattr(_here, "waiting", None)
    if waiting is None:
        waiting = _here.waiting = []
    return waiting


def _share(fd: int) -> None:
    """A shared lock on the directory open as ``fd``, waiting (a bounded time) for a
    save's commit holding it exclusively; without one where it cannot be had."""
    deadline = time.monotonic() + _COMMIT_WAIT_SECONDS
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() > deadline:
                return  # (then read without it: the checks around the load still hold)
            _pause(0.001)
        except OSError as e:
            if _from_caller(e):
                raise
            return


def load_consistently(directory: PathLike, load: Callable[[], Any]) -> Any:
    """``load()`` of the saved directory at ``directory``, run again when a save
    replaced the directory meanwhile (a save swaps in a new directory as a whole), so
    that what it returns was read from one save.  The directory is held open while
    ``load`` runs: the replaced one cannot be freed and its identity reused.

    The whole load counts as a call under way, from before it holds the directory,
    so no call inside it (a streaming index's) queues behind a fork in line: one
    that did kept a save of the directory waiting for the load's hold, and the fork
    waiting for the save. A fork does not wait for the load itself: it builds a new
    object, which a child never has half-made."""
    path = os.fspath(directory)
    held: list = []
    try:
        _hold_for_load(held)
        return _load_held(path, load)
    finally:
        try: _let_go_after_load(held)  # (twice, the first on its try's line: see _open_into)
        finally: _let_go_after_load(held)


# What one try of a load returns when it is to be tried again (a save replaced the
# directory meanwhile), or when it met numpy's clash of parses on another thread.
_AGAIN, _CLASH = object(), object()


def _load_held(path: str, load: Callable[[], Any]) -> Any:
    shared = _shared_here()
    clashes = 0
    tries = 0
    while tries < _LOAD_TRIES + clashes:
        tries += 1
        named: list = []  # the entry the try puts in `shared`, once it has one
        try:
            # (The try runs in a function of its own and lets go of the directory as it
            # returns: see _open_into. The entry goes after it, twice, the first on its
            # try's line, so that no load that ended stays named as holding it.)
            got = _with_held(_locking(), _load_once, path, load, shared, named, clashes < _AST_TRIES)
        finally:
            try: _unshare(shared, named)
            finally: _unshare(shared, named)
        if got is _CLASH:
            clashes += 1
        elif got is not _AGAIN:
            return got
    raise RuntimeError(
        f"{path!r} was replaced by a save each of {_LOAD_TRIES} times it was being loaded; load it once the saves stop"
    )


def _load_once(held: list, path: str, load: Callable[[], Any], shared: list, named: list, may_clash: bool) -> Any:
    try:
        fd = _open_into(held, path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        if _from_caller(e):
            raise
        return load()  # the load reports a missing or unreadable directory itself
    st = os.fstat(fd)
    mine = (st.st_dev, st.st_ino)
    # A load of this directory on this thread holds it already (a load inside
    # a load): a save waiting for that one must not be waited for here. Nor
    # one on this thread, waiting for loads (a signal handler's load landing
    # in its wait): it goes on only once this load returns.
    inner = mine in shared or mine in _saves_waiting_here()
    # Named before it is locked: a save on this thread from anywhere inside the
    # load (a hook, a signal handler) cannot wait for the lock this load holds.
    named.append(mine)
    shared.append(mine)
    if not inner:
        _await_waiting_saves(path)
    # Shared: a save commits into, or replaces, only the directory it holds
    # exclusively, so that while the load reads it stays as it is.
    _share(fd)
    if not _still_there(fd, path):
        return _AGAIN
    _await_commits(path)
    try:
        value = load()
    except Exception as e:
        if _from_caller(e):
            raise
        if _ast_clash(e) and may_clash:
            return _CLASH  # (a load of a library's own, say, reading a .npy file)
        if _still_there(fd, path):
            raise
        return _AGAIN  # read across a save: read the new directory again
    # Still the directory the load opened, no save committing in it entry by
    # entry (one marks the folder first).
    if _still_there(fd, path) and not _markers(path):
        return value
    return _AGAIN


def _unshare(shared: list, named: list) -> None:
    # (Each entry itself: a nested load of the same directory has one of its own.)
    for mine in named:
        _drop(shared, mine)


def guard_load(cls) -> None:
    """Wrap the classmethod ``cls.load(directory, base_dir=None, ...)`` in
    :func:`load_consistently`."""
    inner = cls.__dict__["load"].__func__

    def load(klass, *args, **kwargs):
        directory = args[0] if args else kwargs.get("directory")
        base_dir = args[1] if len(args) > 1 else kwargs.get("base_dir")
        if not isinstance(directory, (str, os.PathLike)) or not isinstance(base_dir, (str, os.PathLike, type(None))):
            return inner(klass, *args, **kwargs)  # the load refuses the arguments itself
        path = resolve_directory(directory, base_dir)
        return load_consistently(path, lambda: inner(klass, *args, **kwargs))

    load.__name__ = "load"
    load.__qualname__ = f"{cls.__name__}.load"
    load.__doc__ = getattr(inner, "__doc__", None)
    load.__wrapped__ = inner
    setattr(cls, "load", classmethod(load))
