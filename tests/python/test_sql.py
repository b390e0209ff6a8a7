"""SQL through Python: text tables, Arrow IPC bytes and DataFrames, and the
texts of every way a call fails."""

import sys
import types

import pyarrow
import pyarrow.ipc
import pytest

import vovovivi

DASHES = "-" * 12


def cell(text):
    return text + " " * max(0, 12 - len(text))


def line(*cells):
    return " | ".join(cell(c) for c in cells) + "\n"


def rule(columns):
    return "-+-".join([DASHES] * columns) + "\n"


@pytest.fixture
def people(capfd):
    """A fresh database with a table of four rows."""
    vovovivi.create_database()
    assert vovovivi.execute_sql("CREATE TABLE people (id BIGINT, name VARCHAR, age BIGINT, score DOUBLE)") == (
        "CREATE TABLE: success"
    )
    assert vovovivi.execute_sql(
        "INSERT INTO people (id, name, age, score) VALUES "
        "(1, 'alice', 34, 91.5), (2, 'bob', 27, 2.675), (3, 'carol', 45, 0.125), (4, 'dave', 31, 64.0)"
    ) == "INSERT: 4 rows affected"
    capfd.readouterr()


def read_stream(data):
    reader = pyarrow.ipc.open_stream(data)
    batches = list(reader)
    assert len(batches) == 1
    return pyarrow.Table.from_batches(batches, schema=reader.schema)


def test_text_table_byte_for_byte(people):
    assert vovovivi.execute_sql("SELECT id, name, age, score FROM people WHERE id = 2") == (
        line("id", "name", "age", "score") + rule(4) + line("2", "bob", "27", "2.67")
    )
    assert vovovivi.execute_sql("SELECT name, score FROM people WHERE id = 3") == (
        "name         | score       \n" + DASHES + "-+-" + DASHES + "\n" + "carol        | 0.12        \n"
    )


def test_text_table_rows_of_a_wider_where(people):
    text = vovovivi.execute_sql("SELECT name, age FROM people WHERE age > 30")
    header, separator, *rows = text.splitlines(keepends=True)
    assert header + separator == line("name", "age") + rule(2)
    assert sorted(rows) == sorted([line("alice", "34"), line("carol", "45"), line("dave", "31")])


def test_insert_runs_once_and_empty_results(capfd):
    vovovivi.create_database()
    vovovivi.execute_sql("CREATE TABLE t (a BIGINT, b VARCHAR)")
    assert vovovivi.execute_sql("SELECT a, b FROM t") == "Empty result set\n"
    assert vovovivi.execute_sql("INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')") == "INSERT: 2 rows affected"
    assert read_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT a, b FROM t")).num_rows == 2
    with pytest.raises(ValueError, match="^SQL error: Database error: "):
        vovovivi.execute_sql("CREATE TABLE t (a BIGINT)")


@pytest.mark.parametrize(
    "sql, text",
    [
        ("", "SQL error: Empty query"),
        ("   ", "SQL error: Empty query"),
        ("SELECT id FROM people; SELECT id FROM people", "SQL error: Multiple statements not supported"),
        ("DROP TABLE people", "SQL error: Unsupported operation: DROP not implemented yet"),
        ("UPDATE people SET age = 1", "SQL error: Unsupported operation: UPDATE not implemented yet"),
    ],
)
@pytest.mark.parametrize(
    "function", [vovovivi.execute_sql, vovovivi.execute_sql_to_arrow_bytes, vovovivi.execute_sql_to_pandas]
)
def test_sql_errors(people, function, sql, text):
    with pytest.raises(ValueError) as raised:
        function(sql)
    assert str(raised.value) == text


def test_arrow_bytes_read_back_with_names_and_types(people):
    data = vovovivi.execute_sql_to_arrow_bytes("SELECT id, name, score FROM people WHERE age > 30")
    assert isinstance(data, bytes)
    assert data.endswith(b"\xff\xff\xff\xff\x00\x00\x00\x00")
    table = read_stream(data)
    assert table.schema.names == ["id", "name", "score"]
    assert table.schema.types == [pyarrow.int64(), pyarrow.utf8(), pyarrow.float64()]
    assert all(field.nullable for field in table.schema)
    assert sorted(table.to_pylist(), key=lambda row: row["id"]) == [
        {"id": 1, "name": "alice", "score": 91.5},
        {"id": 3, "name": "carol", "score": 0.125},
        {"id": 4, "name": "dave", "score": 64.0},
    ]


