"""SQL statement builders, identifier check and chunking."""
import pytest

from korvex_engine import _sql
from korvex_engine._sql import AddColumn, Query, SQL_CHUNK, Update, chunks, validate_identifier

TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


def test_module_constants():
    assert SQL_CHUNK == 500
    assert _sql._IDENTIFIER_RE.pattern == "^[A-Za-z_][A-Za-z0-9_]*$"


def test_worked_select_example():
    q = (
        Query("metadata", "m")
        .select("m.position")
        .join("docs d", "d.position = m.position")
        .where("(m.year > ?)", 2020)
        .order_by("m.position")
        .limit(10)
    )
    assert q.build() == (
        "SELECT m.position FROM metadata m JOIN docs d ON d.position = m.position "
        "WHERE (m.year > ?) ORDER BY m.position LIMIT ?",
        [2020, 10],
    )


@pytest.mark.parametrize(
    "alias, text", [(None, "SELECT * FROM t"), ("x", "SELECT * FROM t x"), ("", "SELECT * FROM t")]
)
def test_query_alias(alias, text):
    assert Query("t", alias).build() == (text, [])


def test_clause_order_is_fixed_whatever_the_call_order():
    q = Query("t").limit(3).order_by("a", "b").group_by("g").where("a = ?", 1).where_in("c", [2, 3]).where("b > ?", 4)
    q.select("a").join("u", "u.k = t.k").join("v", "v.k = t.k")
    assert q.build() == (
        "SELECT a FROM t JOIN u ON u.k = t.k JOIN v ON v.k = t.k "
        "WHERE a = ? AND c IN (?,?) AND b > ? GROUP BY g ORDER BY a, b LIMIT ?",
        [1, 2, 3, 4, 3],
    )


def test_second_select_group_and_order_replace():
    q = Query("t").select("a").select("b", "c").group_by("x").group_by("y").order_by("x").order_by("z")
    assert q.build()[0] == "SELECT b, c FROM t GROUP BY y ORDER BY z"
    assert Query("t").select().build()[0] == "SELECT  FROM t"


def test_where_in_copies_values_and_empty_list():
    values = [1, 2]
    q = Query("t").where_in("c", values)
    values.append(3)
    assert q.build() == ("SELECT * FROM t WHERE c IN (?,?)", [1, 2])
    assert Query("t").where_in("c", []).build() == ("SELECT * FROM t WHERE c IN ()", [])


def test_build_twice_gives_equal_distinct_lists_and_limit_stays_out_of_params():
    q = Query("t").where("a = ?", 1).limit(5)
    first, second = q.build(), q.build()
    assert first == second and first[1] is not second[1]
    assert q._params == [1] and q._limit == 5


@pytest.mark.parametrize("n, bound", [(0, 0), (2.9, 2), (True, 1), (-1, -1)])
def test_limit_int_rule(n, bound):
    text, params = Query("t").limit(n).build()
    assert text.endswith("LIMIT ?") and params == [bound] and type(params[0]) is int


@pytest.mark.parametrize(
    "call, name, expected, got",
    [
        (lambda: Query(b"t"), "table", "str", "bytes"),
        (lambda: Query("t", 5), "alias", "str", "int"),
        (lambda: Query("t").join("u", None), "on", "str", "NoneType"),
        (lambda: Query("t").where(1), "condition", "str", "int"),
        (lambda: Query("t").where_in("c", (1, 2)), "values", "list", "tuple"),
        (lambda: Query("t").limit("5"), "n", "int", "str"),
        (lambda: Update(None), "table", "str", "NoneType"),
        (lambda: AddColumn("t", 1), "column", "str", "int"),
        (lambda: validate_identifier(b"a"), "name", "str", "bytes"),
        (lambda: chunks((1, 2), 1), "seq", "list", "tuple"),
        (lambda: chunks([1], "2"), "size", "int", "str"),
    ],
)
def test_argument_types(call, name, expected, got):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == TYPE_MSG.format(name, expected, got)


def test_non_str_select_item_fails_at_build():
    with pytest.raises(TypeError):
        Query("t").select(1).build()


def test_update_worked_example_and_placeholder_order():
    assert Update("t").set(a=1, b=2).where("id = ?", 7).build() == ("UPDATE t SET a = ?, b = ? WHERE id = ?", [1, 2, 7])
    # The values follow the placeholders even when a set comes after a where.
    u = Update("t").set(a=1).where("id = ?", 7).set(b=2).where("k = ?", 8)
    assert u.build() == ("UPDATE t SET a = ?, b = ? WHERE id = ? AND k = ?", [1, 2, 7, 8])
    assert Update("t").set(a=1).build() == ("UPDATE t SET a = ?", [1])
    assert Update("t").build()[0] == "UPDATE t SET "


def test_update_build_hands_out_its_own_list():
    u = Update("t").set(a=1)
    _, params = u.build()
    assert params is u._params


def test_update_runs_in_sqlite():
    import sqlite3

    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE t (id INTEGER, a, b)")
    db.execute("INSERT INTO t VALUES (7, 0, 0), (8, 0, 0)")
    db.execute(*Update("t").where("id = ?", 7).set(a=1, b="x").build())
    assert db.execute("SELECT * FROM t ORDER BY id").fetchall() == [(7, 1, "x"), (8, 0, 0)]


def test_add_column():
    assert AddColumn("metadata", "category").build() == "ALTER TABLE metadata ADD COLUMN category"


@pytest.mark.parametrize("name", ["_", "a", "A_1", "snake_case_9"])
def test_valid_identifiers(name):
    assert validate_identifier(name) is None


@pytest.mark.parametrize("name", ["", "1a", "a b", "a.b", "a-b", 'a"b', "é", "a\n", "\na", "a\x00", "a;", "ａ"])
def test_invalid_identifiers(name):
    with pytest.raises(ValueError) as err:
        validate_identifier(name)
    assert str(err.value) == f"Invalid identifier {name!r}: must match ^[A-Za-z_][A-Za-z0-9_]*$."


@pytest.mark.parametrize(
    "seq, size, out",
    [
        ([1, 2, 3, 4, 5], 2, [[1, 2], [3, 4], [5]]),
        ([], 3, []),
        ([1, 2, 3], 2.5, [[1, 2], [3]]),
        ([1, 2, 3], -1, []),
        ([1, 2, 3], 10**30, [[1, 2, 3]]),
        (list(range(1001)), SQL_CHUNK, [list(range(500)), list(range(500, 1000)), [1000]]),
    ],
)
def test_chunks(seq, size, out):
    assert list(chunks(seq, size)) == out


def test_chunks_is_lazy():
    gen = chunks([1], 0)  # no error at the call
    with pytest.raises(ValueError):
        next(gen)
    seq = [1, 2, 3]
    gen = chunks(seq, 2)
    seq[0] = "x"  # slices are cut at each step, length fixed at the first
    assert next(gen) == ["x", 2]
    seq.append(4)
    assert list(gen) == [[3, 4]]  # range was fixed at length 3
    assert iter(gen) is gen
