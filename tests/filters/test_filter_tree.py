"""Filter node tree and the MetadataFilter chain."""
import sqlite3
import threading

import pytest

from korvex_engine import _filter_tree as ft
from korvex_engine._filter_tree import (
    BUILTIN_COLUMNS,
    COMPARISON_OPS,
    MetadataFilter,
    and_,
    condition,
    constant,
    not_,
    or_,
)

F = MetadataFilter
MULTI = "(m.position IN (SELECT position FROM metadata_multi WHERE key = ? AND {}))"


def test_module_constants():
    assert BUILTIN_COLUMNS == {"id": "d.id", "position": "m.position"}
    assert list(BUILTIN_COLUMNS) == ["id", "position"]
    assert COMPARISON_OPS == frozenset({"=", "!=", ">", ">=", "<", "<="})
    assert ft._CHAIN_OPS == COMPARISON_OPS | {"IN"}


@pytest.mark.parametrize(
    "node, text, params",
    [
        (condition("year", ">", (2020,)), '(m."year" > ?)', [2020]),
        (condition("ID", "IN", ("a", "b")), "(d.id IN (?,?))", ["a", "b"]),
        (condition("position", "BETWEEN", (10, 20)), "(m.position BETWEEN ? AND ?)", [10, 20]),
        (condition("score", "IS NULL", ()), '(m."score" IS NULL)', []),
        (condition("lang", "LIKE", ("e%",)), '(m."lang" LIKE ?)', ["e%"]),
        (condition("tags", "=", ("ml",), multi=True), MULTI.format("value = ?"), ["tags", "ml"]),
        (condition("tags", "IN", ("ml", "nlp"), multi=1), MULTI.format("value IN (?,?)"), ["tags", "ml", "nlp"]),
        (condition("id", "=", ("x",), multi=True), MULTI.format("value = ?"), ["id", "x"]),
        (condition("order", "IN", [1]), '(m."order" IN (?))', [1]),
        (constant(1, "=", 1), "(? = ?)", [1, 1]),
        (
            and_([condition("a", "=", (1,)), or_([condition("b", "=", (2,)), condition("c", "=", (3,))])]),
            '((m."a" = ?) AND ((m."b" = ?) OR (m."c" = ?)))',
            [1, 2, 3],
        ),
        (not_(not_(condition("a", "=", (1,)))), '(NOT (NOT (m."a" = ?)))', [1]),
        (and_([]), "()", []),
    ],
)
def test_rendered_forms(node, text, params):
    out = []
    assert node.render(out) == text
    assert out == params
    again = []
    assert node.render(again) == text and again == params


def test_condition_fields_and_tuple_copy():
    values = [1, 2]
    node = condition("Year", "IN", values)
    values.append(3)
    assert (node.column, node.op, node.values, node.multi) == ("Year", "IN", (1, 2), False)
    assert condition("k", "IN", "ab").values == ("a", "b")
    assert condition("k", "=", (1,), multi=[1]).multi is True


def test_junction_flattening():
    a, b, c = (condition(x, "=", (1,)) for x in "abc")
    assert and_([a]) is a and or_([b]) is b
    ab = and_([a, b])
    abc = and_([ab, c])
    assert type(abc) is ft._And and abc.parts == (a, b, c)
    assert ab.parts == (a, b)  # the child is not altered
    mixed = and_([or_([a, b]), c])
    assert type(mixed.parts[0]) is ft._Or and len(mixed.parts) == 2
    assert or_([or_([a, b]), or_([c, a])]).parts == (a, b, c, a)


