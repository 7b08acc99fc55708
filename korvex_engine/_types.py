"""Result and parameter records shared by the index modules."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, NamedTuple, Optional


# The two result records are named tuples: immutable, built with keywords, and about
# twice as quick to create as a frozen dataclass, which matters when a batched search
# builds one record per hit.
class SearchResult(NamedTuple):
    """One hit of a search: its 0-based place in the list, the document id and its score."""

    rank: int
    id: str
    score: float


class PredictionResult(NamedTuple):
    """Search depths predicted by the tuner for one corpus size, cutoff and speed preference."""

    text_k: int
    vector_k: int
    top_k: int
    expected_recall: Optional[float]


@dataclass(frozen=True, slots=True, eq=False)
class _Parameters:
    """The frozen quantisation of a vector index, held by reference so shards can share it.

    ``boundaries`` are the code store's per-dimension bucket edges and ``fit_values`` the
    binary stage's per-dimension medians.
    """

    boundaries: Any
    fit_values: Any


# Set by the compiled modules when one first needs it: a capsule holding the one type
# whose objects hold frozen positions (memory exported read-only, never as bytes), so
# that arrays frozen by one module are recognised by every other.
_frozen_block_type = None
