"""The type of every column of a SQL answer is the type its table declares,
whatever cells the answer holds: a VARCHAR column is text in Arrow, pandas
and the text table also with no rows or only nulls, and a BIGINT UNSIGNED
column is numbers. The answers' values are compared with duckdb's."""

import random

import duckdb
import pandas
import pyarrow
import pyarrow.ipc
import pytest

import vovovivi

# Each table's columns with their SQL type; the same statements build the
# tables in both engines.
TABLES = {
    "a": [("k", "BIGINT"), ("s", "VARCHAR"), ("u", "BIGINT UNSIGNED"), ("f", "DOUBLE"), ("n", "VARCHAR")],
    "b": [("k", "BIGINT"), ("t", "VARCHAR"), ("v", "BIGINT UNSIGNED")],
}
ARROW = {
    "BIGINT": pyarrow.int64(),
    "VARCHAR": pyarrow.utf8(),
    "BIGINT UNSIGNED": pyarrow.uint64(),
    "DOUBLE": pyarrow.float64(),
}


def literal(value):
    if value is None:
        return "NULL"
    return f"'{value}'" if isinstance(value, str) else repr(value)


def rows_of(table):
    """Rows with duplicates, nulls (n is null in every row) and keys 1..6
    (a has no row with k = 7, b none with k = 3 or 6)."""
    rng = random.Random(7)
    texts = ["apple", "Banana", "cherry", "", "dátil", "fig"]
    rows = []
    for i in range(40):
        k = 1 + i % 6
        if table == "a":
            rows.append((k, rng.choice(texts + [None]), rng.choice([0, 7, 2**62 + 5, None]), rng.choice([0.5, 2.25, None]), None))
        elif k not in (3, 6):
            rows.append((k, rng.choice(texts + [None]), rng.choice([1, 9, None])))
    return rows


@pytest.fixture(scope="module")
def engines():
    """The same tables in a fresh vovovivi database and in duckdb."""
    vovovivi.create_database()
    reference = duckdb.connect()
    for name, columns in TABLES.items():
        names = ", ".join(column for column, _ in columns)
        create = f"CREATE TABLE {name} (" + ", ".join(f"{c} {t}" for c, t in columns) + ")"
        insert = f"INSERT INTO {name} ({names}) VALUES " + ", ".join(
            "(" + ", ".join(literal(v) for v in row) + ")" for row in rows_of(name)
        )
        for statement in (create, insert):
            vovovivi.execute_sql(statement)
            reference.execute(statement.replace("BIGINT UNSIGNED", "UBIGINT"))
    yield reference
    reference.close()


def arrow_answer(sql):
    reader = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql))
    return reader.read_all()


def canonical(rows):
    """The rows in one order whatever order they came in (no cell is a NaN)."""
    return sorted(rows, key=lambda row: [(value is None, repr(value)) for value in row])


def check(reference, sql, types, ordered=False):
    """The answer's fields have exactly `types`, its pandas frame the dtypes
    those give, and its rows are duckdb's."""
    table = arrow_answer(sql)
    assert table.schema.types == types, sql
    frame = vovovivi.execute_sql_to_pandas(sql)
    assert len(frame.columns) == len(types), sql
    # pyarrow's conversion turns every column of a frame with repeated names
    # into texts; the dtypes say something only with distinct names.
    if len(set(table.schema.names)) == len(types):
        for position, arrow_type in enumerate(types):
            column = frame.iloc[:, position]
            if arrow_type == pyarrow.utf8():
                assert pandas.api.types.is_string_dtype(column.dtype), sql
                assert all(isinstance(value, str) or pandas.isna(value) for value in column), sql
            else:
                assert column.dtype.kind in "iuf", sql
    rows = list(zip(*(column.to_pylist() for column in table.columns)))
    expected = reference.sql(sql).fetchall()
    if ordered:
        assert rows == expected, sql
    else:
        assert canonical(rows) == canonical(expected), sql
    return table


def test_issue_reproductions(engines):
    vovovivi.execute_sql("CREATE TABLE t1 (b BIGINT, s VARCHAR)")
    vovovivi.execute_sql("CREATE TABLE t2 (w BIGINT, s BIGINT UNSIGNED, a VARCHAR)")
    engines.execute("CREATE TABLE t1 (b BIGINT, s VARCHAR)")
    engines.execute("CREATE TABLE t2 (w BIGINT, s UBIGINT, a VARCHAR)")
    # Enough rows for the answer to be written straight from whole columns.
    one = "INSERT INTO t1 (b, s) VALUES " + ", ".join(f"({i}, 'x{i % 50}')" for i in range(12000))
    two = "INSERT INTO t2 (w, s, a) VALUES " + ", ".join(f"({i}, {i * 7}, 'y{i % 40}')" for i in range(0, 24000, 2))
    for statement in (one, two):
        vovovivi.execute_sql(statement)
        engines.execute(statement)
    # Both members pair a UInt64 column with one and a text with a text,
    # the first column of each pair named s.
    union = check(
        engines,
        "SELECT t2.s, t1.s FROM t2 JOIN t1 ON t2.w = t1.b UNION ALL SELECT s, a FROM t2",
        [pyarrow.uint64(), pyarrow.utf8()],
    )
    assert union.num_rows == 18000

    cases = [
        ("SELECT s FROM a WHERE k = 7", [pyarrow.utf8()]),
        ("SELECT b.t FROM a LEFT JOIN b ON a.k = b.k WHERE a.k = 3", [pyarrow.utf8()]),
    ]
    for sql, types in cases:
        check(engines, sql, types)
    assert arrow_answer("SELECT b.t FROM a LEFT JOIN b ON a.k = b.k WHERE a.k = 3").column(0).null_count > 0