def test_arrow_bytes_of_no_rows(people):
    table = read_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT id, name FROM people WHERE id = 99"))
    assert table.num_rows == 0
    assert table.schema.names == ["id", "name"]
    # A VARCHAR column is text also without values.
    assert table.schema.types == [pyarrow.int64(), pyarrow.utf8()]


def test_group_by_and_repeated_columns_keep_every_column(people):
    vovovivi.execute_sql("INSERT INTO people (id, name, age, score) VALUES (5, 'eve', 34, 1.0)")
    table = read_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT age, COUNT(*) FROM people GROUP BY age"))
    assert table.num_columns == 2
    assert table.schema.types == [pyarrow.int64(), pyarrow.int64()]
    assert table.schema.names[0] == "age"
    counts = dict(zip(table.column(0).to_pylist(), table.column(1).to_pylist()))
    assert counts == {34: 2, 27: 1, 45: 1, 31: 1}

    table = read_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT name, name FROM people WHERE id = 1"))
    assert table.schema.names == ["name", "name"]
    assert table.to_pylist() == [{"name": "alice"}]  # to_pylist folds equal names
    assert [table.column(i).to_pylist() for i in range(2)] == [["alice"], ["alice"]]

    text = vovovivi.execute_sql("SELECT age, COUNT(*) FROM people WHERE id = 2 GROUP BY age")
    assert text.splitlines()[2] == "27           | 1           "


def test_pandas(people):
    frame = vovovivi.execute_sql_to_pandas("SELECT id, name, score FROM people WHERE age < 40")
    assert list(frame.columns) == ["id", "name", "score"]
    rows = sorted(frame.itertuples(index=False, name=None))
    assert rows == [(1, "alice", 91.5), (2, "bob", 2.675), (4, "dave", 64.0)]
    assert str(frame["id"].dtype) == "int64"


def test_non_queries_run_once_then_fail(people):
    with pytest.raises(ValueError) as raised:
        vovovivi.execute_sql_to_arrow_bytes("INSERT INTO people (id, name, age, score) VALUES (7, 'gus', 50, 1.0)")
    assert str(raised.value) == "Query did not return data"
    with pytest.raises(ValueError) as raised:
        vovovivi.execute_sql_to_pandas("INSERT INTO people (id, name, age, score) VALUES (8, 'hal', 50, 1.0)")
    assert str(raised.value) == "Query did not return data (not a SELECT statement)"
    table = read_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT id FROM people WHERE age = 50"))
    assert sorted(table.column(0).to_pylist()) == [7, 8]

    with pytest.raises(ValueError, match=r"^Query did not return data \(not a SELECT statement\)$"):
        vovovivi.execute_sql_to_pandas("CREATE TABLE other (x BIGINT)")
    assert vovovivi.execute_sql("SELECT x FROM other") == "Empty result set\n"


def test_missing_packages(people, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ValueError) as raised:
        vovovivi.execute_sql_to_pandas("SELECT id FROM people")
    assert str(raised.value) == "pyarrow is not installed. Please install it with: pip install pyarrow"
    # The bytes need no Python package.
    assert vovovivi.execute_sql_to_arrow_bytes("SELECT id FROM people").endswith(b"\xff\xff\xff\xff\x00\x00\x00\x00")
    monkeypatch.setitem(sys.modules, "pyarrow", pyarrow)
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ValueError) as raised:
        vovovivi.execute_sql_to_pandas("SELECT id FROM people")
    assert str(raised.value) == "pandas is not installed. Please install it with: pip install pandas"


def test_exceptions_of_pyarrow_pass_unchanged(people, monkeypatch):
    fake = types.ModuleType("pyarrow")
    monkeypatch.setitem(sys.modules, "pyarrow", fake)
    with pytest.raises(AttributeError):
        vovovivi.execute_sql_to_pandas("SELECT id FROM people")


