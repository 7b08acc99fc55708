"""Committing a save entry by entry, for where the exchange is not available: each
earlier entry moved aside, the new one renamed into place, all put back on failure."""

from __future__ import annotations

import os

from .common import _Step, _aside_name, _check_unchanged, _persist, _quietly, _remove_entry, _remove_leftovers, \
    _sync_all


def _staged_commit(save) -> None:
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
    save.committed = True  # a failure from here on is reported; the new entries stay
    parents = []
    for step in save.steps:
        if step.backup is not None:
            _quietly("remove", _remove_entry, step.backup)
        parent = os.path.dirname(step.final) or "."
        if parent not in parents:
            parents.append(parent)
    for parent in parents:
        _remove_leftovers(parent)
    if save.sync:
        _sync_all("directory", parents)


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
