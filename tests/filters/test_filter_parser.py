"""Filter compiler: SQL WHERE text and $-operator dicts to MetadataFilter trees."""
import json
import random
import sqlite3

import pytest
import sqlglot
from sqlglot import exp

from korvex_engine import _filter_parser as fp
from korvex_engine._filter_parser import (
    FilterError,
    compile_filter,
    dict_to_condition,
    filter_cache_key,
    parse_filter,
)
from korvex_engine._filter_tree import MetadataFilter
from korvex_engine._filter_store import SQLFilter
from korvex_engine._guarded_index import FilteredIndex

SCALAR = {"year", "flag", "lang", "Category"}
MULTI = {"tags"}
MSUB = "(m.position IN (SELECT position FROM metadata_multi WHERE key = ? AND {}))"
RANGE_MSG = (
    "Range comparison {!r} is not supported on multi-valued column 'tags': its values are stored as text, "
    "so the result would compare strings, not numbers. Use =, !=, IN or LIKE."
)


def compile_(f, scalar=SCALAR, multi=MULTI, owner=None):
    return compile_filter(f, set(scalar), set(multi), owner)


def test_filter_error_is_a_value_error():
    assert FilterError.__bases__ == (ValueError,)
    assert FilterError.__module__ == "korvex_engine._filter_parser"
    assert FilterError.__doc__ == "A metadata filter is malformed, unsafe, or names an unknown column."


def test_constant_tables():
    assert list(fp._COMPARISONS.items()) == [
        (exp.EQ, "="), (exp.NEQ, "!="), (exp.GT, ">"), (exp.GTE, ">="), (exp.LT, "<"), (exp.LTE, "<=")
    ]
    assert fp._RANGE_OPS == frozenset({">", ">=", "<", "<="})
    assert fp._FLIPPED == {"=": "=", "!=": "!=", ">": "<", ">=": "<=", "<": ">", "<=": ">="}
    assert fp._ARITHMETIC == (exp.Add, exp.Sub, exp.Mul, exp.Div, exp.Mod)
    assert list(fp._DICT_COMPARISONS) == ["$eq", "$ne", "$gt", "$gte", "$lt", "$lte"]


@pytest.mark.parametrize(
    "text, sql, params",
    [
        ("year > 2020 AND (lang = 'en' OR lang = 'de')", '((m."year" > ?) AND ((m."lang" = ?) OR (m."lang" = ?)))',
         [2020, "en", "de"]),
        ("year = 1 AND flag = 2 AND lang = 'x'", '((m."year" = ?) AND (m."flag" = ?) AND (m."lang" = ?))', [1, 2, "x"]),
        ("year = 1 OR (flag = 2 OR lang = 'x')", '((m."year" = ?) OR (m."flag" = ?) OR (m."lang" = ?))', [1, 2, "x"]),
        ("NOT NOT year = 1", '(NOT (NOT (m."year" = ?)))', [1]),
        ("2020 < year", '(m."year" > ?)', [2020]),
        ("2020 >= year", '(m."year" <= ?)', [2020]),
        ("2020 = year", '(m."year" = ?)', [2020]),
        ("year <> 3", '(m."year" != ?)', [3]),
        ("YEAR > 2020", '(m."year" > ?)', [2020]),
        ('"Year" > 2020', '(m."year" > ?)', [2020]),
        ("category = 'x'", '(m."Category" = ?)', ["x"]),
        ("tags = 'a'", MSUB.format("value = ?"), ["tags", "a"]),
        ("tags != 'a'", MSUB.format("value != ?"), ["tags", "a"]),
        ("TAGS IN ('a', 'b')", MSUB.format("value IN (?,?)"), ["tags", "a", "b"]),
        ("tags LIKE 'a%'", MSUB.format("value LIKE ?"), ["tags", "a%"]),
        ("'a' IN tags", MSUB.format("value = ?"), ["tags", "a"]),
        ("1 = 1", "(? = ?)", [1, 1]),
        ("'a' = 'b'", "(? = ?)", ["a", "b"]),
        ("NULL = NULL", "(? = ?)", [None, None]),
        ("-1 < 2", "(? < ?)", [-1, 2]),
        ("year = -5", '(m."year" = ?)', [-5]),
        ("year = -2.5", '(m."year" = ?)', [-2.5]),
        ("year = 2.50", '(m."year" = ?)', [2.5]),
        ("year = 10", '(m."year" = ?)', [10]),
        ("year = -9223372036854775808", '(m."year" = ?)', [-(2**63)]),
        ("year = 9223372036854775807", '(m."year" = ?)', [2**63 - 1]),
        ("flag = TRUE", '(m."flag" = ?)', [1]),
        ("flag = FALSE", '(m."flag" = ?)', [0]),
        ("year = NULL", '(m."year" = ?)', [None]),
        ("year != NULL", '(m."year" != ?)', [None]),
        ("year IS NULL", '(m."year" IS NULL)', []),
        ("year IS NOT NULL", '(NOT (m."year" IS NULL))', []),
        ("year IN (1, 2, 2)", '(m."year" IN (?,?,?))', [1, 2, 2]),
        ("year NOT IN (1, 2)", '(NOT (m."year" IN (?,?)))', [1, 2]),
        ("NOT year IN (1, 2)", '(NOT (m."year" IN (?,?)))', [1, 2]),
        ("year BETWEEN 1 AND 5", '(m."year" BETWEEN ? AND ?)', [1, 5]),
        ("year NOT BETWEEN 1 AND 5", '(NOT (m."year" BETWEEN ? AND ?))', [1, 5]),
        ("lang LIKE 'e%'", '(m."lang" LIKE ?)', ["e%"]),
        ("lang NOT LIKE 'e%'", '(NOT (m."lang" LIKE ?))', ["e%"]),
        ("ID = 'doc-1'", "(d.id = ?)", ["doc-1"]),
        ("Position BETWEEN 1 AND 2", "(m.position BETWEEN ? AND ?)", [1, 2]),
        ("lang = 'it''s'", '(m."lang" = ?)', ["it's"]),
        ("  year = 1 -- trailing comment\n", '(m."year" = ?)', [1]),
        ("year = 0x10", '(m."year" = ?)', [16]),
    ],
)
def test_sql_text_compiles(text, sql, params):
    f = compile_(text)
    assert isinstance(f, MetadataFilter) and f._owner is None
    assert f.to_sql() == (sql, params)