def fake_pyarrow(open_stream):
    fake = types.ModuleType("pyarrow")
    fake.ipc = types.SimpleNamespace(open_stream=open_stream)
    return fake


def test_replacing_the_database_from_inside_a_call_is_an_internal_stop(people, monkeypatch, capfd):
    """Python code run by execute_sql_to_pandas (here a stand-in for pyarrow)
    calls create_database while the engine's slot is being read."""
    vovovivi.create_database(memory_cap_mb=500)
    vovovivi.execute_sql("CREATE TABLE kept (x BIGINT)")
    capfd.readouterr()

    def open_stream(data):
        vovovivi.create_database(memory_cap_mb=7)

    monkeypatch.setitem(sys.modules, "pyarrow", fake_pyarrow(open_stream))
    caught_as_exception = False
    with pytest.raises(vovovivi.InternalStop) as raised:
        try:
            vovovivi.execute_sql_to_pandas("SELECT x FROM kept")
        except Exception:  # noqa: BLE001 - the stop must not land here
            caught_as_exception = True
    assert not caught_as_exception
    assert "CURRENT_SQL_ENGINE" in str(raised.value)
    # Every slot is as it was: the monitor's cap, the database and its engine.
    monkeypatch.setitem(sys.modules, "pyarrow", pyarrow)
    assert vovovivi.get_resource_stats() == (0, 500)
    assert vovovivi.execute_sql("SELECT x FROM kept") == "Empty result set\n"
    assert capfd.readouterr().out == ""
    # The thread goes on normally.
    assert vovovivi.create_database(memory_cap_mb=8).startswith("Database created with 8MB")


def test_literals_meet_columns_by_value():
    """Unsigned values from 2^63 up, exponent forms and both zeros in WHERE
    and HAVING; a repeated GROUP BY column."""
    vovovivi.create_database()
    vovovivi.create_schema("s")
    vovovivi.create_table("s", "t", [("id", "INT64", True), ("a", "INT64", True), ("u", "UINT64", True),
                                     ("f", "FLOAT64", True)])
    rows = [(1, 100, 2**63, 0.0), (2, 5, 2**64 - 1, -0.0), (3, 5, 7, 2.5)]
    for row in rows:
        vovovivi.insert_row("s", "t", list(zip(["id", "a", "u", "f"], row)))

    def ids(where):
        table = read_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT id FROM s.t WHERE " + where))
        return sorted(table.column(0).to_pylist())

    assert ids("u = 9223372036854775808") == [1]
    assert ids("u >= 9223372036854775808") == [1, 2]
    assert ids("u = 18446744073709551615 OR id = 3") == [2, 3]
    assert ids("a = 1e2") == [1]
    assert ids("a < 1e19") == [1, 2, 3]
    assert ids("a > 9223372036854775808") == []
    assert ids("f = 0.0") == [1, 2]
    assert ids("f <> 0") == [3]

    having = read_stream(vovovivi.execute_sql_to_arrow_bytes(
        "SELECT f, COUNT(*) FROM s.t WHERE id > 1 GROUP BY f HAVING f = 0.0"))
    assert having.column(1).to_pylist() == [1]

    grouped = read_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT a, COUNT(*) FROM s.t GROUP BY a, a"))
    assert grouped.schema.names == ["a", "COUNT(*)"]
    assert sorted(zip(*[grouped.column(i).to_pylist() for i in range(2)])) == [(5, 2), (100, 1)]


