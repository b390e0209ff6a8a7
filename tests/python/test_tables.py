"""Schemas, tables and rows without SQL: create_schema, create_table,
insert_row with its conversion by column type, select_all, select_where,
count_rows and select_as_dict."""

import collections
import decimal
import re
import sys

import numpy
import pyarrow.parquet as pq
import pytest

import vovovivi

from helpers import Index, expect_value_errors

NO_DATABASE = "No database created. Call create_database() first"
EMPTY_LIST = "Select failed: Invalid operation: Column list cannot be empty. Please specify columns explicitly."
TYPE_MISMATCH = "Select failed: Internal error: Table operation failed: ColumnError(TypeMismatch)"
COLUMNS = [("i", "INT64", True), ("f", "FLOAT64", True), ("u", "UINT64", True), ("s", "STRING", True)]


@pytest.fixture
def table(capfd):
    """A fresh database with the schema s and the empty table s.t of one
    column of each type."""
    vovovivi.create_database()
    assert vovovivi.create_schema("s") == "Schema 's' created"
    assert vovovivi.create_table("s", "t", COLUMNS) == "Table 's.t' created"
    capfd.readouterr()


def only_row():
    rows = vovovivi.select_as_dict("s", "t")
    assert all(len(values) == 1 for values in rows.values())
    return {name: values[0] for name, values in rows.items()}


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


