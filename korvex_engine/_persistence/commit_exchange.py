"""Committing a save by building the whole new directory beside the old one and
exchanging the two in one rename (renameat2 with RENAME_EXCHANGE).

Wherever that cannot be done with nothing changed, :func:`_exchange_commit` says so
and the save is committed entry by entry instead: a file system without the
exchange or hard links, a directory that is a symlink or a mount point, a file system
mounted inside it, a parent the caller may not write (no room for the sibling), a
sticky parent that does not let the caller move the directory, a working directory
inside it, a part of it reached through a symlink, a path whose ".." follows one."""

from __future__ import annotations

import errno
import os
import stat

from ..kernels._batching import _exchange_paths
from .common import (_absolute, _aside_name, _check_unchanged, _close_all, _from_caller, _holds_mount, _directories,
                     _identity, _inside, _leftover, _lexists, _lmode, _lock_directory, _make_directories,
                     _missing_directories, _open_into, _persist, _pinned, _raise_replaced, _remove_entry,
                     _remove_leftovers, _remove_tree, _sync_all)

def _load_renameat2():
    """The exchange of two entries (a native call, which reports its errno: nothing
    raised meanwhile is taken for a system without it); None makes every save commit
    entry by entry, as on a file system without the exchange."""
    return _exchange_paths


def _exchange(a: str, b: str) -> None:
    """Swap the entries at ``a`` and ``b`` in one step."""
    fn = _load_renameat2()
    if fn is None:
        raise OSError(errno.ENOSYS, "renameat2 is not available", a)
    failed = fn(a, b)
    if failed:
        raise OSError(failed, os.strerror(failed), a, None, b)


# What the exchange fails with where it cannot be used (EPERM: a sticky parent and a
# directory of another owner, or a file system that refuses it).
_NO_EXCHANGE = {errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EPERM, errno.EXDEV, errno.EACCES}
# What making the sibling or linking into it fails with where it cannot be built.
_NO_SIBLING = {errno.EACCES, errno.EPERM, errno.EROFS, errno.ENOSPC, errno.EDQUOT, errno.EMLINK,
               errno.ENAMETOOLONG, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EXDEV}


class _Fallback(Exception):
    pass


def _exchanged(save) -> bool:
    """Whether the save's exchange took place: its sibling then is the old directory."""
    return save.swap is not None and save.old_identity is not None and _identity(save.swap) == save.old_identity