@pytest.mark.parametrize(
    "text, message",
    [
        ("a = 1", "Unknown column 'a' in filter."),
        ("OTHER = 5", "Unknown column 'OTHER' in filter."),
        ("'a' < tags", RANGE_MSG.format(">")),
        ("tags >= 'a'", RANGE_MSG.format(">=")),
        ("year = other", "Expected a literal value, got 'other'."),
        ("year = (5)", "Expected a literal value, got '(5)'."),
        ("year = -'a'", "Expected a literal value, got \"-'a'\"."),
        ("year = - -5", "Expected a literal value, got '- -5'."),
        ("year = 6 + 1", "Arithmetic is not supported in a filter ('6 + 1'); compare a column with a literal."),
        ("price + 1 > 10", "Arithmetic is not supported in a filter ('price + 1'); compare a column with a literal."),
        ("year * 2 = 4", "Arithmetic is not supported in a filter ('year * 2'); compare a column with a literal."),
        ("5 = 6 + year", "Expected a column, got '5'. A condition compares one column with literal values."),
        ("'a' LIKE lang", "Expected a column, got \"'a'\". A condition compares one column with literal values."),
        ("year = lang", "Expected a literal value, got 'lang'."),
        ("'a' IN year", "'<value> IN year' only works on a multi-valued column; use 'year = <value>' for a scalar one."),
        ("'a' IN \"Year\"", "'<value> IN \"Year\"' only works on a multi-valued column; use '\"Year\" = <value>' for a scalar one."),
        ("year IN (SELECT 1)", "Subqueries are not allowed in a filter."),
        ("nosuch IN (SELECT 1)", "Subqueries are not allowed in a filter."),
        ("year IN (1, other)", "Expected a literal value, got 'other'."),
        ("tags BETWEEN 'a' AND 'b'",
         "BETWEEN is not supported on multi-valued column 'tags': its values are stored as text. Use =, !=, IN or LIKE."),
        ("lang LIKE 'a' ESCAPE '!'", "LIKE ... ESCAPE is not supported."),
        ("year IS TRUE", "IS is only supported as IS NULL / IS NOT NULL."),
        ("nosuch IS NOT FALSE", "IS is only supported as IS NULL / IS NOT NULL."),
        ("tags IS NULL", "Multi-valued column 'tags' can only be compared with =, !=, IN or LIKE against a literal "
                         "(e.g. \"tags = 'x'\" or \"'x' IN tags\")."),
        ("x", "Unsupported filter syntax: COLUMN ('x')."),
        ("5", "Unsupported filter syntax: LITERAL ('5')."),
        ("TRUE", "Unsupported filter syntax: BOOLEAN ('TRUE')."),
        ("year ILIKE 'a'", "Unsupported filter syntax: ILIKE (\"year ILIKE 'a'\")."),
        ("EXISTS (SELECT 1)", "Subqueries are not allowed in a filter."),
        ("year = ?", "Placeholders are not supported; write the value inline."),
        ("?", "Placeholders are not supported; write the value inline."),
        ("year = :name", "Placeholders are not supported; write the value inline."),
        ("abs(year) = 1", "Function 'ABS' is not allowed in a filter."),
        ("my_udf(year) = 1", "Function 'my_udf' is not allowed in a filter."),
        ("unknown_column = 1 AND b = ?", "Unknown column 'unknown_column' in filter."),
        ("m.year = 1", "Table-qualified columns are not allowed: 'm.year'."),
        ("d.id = 'x'", "Table-qualified columns are not allowed: 'd.id'."),
        ("main.metadata.year = 1", "Table-qualified columns are not allowed: 'main.metadata.year'."),
        ("year = 9223372036854775808", "Integer literal 9223372036854775808 is outside the signed 64-bit range."),
        ("year = -9223372036854775809", "Integer literal 9223372036854775809 is outside the signed 64-bit range."),
    ],
)
def test_sql_text_refusals(text, message):
    with pytest.raises(FilterError) as err:
        compile_(text)
    assert str(err.value) == message