def test_whole_table_answers_large_enough_to_be_written_in_place(capfd):
    """Whole-table reads of thousands of rows, with nulls, empty texts and a
    column asked twice, read back the same through Arrow and pandas, before
    and after more rows arrive."""
    pandas = pytest.importorskip("pandas")
    vovovivi.create_database()
    vovovivi.execute_sql("CREATE TABLE big (id BIGINT, x DOUBLE, s VARCHAR)")
    expected = {}

    def insert(first, count):
        values = []
        for i in range(first, first + count):
            x = "NULL" if i % 7 == 0 else f"{i / 4!r}"
            s = "NULL" if i % 5 == 0 else ("''" if i % 3 == 0 else f"'s{i % 40}'")
            values.append(f"({i}, {x}, {s})")
            expected[i] = (None if i % 7 == 0 else i / 4, None if i % 5 == 0 else ("" if i % 3 == 0 else f"s{i % 40}"))
        vovovivi.execute_sql("INSERT INTO big (id, x, s) VALUES " + ", ".join(values))

    for first in range(0, 12_000, 1000):
        insert(first, 1000)
    for _ in range(2):
        table = read_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT s, id, x, s FROM big"))
        assert table.schema.names == ["s", "id", "x", "s"]
        assert [str(t) for t in table.schema.types] == ["string", "int64", "double", "string"]
        rows = table.to_pydict()
        assert sorted(zip(rows["id"], rows["x"], rows["s"])) == sorted((i, x, s) for i, (x, s) in expected.items())
        frame = vovovivi.execute_sql_to_pandas("SELECT id, s FROM big")
        texts = [None if pandas.isna(value) else value for value in frame["s"]]
        assert sorted(zip(frame["id"].tolist(), texts), key=str) == sorted(
            ((i, s) for i, (_, s) in expected.items()), key=str
        )
        insert(20_000, 10)
    capfd.readouterr()


def test_point_queries_give_each_rows_own_cells():
    """SELECT * ... WHERE id = k over rows stored by statements, by single
    insertions and by a later statement (cells in several runs): each answer
    is exactly its row, nulls as nulls and values whose bits are the null
    markers as those values; an id no row holds gives no row."""
    import math
    import struct

    marker_nan = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]
    vovovivi.create_database()
    vovovivi.create_schema("s")
    vovovivi.create_table("s", "t", [("id", "INT64", True), ("a", "INT64", True), ("u", "UINT64", True),
                                     ("f", "FLOAT64", True), ("s", "STRING", True)])
    expected = {}

    def row(k):
        if k % 7 == 3:
            return (k, None, None, None, None)
        if k % 5 == 1:
            return (k, -2**63, 2**64 - 1, marker_nan, "")
        return (k, k * 3 + 40, k * 11, k / 4, f"name {k % 13}")

    def sql_value(value):
        if value is None:
            return "NULL"
        if isinstance(value, str):
            return f"'{value}'"
        return repr(value)

    def insert_statement(keys):
        values = []
        for k in keys:
            cells = row(k)
            expected[k] = cells
            if k % 5 == 1 and k % 7 != 3:
                # Markers cannot be written as literals here: stored later, one by one.
                continue
            values.append("(" + ", ".join(sql_value(v) for v in cells) + ")")
        if values:
            vovovivi.execute_sql("INSERT INTO s.t (id, a, u, f, s) VALUES " + ", ".join(values))

    insert_statement(range(0, 600))
    insert_statement(range(600, 640))
    for k in sorted(expected):
        if k % 5 == 1 and k % 7 != 3:
            vovovivi.insert_row("s", "t", list(zip(["id", "a", "u", "f", "s"], row(k))))
    insert_statement(range(640, 2000))
    for k in sorted(expected):
        if k >= 640 and k % 5 == 1 and k % 7 != 3:
            vovovivi.insert_row("s", "t", list(zip(["id", "a", "u", "f", "s"], row(k))))

    def same(got, want):
        return all(
            (isinstance(w, float) and math.isnan(w) and g is not None and struct.pack("<d", g) == struct.pack("<d", w))
            or g == w
            for g, w in zip(got, want)
        )

    for k in [0, 1, 3, 10, 11, 17, 599, 600, 621, 639, 640, 1001, 1996, 1999]:
        table = read_stream(vovovivi.execute_sql_to_arrow_bytes(f"SELECT * FROM s.t WHERE id = {k}"))
        got = [tuple(r.values()) for r in table.to_pylist()]
        assert len(got) == 1, k
        assert same(got[0], expected[k]), (k, got[0], expected[k])
    assert read_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT * FROM s.t WHERE id = 5000")).num_rows == 0
