"""One load through three roads: INSERT statements of plain literals (stored
as one batch per statement), the same statements with a trailing comment
(the full parser, one row at a time), and insert_row for each row the
statements store. Every road leaves the same table; both SQL roads give the
same answers and errors."""

import math
import random

import pytest

import vovovivi

COLUMNS = [("i", "INT64"), ("u", "UINT64"), ("f", "FLOAT64"), ("s", "STRING")]
CREATE = "CREATE TABLE t (i BIGINT, u BIGINT UNSIGNED, f DOUBLE, s VARCHAR)"

# (literal text, the value insert_row is given for it) by column type.
INTEGERS = [("0", 0), ("7", 7), ("007", 7), ("9223372036854775807", 2**63 - 1)]
# Whole numbers written with a point or an exponent: every numeric column
# takes them by their value.
WHOLES = [("7.", 7), ("1e3", 1000), ("2.50E1", 25), ("0.0", 0), ("1234500e-2", 12345)]
UNSIGNED = [("9223372036854775808", 2**63), ("18446744073709551615", 2**64 - 1)]
REALS = [("1.5", 1.5), (".5", 0.5), ("2.5E-3", 0.0025), ("1e-400", 0.0), ("18446744073709551616", 2.0**64),
         ("9007199254740993", 2.0**53)]
TEXTS = [("'it''s'", "it's"), ("''", ""), ("'dup'", "dup"), ("'dup'", "dup"), ("'a\nb'", "a\nb"), ("'NULL'", "NULL")]
FITTING = {
    "INT64": INTEGERS + WHOLES,
    "UINT64": INTEGERS + WHOLES + UNSIGNED,
    "FLOAT64": [(text, float(value)) for text, value in INTEGERS + WHOLES + UNSIGNED] + REALS,
    "STRING": TEXTS,
}
# A value the row-by-row INSERT refuses in a column of that type, and the
# error the statement ends with.
TYPE_MISMATCH = "SQL error: Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)"
COMPLEX = "SQL error: Unsupported operation: Complex expressions in VALUES not supported yet"
REFUSED = {
    "INT64": [("1.5", TYPE_MISMATCH), ("'x'", TYPE_MISMATCH), ("-5", COMPLEX), ("9223372036854775808", TYPE_MISMATCH),
              ("1e400", TYPE_MISMATCH), ("1e-400", TYPE_MISMATCH)],
    "UINT64": [("2.5", TYPE_MISMATCH), ("18446744073709551616", TYPE_MISMATCH), ("-1", COMPLEX), ("-0", COMPLEX),
               ("25e-1", TYPE_MISMATCH)],
    # A finite number whose nearest double is an infinity.
    "FLOAT64": [("'x'", TYPE_MISMATCH), ("1 + 1", COMPLEX), ("1e400", TYPE_MISMATCH), ("1.8e308", TYPE_MISMATCH)],
    "STRING": [("5", TYPE_MISMATCH), ("1e2", TYPE_MISMATCH),
               ("TRUE", "SQL error: Unsupported operation: Unsupported value type: Boolean(true)")],
}


def random_statements(seed):
    """Statements with the rows insert_row gets for them: all rows of a clean
    statement, the rows before the refused one of the others, and the
    statement's expected error."""
    rng = random.Random(seed)
    statements = []
    for _ in range(30):
        names = [name for name, _ in COLUMNS]
        listed = rng.random() < 0.5
        if listed:
            rng.shuffle(names)
            names = names[: rng.randrange(1, len(names) + 1)]
        types = dict(COLUMNS)
        rows = []
        for _ in range(rng.randrange(1, 60)):
            rows.append([rng.choice([("NULL", None)] + FITTING[types[name]]) for name in names])
        refused_at, error = None, None
        if rng.random() < 0.4:
            refused_at = rng.randrange(len(rows))
            if rng.random() < 0.2:
                rows[refused_at] = rows[refused_at] + [("1", 1)]
                error = f"SQL error: Parse error: Column count mismatch: expected {len(names)} columns, got {len(names) + 1} values"
            else:
                position = rng.randrange(len(names))
                text, error = rng.choice(REFUSED[types[names[position]]])
                rows[refused_at][position] = (text, None)
        head = "INSERT INTO t " + (f"({', '.join(names)}) " if listed else "") + "VALUES "
        sql = head + ", ".join("(" + ", ".join(text for text, _ in row) + ")" for row in rows)
        stored = rows if refused_at is None else rows[:refused_at]
        values = [[(name, value) for name, (_, value) in zip(names, row) if value is not None] for row in stored]
        statements.append((sql, len(rows), values, error))
    return statements


def preload():
    """The table t with the null markers stored as values, and a NaN."""
    vovovivi.create_database()
    vovovivi.execute_sql(CREATE)
    vovovivi.insert_row("default", "t", [("i", -(2**63)), ("u", 2**64 - 1), ("f", math.nan)])
    vovovivi.insert_row("default", "t", [("s", "dup")])


def table():
    """The rows (select_all shows each cell as text), sorted."""
    return sorted(vovovivi.select_all("default", "t"))


def run_sql(sql):
    try:
        return vovovivi.execute_sql(sql)
    except ValueError as error:
        return str(error)


@pytest.mark.parametrize("seed", range(4))
def test_batch_full_parser_and_insert_row_load_the_same_table(seed, capfd):
    statements = random_statements(seed)
    answers = {}
    tables = {}
    for road, suffix in (("batch", ""), ("full", " -- one row at a time")):
        preload()
        answers[road] = [run_sql(sql + suffix) for sql, _, _, _ in statements]
        tables[road] = table()
    preload()
    for _, _, rows, _ in statements:
        for row in rows:
            vovovivi.insert_row("default", "t", row)
    tables["insert_row"] = table()
    capfd.readouterr()

    expected = [f"INSERT: {count} rows affected" if error is None else error for _, count, _, error in statements]
    assert answers["batch"] == expected
    assert answers["full"] == expected
    assert tables["batch"] == tables["insert_row"]
    assert tables["full"] == tables["insert_row"]
    assert len(tables["batch"]) == 2 + sum(len(rows) for _, _, rows, _ in statements)


def test_an_insert_through_the_arrow_and_pandas_calls_is_stored_once(capfd):
    """These calls run any statement and then refuse what is no query."""
    preload()
    capfd.readouterr()
    for run, sql in (
        (vovovivi.execute_sql_to_arrow_bytes, "INSERT INTO t (i, s) VALUES (1, 'a'), (2, 'b')"),
        (vovovivi.execute_sql_to_pandas, "INSERT INTO t (i) VALUES (3)"),
    ):
        with pytest.raises(ValueError, match=r"^Query did not return data"):
            run(sql)
    with pytest.raises(ValueError) as raised:
        vovovivi.execute_sql_to_arrow_bytes("INSERT INTO t (i) VALUES (4), ('x')")
    assert str(raised.value) == TYPE_MISMATCH
    assert sorted(row[0] for row in vovovivi.select_all("default", "t")) == [
        "-9223372036854775808", "1", "2", "3", "4", "NULL"
    ]
