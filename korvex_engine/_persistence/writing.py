"""Writing a save's files: each under a temporary name, every byte checked, synced."""

from __future__ import annotations

import errno
import json
import os
import stat
from typing import Any, Callable, Mapping

from ..kernels._batching import _with_signals_held
from .common import (PathLike, _Step, _aside_name, _claim_folder, _directories, _fsync, _fsync_directory, _lmode,
                     _make_directories, _missing_directories, _split, _tidy)
from .reading import _check_npy_size
from .scopes import _staging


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


def _stage(save, path: PathLike) -> _Step:
    """Record a file's step, with a fresh temporary name, before anything is created."""
    final, parent, name = _split(path)
    if stat.S_ISDIR(_lmode(final)):
        raise IsADirectoryError(errno.EISDIR, "a directory stands where the file is saved", final)
    _claim_folder(save, parent)
    step = _Step(_aside_name(parent, name, ".tmp"), final)
    save.steps.append(step)
    return step


def _create(step: _Step):
    """The step's temporary file, created and opened for writing: an unbuffered file
    object, which closes its descriptor however it is dropped."""
    while True:
        try:
            fh = open(step.staged, "xb", buffering=0)
            step.made = True
            return fh
        except FileExistsError:
            final, parent, name = _split(step.final)
            step.staged = _aside_name(parent, name, ".tmp")


def _write_file(path: PathLike, produce: Callable[[_CheckedWriter], Any]) -> None:
    def write(save):
        step = _stage(save, path)
        with _create(step) as fh:
            produce(_CheckedWriter(fh.fileno(), step.final))
            if save.sync:
                _fsync(fh.fileno())

    _staging(path, write)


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
    # Format 1.0 named, not guessed: numpy's guess tries it and takes any ValueError
    # raised meanwhile (a trace function's) for a header too long for it. A dtype
    # without fields always fits its header; one with fields is left to the guess.
    version = (1, 0) if array.dtype.names is None else None
    # Signal handlers wait for numpy's write: its check in ndarray.tofile of whether it
    # was handed a path takes an exception raised inside it for a TypeError of its own.
    _write_file(path, lambda out: _with_signals_held(np.lib.format.write_array, out, array, version=version,
                                                     allow_pickle=False))


def write_file_with(path: PathLike, fill: Callable[[str], Any]) -> None:
    """Stage a file that ``fill(temporary_path)`` writes with its own I/O (an SQLite
    copy); it must leave a complete regular file there or raise."""
    def write(save):
        step = _stage(save, path)
        _create(step).close()
        fill(step.staged)
        _seal_file(step.staged, step.final, save.sync)

    _staging(path, write)


def write_directory(path: PathLike, fill: Callable[[str], Any]) -> None:
    """Stage a whole directory: ``fill(temporary_directory)`` writes its files (a
    package's own save); the directory replaces ``path`` as one entry, so no file of
    an earlier one survives.  Every file written is checked before the swap: ``.npy``
    files must hold the data their header declares, ``.json`` files must parse."""
    def write(save):
        final, parent, name = _split(path)
        _claim_folder(save, parent)
        tmp = _aside_name(parent, name, ".tmp")
        step = _Step(tmp, final)
        save.steps.append(step)  # recorded first: an abandoned save removes it
        os.mkdir(tmp, 0o777)
        step.made = True
        fill(tmp)
        _seal_tree(tmp, final, save.sync)

    _staging(path, write)


def remove_path(path: PathLike) -> None:
    """Remove the file or directory at ``path`` (an earlier save's entry the new
    layout does not have) together with the save; nothing when it does not exist."""
    _staging(path, lambda save: save.steps.append(_Step(None, os.fspath(path))))


def make_directory(path: PathLike) -> None:
    """``mkdir(parents=True, exist_ok=True)``; directories a failed save created are
    removed again."""
    def make(save):
        target = os.fsdecode(os.fspath(path))
        missing = _missing_directories(target)
        save.created.extend(missing)  # recorded first: an abandoned save removes them
        _make_directories(missing or [_tidy(target)])  # (what is there must be a directory)

    _staging(path, make)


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
    directories = _directories(tmp)
    for directory in directories:
        shown = final if directory == tmp else os.path.join(final, os.path.relpath(directory, tmp))
        for entry in sorted(os.listdir(directory)):
            path = os.path.join(directory, entry)
            if not stat.S_ISDIR(os.lstat(path).st_mode):
                _seal_file(path, os.path.join(shown, entry), sync)
    if sync:
        for directory in reversed(directories):
            _fsync_directory(directory)