@pytest.fixture
def unraisable(monkeypatch):
    """The exceptions reported to sys.unraisablehook during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_type))
    return seen


# ---- create_schema and create_table ----


def test_schema_and_table_creation_texts(table):
    cases = [
        (lambda: vovovivi.create_schema("s"), "Schema 's' already exists"),
        (lambda: vovovivi.create_table("nope", "t", COLUMNS), "Schema 'nope' not found"),
        (lambda: vovovivi.create_table("s", "t", COLUMNS), "Table 's.t' already exists"),
        (lambda: vovovivi.create_table("s", "low", [("a", "int64", True)]), "Invalid column type: int64"),
    ]
    expect_value_errors(cases)
    assert vovovivi.create_schema(name="other") == "Schema 'other' created"
    Column = collections.namedtuple("Column", "name type nullable")
    assert vovovivi.create_table("other", "named", (Column("a", "STRING", False),)) == "Table 'other.named' created"
    assert vovovivi.insert_row("other", "named", [("a", "x")]).startswith("Inserted row with ID: ")
    assert vovovivi.select_all("other", "named") == [["x"]]


@pytest.mark.parametrize(
    "columns",
    [
        "abc",
        [["a", "INT64", True]],
        [("a", "INT64")],
        [("a", "INT64", True, None)],
        [("a", "INT64", 1)],
        [(b"a", "INT64", True)],
        [("a", 5, True)],
        {("a", "INT64", True)},
        5,
    ],
)
def test_malformed_columns_are_refused_before_the_database_is_looked_at(columns, in_new_thread):
    error = in_new_thread(lambda: vovovivi.create_table("s", "t", columns)).get("error")
    assert isinstance(error, TypeError)
    assert str(error).startswith("argument 'columns': ")


def test_a_refused_column_list_creates_nothing(table):
    with pytest.raises(TypeError):
        vovovivi.create_table("s", "half", [("a", "INT64", True), ("b", "INT64", 0)])
    with pytest.raises(ValueError) as raised:
        vovovivi.select_all("s", "half")
    assert str(raised.value) == "Table not found: Table 's.half' not found"


def test_columns_are_listed_in_declaration_order(table):
    names = ["zeta", "alpha", "mid", "beta", "omega", "gamma", "delta"]
    vovovivi.create_table("s", "wide", [(name, "INT64", True) for name in names])
    vovovivi.insert_row("s", "wide", [(name, position) for position, name in enumerate(names)])
    assert list(vovovivi.select_as_dict("s", "wide")) == names
    assert vovovivi.select_all("s", "wide") == [[str(position) for position in range(len(names))]]


# ---- insert_row ----

INSERTED = [
    # (column, Python value, the value select_as_dict gives back)
    ("i", 5, 5),
    ("i", -(2**63), -(2**63)),
    ("i", 2**63 - 1, 2**63 - 1),
    ("i", True, 1),
    ("i", False, 0),
    ("i", numpy.int64(-7), -7),
    ("i", numpy.uint8(200), 200),
    ("i", Index(9), 9),
    ("f", 7, 7.0),
    ("f", 2**63, 9223372036854775808.0),
    ("f", -(2**63), -9223372036854775808.0),
    ("f", True, 1.0),
    ("f", 2.5, 2.5),
    ("f", numpy.float32(0.5), 0.5),
    ("f", numpy.int64(3), 3.0),
    ("f", Index(4), 4.0),
    ("f", float("inf"), float("inf")),
    ("u", 0, 0),
    ("u", 2**64 - 1, 2**64 - 1),
    ("u", True, 1),
    ("u", numpy.uint64(2**64 - 1), 2**64 - 1),
    ("u", Index(2**63), 2**63),
    ("s", "text", "text"),
    ("s", "", ""),
    ("s", "naïve ✓", "naïve ✓"),
    ("s", None, "None"),
    ("s", True, "True"),
    ("s", 5, "5"),
    ("s", 1.5, "1.5"),
    ("s", ("a", 1), "('a', 1)"),
    ("s", "\ud800", "\ufffd\ufffd\ufffd"),
    ("s", Unprintable(), "<unprintable Unprintable object>"),
]


@pytest.mark.parametrize("column, value, stored", INSERTED)
def test_insert_row_converts_by_column_type(table, unraisable, column, value, stored):
    text = vovovivi.insert_row("s", "t", [(column, value)])
    row_id = int(re.fullmatch(r"Inserted row with ID: (\d+)", text).group(1))
    assert 1 <= row_id < 2**63
    row = only_row()
    assert row[column] == stored
    assert type(row[column]) is type(stored)
    assert [row[name] for name in "ifus" if name != column] == [None, None, None]
    assert unraisable == ([ValueError] if isinstance(value, Unprintable) else [])


def test_insert_row_answers_the_id_the_row_is_saved_under(table, tmp_path, capfd):
    """Each answer names its row's id in plain decimal, and the saved data
    file holds every row under the id its answer named."""
    answers = {n: vovovivi.insert_row("s", "t", [("i", n)]) for n in range(500)}
    named = {}
    for n, text in answers.items():
        match = re.fullmatch(r"Inserted row with ID: ([1-9][0-9]{0,18})", text)
        assert match, text
        named[int(match.group(1))] = n
    assert len(named) == len(answers)
    assert vovovivi.save_database(str(tmp_path / "db")).startswith("Database saved")
    capfd.readouterr()
    [data_file] = [f for f in (tmp_path / "db" / "data_tables").iterdir() if pq.read_table(f).num_rows == 500]
    parquet_file = pq.ParquetFile(data_file)
    footer = parquet_file.metadata.metadata
    [column] = [k.decode()[len("original_column_name_"):] for k, v in footer.items()
                if k.startswith(b"original_column_name_") and v == b"i"]
    rows = parquet_file.read().to_pydict()
    assert dict(zip(rows["__row_id__"], rows["column_" + column])) == named


REFUSED = [
    # (column, Python value, text)
    ("i", 3.5, "Column 'i' expects INT64"),
    ("i", "5", "Column 'i' expects INT64"),
    ("i", None, "Column 'i' expects INT64"),
    ("i", 2**63, "Column 'i' expects INT64"),
    ("i", -(2**63) - 1, "Column 'i' expects INT64"),
    ("i", numpy.float64(1.0), "Column 'i' expects INT64"),
    ("f", "1.5", "Column 'f' expects FLOAT64"),
    ("f", None, "Column 'f' expects FLOAT64"),
    ("f", 2**1024, "Column 'f' expects FLOAT64"),
    ("f", b"1", "Column 'f' expects FLOAT64"),
    ("u", -1, "Column 'u' expects non-negative UINT64"),
    ("u", -(2**63), "Column 'u' expects non-negative UINT64"),
    ("u", numpy.int8(-3), "Column 'u' expects non-negative UINT64"),
    ("u", 2**64, "Column 'u' expects UINT64"),
    ("u", -(2**63) - 1, "Column 'u' expects UINT64"),
    ("u", 1.0, "Column 'u' expects UINT64"),
    ("u", None, "Column 'u' expects UINT64"),
    ("I", 1, "Column 'I' not found in table"),
    ("nope", "x", "Column 'nope' not found in table"),
]


@pytest.mark.parametrize("column, value, text", REFUSED)
def test_insert_row_refusals_leave_no_row(table, column, value, text):
    # The refused pair comes after a good one: nothing of the row is stored.
    with pytest.raises(ValueError) as raised:
        vovovivi.insert_row("s", "t", [("s", "first"), (column, value), ("i", 1)])
    assert str(raised.value) == text
    assert vovovivi.count_rows("s", "t") == 0
    assert vovovivi.select_all("s", "t") == []


def test_insert_row_table_lookups_and_row_shapes(table):
    cases = [
        (lambda: vovovivi.insert_row("nope", "t", []), "Table not found: Schema 'nope' not found"),
        (lambda: vovovivi.insert_row("s", "nope", []), "Table not found: Table 's.nope' not found"),
    ]
    expect_value_errors(cases)
    # An empty row is all NULL; a column named twice keeps its later value,
    # and both values are converted.
    vovovivi.insert_row("s", "t", ())
    vovovivi.insert_row(values=[("i", 1), ("i", 2)], table="t", schema="s")
    with pytest.raises(ValueError) as raised:
        vovovivi.insert_row("s", "t", [("i", 3), ("i", "x")])
    assert str(raised.value) == "Column 'i' expects INT64"
    assert sorted(vovovivi.select_all("s", "t")) == [["2", "NULL", "NULL", "NULL"], ["NULL", "NULL", "NULL", "NULL"]]
    ids = {vovovivi.insert_row("s", "t", []) for _ in range(20)}
    assert len(ids) == 20


def test_insert_row_arguments_by_position_and_by_name(table):
    # Each way of passing the three arguments stores its own row, its value
    # in the column it names.
    calls = [
        lambda: vovovivi.insert_row("s", "t", [("i", 1)]),
        lambda: vovovivi.insert_row("s", "t", values=[("i", 2)]),
        lambda: vovovivi.insert_row("s", table="t", values=[("f", 3.5)]),
        lambda: vovovivi.insert_row(values=[("u", 4)], table="t", schema="s"),
        lambda: vovovivi.insert_row(*("s", "t"), **{"values": [("s", "five")]}),
    ]
    for call in calls:
        assert call().startswith("Inserted row with ID: ")
    assert sorted(vovovivi.select_all("s", "t")) == [
        ["1", "NULL", "NULL", "NULL"],
        ["2", "NULL", "NULL", "NULL"],
        ["NULL", "3.5", "NULL", "NULL"],
        ["NULL", "NULL", "4", "NULL"],
        ["NULL", "NULL", "NULL", "five"],
    ]
    too_many = "insert_row() takes at most 3 arguments (4 given)"
    missing = "insert_row() missing required argument '{}' (pos {})"
    refused = [
        (lambda: vovovivi.insert_row("s", "t", [("i", 6)], 4), too_many),
        (lambda: vovovivi.insert_row("s", "t", [("i", 6)], schema="s"), too_many),
        (lambda: vovovivi.insert_row("s", "t", [("i", 6)], x=1), too_many),
        (lambda: vovovivi.insert_row("s", "t"), missing.format("values", 3)),
        (lambda: vovovivi.insert_row("s", "t", vals=[("i", 6)]), missing.format("values", 3)),
        (lambda: vovovivi.insert_row(), missing.format("schema", 1)),
        (lambda: vovovivi.insert_row(schema=1, table="t", values=[]), "argument 'schema': expected str, got int"),
        (lambda: vovovivi.insert_row("s", "t", values=5), "argument 'values': expected a sequence, got int"),
    ]
    for call, text in refused:
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value) == text
    assert vovovivi.count_rows("s", "t") == 5


@pytest.mark.parametrize(
    "values",
    ["i", [("i",)], [("i", 1, 2)], [["i", 1]], [(1, 1)], {"i": 1}, (pair for pair in [("i", 1)]), None],
)
def test_malformed_values_are_refused_before_anything_else(table, values, in_new_thread):
    with pytest.raises(TypeError) as raised:
        vovovivi.insert_row("s", "t", values)
    assert str(raised.value).startswith("argument 'values': ")
    error = in_new_thread(lambda: vovovivi.insert_row("s", "t", values)).get("error")
    assert isinstance(error, TypeError)
    assert vovovivi.count_rows("s", "t") == 0


def test_replacing_the_database_inside_a_conversion_is_an_internal_stop(capfd):
    vovovivi.create_database(memory_cap_mb=500)
    vovovivi.create_schema("s")
    vovovivi.create_table("s", "t", COLUMNS)
    vovovivi.insert_row("s", "t", [("i", 1)])
    capfd.readouterr()
    # The insert above may have measured memory (a sampled check), so the
    # monitor's figures are taken as they stand now.
    stats = vovovivi.get_resource_stats()
    assert stats[1] == 500

    class ReplacesOnIndex:
        def __index__(self):
            vovovivi.create_database(memory_cap_mb=7)
            return 5

    class ReplacesOnFloat:
        # The stop must not fall back to the index method.
        def __float__(self):
            vovovivi.create_database(memory_cap_mb=7)
            return 5.0

        def __index__(self):
            return 5

    class ReplacesOnStr:
        def __str__(self):
            vovovivi.create_database(memory_cap_mb=7)
            return "x"

    for column, value in [("i", ReplacesOnIndex()), ("f", ReplacesOnFloat()), ("s", ReplacesOnStr())]:
        caught_as_exception = False
        with pytest.raises(vovovivi.InternalStop) as raised:
            try:
                vovovivi.insert_row("s", "t", [(column, value)])
            except Exception:  # noqa: BLE001 - the stop must not land here
                caught_as_exception = True
        assert not caught_as_exception
        assert "CURRENT_DB" in str(raised.value)
        # Every slot is as it was, and the row was not stored.
        assert vovovivi.get_resource_stats() == stats
        assert vovovivi.select_all("s", "t") == [["1", "NULL", "NULL", "NULL"]]
    assert capfd.readouterr().out == ""


def test_interrupts_inside_a_conversion_pass_unchanged(table):
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

        def __index__(self):
            return 1

    with pytest.raises(KeyboardInterrupt):
        vovovivi.insert_row("s", "t", [("f", Interrupting())])

    class Exiting:
        def __str__(self):
            raise SystemExit(3)

    with pytest.raises(SystemExit):
        vovovivi.insert_row("s", "t", [("s", Exiting())])
    assert vovovivi.count_rows("s", "t") == 0


# ---- select_all, select_where, count_rows, select_as_dict ----


@pytest.mark.parametrize(
    "column, value, text",
    [
        ("i", -5, "-5"),
        ("i", 2**63 - 1, "9223372036854775807"),
        ("u", 2**64 - 1, "18446744073709551615"),
        ("f", 2.0, "2"),
        ("f", 0.1, "0.1"),
        ("f", 1e20, "100000000000000000000"),
        ("f", 1e23, "100000000000000000000000"),
        ("f", 123.0, "123"),
        ("f", 1.5e-7, "0.00000015"),
        ("f", -0.0, "-0"),
        ("f", 2.675, "2.675"),
        ("f", 1 / 3, "0.3333333333333333"),
        ("f", float("nan"), "NaN"),
        ("f", float("inf"), "inf"),
        ("f", float("-inf"), "-inf"),
        ("s", "a b", "a b"),
        ("s", "NULL", "NULL"),
    ],
)
def test_select_all_cell_texts(table, column, value, text):
    vovovivi.insert_row("s", "t", [(column, value)])
    expected = ["NULL"] * 4
    expected["ifus".index(column)] = text
    assert vovovivi.select_all("s", "t") == [expected]


@pytest.fixture
def rows(table):
    data = [
        (1, 1.5, 2**63, "a"),
        (2, 5.0, 2**63 + 1, "b"),
        (1, 5.0, 7, "a"),
        (3, None, None, None),
    ]
    for values in data:
        vovovivi.insert_row("s", "t", [(name, v) for name, v in zip("ifus", values) if v is not None])
    return data


SEARCHES = [
    # (where column, where value, the i values of the rows found) or an error text
    ("i", 1, [1, 1]),
    ("i", True, [1, 1]),
    ("i", numpy.int32(3), [3]),
    ("i", Index(2), [2]),
    ("i", 99, []),
    ("f", 5.0, [2, 1]),
    ("f", numpy.float64(1.5), [1]),
    ("f", 5, TYPE_MISMATCH),
    ("u", 2**63 + 1, [2]),
    ("u", 7, TYPE_MISMATCH),
    ("s", "a", [1, 1]),
    ("s", "never stored", []),
    ("i", "a", TYPE_MISMATCH),
    ("s", 1.5, TYPE_MISMATCH),
    ("i", None, "Unsupported value type for WHERE clause"),
    ("i", b"1", "Unsupported value type for WHERE clause"),
    ("i", object(), "Unsupported value type for WHERE clause"),
    ("i", "\ud800", "Unsupported value type for WHERE clause"),
    # Beyond both integer ranges the value converts as a float.
    ("i", 2**64, TYPE_MISMATCH),
    ("f", 2**64, []),
]


@pytest.mark.parametrize("column, value, expected", SEARCHES)
def test_select_where_by_value_kind(rows, column, value, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as raised:
            vovovivi.select_where("s", "t", ["i"], column, value)
        assert str(raised.value) == expected
        return
    found = vovovivi.select_where("s", "t", ["i"], column, value)
    assert sorted(row[0] for row in found) == sorted(str(i) for i in expected)


def test_select_where_columns_and_errors(rows):
    # Without a matching row, names are not checked.
    assert vovovivi.select_where("s", "t", ["nope"], "i", 99) == []
    found = vovovivi.select_where("s", "t", ("s", "i", "s"), "i", 3)
    assert found == [["NULL", "3", "NULL"]]
    found = vovovivi.select_where(schema="s", table="t", column_names=["f", "u"], where_column="s", where_value="b")
    assert found == [["5", "9223372036854775809"]]
    hash_pattern = r"Select failed: Column 'Column hash: \d+' not found"
    cases = [
        (lambda: vovovivi.select_where("s", "t", ["nope"], "i", 1), hash_pattern),
        (lambda: vovovivi.select_where("s", "t", ["i"], "nope", 1), hash_pattern),
        (lambda: vovovivi.select_where("s", "t", [], "i", 1), re.escape(EMPTY_LIST)),
        # The table is looked up before the value is converted.
        (lambda: vovovivi.select_where("s", "nope", ["i"], "i", None), r"Table not found: Table 's.nope' not found"),
    ]
    for call, pattern in cases:
        with pytest.raises(ValueError) as raised:
            call()
        assert re.fullmatch(pattern, str(raised.value))
    for names in ("i", [1], None):
        with pytest.raises(TypeError) as raised:
            vovovivi.select_where("s", "t", names, "i", 1)
        assert str(raised.value).startswith("argument 'column_names': ")


def test_select_as_dict_types(rows):
    result = vovovivi.select_as_dict("s", "t")
    assert list(result) == ["i", "f", "u", "s"]
    assert sorted(zip(*result.values()), key=repr) == sorted(rows, key=repr)
    kinds = {name: {type(v) for v in values} for name, values in result.items()}
    assert kinds == {"i": {int}, "f": {float, type(None)}, "u": {int, type(None)}, "s": {str, type(None)}}


def test_rows_come_back_in_one_order_everywhere(rows):
    as_dict = vovovivi.select_as_dict("s", "t")
    texts = vovovivi.select_all("s", "t")
    assert [row[0] for row in texts] == [str(i) for i in as_dict["i"]]
    assert [row[3] for row in texts] == [s if s is not None else "NULL" for s in as_dict["s"]]


def test_an_unsigned_cell_equal_to_a_text_hash_reads_as_that_text(table):
    vovovivi.insert_row("s", "t", [("s", "abc")])
    # The name hash of "abc", as the refusal of a column of that name shows it
    # (to a selection that finds a row).
    with pytest.raises(ValueError) as raised:
        vovovivi.select_where("s", "t", ["abc"], "s", "abc")
    text_hash = int(re.fullmatch(r"Select failed: Column 'Column hash: (\d+)' not found", str(raised.value)).group(1))
    vovovivi.insert_row("s", "t", [("u", text_hash), ("i", 2)])
    assert vovovivi.select_where("s", "t", ["u"], "i", 2) == [["abc"]]
    assert vovovivi.select_as_dict("s", "t")["u"] == [None, None]


def test_count_rows(table):
    assert vovovivi.count_rows("s", "t") == 0
    vovovivi.insert_row("s", "t", [])
    for i in range(5):
        vovovivi.insert_row("s", "t", [("i", i)])
    assert vovovivi.count_rows(table="t", schema="s") == 6
    assert type(vovovivi.count_rows("s", "t")) is int


def test_empty_tables(table):
    assert vovovivi.select_all("s", "t") == []
    assert vovovivi.select_where("s", "t", ["i", "s"], "i", 1) == []
    assert vovovivi.select_as_dict("s", "t") == {"i": [], "f": [], "u": [], "s": []}
    vovovivi.create_table("s", "bare", [])
    assert vovovivi.count_rows("s", "bare") == 0
    for call in (vovovivi.select_all, vovovivi.select_as_dict):
        with pytest.raises(ValueError) as raised:
            call("s", "bare")
        assert str(raised.value) == EMPTY_LIST


def test_insert_row_into_a_table_without_columns_is_refused(table):
    # Such a row would be reported but never seen by count_rows or select_all.
    vovovivi.create_table("s", "bare", [])
    for values in ([], [("i", 1)]):
        with pytest.raises(ValueError) as raised:
            vovovivi.insert_row("s", "bare", values)
        assert str(raised.value) == "Table 's.bare' has no columns: a row cannot be inserted"
    assert vovovivi.count_rows("s", "bare") == 0
    # A table with columns still takes a row of no values, all NULL.
    assert vovovivi.insert_row("s", "t", []).startswith("Inserted row with ID: ")
    assert vovovivi.count_rows("s", "t") == 1


@pytest.mark.parametrize("function", ["select_all", "count_rows", "select_as_dict", "select_where"])
def test_missing_tables_and_databases(table, function, in_new_thread):
    call = getattr(vovovivi, function)
    extra = (["i"], "i", 1) if function == "select_where" else ()
    for schema, name, text in [
        ("nope", "t", "Table not found: Schema 'nope' not found"),
        ("s", "nope", "Table not found: Table 's.nope' not found"),
    ]:
        with pytest.raises(ValueError) as raised:
            call(schema, name, *extra)
        assert str(raised.value) == text
    error = in_new_thread(lambda: call("s", "t", *extra)).get("error")
    assert isinstance(error, ValueError) and str(error) == NO_DATABASE


def positional(value):
    """The shortest round-trip digits of the value, written without exponent."""
    text = format(decimal.Decimal(repr(value)), "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def test_float_texts_are_the_shortest_that_read_back(table):
    values = [0.1 + 0.2, 123456.789, 5e-324, 1.7976931348623157e308, -2.5e-10, 1e16, 123.0, 2**-30, 9007199254740993.0]
    for position, value in enumerate(values):
        vovovivi.insert_row("s", "t", [("f", value), ("i", position)])
    shown = {int(row[0]): row[1] for row in vovovivi.select_all("s", "t")}
    assert shown == {position: positional(value) for position, value in enumerate(values)}
    assert shown[0] == "0.30000000000000004"
    assert shown[2] == "0." + "0" * 323 + "5"


def test_a_value_that_inserts_into_another_table_meanwhile(table):
    vovovivi.create_table("s", "other", [("c", "STRING", True), ("n", "INT64", True)])

    class InsertsElsewhere:
        def __index__(self):
            vovovivi.insert_row("s", "other", [("c", "inner"), ("n", 1)])
            return 5

    vovovivi.insert_row("s", "t", [("i", InsertsElsewhere()), ("s", "outer")])
    assert vovovivi.select_all("s", "t") == [["5", "NULL", "NULL", "outer"]]
    assert vovovivi.select_all("s", "other") == [["inner", "1"]]
    with pytest.raises(ValueError) as raised:
        vovovivi.insert_row("s", "t", [("i", InsertsElsewhere()), ("c", "x")])
    assert str(raised.value) == "Column 'c' not found in table"


def test_each_database_has_its_own_column_types(capfd):
    for column_type, value, shown in [("INT64", 7, "7"), ("STRING", "seven", "seven"), ("FLOAT64", 7, "7")]:
        vovovivi.create_database()
        vovovivi.create_schema("s")
        vovovivi.create_table("s", "t", [("c", column_type, True)])
        vovovivi.insert_row("s", "t", [("c", value)])
        assert vovovivi.select_all("s", "t") == [[shown]]
        assert type(vovovivi.select_as_dict("s", "t")["c"][0]) is {"INT64": int, "STRING": str, "FLOAT64": float}[
            column_type
        ]
    capfd.readouterr()


def test_alternating_tables_of_one_name_in_two_schemas(table):
    vovovivi.create_schema("s2")
    vovovivi.create_table("s2", "t", [("i", "STRING", True)])
    for k in range(3):
        vovovivi.insert_row("s", "t", [("i", k)])
        vovovivi.insert_row("s2", "t", [("i", k)])
    assert sorted(vovovivi.select_as_dict("s", "t")["i"]) == [0, 1, 2]
    assert sorted(vovovivi.select_as_dict("s2", "t")["i"]) == ["0", "1", "2"]
    with pytest.raises(ValueError) as raised:
        vovovivi.insert_row("s2", "u", [("i", 1)])
    assert str(raised.value) == "Table not found: Table 's2.u' not found"


@pytest.mark.parametrize("value", [0.0, -0.0])
def test_select_where_finds_both_zeros(table, value):
    for i, f in [(1, 0.0), (2, -0.0), (3, 1.0), (4, float("nan"))]:
        vovovivi.insert_row("s", "t", [("i", i), ("f", f)])
    found = vovovivi.select_where("s", "t", ["i", "f"], "f", value)
    assert sorted(found) == [["1", "0"], ["2", "-0"]]
    # A NaN still finds the NaN it was stored as.
    assert vovovivi.select_where("s", "t", ["i"], "f", float("nan")) == [["4"]]


def test_insert_row_names_in_any_order(table):
    # Calls that name the columns in other orders, subsets, twice, or in
    # more than one spelling of a name in a row of calls to one table.
    calls = [
        [("i", 1), ("f", 1.5), ("u", 1), ("s", "a")],
        [("s", "b"), ("u", 2), ("f", 2.5), ("i", 2)],
        [("f", 3.5), ("i", 3)],
        [("s", "d"), ("s", "e"), ("i", 4)],
        [],
        [("u", 6), ("i", 6), ("s", "f"), ("f", 6.5)],
    ]
    for values in calls * 2:
        vovovivi.insert_row("s", "t", values)
    expected = [[1, 1.5, 1, "a"], [2, 2.5, 2, "b"], [3, 3.5, None, None], [4, None, None, "e"],
                [None, None, None, None], [6, 6.5, 6, "f"]] * 2
    columns = vovovivi.select_as_dict("s", "t")
    rows = [[columns[name][k] for name in ("i", "f", "u", "s")] for k in range(len(columns["i"]))]
    assert sorted(rows, key=repr) == sorted(expected, key=repr)
    # A name that is no column after names that are, in a warm row of calls.
    with pytest.raises(ValueError) as raised:
        vovovivi.insert_row("s", "t", [("s", "g"), ("u", 7), ("x", 7)])
    assert str(raised.value) == "Column 'x' not found in table"
    with pytest.raises(ValueError) as raised:
        vovovivi.insert_row("s", "t", [("s", "g"), ("u", -7), ("x", 7)])
    assert str(raised.value) == "Column 'u' expects non-negative UINT64"
    assert vovovivi.count_rows("s", "t") == len(expected)


def test_insert_row_into_a_wide_table(table):
    # More columns and pairs than a row keeps without allocating.
    names = [f"c{k}" for k in range(40)]
    vovovivi.create_table("s", "wide", [(name, "INT64" if k % 2 else "STRING", True) for k, name in enumerate(names)])
    values = [(name, k) for k, name in enumerate(names)]
    vovovivi.insert_row("s", "wide", values[::-1] + [("c0", "last")])
    vovovivi.insert_row("s", "wide", values[5:7])
    columns = vovovivi.select_as_dict("s", "wide")
    rows = sorted(([columns[name][k] for name in names] for k in range(2)), key=repr)
    full = ["last"] + [k if k % 2 else str(k) for k in range(1, 40)]
    part = [None] * 5 + [5, "6"] + [None] * 33
    assert rows == sorted([full, part], key=repr)


def test_insert_row_follows_the_database_and_table_it_is_given(table, tmp_path, capfd, in_new_thread):
    # The same names into a table of the same name whose columns change
    # type and order: a new database, a restored one, another thread's.
    vovovivi.insert_row("s", "t", [("i", 1), ("s", "one")])
    saved = tmp_path / "saved"
    vovovivi.save_database(str(saved))
    vovovivi.create_database()
    vovovivi.create_schema("s")
    vovovivi.create_table("s", "t", [("s", "INT64", True), ("i", "STRING", True)])
    vovovivi.insert_row("s", "t", [("i", 2), ("s", 2)])
    assert vovovivi.select_as_dict("s", "t") == {"s": [2], "i": ["2"]}
    with pytest.raises(ValueError) as raised:
        vovovivi.insert_row("s", "t", [("i", 3), ("s", "three")])
    assert str(raised.value) == "Column 's' expects INT64"

    def other_thread():
        vovovivi.create_database()
        vovovivi.create_schema("s")
        vovovivi.create_table("s", "t", [("i", "FLOAT64", True)])
        vovovivi.insert_row("s", "t", [("i", 4)])
        return vovovivi.select_as_dict("s", "t")

    assert in_new_thread(other_thread) == {"result": {"i": [4.0]}}
    vovovivi.insert_row("s", "t", [("i", 5), ("s", 5)])
    assert sorted(vovovivi.select_as_dict("s", "t")["i"]) == ["2", "5"]

    vovovivi.restore_database(str(saved))
    for k in range(3):
        vovovivi.insert_row("s", "t", [("s", f"row {k}"), ("i", 10 + k)])
    rows = vovovivi.select_as_dict("s", "t")
    assert sorted(zip(rows["i"], rows["s"])) == [(1, "one"), (10, "row 0"), (11, "row 1"), (12, "row 2")]
    capfd.readouterr()