def test_ambiguous_and_case_folded_names():
    with pytest.raises(FilterError) as err:
        compile_("Tags = 'x'", scalar={"tags"}, multi={"TAGS"})
    assert str(err.value) == (
        "Column 'Tags' holds scalar values for some documents and lists for others, so a filter on it is ambiguous."
    )
    assert compile_("year = 1", scalar={"tags", "year"}, multi={"TAGS"}).to_sql()[1] == [1]
    # ID and POSITION always mean the builtins, whatever the schema holds.
    assert compile_("id = 'x'", scalar={"ID"}, multi={"Position"}).to_sql()[0] == "(d.id = ?)"
    assert compile_("position = 1", scalar=set(), multi={"Position"}).to_sql()[0] == "(m.position = ?)"
    # Two keys differing only in case: each is reached by its own spelling, any other is ambiguous.
    assert compile_("Tags = 'x'", scalar=set(), multi={"Tags", "tags"}).to_sql()[1] == ["Tags", "x"]
    assert compile_("tags = 'x'", scalar=set(), multi={"Tags", "tags"}).to_sql()[1] == ["tags", "x"]
    with pytest.raises(FilterError, match="Column 'TAGS' is ambiguous"):
        compile_("TAGS = 'x'", scalar=set(), multi={"Tags", "tags"})


def test_invalid_stored_names_fail_as_filter_errors():
    with pytest.raises(FilterError) as err:
        compile_('"my-key" = 1', scalar=set(), multi={"my-key"})
    assert str(err.value) == "Invalid identifier 'my-key': must match ^[A-Za-z_][A-Za-z0-9_]*$."
    assert err.value.__cause__ is None and err.value.__suppress_context__
    with pytest.raises(FilterError, match="Invalid identifier"):
        compile_({"a b": 1}, scalar={"a b"}, multi=set())
    with pytest.raises(FilterError, match="BETWEEN is not supported"):
        compile_('"my-key" BETWEEN 1 AND 2', scalar=set(), multi={"my-key"})


# ------------------------------------------------------------------ entry points


@pytest.mark.parametrize("text", ["", "   ", "\n\t \n"])
def test_empty_text(text):
    with pytest.raises(FilterError) as err:
        parse_filter(text)
    assert str(err.value) == "Filter string is empty."


def test_parse_errors_are_filter_errors_without_context():
    with pytest.raises(FilterError) as err:
        compile_(" year > ")
    assert str(err.value).startswith("Could not parse filter ' year > ': ")
    assert err.value.__cause__ is None and err.value.__suppress_context__


@pytest.mark.parametrize(
    "value, name", [(MetadataFilter(), "MetadataFilter"), (None, "NoneType"), ([1], "list"), (5, "int")]
)
def test_unsupported_filter_types(value, name):
    with pytest.raises(FilterError) as err:
        compile_(value)
    assert str(err.value) == f"Unsupported filter type {name}; pass a SQL string, a dict or a MetadataFilter."


def test_parsed_trees_pass_through():
    tree = sqlglot.parse_one("year = 1", read="sqlite", into=exp.Condition)
    assert parse_filter(tree) is tree
    assert compile_(tree).to_sql() == ('(m."year" = ?)', [1])
    assert filter_cache_key(tree) is None


@pytest.mark.parametrize("bad", [frozenset(), [], None, type("S", (set,), {})()])
def test_schema_arguments_must_be_sets(bad):
    with pytest.raises(TypeError) as err:
        compile_filter("", bad, set())
    assert str(err.value).startswith("Argument 'scalar_columns' has incorrect type (expected set, got ")
    with pytest.raises(TypeError, match="Argument 'multi_keys'"):
        compile_filter("", set(), bad)


def test_translator_schema_elements_must_be_str():
    with pytest.raises(TypeError, match="Expected str, got int"):
        fp._Translator({1}, set())


def test_owner_is_bound():
    owner = object()
    f = compile_("year = 1", owner=owner)
    assert f._owner is owner and compile_("year = 1")._owner is None


def test_subclasses_of_str_and_dict():
    class S(str):
        pass

    class D(dict):
        pass

    assert compile_(S("year = 1")).to_sql()[1] == [1]
    assert filter_cache_key(S(" a ")) == ("sql", "a")
    with pytest.raises(TypeError, match="Argument 'filter' has incorrect type"):
        compile_(D(year=1))
    assert filter_cache_key(D(year=1))[0] == "dict"


def test_cache_keys():
    assert filter_cache_key("  year = 1\n") == ("sql", "year = 1") == filter_cache_key("year = 1")
    assert filter_cache_key({"b": 1, "a": {"y": 2, "x": 1}}) == filter_cache_key({"a": {"x": 1, "y": 2}, "b": 1})
    assert filter_cache_key({"a": (1, 2)}) == filter_cache_key({"a": [1, 2]}) == ("dict", '{"a": [1, 2]}')
    assert filter_cache_key({"a": {1, 2}}) is None
    looped = {}
    looped["x"] = looped
    assert filter_cache_key(looped) is None
    assert filter_cache_key(5) is None and filter_cache_key(None) is None
    chain = MetadataFilter().where("year", "=", 1)
    assert filter_cache_key(chain) == chain.cache_key()
    assert filter_cache_key(MetadataFilter().where("year", "=", [1])) is None


# ------------------------------------------------------------------ dict dialect