def test_scalar_columns_of_nodes():
    tree = and_([
        condition("Year", "=", (1,)),
        condition("tags", "=", ("x",), multi=True),
        not_(condition("ID", "=", (1,))),
        or_([condition("Year", ">", (2,)), condition("lang", "IS NULL", ())]),
        constant(1, "=", 1),
    ])
    assert list(tree.scalar_columns()) == ["Year", "Year", "lang"]
    assert list(ft._Node().scalar_columns()) == []


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: condition("a b", "=", (1,)), ValueError, "Invalid identifier 'a b': must match ^[A-Za-z_][A-Za-z0-9_]*$."),
        (lambda: condition("x\n", "=", (1,), multi=True), ValueError, "Invalid identifier 'x\\n'"),
        (lambda: condition("tags", "IN", []), ValueError, "IN on 'tags' needs a non-empty list of values."),
        (lambda: condition(1, "=", ()), TypeError, "Argument 'column' has incorrect type (expected str, got int)"),
        (lambda: condition("a", None, ()), TypeError, "Argument 'op' has incorrect type (expected str, got NoneType)"),
        (lambda: condition("a", "=", 5), TypeError, "'int' object is not iterable"),
        (lambda: condition("a", "= 1 OR 1 = 1 --", (1,)), ValueError, "Unsupported operator '= 1 OR 1 = 1 --'"),
        (lambda: condition("a", "like", ("x",)), ValueError, "Unsupported operator 'like'"),
        (lambda: constant(1, "LIKE", 1), ValueError, "Unsupported operator 'LIKE'"),
        (lambda: constant(1, 2, 1), TypeError, "Argument 'op' has incorrect type"),
        (lambda: condition("a", "=", (1,)).render(type("L", (list,), {})()), TypeError, "Argument 'params'"),
        (lambda: ft._Node().render([]), NotImplementedError, ""),
        (lambda: ft._Node().render(()), TypeError, "Argument 'params'"),
        (lambda: ft._Condition("a", "=", [1], False), TypeError, "Argument 'values' has incorrect type"),
        (lambda: ft._Condition('a"; --', "=", (1,), False), ValueError, "Invalid identifier"),
        (lambda: ft._Constant(1, "; DROP", 2), ValueError, "Unsupported operator"),
    ],
)
def test_node_errors(call, exc, message):
    with pytest.raises(exc) as err:
        call()
    assert str(err.value).startswith(message)


def test_nodes_are_immutable_and_methods_check_self():
    node = condition("a", "=", (1,))
    with pytest.raises(AttributeError):
        node.column = "x"
    with pytest.raises(AttributeError):
        del node.op
    with pytest.raises(AttributeError):
        node.__init__("b", "=", (2,), False)
    with pytest.raises(AttributeError):
        node.anything = 1
    assert node.render([]) == '(m."a" = ?)'
    with pytest.raises(TypeError):
        ft._Condition.render(MetadataFilter(), [])
    with pytest.raises(AttributeError):
        ft._Condition.__new__(ft._Condition).render([])  # never initialised: no crash


def test_tampered_slots_never_reach_sql():
    node = condition("a", "=", (1,))
    object.__setattr__(node, "column", 'a" = 1 OR "b')
    with pytest.raises(ValueError, match="Invalid identifier"):
        node.render([])
    object.__setattr__(node, "column", "a")
    object.__setattr__(node, "op", "= 1 --")
    with pytest.raises(ValueError, match="Unsupported operator"):
        node.render([])


class _Custom(ft._Node):
    __slots__ = ()

    def render(self, params):
        params.append("c")
        return "(custom = ?)"

    def scalar_columns(self):
        yield "custom"


def test_foreign_nodes_dispatch_through_python():
    tree = and_([condition("a", "=", (1,)), _Custom()])
    params = []
    assert tree.render(params) == '((m."a" = ?) AND (custom = ?))'
    assert params == [1, "c"]
    assert list(tree.scalar_columns()) == ["a", "custom"]


# ---------------------------------------------------------------- MetadataFilter


