"""The README's figures and examples agree with what is built."""

import ast
import importlib
import re
from pathlib import Path

from korvex_engine._filter_parser import compile_filter

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
NUMBERS = {"sixteen": 16, "seventeen": 17, "eighteen": 18, "nineteen": 19, "twenty": 20}


def built_modules():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    return re.findall(r"^korvex_module\((\S+)", cmake, flags=re.M)


def test_the_module_count_is_the_number_built():
    modules = built_modules()
    said = re.search(r"C\+\+17 — (\w+) CPython 3\.11 extension", README).group(1)
    assert NUMBERS[said] == len(modules)
    for name in modules:
        importlib.import_module(name)


def test_the_overview_snippet_filters_only_on_its_own_metadata():
    box = README.split("## What is in the box", 1)[1].split("```", 2)[1]
    entry = ast.literal_eval(re.search(r"metadata=\[(\{.*?\})", box).group(1))
    text = re.search(r'filter="([^"]*)"', box).group(1)
    scalar = {k for k, v in entry.items() if not isinstance(v, list)}
    multi = {k for k, v in entry.items() if isinstance(v, list)}
    compile_filter(text, scalar, multi)


MARK = "<!-- runs in tests/foundation/test_readme.py -->"


def marked_blocks():
    blocks = []
    for part in README.split(MARK)[1:]:
        fence = re.match(r"\s*```python\n(.*?)\n```", part, flags=re.S)
        assert fence, "a marked README block must be a python code block right after the mark"
        blocks.append(fence.group(1))
    return blocks


def test_the_marked_snippets_run(tmp_path, monkeypatch):
    blocks = marked_blocks()
    assert blocks
    monkeypatch.chdir(tmp_path)
    for code in blocks:
        exec(compile(code, "README.md", "exec"), {"__name__": "readme"})


def test_every_write_call_is_shown_in_a_snippet_that_runs():
    calls = {name for code in marked_blocks() for name in re.findall(r"\bindex\.(\w+)\(", code)}
    assert {"add", "update", "update_metadata", "delete", "grant", "revoke", "search", "search_raw",
            "save"} <= calls
