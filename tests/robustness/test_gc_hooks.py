"""The collector's hooks of every native class: an instance whose constructor never
ran, or a constructed one, caught in a reference cycle is collected without a crash
and without leaving itself behind."""

PRELUDE = """
import importlib
import weakref

CLASSES = {
    "vector": ("korvex_engine.indexes._korvex_impl", "_KorvexCore"),
    "code_store": ("korvex_engine.indexes._korvex_impl", "_VectorStore"),
    "binary_stage": ("korvex_engine.kernels.core", "_CoreIndex"),
    "postings": ("korvex_engine.indexes._posting_impl", "_TextCore"),
    "hashmatch": ("korvex_engine.indexes._keyword_impl", "_HashMatchCore"),
    "relevance": ("korvex_engine.indexes._bm25_impl", "_RelevanceCore"),
    "hybrid": ("korvex_engine.indexes._braid_impl", "_BraidCore"),
    "streaming": ("korvex_engine.indexes._sharded_impl", "_StreamingCore"),
    "tuned_model": ("korvex_engine.tuning._depth_tuner", "TunedModel"),
    "tuner": ("korvex_engine.tuning._depth_tuner", "DepthTuner"),
}


def run(kind, constructed):
    module, name = CLASSES[kind]
    base = getattr(importlib.import_module(module), name)

    class Sub(base):
        if not constructed:
            def __init__(self):
                pass

    obj = Sub()
    obj.me = obj
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None
"""

# The two tuning classes need a model file to be constructed; their constructed
# cycles are covered by the tuning tests.
DEFAULT_CONSTRUCTIBLE = ["vector", "code_store", "binary_stage", "postings", "hashmatch", "relevance", "hybrid", "streaming"]
CASES = [
    (f"{kind}-{state}", f"run({kind!r}, {state == 'constructed'})\n", None)
    for state, kinds in [("uninitialised", DEFAULT_CONSTRUCTIBLE + ["tuned_model", "tuner"]),
                         ("constructed", DEFAULT_CONSTRUCTIBLE)]
    for kind in kinds
]


def test_cycle_collected(table, case):
    table.check(case)