def _usable(save, table) -> bool:
    """Whether the directory can be exchanged as a whole (checked before anything is made)."""
    root = save.root
    parent = os.path.dirname(root)
    try:
        st = os.lstat(root)
        if not stat.S_ISDIR(st.st_mode) or os.stat(parent).st_dev != st.st_dev:
            return False  # a symlink or a mount point: exchanging it would change more than the save
        given = os.stat(save.given) if save.given is not None else st
        if (given.st_dev, given.st_ino) != (st.st_dev, st.st_ino):
            return False  # ".." after a symlink: the files went elsewhere than the path reads
        if table.bind_source(root):
            return False  # a bind mount shows this very folder: it must stay the one saved into
        if _holds_mount(root, table):
            return False  # a mount inside (a bind mount shows no other device): the exchange would take it along
    except OSError as e:
        if _from_caller(e):
            raise
        return False
    if not save.pin or save.at_root is None or (st.st_dev, st.st_ino) != save.identity:
        return False  # (no descriptor of it to work through; replaced meanwhile: the caller checked)
    if _load_renameat2() is None:
        return False
    try:
        if _works_inside(save.identity):
            return False  # the process works inside it: exchanging would leave it in the deleted old one
    except FileNotFoundError:
        pass  # the working directory was deleted: it is inside nothing
    except OSError as e:
        if _from_caller(e):
            raise
        return False
    for step in save.steps:
        final = _absolute(step.final)
        if final == root or not _inside(final, root) or _through_symlink(root, os.path.dirname(final)):
            return False
    # The parent, held too: the sibling is made and exchanged in the folder that held
    # the directory the save opened, wherever that folder has moved meanwhile.
    try:
        fd = _open_into(save.pin, parent, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        held = os.stat(os.path.basename(root), dir_fd=fd, follow_symlinks=False)
    except OSError as e:
        if _from_caller(e):
            raise
        return False
    if (held.st_dev, held.st_ino) != save.identity:
        _raise_replaced(save, None)
    save.at_parent = f"/proc/self/fd/{fd}"
    save.old_identity = save.identity  # held open by the save: its number is not reused
    return True


def _works_inside(identity) -> bool:
    """Whether the process's working directory is the directory ``identity`` (device,
    inode) or lies below it.  Compared by what the paths lead to, not as text: the
    working directory comes resolved, the save's path as the caller wrote it (through
    a symlinked parent, say)."""
    path = os.getcwd()
    while True:
        if _identity(path) == identity:
            return True
        parent = os.path.dirname(path)
        if parent == path:
            return False
        path = parent


def _exchange_commit(save, table, hold) -> bool:
    """Build the whole new directory beside ``save.root`` (the files this save wrote,
    hard links to every other entry, leftovers of killed saves dropped) and exchange
    the two.  False, with nothing changed, where that cannot be done.  ``hold()``
    locks the directory against other saves' commits and makes sure it is still the
    one the save opened (RuntimeError otherwise)."""
    if not _usable(save, table):
        return False
    name = os.path.basename(save.root)
    parent = save.at_parent
    # Locked before the old directory is linked into the sibling: another save's
    # commit made entry by entry (stale entries removed in place) would otherwise
    # change it while it is walked.
    _check_unchanged(save)
    hold()
    try:
        _build_sibling(save)
    except _Fallback:
        _drop_sibling(save)
        return False
    _fill_sibling(save)
    if save.sync:
        _sync_all("directory", reversed(_directories(save.swap)))
    _check_unchanged(save)
    hold()
    try:
        _exchange(save.swap, os.path.join(parent, name))
    except OSError as e:
        if e.errno not in _NO_EXCHANGE:
            raise
        # Refused for this directory only now (a sticky parent): the staged entries go
        # back to their temporary names and are committed one by one.
        _empty_sibling(save)
        _drop_sibling(save)
        return False
    # Committed: the old directory is at the sibling's name.
    save.committed = True
    try:
        if save.sync:
            _sync_all("directory", [parent])
    finally:
        # (Forgotten only once removed: an exception raised before leaves it to the save's abandon.)
        _persist("remove " + save.swap, _remove_tree, save.swap)
        save.swap = None
        _unlock(save)
        _remove_leftovers(parent, name, save)
    return True


def _build_sibling(save) -> None:
    """The sibling directory, locked, holding hard links to everything of the old one
    the save keeps.  _Fallback where the file system or the caller's rights cannot."""
    root = save.root
    name = os.path.basename(root)
    swap = _aside_name(save.at_parent, name, ".tmp")
    save.swap = swap  # recorded first: an abandoned save removes it
    try:
        os.mkdir(swap, 0o700)
    except OSError as e:
        save.swap = None
        if e.errno in _NO_SIBLING:
            raise _Fallback() from e
        raise
    # Locked while it is this save's: another save clearing leftovers beside the
    # directory leaves it alone (the lock goes with a killed process, so a killed save's
    # copy is cleared).
    if not _lock_directory(swap, save.swap_lock):
        raise OSError(errno.EBUSY, "another save took the directory's temporary copy", swap)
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
    try:
        _link_tree(save.at_root, swap, {_pinned(save, s.final) for s in save.steps})
    except OSError as e:
        if e.errno in _NO_SIBLING:
            raise _Fallback() from e
        raise


def _fill_sibling(save) -> None:
    # The entries this save wrote, in the order written (a later one wins).
    for step in save.steps:
        target = _in_sibling(save, step)
        if _lexists(target):
            _remove_entry(target)  # written twice in one save, or removed after being written
        if step.staged is not None:
            _make_directories(_missing_directories(os.path.dirname(target)))
            os.rename(_pinned(save, step.staged), target)


def _empty_sibling(save) -> None:
    # The reverse of _fill_sibling. An entry a later step of the save replaced is gone:
    # its step becomes a removal, which the later step's entry follows.
    for step in reversed(save.steps):
        if step.staged is None:
            continue
        target = _in_sibling(save, step)
        staged = _pinned(save, step.staged)
        if _lexists(target) and not _lexists(staged):
            os.rename(target, staged)
        elif not _lexists(staged):
            step.staged = None


def _in_sibling(save, step) -> str:
    return os.path.join(save.swap, os.path.relpath(_absolute(step.final), save.root))


def _drop_sibling(save) -> None:
    swap, save.swap = save.swap, None
    if swap is not None:
        _persist("remove " + swap, _remove_tree, swap)
    _unlock(save)


def _unlock(save) -> None:
    _close_all(save.swap_lock)


def _through_symlink(root: str, directory: str) -> bool:
    """Whether ``directory`` (inside ``root``) is reached through a symlink below
    ``root``: what the save writes there lies outside the directory it exchanges, so
    that it would change before the exchange and stay changed should the save stop."""
    while directory != root and _inside(directory, root):
        if stat.S_ISLNK(_lmode(directory)):
            return True
        directory = os.path.dirname(directory)
    return False


def _link_tree(src: str, dst: str, finals: set) -> None:
    """Recreate ``src`` under ``dst`` with hard links, leaving out the entries this
    save replaces and the hidden leftovers of saves.  A file system mounted inside
    ``src`` cannot be linked into ``dst`` and must not be emptied with the old
    directory: _Fallback."""
    top = os.stat(src)  # (src may be the save's /proc/self/fd link to the directory: followed)
    device = top.st_dev
    modes = [(dst, stat.S_IMODE(top.st_mode))]
    gone = set()
    pending = [(src, dst)]
    while pending:
        source, target_dir = pending.pop()
        try:
            with os.scandir(source) as it:
                entries = list(it)
        except FileNotFoundError:
            if source == src:
                raise
            # Every saved entry stays put under the lock this save holds: what vanishes
            # is a folder another save made for its files and removed again on giving way.
            os.rmdir(target_dir)
            gone.add(target_dir)
            continue
        for entry in entries:
            if _absolute(entry.path) in finals or _leftover(entry.name):
                continue
            target = os.path.join(target_dir, entry.name)
            try:
                if entry.is_dir(follow_symlinks=False):
                    st = entry.stat(follow_symlinks=False)
                    if st.st_dev != device:
                        raise _Fallback()
                    os.mkdir(target, 0o700)
                    modes.append((target, stat.S_IMODE(st.st_mode)))
                    pending.append((entry.path, target))
                else:
                    os.link(entry.path, target, follow_symlinks=False)
            except FileNotFoundError:
                if _lexists(entry.path):
                    raise
    # The folders' own permission bits last, so that a read-only one is filled first.
    for path, mode in reversed(modes):
        if path not in gone:
            os.chmod(path, mode)
