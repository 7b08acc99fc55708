"""Directory and config-file helpers used by every index's save and load."""

from __future__ import annotations

import json
import os
import tempfile
from pathlib import Path
from typing import Any, Mapping, Optional, Union

PathLike = Union[str, os.PathLike]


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


def write_text_atomic(path: PathLike, text: str) -> None:
    """Write ``text`` to a temporary file beside ``path`` and rename it into place,
    so a crash never leaves a half-written file under the final name."""
    path = Path(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            fh.write(text)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def write_config(path: PathLike, mapping: Mapping[str, Any]) -> None:
    """Write ``mapping`` as a JSON object at ``path``, replacing any earlier file."""
    write_text_atomic(path, json.dumps(dict(mapping), indent=2))


def read_config(path: PathLike) -> dict:
    """Read a JSON object written by :func:`write_config`."""
    path = Path(path)
    with open(path, "r", encoding="utf-8") as fh:
        value = json.load(fh)
    if not isinstance(value, dict):
        raise ValueError(f"{path} does not hold a JSON object")
    return value


def reject_legacy_pickle(directory: PathLike, filename: str) -> None:
    """Refuse a legacy pickle file. Pickles can run arbitrary code, so the file is
    never opened, let alone unpickled."""
    raise ValueError(
        f"Refusing to load legacy pickle file {filename!r} in {str(directory)!r}: "
        "pickled files are not loaded. Re-create the index and save it again."
    )