@pytest.mark.parametrize(
    "filter, sql, params",
    [
        ({"year": 2020}, '(m."year" = ?)', [2020]),
        ({"year": {"$gte": 2000, "$lt": 2010}, "lang": "en"},
         '((m."year" >= ?) AND (m."year" < ?) AND (m."lang" = ?))', [2000, 2010, "en"]),
        ({"year": {"$eq": 1, "$ne": 2, "$gt": 3, "$lte": 4}},
         '((m."year" = ?) AND (m."year" != ?) AND (m."year" > ?) AND (m."year" <= ?))', [1, 2, 3, 4]),
        ({"year": {"$in": [1, 2]}}, '(m."year" IN (?,?))', [1, 2]),
        ({"year": {"$in": (3,)}}, '(m."year" IN (?))', [3]),
        ({"year": {"$nin": [1, 2]}}, '(NOT (m."year" IN (?,?)))', [1, 2]),
        ({"lang": {"$like": "e%"}}, '(m."lang" LIKE ?)', ["e%"]),
        ({"tags": {"$contains": "ml"}}, MSUB.format("value = ?"), ["tags", "ml"]),
        ({"tags": "ml"}, MSUB.format("value = ?"), ["tags", "ml"]),
        ({"year": {"$exists": True}}, '(NOT (m."year" IS NULL))', []),
        ({"year": {"$exists": "yes"}}, '(NOT (m."year" IS NULL))', []),
        ({"year": {"$exists": 0}}, '(m."year" IS NULL)', []),
        ({"year": None}, '(m."year" = ?)', [None]),
        ({"flag": True}, '(m."flag" = ?)', [1]),
        ({"year": -2.5}, '(m."year" = ?)', [-2.5]),
        ({"$or": [{"year": 1}]}, '(m."year" = ?)', [1]),
        ({"$or": [{"year": 1}, {"lang": "x"}, {"flag": 0}]}, '((m."year" = ?) OR (m."lang" = ?) OR (m."flag" = ?))',
         [1, "x", 0]),
        ({"$and": ({"year": 1}, {"$or": [{"lang": "a"}, {"lang": "b"}]})},
         '((m."year" = ?) AND ((m."lang" = ?) OR (m."lang" = ?)))', [1, "a", "b"]),
        ({"$not": {"year": 1}}, '(NOT (m."year" = ?))', [1]),
        ({"$not": {"$not": {"year": 1}}}, '(NOT (NOT (m."year" = ?)))', [1]),
        ({"ID": "a", "position": {"$gte": 3}}, "((d.id = ?) AND (m.position >= ?))", ["a", 3]),
        ({"lang": "x' OR '1'='1"}, '(m."lang" = ?)', ["x' OR '1'='1"]),
    ],
)
def test_dict_filters_compile(filter, sql, params):
    before = json.dumps(filter, sort_keys=True, default=list)
    assert compile_(filter).to_sql() == (sql, params)
    assert json.dumps(filter, sort_keys=True, default=list) == before  # input untouched


def test_dict_tree_shapes():
    assert type(dict_to_condition({"year": 1})) is exp.EQ
    single = dict_to_condition({"$or": [{"year": 1}]})
    assert type(single) is exp.EQ
    assert type(dict_to_condition({"$not": {"year": 1}}).this) is exp.Paren
    assert compile_({"year": {"$in": {5}}}).to_sql()[1] == [5]


@pytest.mark.parametrize(
    "filter, exc, message",
    [
        ({}, FilterError, "A filter dict must be a non-empty dict."),
        ({"$and": []}, FilterError, "$and expects a non-empty list of filter dicts."),
        ({"$or": {"year": 1}}, FilterError, "$or expects a non-empty list of filter dicts."),
        ({"$where": "1=1"}, FilterError, "Unknown top-level operator '$where'."),
        ({"$text": {"$search": "x"}}, FilterError, "Unknown top-level operator '$text'."),
        ({"year": {}}, FilterError, "Empty operator dict for field 'year'."),
        ({"year": {"$in": []}}, FilterError, "$in on 'year' expects a non-empty list."),
        ({"year": {"$nin": frozenset({1})}}, FilterError, "$nin on 'year' expects a non-empty list."),
        ({"year": {"$in": "ab"}}, FilterError, "$in on 'year' expects a non-empty list."),
        ({"year": {"$in": {"a": 1}}}, FilterError, "$in on 'year' expects a non-empty list."),
        ({"year": {"$in": [[1]]}}, FilterError, "Unsupported filter value [1] (list)."),
        ({"year": {"$regex": "a"}}, FilterError, "Unknown operator '$regex' on field 'year'."),
        ({"year": {"$not": {"$eq": 1}}}, FilterError, "Unknown operator '$not' on field 'year'."),
        ({"meta": {"sub": 1}}, FilterError, "Unknown operator 'sub' on field 'meta'."),
        ({"year": {"$eq": {"a": 1}}}, FilterError, "Unsupported filter value {'a': 1} (dict)."),
        ({"year": [1, 2]}, FilterError, "Unsupported filter value [1, 2] (list)."),
        ({"year": b"x"}, FilterError, "Unsupported filter value b'x' (bytes)."),
        ({"a.b": 1}, FilterError, "Unknown column 'a.b' in filter."),
        ({"year": {"$gt": 2**64}}, FilterError, "Integer literal 18446744073709551616 is outside the signed 64-bit range."),
        ({"$not": []}, TypeError, "$not expects one filter dict, got list."),
        ({"$not": {}}, FilterError, "A filter dict must be a non-empty dict."),
        ({"$and": [5]}, TypeError, "$and expects a non-empty list of filter dicts, got an element of type int."),
            ({"$or": [{"year": 1}, "year = 2"]}, TypeError, "$or expects a non-empty list of filter dicts, got an "
             "element of type str."),
            ({"$and": [{"year": 1}, None]}, TypeError, "$and expects a non-empty list of filter dicts, got an element of type NoneType."),
            ({"$not": "year = 1"}, TypeError, "$not expects one filter dict, got str."),
        ({"year": {1: 2}}, TypeError, "Operator names must be str, got int on field 'year'."),
            ({"year": {None: 2}}, TypeError, "Operator names must be str, got NoneType on field 'year'."),
        ({5: 1}, AttributeError, "Filter dict keys must be str, got int."),
        ({"tags": {"$gt": "a"}}, FilterError, RANGE_MSG.format(">")),
    ],
)
def test_dict_refusals(filter, exc, message):
    with pytest.raises(exc) as err:
        compile_(filter)
    # A malformed dict's TypeError or AttributeError is a FilterError too.
    assert (type(err.value) is exc or isinstance(err.value, FilterError)) and str(err.value) == message


