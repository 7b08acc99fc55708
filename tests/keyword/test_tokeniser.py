"""How texts become terms: Unicode word characters, lower-casing, stop words."""

import re
import sys

import pytest


@pytest.mark.parametrize(
    "text, lang, expected",
    [
        ("Hello, World_1!", None, {"hello", "world_1"}),
        ("a-b c.d", None, {"a", "b", "c", "d"}),
        ("the cat the", None, {"the", "cat"}),
        ("the cat the", "english", {"cat"}),
        ("İstanbul", None, {"i", "stanbul"}),
        ("KİLİM", None, {"ki", "li", "m"}),
        ("ΟΔΟΣ", None, {"οδοσ"}),  # capital sigma is always σ, also word-final
        ("x²", None, {"x²"}),
        ("naïve café", None, {"naïve", "café"}),
        ("cafe\u0301", None, {"cafe"}),  # a combining mark ends the run
        ("", None, set()),
        ("... !!! ---", None, set()),
        ("𝔘𝔫𝔦𝔠𝔬𝔡𝔢 ＡＢＣ", None, {"𝔘𝔫𝔦𝔠𝔬𝔡𝔢", "ａｂｃ"}),  # 4-byte and fullwidth letters
        ("x" * 5000, None, {"x" * 5000}),
    ],
)
def test_terms_of_text(terms_of, text, lang, expected):
    assert terms_of(text, lang) == expected


def test_every_code_point_follows_the_word_class_and_lower_casing(Index, postings):
    chars = [chr(c) for c in range(sys.maxunicode + 1)]
    text = " ".join(chars)
    index = Index(None)
    index.fit([text])
    words = re.findall(r"\w", text)
    expected = {"i" if c == "\u0130" else c.lower() for c in words}
    assert set(postings(index)) == expected


def test_stop_words_are_lower_cased_and_compared_by_bytes(Index, impl, terms_of, monkeypatch):
    monkeypatch.setattr(impl, "load_stopwords", lambda lang: ["The", "AND", "Straße"])
    assert terms_of("the AND and straße cat", "custom") == {"cat"}


def test_no_stop_words_without_a_language(Index, impl, monkeypatch):
    def refuse(lang):
        raise AssertionError("must not be called")

    monkeypatch.setattr(impl, "load_stopwords", refuse)
    index = Index(None)
    assert index.stopwords_lang is None
    index.fit(["the cat"])
    assert index.vocab_size == 2


def test_empty_stop_word_list_keeps_every_term(Index, impl, monkeypatch):
    monkeypatch.setattr(impl, "load_stopwords", lambda lang: [])
    index = Index("none-at-all")
    index.fit(["the cat"])
    assert index.vocab_size == 2


class _EncodesToStr:
    def lower(self):
        return self

    def encode(self, encoding):
        return "not bytes"


def _raise_lookup(lang):
    raise LookupError(lang)


@pytest.mark.parametrize(
    "loader, error",
    [
        (lambda lang: ["ok", 3], AttributeError),  # an int has no lower()
        (lambda lang: [_EncodesToStr()], TypeError),  # encode must give bytes
        (_raise_lookup, LookupError),
        (lambda lang: 5, TypeError),  # not iterable
    ],
)
def test_stop_word_errors_propagate_from_the_constructor(Index, impl, monkeypatch, loader, error):
    monkeypatch.setattr(impl, "load_stopwords", loader)
    with pytest.raises(error):
        Index("x")


def test_unknown_language_error_propagates(Index):
    with pytest.raises(ValueError):
        Index("klingon")
