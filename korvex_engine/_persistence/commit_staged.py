"""Committing a save entry by entry, for where the exchange is not available: each
earlier entry moved aside, the new one renamed into place, all put back on failure.

Every folder it renames entries in holds a marker while it does (one file, hard
linked into each, locked by the save): a load that finds one left by a killed save
refuses the folder rather than read entries of two saves."""

from __future__ import annotations

import errno
import fcntl
import os

from .common import (MARKER_NAME, _Step, _aside_name, _check_unchanged, _close_all, _fsync, _lexists, _open_into,
                     _persist, _pinned, _quietly, _remove_entry, _remove_leftovers, _sync_all)


def _staged_commit(save) -> None:
    _check_unchanged(save)
    # From here every path goes through the save's own descriptor of its directory.
    for step in save.steps:
        step.final = _pinned(save, step.final)
        if step.staged is not None:
            step.staged = _pinned(save, step.staged)
    parents = []
    for step in save.steps:
        parent = os.path.dirname(step.final) or "."
        if parent not in parents:
            parents.append(parent)
    touched: list[_Step] = []
    try:
        _place_markers(save, parents)
        for step in save.steps:
            touched.append(step)
            parent, name = os.path.split(step.final)
            if _lexists(step.final):
                step.backup = _aside_name(parent or ".", name, ".old")
                os.rename(step.final, step.backup)
            if step.staged is not None:
                step.placing = True
                os.rename(step.staged, step.final)
    except BaseException:
        _persist("roll back the save", _roll_back, touched)
        if not any(step.backup is not None and _lexists(step.backup) for step in touched):
            # (Markers stay where the old entries could not all be put back.)
            _persist("remove the commit's markers", _remove_markers, save)
        raise
    save.committed = True  # a failure from here on is reported; the new entries stay
    try:
        if save.sync:
            _sync_all("directory", parents)  # the new entries are on the disk before the markers go
    finally:
        _persist("remove the commit's markers", _remove_markers, save)
        for step in save.steps:
            if step.backup is not None:
                _quietly("remove", _remove_entry, step.backup)
        for parent in parents:
            _remove_leftovers(parent, None, save)


def _place_markers(save, parents: list) -> None:
    """The marker in each of ``parents``, on the disk before any entry moves: one
    file, locked, linked into every folder (where the file system cannot link, a
    locked file of its own in each)."""
    first = None
    for parent in parents:
        path = _aside_name(parent, MARKER_NAME, ".old")
        save.markers.append(path)  # recorded first: whatever stops the commit removes it
        if first is None:
            fd = _open_into(save.marker_lock, path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW)
            fcntl.flock(fd, fcntl.LOCK_EX)
            if save.sync:
                _fsync(fd)
            first = path
            continue
        try:
            os.link(first, path)
        except OSError as e:
            if e.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK, errno.EXDEV):
                raise
            # No hard links here: a marker of its own, locked too.
            fd = _open_into(save.marker_lock, path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW)
            fcntl.flock(fd, fcntl.LOCK_EX)
    if save.sync:
        _sync_all("directory", parents)


def _remove_markers(save) -> None:
    # Driven by the list, each removed once: running it again after an interrupt finishes it.
    while save.markers:
        try:
            os.unlink(save.markers[-1])
        except FileNotFoundError:
            pass
        save.markers.pop()
    _close_all(save.marker_lock)


def _roll_back(touched: list) -> None:
    # Driven by what is on disk, so that running it again after an interrupt
    # finishes the job: a new entry is moved back to its temporary name before the
    # old one returns (a directory cannot be renamed over a non-empty one).
    for step in reversed(touched):
        if step.placing and step.staged is not None and not _lexists(step.staged) \
                and _lexists(step.final):
            os.rename(step.final, step.staged)
        if step.backup is not None and _lexists(step.backup):
            if _lexists(step.final):
                parent, name = os.path.split(step.final)
                os.rename(step.final, _aside_name(parent or ".", name, ".tmp"))
            os.rename(step.backup, step.final)
        step.placing = False