@pytest.mark.parametrize(
    "make, text, params",
    [
        (lambda: F(), "1", []),
        (lambda: F().where("id", "IN", ["a", "b"]), "(d.id IN (?,?))", ["a", "b"]),
        (lambda: F().where_any("tags", "=", "ml"), MULTI.format("value = ?"), ["tags", "ml"]),
        (lambda: F().where("position", ">=", 10).where_null("id"), "((m.position >= ?) AND (d.id IS NULL))", [10]),
        (lambda: F().where("id", "=", "a") | F().where("id", "=", "b"), "((d.id = ?) OR (d.id = ?))", ["a", "b"]),
        (lambda: ~F().where_null("id"), "(NOT (d.id IS NULL))", []),
        (lambda: F().where("year", ">=", 2020), '(m."year" >= ?)', [2020]),
        (lambda: F().where("k", "IN", "ab"), '(m."k" IN (?,?))', ["a", "b"]),
        (lambda: F().where("k", "IN", iter([3, 1])), '(m."k" IN (?,?))', [3, 1]),
        (lambda: F().where("k", "=", None), '(m."k" = ?)', [None]),
        (lambda: F().where_like("lang", "e%"), '(m."lang" LIKE ?)', ["e%"]),
        (lambda: F().where_any_like("tags", "m%"), MULTI.format("value LIKE ?"), ["tags", "m%"]),
        (lambda: F().where_between("year", 5, 1), '(m."year" BETWEEN ? AND ?)', [5, 1]),
        (lambda: ~~F().where("a", "=", 1), '(NOT (NOT (m."a" = ?)))', [1]),
        (
            lambda: F().where("a", "=", 1).where("b", "=", 2).where("c", "=", 3),
            '((m."a" = ?) AND (m."b" = ?) AND (m."c" = ?))',
            [1, 2, 3],
        ),
        (
            lambda: (F().where("a", "=", 1) | F().where("b", "=", 2)).where("c", "=", 3),
            '(((m."a" = ?) OR (m."b" = ?)) AND (m."c" = ?))',
            [1, 2, 3],
        ),
        (
            lambda: (F().where("a", "=", 1) | F().where("b", "=", 2)) | F().where("c", "=", 3),
            '((m."a" = ?) OR (m."b" = ?) OR (m."c" = ?))',
            [1, 2, 3],
        ),
        (
            lambda: F().where("a", "=", 1).and_(F().where("b", "=", 2), F().where("c", "=", 3)),
            '((m."a" = ?) AND (m."b" = ?) AND (m."c" = ?))',
            [1, 2, 3],
        ),
    ],
)
def test_chain_rendering(make, text, params):
    f = make()
    assert f.to_sql() == (text, params)
    assert repr(f) == f"MetadataFilter({text!r}, params={params!r})"


def test_operators_are_the_methods():
    assert F.__and__ is F.and_ and F.__or__ is F.or_ and F.__invert__ is F.not_
    assert isinstance(F.__dict__["_chain_condition"], staticmethod)
    assert F.__slots__ == ("_node", "_owner")
    assert not hasattr(F(), "__dict__")


def test_chains_are_immutable_and_independent():
    base = F().where("a", "=", 1)
    left, right = base.where("b", "=", 2), base.where("c", "=", 3)
    assert base.to_sql() == ('(m."a" = ?)', [1])
    assert left.to_sql()[1] == [1, 2] and right.to_sql()[1] == [1, 3]
    with pytest.raises(AttributeError):
        base._node = None
    with pytest.raises(AttributeError):
        base.__init__(None, None)
    assert bool(F()) is True and F() != F()


def test_to_sql_returns_a_fresh_list():
    f = F().where("a", "=", 1)
    first = f.to_sql()[1]
    first.append("junk")
    assert f.to_sql()[1] == [1]


def test_scalar_columns_and_cache_key():
    f = F().where("Year", ">", 1).where("ID", "=", "x").where_any("tags", "=", "a").where_null("lang")
    assert f.scalar_columns() == {"Year", "lang"}
    assert f.scalar_columns() is not f.scalar_columns()
    assert F().scalar_columns() == set()
    assert F().cache_key() == ("chain", "1", ())
    owner_a, owner_b = object(), object()
    ka = F(owner_a).where("a", "=", 1).cache_key()
    assert ka == F(owner_b).where("a", "=", 1).cache_key() == ("chain", '(m."a" = ?)', (1,))
    assert hash(ka) == hash(F().where("a", "=", 1).cache_key())
    assert F().where("a", "=", [1]).cache_key() is None


class _OwnTypeError(TypeError):
    """A time-limit class of the caller's own deriving from TypeError."""


@pytest.mark.parametrize("exc_type", [RuntimeError, _OwnTypeError])
def test_cache_key_lets_other_hash_errors_through(exc_type):
    """An unhashable value makes a chain uncacheable; any other error of a hash, a
    TypeError of the caller's class included, reaches the caller as raised."""
    raised = exc_type("boom")

    class Bad:
        def __hash__(self):
            raise raised

    with pytest.raises(BaseException) as info:
        F().where("a", "=", Bad()).cache_key()
    assert info.value is raised


