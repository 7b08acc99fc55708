"""korvex_engine: the compiled core of a hybrid (text + vector) document-search library.

The index classes live in extension modules under ``korvex_engine.indexes`` and the
package root; the small Python modules here are the records, persistence helpers,
engine registry and stop-word lists that those modules import by name.
"""

__version__ = "0.1.0"

from korvex_engine import _fork_wait  # noqa: E402,F401  (first: every fork from here on waits for our imports)