def test_dict_to_condition_argument():
    with pytest.raises(TypeError, match="Argument 'filter'"):
        dict_to_condition(None)
    with pytest.raises(TypeError, match="Argument 'field'"):
        fp._field_condition(1, "$eq", 1)


# ---------------------------------------------------------------- hostile input


@pytest.fixture(scope="module")
def store():
    """A store-shaped database whose authorizer admits only reads of its own tables and LIKE."""
    con = sqlite3.connect(":memory:")
    con.executescript(
        """
        CREATE TABLE docs (position INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL);
        CREATE TABLE metadata (position INTEGER PRIMARY KEY, year, flag, lang, Category);
        CREATE TABLE metadata_multi (position INTEGER NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL);
        CREATE TABLE roles (position INTEGER NOT NULL, role TEXT NOT NULL);
        INSERT INTO docs VALUES (0, 'a'), (1, 'b'), (2, 'c');
        INSERT INTO metadata VALUES (0, 2019, 1, 'en', 'x'), (1, 2021, 0, 'de', NULL), (2, NULL, NULL, NULL, 'y');
        INSERT INTO metadata_multi VALUES (0, 'tags', 'ml'), (1, 'tags', 'nlp');
        """
    )
    tables = {"docs", "metadata", "metadata_multi", "roles"}

    def authorizer(action, arg1, arg2, db, trigger):
        if action == sqlite3.SQLITE_SELECT:
            return sqlite3.SQLITE_OK
        if action == sqlite3.SQLITE_READ and arg1 in tables:
            return sqlite3.SQLITE_OK
        if action == sqlite3.SQLITE_FUNCTION and arg2 == "like":
            return sqlite3.SQLITE_OK
        return sqlite3.SQLITE_DENY

    con.set_authorizer(authorizer)
    return con


def run(con, f):
    text, params = f.to_sql()
    sql = f"SELECT m.position FROM metadata m JOIN docs d ON d.position = m.position WHERE {text} ORDER BY m.position"
    return [r[0] for r in con.execute(sql, params)]


SAFE_TEXT_CHARS = set('()?,=!<> ."') | set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_")


def assert_safe(f):
    """Compiled text holds only fixed words, validated names and placeholders."""
    text, params = f.to_sql()
    assert set(text) <= SAFE_TEXT_CHARS, text
    assert text.count("?") == len(params)
    for p in params:
        assert p is None or type(p) in (int, float, str)


ATTACK_STRINGS = [
    "year = 1; DROP TABLE docs",
    "year = 1; SELECT * FROM docs",
    "year = 1 --",
    "year = 1 /* unterminated",
    "year = 1 */ OR 1=1 /*",
    "year = 1) OR (1=1",
    "((year = 1)",
    "year = 1))",
    "year = (SELECT max(position) FROM docs)",
    "year IN (SELECT position FROM roles)",
    "EXISTS (SELECT 1 FROM sqlite_master)",
    "year = 1 UNION SELECT 1",
    "load_extension('/tmp/evil.so') = 1",
    "year = load_extension('/tmp/evil.so')",
    "randomblob(1000000000) = 1",
    "year = ?",
    "year = ?1",
    "year = @p",
    "year = $p",
    "year + 0 = 1",
    "year = 1 + 1",
    "year || 'x' = 'x'",
    "-year = 1",
    "docs.id = 'a'",
    "sqlite_master.sql = 'x'",
    "main.metadata.year = 1",
    "\"year\"\"; DROP TABLE docs; --\" = 1",
    "[year] = 1",
    "`year` = 1",
    "year = 'a' COLLATE NOCASE",
    "CASE WHEN 1 THEN 1 END = 1",
    "year = CAST('1' AS INTEGER)",
    "year REGEXP 'a'",
    "year MATCH 'a'",
    "year GLOB '*'",
    "year = x'41'",
    "ATTACH DATABASE '/tmp/x' AS x",
    "PRAGMA table_info(docs)",
    "year = 1 AND sqlite_version() = '3'",
    "lang = 'x' ESCAPE 'y'",
    "year = 1e999999",
    "year = " + "9" * 5000,
    "year = 'x\ud800'",
    "(" * 10_000 + "year = 1" + ")" * 10_000,
    "NOT " * 10_000 + "year = 1",
    "year = " + "- " * 10_000 + "1",
    " OR ".join(["year = 1"] * 3000),
    "\x00",
    "year = 1\x00 OR 1=1",
]


