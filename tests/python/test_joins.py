"""Joins through SQL, checked against sqlite3 running the same statements."""

import random
import sqlite3

import pyarrow.ipc
import pytest

import vovovivi

WORDS = ["apple", "apricot", "banana", "cherry", "melon", "mango", "zest", "b"]


def rows_of(sql):
    table = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all()
    return sorted((tuple(row.values()) for row in table.to_pylist()), key=repr)


@pytest.fixture
def pair_of_tables():
    """l(li, lk, a, ls) and r(rj, rk, b, rs): li and rj number the rows;
    duplicate keys on both sides, null keys and cells, text columns; the
    same rows in sqlite3."""
    rng = random.Random(5)
    vovovivi.create_memory_database()
    lite = sqlite3.connect(":memory:")
    schemas = {"l": "li BIGINT, lk BIGINT, a BIGINT, ls VARCHAR", "r": "rj BIGINT, rk BIGINT, b DOUBLE, rs VARCHAR"}
    for name, columns in schemas.items():
        vovovivi.execute_sql(f"CREATE TABLE {name} ({columns})")
        lite.execute(f"CREATE TABLE {name} ({columns})")
        for number_of_row in range(60):
            key = "NULL" if rng.random() < 0.1 else str(rng.randrange(12))
            number = "NULL" if rng.random() < 0.1 else (str(rng.randrange(6)) if name == "l" else f"{rng.randrange(40) / 8}")
            text = "NULL" if rng.random() < 0.1 else f"'{rng.choice(WORDS)}'"
            statement = f"INSERT INTO {name} VALUES ({number_of_row}, {key}, {number}, {text})"
            vovovivi.execute_sql(statement)
            lite.execute(statement)
    return lite


@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN"])
@pytest.mark.parametrize(
    "residual",
    [
        "",
        " AND r.b > 2.5",
        " AND r.b <= 3",
        " AND l.a < 3",
        " AND r.rs >= 'banana'",
        " AND r.rs BETWEEN 'apricot' AND 'melon'",
        " AND r.rs LIKE 'a%'",
        " AND l.ls NOT LIKE '%an%' AND l.ls IS NOT NULL",
        " AND r.rs IN ('zest', 'b')",
        " AND r.b IS NULL",
        " AND (r.b > 1 OR l.a = 2)",
    ],
)
def test_joins_agree_with_sqlite(pair_of_tables, kind, residual):
    sql = f"SELECT lk, a, ls, rk, b, rs FROM l {kind} r ON l.lk = r.rk{residual}"
    expected = sorted(pair_of_tables.execute(sql).fetchall(), key=repr)
    assert rows_of(sql) == expected


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT lk, b FROM l JOIN r ON l.lk = r.rk WHERE b > 2",
        "SELECT lk, rs FROM l LEFT JOIN r ON l.lk = r.rk WHERE a <= 2",
        "SELECT a, rs FROM l JOIN r ON r.rk = l.lk AND r.b < 4 WHERE rs >= 'c'",
        "SELECT x.lk, y.a FROM l x JOIN l y ON x.lk = y.a AND y.ls LIKE 'm%'",
    ],
)
def test_filtered_and_self_joins_agree_with_sqlite(pair_of_tables, sql):
    expected = sorted(pair_of_tables.execute(sql).fetchall(), key=repr)
    assert rows_of(sql) == expected


def test_refused_joins(pair_of_tables):
    with pytest.raises(Exception, match="Unsupported join type. Use LEFT JOIN or INNER JOIN instead"):
        vovovivi.execute_sql("SELECT lk FROM l RIGHT JOIN r ON l.lk = r.rk")
    with pytest.raises(Exception, match="Join columns have incompatible types: Int64 vs Float64"):
        vovovivi.execute_sql("SELECT lk FROM l JOIN r ON l.lk = r.b")


ORDERINGS = ["li, rj", "b DESC, li, rj", "rs, li, rj", "rs DESC, rj DESC, li", "a, ls DESC, li, rj"]
CUTS = [("", ""), (" LIMIT 5", " LIMIT 5"), (" LIMIT 3 OFFSET 2", " LIMIT 3 OFFSET 2"), (" OFFSET 7", " LIMIT -1 OFFSET 7"),
        (" LIMIT 0", " LIMIT 0"), (" LIMIT 4 OFFSET 1000", " LIMIT 4 OFFSET 1000"),
        (" LIMIT 18446744073709551615 OFFSET 2", " LIMIT -1 OFFSET 2")]


@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN"])
@pytest.mark.parametrize("where", ["", " WHERE b > 1", " WHERE a < 2 OR b < 3"])
def test_ordered_joins_agree_with_sqlite_as_lists(pair_of_tables, kind, where):
    rng = random.Random(len(kind) * 31 + len(where))
    for ordering in ORDERINGS:
        for ours, theirs in CUTS:
            residual = rng.choice(["", " AND r.b > 2.5", " AND r.rs >= 'banana'"])
            base = f"SELECT li, rj, a, b, ls, rs FROM l {kind} r ON l.lk = r.rk{residual}{where} ORDER BY {ordering}"
            expected = pair_of_tables.execute(base + theirs).fetchall()
            table = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(base + ours)).read_all()
            assert [tuple(row.values()) for row in table.to_pylist()] == expected, base + ours
