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
import json
import logging
import os
import secrets
import shutil
import stat
import threading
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


class _Step:
    """One entry of a save: ``staged`` (a temporary file or directory) is renamed to
    ``final``; a step without ``staged`` removes ``final``."""

    __slots__ = ("staged", "final", "backup", "placed")

    def __init__(self, staged: Optional[str], final: str):
        self.staged = staged
        self.final = final
        self.backup: Optional[str] = None  # where the earlier entry was moved aside
        self.placed = False  # staged has been renamed to final


class _Save:
    def __init__(self, sync: bool):
        self.sync = sync  # flush files and directories to the disk
        self.depth = 0
        self.failed = False
        self.steps: list[_Step] = []
        self.created: list[str] = []  # directories this save made, parents first


_local = threading.local()


def begin_save(sync: bool = True) -> _Save:
    """Open a save scope on this thread, or join the one already open.  ``sync=False``
    (for a throwaway copy) skips flushing to the disk; a joined scope keeps the
    setting of the one it joins."""
    save = getattr(_local, "save", None)
    if save is None:
        save = _local.save = _Save(bool(sync))
    save.depth += 1
    return save


def end_save(save: _Save, ok: bool) -> None:
    """Close a scope opened by :func:`begin_save`; ``ok`` is false when the code
    inside it raised.  The outermost scope commits or abandons the whole save."""
    if getattr(_local, "save", None) is not save or save.depth <= 0:
        raise RuntimeError("end_save called for a save that is not open on this thread")
    save.depth -= 1
    if not ok:
        save.failed = True
    if save.depth > 0:
        return
    _local.save = None
    if save.failed:
        _abandon(save)
        if ok:
            # A nested save failed and its caller went on regardless.
            raise RuntimeError("save abandoned: part of it failed earlier; nothing was changed")
        return
    try:
        _commit(save)
    except BaseException:
        _abandon(save)
        raise


@contextmanager
def save_scope(sync: bool = True):
    """``with save_scope():`` — the Python form of :func:`begin_save`/:func:`end_save`."""
    save = begin_save(sync)
    try:
        yield save
    except BaseException:
        end_save(save, False)
        raise
    end_save(save, True)


def _split(path: PathLike) -> tuple[str, str, str]:
    final = os.fspath(path)
    parent, name = os.path.split(final)
    return final, parent or ".", name


def _aside_name(parent: str, name: str, suffix: str) -> str:
    """A hidden name beside ``name`` that nothing else uses."""
    while True:
        candidate = os.path.join(parent, f".{name}.{secrets.token_hex(6)}{suffix}")
        if not os.path.lexists(candidate):
            return candidate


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


def _fsync_directory(path: str) -> None:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems cannot sync a directory; the renames are done
    finally:
        os.close(fd)


def _commit(save: _Save) -> None:
    touched: list[_Step] = []
    try:
        for step in save.steps:
            touched.append(step)
            parent, name = os.path.split(step.final)
            if os.path.lexists(step.final):
                step.backup = _aside_name(parent or ".", name, ".old")
                os.rename(step.final, step.backup)
            if step.staged is not None:
                os.rename(step.staged, step.final)
                step.placed = True
    except BaseException:
        for step in reversed(touched):
            if step.placed:
                _quietly("move back", os.rename, step.final, step.staged)
                step.placed = False
            if step.backup is not None:
                _quietly("restore", os.rename, step.backup, step.final)
                step.backup = None
        raise
    parents = []
    for step in save.steps:
        if step.backup is not None:
            _quietly("remove", _remove_entry, step.backup)
        parent = os.path.dirname(step.final) or "."
        if save.sync and parent not in parents:
            parents.append(parent)
    for parent in parents:
        _fsync_directory(parent)


def _abandon(save: _Save) -> None:
    for step in reversed(save.steps):
        if step.staged is not None and not step.placed:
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


def _stage_file(save: _Save, path: PathLike) -> tuple[int, _Step]:
    final, parent, name = _split(path)
    if os.path.isdir(final) and not os.path.islink(final):
        raise IsADirectoryError(errno.EISDIR, "a directory stands where the file is saved", final)
    while True:
        tmp = _aside_name(parent, name, ".tmp")
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
    step = _Step(tmp, final)
    save.steps.append(step)
    return fd, step


def _write_file(path: PathLike, produce: Callable[[_CheckedWriter], Any]) -> None:
    with save_scope() as save:
        fd, step = _stage_file(save, path)
        try:
            produce(_CheckedWriter(fd, step.final))
            if save.sync:
                _fsync(fd)
        except BaseException:
            try:
                os.close(fd)
            except OSError:
                pass
            raise
        os.close(fd)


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
    with save_scope() as save:
        fd, step = _stage_file(save, path)
        os.close(fd)
        fill(step.staged)
        _seal_file(step.staged, step.final, save.sync)


def write_directory(path: PathLike, fill: Callable[[str], Any]) -> None:
    """Stage a whole directory: ``fill(temporary_directory)`` writes its files (a
    package's own save); the directory replaces ``path`` as one entry, so no file of
    an earlier one survives.  Every file written is checked before the swap: ``.npy``
    files must hold the data their header declares, ``.json`` files must parse."""
    with save_scope() as save:
        final, parent, name = _split(path)
        tmp = _aside_name(parent, name, ".tmp")
        os.mkdir(tmp, 0o777)
        save.steps.append(_Step(tmp, final))
        fill(tmp)
        _seal_tree(tmp, final, save.sync)


def remove_path(path: PathLike) -> None:
    """Remove the file or directory at ``path`` (an earlier save's entry the new
    layout does not have) together with the save; nothing when it does not exist."""
    with save_scope() as save:
        save.steps.append(_Step(None, os.fspath(path)))


def make_directory(path: PathLike) -> None:
    """``mkdir(parents=True, exist_ok=True)``; directories a failed save created are
    removed again."""
    with save_scope() as save:
        missing = []
        p = Path(os.fspath(path))
        while not os.path.lexists(p) and p != p.parent:
            missing.append(os.fspath(p))
            p = p.parent
        Path(os.fspath(path)).mkdir(parents=True, exist_ok=True)
        save.created.extend(reversed(missing))


def _seal_file(tmp: str, final: str, sync: bool) -> None:
    st = os.lstat(tmp)
    if not stat.S_ISREG(st.st_mode):
        raise OSError(errno.EIO, "the save did not leave a regular file", final)
    if tmp.endswith(".npy") or final.endswith(".npy"):
        _check_npy_size(tmp, final, exact=True)
    elif final.endswith(".json"):
        json.loads(read_text(tmp))
    if not sync:
        return
    fd = os.open(tmp, os.O_RDONLY | os.O_CLOEXEC)
    try:
        _fsync(fd)
    finally:
        os.close(fd)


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