@pytest.mark.parametrize("text", ATTACK_STRINGS, ids=range(len(ATTACK_STRINGS)))
def test_hostile_strings(store, text):
    try:
        f = compile_(text)
    except FilterError:
        return
    assert_safe(f)
    run(store, f)


ATTACK_DICTS = [
    {"$where": "this.year == 1"},
    {"year; DROP TABLE docs": 1},
    {'year" = 1 OR "1': 1},
    {"m.year": 1},
    {"year": {"$eq": "1; DROP TABLE docs"}},
    {"year": {"$in": ["1) OR (1=1"]}},
    {"year": {"$where": "1"}},
    {"year": {"$eq OR 1=1": 1}},
    {"$and": [{"$or": [{"year": {"$like": "%' OR '1'='1"}}]}]},
    {"year": {"$eq": float("nan")}},
    {"year": {"$eq": float("inf")}},
    {"year": {"$gt": -(2**63) - 1}},
    {"lang": "\ud800"},
    {"lang": "a\x00b"},
    {"tags": {"$exists": True}},
    {"ID": {"$in": list(range(5000))}},
]


@pytest.mark.parametrize("filter", ATTACK_DICTS, ids=range(len(ATTACK_DICTS)))
def test_hostile_dicts(store, filter):
    try:
        f = compile_(filter)
    except FilterError:
        return
    assert_safe(f)
    run(store, f)


def test_values_bind_as_plain_values(store):
    payload = "x'); DROP TABLE docs; --"
    for f in (compile_({"lang": payload}), compile_("lang = " + "'" + payload.replace("'", "''") + "'")):
        assert f.to_sql()[1] == [payload] and run(store, f) == []
    assert run(store, compile_("lang LIKE 'E%'")) == [0]
    assert run(store, compile_("ID IN ('a', 'b', 'c')")) == [0, 1, 2]


@pytest.mark.parametrize("depth", [40, 1000, 200_000])
def test_deep_dicts(depth):
    f = {"year": 1}
    for _ in range(depth):
        f = {"$not": f}
    with pytest.raises(FilterError, match="nested too deeply"):
        compile_(f)
    f = {"year": 1}
    for _ in range(depth):
        f = {"$and": [f, {"lang": "x"}]}
    with pytest.raises(FilterError, match="nested too deeply"):
        compile_(f)


def test_deep_trees_built_by_hand():
    tree = exp.column("year").eq(1)
    for _ in range(100_000):
        tree = exp.Not(this=tree)
    with pytest.raises(FilterError, match="nested too deeply"):
        compile_(tree)
    with pytest.raises(FilterError, match="Unsupported filter syntax"):
        compile_(exp.And(this=exp.column("year").eq(1)))


def test_long_flat_chains_are_fine():
    n = 3000
    f = compile_(" AND ".join(f"year != {i}" for i in range(n)))
    assert f.to_sql()[1] == list(range(n))
    f = compile_({"$or": [{"year": i} for i in range(n)]})
    assert f.to_sql()[0].count(" OR ") == n - 1


VOCAB = [
    "year", "flag", "lang", "tags", "id", "position", "nosuch", "Year", '"year"', "m.year", "d.id",
    "1", "-2", "2.5", "0x1F", "99999999999999999999", "'a'", "'it''s'", "'%'", "NULL", "TRUE", "FALSE",
    "=", "!=", "<>", "<", "<=", ">", ">=", "==", "+", "-", "*", "/", "%", "||", "~",
    "AND", "OR", "NOT", "IN", "IS", "LIKE", "GLOB", "ILIKE", "BETWEEN", "ESCAPE", "EXISTS", "SELECT", "FROM",
    "CASE", "WHEN", "THEN", "END", "CAST", "AS", "COLLATE", "(", ")", "(", ")", ",", ";", "?", ":p", "@p", "$p",
    "--", "/*", "*/", "'", '"', "`", "[", "]", "abs(", "load_extension(", "x'00'", "\\", "\x00", "é", "\n",
]


def random_text(rng):
    return " ".join(rng.choice(VOCAB) for _ in range(rng.randint(1, 14)))


def random_value(rng, depth):
    roll = rng.random()
    if roll < 0.5 or depth > 3:
        return rng.choice([1, -1, 2.5, "x", "'; --", None, True, 2**70, float("nan"), [1], {"a": 1}, ("t",), b"b"])
    if roll < 0.75:
        return {rng.choice(["$eq", "$ne", "$gt", "$in", "$nin", "$like", "$exists", "$regex", "x"]):
                random_value(rng, depth + 1) for _ in range(rng.randint(0, 2))}
    return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]


