"""Stop-word lists for the text indexes."""

from __future__ import annotations

from typing import Optional

# A standard English list (function words, pronouns, auxiliaries and their
# contractions without the apostrophe, as the \w+ tokenisers split them).
_ENGLISH = (
    "a about above after again against all am an and any are aren as at be because been "
    "before being below between both but by can cannot could couldn d did didn do does "
    "doesn doing don down during each few for from further had hadn has hasn have haven "
    "having he her here hers herself him himself his how i if in into is isn it its itself "
    "just ll m ma me mightn more most mustn my myself needn no nor not now o of off on once "
    "only or other our ours ourselves out over own re s same shan she should shouldn so "
    "some such t than that the their theirs them themselves then there these they this "
    "those through to too under until up ve very was wasn we were weren what when where "
    "which while who whom why will with won would wouldn y you your yours yourself yourselves"
).split()

_LISTS = {"english": tuple(_ENGLISH), "en": tuple(_ENGLISH)}


def load_stopwords(language: Optional[str]):
    """The stop words of ``language`` as a tuple of str; None gives no stop words."""
    if language is None:
        return ()
    if not isinstance(language, str):
        raise TypeError(f"language must be a str or None, got {type(language).__name__}")
    words = _LISTS.get(language.lower())
    if words is None:
        raise ValueError(f"No stop-word list for language {language!r}; known: {sorted(_LISTS)}")
    return words