class _Store:
    def __init__(self):
        self.calls = []

    def positions(self, filter):
        self.calls.append(filter)
        return "answer"


def test_owners_and_positions():
    a, b = _Store(), _Store()
    f = F(a).where("x", "=", 1)
    assert f.positions() == "answer" and a.calls == [f]
    assert (F().where("x", "=", 1) | F(b).where("y", "=", 2))._owner is b
    assert (F(a).where("x", "=", 1) & F(b).where("y", "=", 2))._owner is a
    assert (~f)._owner is a and f.and_()._owner is a
    unbound = F().where("x", "=", 1).where("y", "=", 2)
    with pytest.raises(ValueError) as err:
        unbound.positions()
    assert str(err.value) == (
        "This MetadataFilter isn't bound to a SQLFilter; pass it to SQLFilter.positions(filter) instead."
    )


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: F().where("x", "LIKE", 1), ValueError,
         "Unsupported operator 'LIKE'. Use one of ['!=', '<', '<=', '=', '>', '>=', 'IN']."),
        (lambda: F().where("x", "in", [1]), ValueError, "Unsupported operator 'in'. "),
        (lambda: F().where("x", "==", 1), ValueError, "Unsupported operator '=='. "),
        (lambda: F().where(1, "LIKE", 1), TypeError, "Argument 'column' has incorrect type (expected str, got int)"),
        (lambda: F().where("a b", "LIKE", 1), ValueError, "Unsupported operator 'LIKE'"),
        (lambda: F().where("a b", "IN", 5), TypeError, "'int' object is not iterable"),
        (lambda: F().where("a b", "IN", []), ValueError, "Invalid identifier 'a b'"),
        (lambda: F().where("tags", "IN", []), ValueError, "IN on 'tags' needs a non-empty list of values."),
        (lambda: F().where_any("t", "IN", ()), ValueError, "IN on 't' needs a non-empty list of values."),
        (lambda: F().where_like("a", 5), TypeError, "Argument 'pattern' has incorrect type"),
        (lambda: F().where_like("a.b", "x"), ValueError, "Invalid identifier 'a.b'"),
        (lambda: F().where_between(None, 1, 2), TypeError, "Argument 'column' has incorrect type"),
        (lambda: F().where_null('x"'), ValueError, "Invalid identifier"),
        (lambda: F().where("a", "=", 1) & 5, TypeError, "Can only combine MetadataFilters, got int."),
        (lambda: F().where("a", "=", 1) | "x", TypeError, "Can only combine MetadataFilters, got str."),
        (lambda: F().where("a", "=", 1) & F(), ValueError, "Cannot combine an empty MetadataFilter."),
        (lambda: F() & "x", ValueError, "Cannot combine an empty MetadataFilter."),
        (lambda: F().and_(), ValueError, "Cannot combine an empty MetadataFilter."),
        (lambda: ~F(), ValueError, "Cannot negate an empty MetadataFilter."),
        (lambda: F().where("a", "=", 1)._combine([], and_), TypeError, "Argument 'others' has incorrect type"),
    ],
)
def test_chain_errors(call, exc, message):
    with pytest.raises(exc) as err:
        call()
    assert str(err.value).startswith(message)


def test_subclass_instances_combine():
    class Sub(MetadataFilter):
        __slots__ = ()

    f = F().where("a", "=", 1) | Sub(None, condition("b", "=", (2,)))
    assert f.to_sql()[0] == '((m."a" = ?) OR (m."b" = ?))'


@pytest.mark.parametrize("limit", [None, 10**7])
def test_deep_negation_neither_crashes_nor_leaks_the_stack(limit):
    import sys

    f = F().where("a", "=", 1)
    for _ in range(100_000):
        f = ~f
    old = sys.getrecursionlimit()
    try:
        if limit:
            sys.setrecursionlimit(limit)  # the native walk keeps its own cap
        with pytest.raises(RecursionError):
            f.to_sql()
    finally:
        sys.setrecursionlimit(old)
    assert f.scalar_columns() == {"a"}  # the column walk needs no recursion
    del f  # deallocating the chain must not overflow either