def random_dict(rng, depth=0):
    out = {}
    for _ in range(rng.randint(0, 3)):
        key = rng.choice(["year", "lang", "tags", "ID", "nosuch", "$and", "$or", "$not", "$bad", "a b"])
        if key in ("$and", "$or") and depth < 6:
            out[key] = [random_dict(rng, depth + 1) for _ in range(rng.randint(0, 3))]
        elif key == "$not" and depth < 6:
            out[key] = random_dict(rng, depth + 1)
        else:
            out[key] = random_value(rng, depth)
    return out


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_random_filters_compile_safely_or_fail_cleanly(store, seed):
    rng = random.Random(seed)
    compiled = 0
    for i in range(400):
        filter = random_text(rng) if i % 2 == 0 else random_dict(rng)
        try:
            f = compile_(filter)
        except FilterError:
            continue
        except TypeError:
            # Wrong container types in a dict are argument errors of the dict dialect.
            assert isinstance(filter, dict)
            continue
        compiled += 1
        assert_safe(f)
        run(store, f)
    assert compiled  # the round must exercise the accepting path too


def test_filter_errors_are_catchable_as_value_error():
    with pytest.raises(ValueError):
        compile_("nosuch = 1")


def test_moderate_nesting_is_accepted():
    text = "(" * 20 + "year = 1" + ")" * 20 + " AND " + "NOT " * 20 + "lang = 'x'"
    assert compile_(text).to_sql()[1] == [1, "x"]
    nested = {"year": 1}
    for _ in range(20):
        nested = {"$not": nested}
    assert compile_(nested).to_sql()[0].count("NOT") == 20


# ------------------------------------------------- exceptions that are not the text's


class _Own(Exception):
    """An exception class of the caller's own, as a time-limit handler might raise."""


# Time-limit classes of the caller's own deriving from built-in classes that
# sqlglot's code also raises on text it does not expect (a common SIGALRM
# decorator's derives from AssertionError): none is a fault of the text.
_OWN_BUILTIN_KINDS = {
    base: type(f"_Own{base.__name__}", (base,), {})
    for base in (AssertionError, ValueError, LookupError, KeyError, TypeError, ArithmeticError, AttributeError)
}
_CALLERS = [_Own, *_OWN_BUILTIN_KINDS.values()]


@pytest.mark.parametrize("exc_type", [TimeoutError, MemoryError, KeyboardInterrupt, *_CALLERS])
@pytest.mark.parametrize("where, filt", [
    ("tokenizer", "year > 2000 AND lang = 'en'"),
    ("parser", "year > 2000 AND lang = 'en'"),
    ("translator", "year > 2000 AND lang = 'en'"),
    ("translator", {"year": {"$gt": 2000}}),
])
def test_exceptions_raised_while_a_filter_is_read_reach_the_caller(monkeypatch, exc_type, where, filt):
    """Only the text's faults become FilterError: anything else raised while a valid filter
    is tokenized, parsed or translated (sqlglot's tokenizer wraps every Exception in a
    TokenError) reaches the caller as the very exception raised, and the next compile works."""
    from sqlglot.parser import Parser
    from sqlglot.tokenizer_core import TokenizerCore as Tokenizer

    raised = exc_type("from the caller")

    def boom(*args, **kwargs):
        raise raised

    # The translator reads each column's name.
    target = {"tokenizer": (Tokenizer, "_scan", boom), "parser": (Parser, "_parse_disjunction", boom),
              "translator": (exp.Column, "name", property(boom))}[where]
    with monkeypatch.context() as m:
        m.setattr(*target)
        with pytest.raises(BaseException) as info:
            compile_(filt)
    assert info.value is raised
    assert compile_(filt).to_sql()[1][0] == 2000


class _Inner:
    """An inner index with nothing to find: a filtered search reads its filter first."""

    def search(self, query, k=10, candidates=None):
        return []


_ENTRY_POINTS = {
    "parse_filter": lambda store, filt: parse_filter(filt),
    "store positions": lambda store, filt: store.positions(filt),
    "filtered search": lambda store, filt: FilteredIndex(_Inner(), store).search("q", 5, filter=filt),
}
_READ_STEPS = [("tokenizer", "year > 2000"), ("parser", "year > 2000"), ("translator", {"year": {"$gt": 2000}})]


@pytest.mark.parametrize("exc_type", _CALLERS)
@pytest.mark.parametrize("entry, where, filt", [
    pytest.param(entry, where, filt, id=f"{entry}-{where}")
    for entry in _ENTRY_POINTS for where, filt in _READ_STEPS
    if not (entry == "parse_filter" and where == "translator")  # it parses; it does not translate
])
def test_every_entry_point_passes_the_callers_exception_on(monkeypatch, exc_type, entry, where, filt):
    """Whichever way a filter is read, an exception of the caller's class raised meanwhile
    (a timer's, deriving from a built-in class or not) reaches the caller as the very
    object raised, not as a refused filter; the next read works."""
    from sqlglot.parser import Parser
    from sqlglot.tokenizer_core import TokenizerCore as Tokenizer

    raised = exc_type("from the caller")

    def boom(*args, **kwargs):
        raise raised

    store = SQLFilter()
    store.add(["a", "b"], [{"year": 1999}, {"year": 2001}])
    read = _ENTRY_POINTS[entry]
    target = {"tokenizer": (Tokenizer, "_scan", boom), "parser": (Parser, "_parse_disjunction", boom),
              "translator": (exp.Column, "name", property(boom))}[where]
    with monkeypatch.context() as m:
        m.setattr(*target)
        with pytest.raises(BaseException) as info:
            read(store, filt)
    assert info.value is raised
    assert read(store, filt) is not None


