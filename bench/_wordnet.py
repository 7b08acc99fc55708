"""Real-text benchmark data: WordNet 3.0 from Debian's `wordnet-base` package
(`apt-get install wordnet-base`, files under /usr/share/wordnet).

One document per synset: its lemmas and its definition, usage examples removed
(about 117,000 documents). Queries are the synsets' usage examples; the relevant
document of a query is its source synset.

Run directly to print the corpus size: python -P bench/_wordnet.py
"""

from __future__ import annotations

import random
import re
from pathlib import Path

WORDNET_DIR = Path("/usr/share/wordnet")
_PARTS = ("noun", "verb", "adj", "adv")
_QUOTED = re.compile(r'"([^"]*)"')


def synsets(directory: Path = WORDNET_DIR):
    """(document text, [usage examples]) per synset, in file order."""
    out = []
    for part in _PARTS:
        path = Path(directory) / f"data.{part}"
        if not path.exists():
            raise SystemExit(f"{path} not found: install Debian's wordnet-base package")
        with open(path, encoding="latin-1") as fh:
            for line in fh:
                if line.startswith("  "):  # licence header
                    continue
                head, _, gloss = line.partition(" | ")
                fields = head.split()
                n_words = int(fields[3], 16)
                lemmas = [fields[4 + 2 * i].replace("_", " ") for i in range(n_words)]
                examples = _QUOTED.findall(gloss)
                definition = _QUOTED.sub("", gloss)
                definition = re.sub(r"(\s*;\s*)+", "; ", definition).strip(" ;\n")
                out.append(("; ".join(lemmas) + ": " + definition, [e.strip() for e in examples if e.strip()]))
    return out


def corpus_and_queries(n_docs: int = 100_000, n_queries: int = 1_000, seed: int = 20240611):
    """`n_docs` documents (a seeded sample of the synsets, in file order) and
    `n_queries` usage examples drawn from them, with the position of each query's
    source document."""
    rng = random.Random(seed)
    all_synsets = synsets()
    n_docs = min(n_docs, len(all_synsets))
    chosen = sorted(rng.sample(range(len(all_synsets)), n_docs))
    docs = [all_synsets[i][0] for i in chosen]
    pool = [(pos, ex) for pos, i in enumerate(chosen) for ex in all_synsets[i][1]]
    picked = rng.sample(pool, min(n_queries, len(pool)))
    queries = [ex for _, ex in picked]
    relevant = [pos for pos, _ in picked]
    return docs, queries, relevant


if __name__ == "__main__":
    s = synsets()
    print(f"{len(s)} synsets, {sum(len(e) for _, e in s)} usage examples")
    print("example document:", s[0][0][:120])
