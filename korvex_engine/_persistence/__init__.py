"""Directory and file helpers used by every index's save and load.

Saves are staged.  A save opens a scope (:func:`save_scope` here, ``korvex::SaveScope``
in the native modules); scopes opened while one is already open on the same thread
join it, so a composite index and the children whose ``save`` it calls make one save.
Inside a scope every file goes to a temporary name beside its final one, every byte is
checked as it is written and the file is flushed to disk; nothing visible changes.
When the outermost scope ends, the save is committed: the complete new directory is
exchanged with the old one in one rename (:mod:`.commit_exchange`) or, where that is
not available, the entries are renamed into place one by one (:mod:`.commit_staged`).
A failure before that point removes the temporary files and the directories the save
created; either way the directory is left as the last good save left it.

Loads refuse anything that is not a regular file before opening it (a FIFO would
block the read, a device would never end) and read settings files only up to a bound.

The parts: :mod:`.scopes` (which save a scope belongs to, how it ends),
:mod:`.commit_exchange`, :mod:`.commit_staged`, :mod:`.writing`, :mod:`.reading`, and
:mod:`.common` (what they share).
"""

from .common import PathLike, resolve_directory
from .reading import (
    MAX_SETTINGS_BYTES,
    check_npy_file,
    check_saved_files,
    guard_load,
    load_consistently,
    load_npy,
    read_bytes,
    read_config,
    read_json,
    read_npy_header,
    read_text,
    reject_legacy_pickle,
    require_regular_file,
    saved_kind,
)
from .scopes import _stack, begin_save, end_save, save_scope, watch_writes
from .writing import (
    make_directory,
    remove_path,
    write_bytes,
    write_config,
    write_directory,
    write_file_with,
    write_npy,
    write_text,
)

__all__ = [
    "MAX_SETTINGS_BYTES",
    "PathLike",
    "begin_save",
    "check_npy_file",
    "check_saved_files",
    "end_save",
    "guard_load",
    "load_consistently",
    "load_npy",
    "make_directory",
    "read_bytes",
    "read_config",
    "read_json",
    "read_npy_header",
    "read_text",
    "reject_legacy_pickle",
    "remove_path",
    "require_regular_file",
    "resolve_directory",
    "save_scope",
    "saved_kind",
    "watch_writes",
    "write_bytes",
    "write_config",
    "write_directory",
    "write_file_with",
    "write_npy",
    "write_text",
]