@pytest.mark.parametrize(
    "sql, operation, columns",
    [
        ("SELECT s FROM a UNION ALL SELECT u FROM a", "UNION", "0 and 0: String vs UInt64"),
        ("SELECT k, u FROM a INTERSECT SELECT k, s FROM a", "INTERSECT", "1 and 1: UInt64 vs String"),
        ("SELECT t FROM b EXCEPT SELECT v FROM b", "EXCEPT", "0 and 0: String vs UInt64"),
        ("SELECT s FROM a UNION SELECT s FROM a UNION SELECT u FROM a", "UNION", "0 and 0: String vs UInt64"),
    ],
)
def test_set_operations_refuse_text_paired_with_numbers(engines, sql, operation, columns):
    with pytest.raises(ValueError) as raised:
        vovovivi.execute_sql(sql)
    assert str(raised.value) == (
        f'SQL error: Database error: {operation} operation failed: InternalError("Set operation failed: '
        f'SchemaMismatch(\\"Type mismatch between columns {columns} (enable type_coercion to allow conversion)\\")")'
    )


def column_cases():
    """(select list, types) of a's columns one at a time and in pairs."""
    columns = TABLES["a"]
    for name, sql_type in columns:
        yield name, [ARROW[sql_type]]
    for (x, x_type), (y, y_type) in zip(columns, columns[1:] + columns[:1]):
        yield f"{x}, {y}", [ARROW[x_type], ARROW[y_type]]


def query_shapes(select, types):
    """Queries over many node shapes whose answer keeps the select list's
    types; the ordered ones by a unique key."""
    first = select.split(",")[0]
    yield f"SELECT {select} FROM a", types, False
    yield f"SELECT {select} FROM a WHERE k = 7", types, False
    yield f"SELECT {select} FROM a WHERE k = 2", types, False
    yield f"SELECT {select} FROM a WHERE k BETWEEN 2 AND 4 AND k <> 3", types, False
    yield f"SELECT {select} FROM a WHERE k = 1 OR k = 5", types, False
    yield f"SELECT {select} FROM a WHERE k IN (SELECT k FROM b)", types, False
    yield f"SELECT {select} FROM a WHERE k IN (SELECT k FROM b WHERE k = 3)", types, False
    aliased = ", ".join(f"a.{c.strip()}" for c in select.split(","))
    yield f"SELECT b.t, {aliased} FROM a LEFT JOIN b ON a.k = b.k", [pyarrow.utf8()] + types, False
    yield f"SELECT b.v, {aliased} FROM a LEFT JOIN b ON a.k = b.k WHERE a.k = 3", [pyarrow.uint64()] + types, False
    yield f"SELECT {aliased}, b.t FROM b JOIN a ON b.k = a.k WHERE a.k = 7", types + [pyarrow.utf8()], False
    for operation in ("UNION", "UNION ALL", "INTERSECT", "EXCEPT"):
        yield f"SELECT {select} FROM a WHERE k = 1 {operation} SELECT {select} FROM a WHERE k < 3", types, False
        yield f"SELECT {select} FROM a WHERE k = 7 {operation} SELECT {select} FROM a WHERE k = 7", types, False
    yield f"SELECT {select} FROM a ORDER BY {first} LIMIT 0", types, True
    yield f"SELECT {select} FROM a WHERE k BETWEEN 7 AND 9 ORDER BY {first}", types, True
    yield f"SELECT {aliased}, b.t FROM a JOIN b ON a.k = b.k ORDER BY b.t LIMIT 0", types + [pyarrow.utf8()], True


def test_every_shape_keeps_the_declared_types(engines):
    count = 0
    for select, types in column_cases():
        for sql, expected, ordered in query_shapes(select, types):
            check(engines, sql, expected, ordered)
            count += 1
    assert count > 150


@pytest.mark.parametrize("column", [name for name, _ in TABLES["a"]])
def test_aggregates_keep_their_input_types(engines, column):
    sql_type = dict(TABLES["a"])[column]
    kept = ARROW[sql_type]
    for where in ("", " WHERE k = 7", " WHERE k = 2"):
        check(engines, f"SELECT k, MIN({column}), MAX({column}), COUNT({column}) FROM a{where} GROUP BY k",
              [pyarrow.int64(), kept, kept, pyarrow.int64()])
        check(engines, f"SELECT {column}, COUNT(*) FROM a{where} GROUP BY {column}", [kept, pyarrow.int64()])
        # One group over every row, also over none.
        check(engines, f"SELECT MIN({column}), MAX({column}) FROM a{where}", [kept, kept])


def test_large_answers_written_from_whole_columns_keep_their_types(engines):
    """Whole-table answers large enough to be written straight from the
    columns: an all-null text column and unsigned numbers that equal
    texts' hashes only by chance keep their declared types."""
    vovovivi.execute_sql("CREATE TABLE big (k BIGINT, n VARCHAR, u BIGINT UNSIGNED)")
    engines.execute("CREATE TABLE big (k BIGINT, n VARCHAR, u UBIGINT)")
    insert = "INSERT INTO big (k, n, u) VALUES " + ", ".join(f"({i}, NULL, {i * 3})" for i in range(10000))
    vovovivi.execute_sql(insert)
    engines.execute(insert)
    table = check(engines, "SELECT n, u, k FROM big", [pyarrow.utf8(), pyarrow.uint64(), pyarrow.int64()])
    assert table.column(0).null_count == 10000
    frame = vovovivi.execute_sql_to_pandas("SELECT n FROM big")
    assert pandas.api.types.is_string_dtype(frame["n"].dtype)
    assert frame["n"].isna().all()