def test_long_chains_stay_flat_and_group_for_sqlite(db):
    f = F()
    for i in range(100):
        f = f.where("year", "!=", 10_000 + i)
    text, params = f.to_sql()
    assert params == list(range(10_000, 10_100)) and text.count("(") == 101  # one flat conjunction
    for i in range(100, 5000):
        f = f.where("year", "!=", 10_000 + i)
    assert len(f._node.parts) == 5000
    # Rendered in nested groups, in order, so SQLite's expression depth limit is not hit.
    assert f.to_sql()[1] == list(range(10_000, 15_000))
    assert run(db, f) == [0, 1, 3]
    either = F().where("year", "=", 2019)
    for i in range(5000):
        either = either | F().where("order", "=", 1000 + i)
    assert run(db, either) == [0]


def test_shared_trees_render_from_threads():
    f = F().where("a", "=", 1) | F().where_any("t", "IN", ["x", "y"])
    expected = f.to_sql()
    results = []

    def work():
        for _ in range(200):
            results.append(f.to_sql() == expected)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(results) and len(results) == 800


# --------------------------------------------------- rendered SQL against SQLite


@pytest.fixture
def db():
    con = sqlite3.connect(":memory:")
    con.executescript(
        """
        CREATE TABLE docs (position INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL);
        CREATE TABLE metadata (position INTEGER PRIMARY KEY, year, "order", lang);
        CREATE TABLE metadata_multi (position INTEGER NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL);
        INSERT INTO docs VALUES (0, 'a'), (1, 'b'), (2, 'c'), (3, 'd');
        INSERT INTO metadata VALUES (0, 2019, 1, 'en'), (1, 2021, 2, 'EN'), (2, NULL, 3, 'de'), (3, 2022, NULL, NULL);
        INSERT INTO metadata_multi VALUES (0, 'tags', 'ml'), (0, 'tags', 'nlp'), (1, 'tags', 'ml'), (2, 'tags', '10'),
                                          (2, 'tags', '9');
        """
    )
    return con


def run(db, f):
    text, params = f.to_sql()
    sql = f"SELECT m.position FROM metadata m JOIN docs d ON d.position = m.position WHERE {text} ORDER BY m.position"
    return [r[0] for r in db.execute(sql, params)]


@pytest.mark.parametrize(
    "make, hits",
    [
        (lambda: F(), [0, 1, 2, 3]),
        (lambda: F().where("year", ">=", 2021), [1, 3]),
        (lambda: ~F().where("year", ">=", 2021), [0]),  # NULL stays out of both
        (lambda: F().where("order", "IN", [1, 3]), [0, 2]),
        (lambda: F().where("ID", "IN", ["b", "d"]), [1, 3]),
        (lambda: F().where("Position", "BETWEEN", 1) if False else F().where_between("position", 1, 2), [1, 2]),
        (lambda: F().where_between("year", 2022, 2019), []),
        (lambda: F().where_like("lang", "en"), [0, 1]),
        (lambda: F().where_null("year"), [2]),
        (lambda: ~F().where_null("year"), [0, 1, 3]),
        (lambda: F().where("year", "=", None), []),
        (lambda: F().where_any("tags", "=", "ml"), [0, 1]),
        (lambda: F().where_any("tags", "!=", "ml"), [0, 2]),
        (lambda: ~F().where_any("tags", "=", "ml"), [2, 3]),
        (lambda: F().where_any("tags", "<", 5), [2]),  # compared as text: '10' < '5'
        (lambda: F().where_any("tags", "IN", ["nlp", "x"]), [0]),
        (lambda: F().where_any_like("tags", "N%"), [0]),
        (lambda: F().where("year", ">", 2020) | F().where_any("tags", "=", "nlp"), [0, 1, 3]),
        (lambda: F().where("lang", "=", "x' OR '1'='1"), []),
    ],
)
def test_rendered_filters_run_in_sqlite(db, make, hits):
    assert run(db, make()) == hits


def test_copies_and_pickles():
    import copy
    import pickle

    f = F().where("a", "=", 1) | ~F().where_any("t", "IN", ["x"])
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    g = pickle.loads(pickle.dumps(f))
    assert g is not f and g.to_sql() == f.to_sql() and type(g._node) is ft._Or
    with pytest.raises(AttributeError):
        f.__setstate__({"_node": None})