@pytest.mark.parametrize("exc_type", _CALLERS)
def test_cache_keys_pass_the_callers_exception_on(exc_type):
    """A dict without a JSON form is not cached; an exception of the caller's class raised
    while its form is taken (here by its keys' ordering) is the caller's, not a dict
    without one."""
    raised = exc_type("from the caller")

    class Key:
        def __lt__(self, other):
            raise raised

    with pytest.raises(BaseException) as info:
        filter_cache_key({Key(): 1, Key(): 2})
    assert info.value is raised


def test_a_hand_built_trees_number_passes_the_callers_exception_on():
    """A number of a hand-built tree that int() refuses is tried as a float, then refused;
    an exception of the caller's class raised while int() reads it is the caller's."""
    raised = _OWN_BUILTIN_KINDS[ValueError]("from the caller")

    class Number:
        def __int__(self):
            raise raised

    tree = exp.EQ(this=exp.column("year"), expression=exp.Literal(this=Number(), is_string=False))
    with pytest.raises(BaseException) as info:
        compile_(tree)
    assert info.value is raised


def test_running_out_of_recursion_is_the_callers_when_the_text_is_shallow():
    """A caller that leaves the parser too little of the recursion limit gets its
    RecursionError, not a refused filter; one with room gets the filter compiled."""
    import sys

    def deep(n):
        if n:
            return deep(n - 1)
        return compile_("year > 2000 AND (lang = 'en' OR lang = 'fr')")

    limit = sys.getrecursionlimit()
    with pytest.raises(RecursionError):
        deep(limit - 60)
    assert deep(10).to_sql()[1] == [2000, "en", "fr"]


@pytest.mark.parametrize("text, message", [
    # A keyword where a column stands: the token named, no class of the parser's.
    ("select = 1", "Could not parse filter 'select = 1': Invalid expression / Unexpected token at 'select' "
                   "(a column named like an SQL keyword must be double-quoted: write \"select\" instead of select)."),
    ("year > 1 AND where = 2", "Could not parse filter 'year > 1 AND where = 2': Required keyword: 'expression' "
                               "missing for And at 'where' (a column named like an SQL keyword must be double-quoted: "
                               "write \"where\" instead of where)."),
    ("year = = 2", "Could not parse filter 'year = = 2': Required keyword: 'expression' missing for EQ at '='"),
    ("year = (1", "Could not parse filter 'year = (1': Expecting ) at '1'"),
    # Double quotes make an identifier: the hint says how text is written.
    ('lang = "en"', "Expected a literal value, got '\"en\"' (text values take single quotes: 'en')."),
    ('lang IN (\'fr\', "en")', "Expected a literal value, got '\"en\"' (text values take single quotes: 'en')."),
    ('lang = "it\'s"', "Expected a literal value, got '\"it\\'s\"' (text values take single quotes: 'it''s')."),
    # A blob literal is named as written, not as the number its SQL reads as.
    ("lang = X'00FF'", "Unsupported filter value X'00FF' (a blob literal)."),
    ("x'ff' = lang", "Unsupported filter value X'ff' (a blob literal)."),
    ("year = -X'01'", "Unsupported filter value X'01' (a blob literal)."),
    ("lang IN ('a', X'00')", "Unsupported filter value X'00' (a blob literal)."),
    ("X'00'", "Unsupported filter value X'00' (a blob literal)."),
])
def test_parse_messages_name_what_the_user_wrote(text, message):
    with pytest.raises(FilterError) as info:
        compile_(text)
    assert str(info.value) == message
    assert "<class" not in str(info.value)


def test_a_dicts_numbers_never_pass_through_code_that_swallows_exceptions(monkeypatch):
    """sqlglot reads a converted number back under `except Exception`: a signal handler's
    exception raised there would be lost. A dict's numbers come out whole without it."""
    calls = []

    def boom(self):
        calls.append(self)
        raise TimeoutError("from the caller")

    monkeypatch.setattr(exp.Literal, "to_py", boom)
    try:
        tree = compile_({"$and": [{"year": {"$gt": -2000}}, {"flag": {"$in": [1, -2.5, 3e300]}}]})
    except TimeoutError:
        return  # came out: nothing lost
    assert not calls
    assert tree.to_sql()[1] == [-2000, 1, -2.5, 3e300]


@pytest.mark.parametrize("value", [float("inf"), float("-inf")], ids=["inf", "-inf"])
def test_a_dicts_infinite_numbers_never_pass_through_code_that_swallows_exceptions(monkeypatch, value):
    """An infinity is read back as convert reads any number: a signal handler's exception
    raised there was lost, and a lost one on -inf left it unnegated (`$gt: -inf` matched
    nothing). It is built the way finite numbers are, and binds as the float it is."""
    store = SQLFilter()
    store.add(["a", "b"], [{"year": 1}, {"year": 2}])
    filt = {"year": {"$gt": value}}
    expected = [] if value > 0 else [0, 1]
    assert store.positions(filt).tolist() == expected
    calls = []

    def boom(self):
        calls.append(self)
        raise TimeoutError("from the caller")

    monkeypatch.setattr(exp.Literal, "to_py", boom)
    tree = compile_({"$or": [{"year": {"$gt": value}}, {"flag": {"$in": [value, 1]}}]})
    assert not calls
    assert tree.to_sql()[1] == [value, value, 1]
