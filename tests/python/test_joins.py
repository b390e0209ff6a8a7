"""Joins through SQL, checked against sqlite3 running the same statements."""

import random
import sqlite3

import pyarrow.ipc
import pytest

import vovovivi

WORDS = ["apple", "apricot", "banana", "cherry", "melon", "mango", "zest", "b"]


def listed_rows_of(sql):
    """The rows in result order; columns by position, so that two columns of
    one name (a.id, b.id) both stay."""
    table = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all()
    return list(zip(*(column.to_pylist() for column in table.columns))) if table.num_rows else []


def rows_of(sql):
    return sorted(listed_rows_of(sql), key=repr)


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


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT l.li, x.rj, r.rj FROM l JOIN r x ON l.lk = x.rk JOIN r ON l.lk = r.rk",
        "SELECT l.li, x.rj, r.rj FROM l JOIN r ON l.lk = r.rk JOIN r x ON l.lk = x.rk",
        "SELECT l.li, x.rj, r.rj FROM l JOIN r x ON l.lk = x.rk JOIN r ON l.lk = r.rk WHERE r.b > 2.5",
        "SELECT l.li, x.rj, r.rj FROM l JOIN r x ON l.lk = x.rk JOIN r ON l.lk = r.rk WHERE x.b > 2.5",
        "SELECT l.li, x.rj, r.rj FROM l JOIN r x ON l.lk = x.rk JOIN r ON l.lk = r.rk AND r.rs >= 'c'",
        "SELECT l.li, x.rj, r.rj FROM l LEFT JOIN r x ON l.lk = x.rk AND x.b < 2 LEFT JOIN r ON l.lk = r.rk AND r.b > 4",
        "SELECT x.rj, r.rj, r.rs FROM l JOIN r x ON l.lk = x.rk JOIN r ON x.rs = r.rs",
    ],
)
def test_a_table_joined_bare_and_aliased_is_two_tables(pair_of_tables, sql):
    expected = sorted(pair_of_tables.execute(sql).fetchall(), key=repr)
    assert rows_of(sql) == expected


@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN"])
def test_joins_with_distinct_right_keys_agree_with_sqlite(pair_of_tables, kind):
    """A right table whose keys are distinct and dense, as a foreign key's
    target is (its cells are then looked up by key): some of l's keys are
    missing from it, one key's row has null cells, and its keys come in no
    order."""
    rows = [(key, "NULL" if key == 4 else str(key * 10), "NULL" if key == 4 else f"'{WORDS[key % len(WORDS)]}'")
            for key in (7, 0, 9, 2, 4, 5, 3)]
    vovovivi.execute_sql("CREATE TABLE d (dk BIGINT, v BIGINT, ds VARCHAR)")
    pair_of_tables.execute("CREATE TABLE d (dk BIGINT, v BIGINT, ds VARCHAR)")
    for key, value, text in rows:
        statement = f"INSERT INTO d VALUES ({key}, {value}, {text})"
        vovovivi.execute_sql(statement)
        pair_of_tables.execute(statement)
    for sql in (f"SELECT li, lk, ls, dk, v, ds FROM l {kind} d ON l.lk = d.dk",
                f"SELECT v, ds, a FROM l {kind} d ON d.dk = l.lk"):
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
@pytest.mark.parametrize("where", ["", " WHERE b > 1", " WHERE a < 2 OR b < 3", " WHERE rs >= 'c' AND a > 0"])
def test_ordered_joins_agree_with_sqlite_as_lists(pair_of_tables, kind, where):
    rng = random.Random(len(kind) * 31 + len(where))
    for ordering in ORDERINGS:
        for ours, theirs in CUTS:
            residual = rng.choice(["", " AND r.b > 2.5", " AND r.rs >= 'banana'"])
            base = f"SELECT li, rj, a, b, ls, rs FROM l {kind} r ON l.lk = r.rk{residual}{where} ORDER BY {ordering}"
            expected = pair_of_tables.execute(base + theirs).fetchall()
            table = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(base + ours)).read_all()
            assert [tuple(row.values()) for row in table.to_pylist()] == expected, base + ours


@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN"])
def test_ordered_joins_with_an_empty_side_agree_with_sqlite(pair_of_tables, kind):
    """An empty right table, and an empty left one, under ORDER BY in both
    directions with limits below, at and above the rows, an ON test of the
    right table among them."""
    for name in ("e", "f"):
        schema = "rj BIGINT, rk BIGINT, b DOUBLE, rs VARCHAR" if name == "e" else "li BIGINT, lk BIGINT, a BIGINT, ls VARCHAR"
        vovovivi.execute_sql(f"CREATE TABLE {name} ({schema})")
        pair_of_tables.execute(f"CREATE TABLE {name} ({schema})")
    joins = [f"FROM l {kind} e ON l.lk = e.rk", f"FROM l {kind} e ON l.lk = e.rk AND e.b < 3",
             f"FROM f {kind} r ON f.lk = r.rk", f"FROM f {kind} r ON f.lk = r.rk AND r.b < 3"]
    for join in joins:
        for ordering in ("li DESC, rj", "b, li, rj", "b DESC, li DESC, rj DESC"):
            for limit in (0, 1, 59, 60, 1000):
                sql = f"SELECT li, rj, b {join} ORDER BY {ordering} LIMIT {limit}"
                assert listed_rows_of(sql) == pair_of_tables.execute(sql).fetchall(), sql


@pytest.mark.parametrize(
    "where, text",
    [
        ("a = 'x'", "Find rows failed: TypeMismatch"),
        ("b > 'q'", "Find greater failed: TypeMismatch"),
        ("ls LIKE 'a%'", "LIKE operator needs special handling"),
        ("a = 1 AND b = 'q'", 'Unified filter failed: InvalidOperation("Find rows failed: TypeMismatch")'),
    ],
)
def test_an_ordered_inner_join_reports_its_where_errors_under_a_limit(pair_of_tables, where, text):
    for cut in ("", " LIMIT 2"):
        with pytest.raises(Exception) as raised:
            vovovivi.execute_sql(f"SELECT li, rj FROM l JOIN r ON l.lk = r.rk WHERE {where} ORDER BY li{cut}")
        assert text in str(raised.value)


@pytest.fixture
def chain_of_tables():
    """a(id, v, k), b(id, v, a_id) and c(id, v, b_id): every table has id and
    v, over overlapping ranges, so that a bare or wrongly resolved name finds
    rows of another table; keys that miss and null keys and cells; the same
    rows in sqlite3."""
    rng = random.Random(21)
    vovovivi.create_memory_database()
    lite = sqlite3.connect(":memory:")
    tables = {"a": ("id BIGINT, v BIGINT, k BIGINT", 20, 24), "b": ("id BIGINT, v BIGINT, a_id BIGINT", 40, 24),
              "c": ("id BIGINT, v BIGINT, b_id BIGINT", 60, 44)}
    for name, (columns, count, key_range) in tables.items():
        vovovivi.execute_sql(f"CREATE TABLE {name} ({columns})")
        lite.execute(f"CREATE TABLE {name} ({columns})")
        for number in range(count):
            v = "NULL" if rng.random() < 0.1 else str(rng.randrange(6))
            key = "NULL" if rng.random() < 0.1 else str(rng.randrange(key_range))
            statement = f"INSERT INTO {name} VALUES ({number}, {v}, {key})"
            vovovivi.execute_sql(statement)
            lite.execute(statement)
    return lite


@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN"])
@pytest.mark.parametrize(
    "where",
    [
        "b.v = 3",
        "b.v > 2",
        "b.v <> 1",
        "b.id BETWEEN 5 AND 25",
        "b.v > 1 AND a.v < 4",
        "b.v > 3 OR a.v = 2",
        "b.id < 30 AND b.v > 0 AND a.k > 3",
        "b.v < 2 OR a.v < 1 OR b.id > 35",
        "b.id IN (SELECT b_id FROM c WHERE b_id > 3)",
        "a.v = 2 AND b.id IN (SELECT b_id FROM c WHERE b_id > 3)",
        "b.v < 3 OR b.id IN (SELECT b_id FROM c WHERE b_id > 3) OR a.v = 5",
        "v = 3",
        "a.id > 10",
    ],
)
def test_qualified_names_in_where_agree_with_sqlite(chain_of_tables, kind, where):
    sql = f"SELECT a.id, a.v, b.id, b.v FROM a {kind} b ON a.id = b.a_id WHERE {where}"
    # A bare v is a's, the leftmost table that has it; <> keeps null cells.
    theirs = sql.replace("WHERE v =", "WHERE a.v =").replace("b.v <> 1", "(b.v <> 1 OR b.v IS NULL)")
    assert rows_of(sql) == sorted(chain_of_tables.execute(theirs).fetchall(), key=repr)


@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN"])
@pytest.mark.parametrize(
    "select, group_by",
    [
        ("b.v, COUNT(*)", "b.v"),
        ("b.v, COUNT(*), SUM(k), MAX(a_id)", "b.v"),
        ("a.v, b.v, COUNT(*)", "a.v, b.v"),
        ("b.v, a.v, MIN(k)", "b.v, a.v"),
        ("b.id, COUNT(*)", "b.id"),
        ("a.v, COUNT(*)", "a.v"),
    ],
)
def test_qualified_group_by_agrees_with_sqlite(chain_of_tables, kind, select, group_by):
    sql = f"SELECT {select} FROM a {kind} b ON a.id = b.a_id GROUP BY {group_by}"
    assert rows_of(sql) == sorted(chain_of_tables.execute(sql).fetchall(), key=repr)


def test_qualified_group_by_over_a_filtered_three_table_join(chain_of_tables):
    sql = ("SELECT c.v, COUNT(*), SUM(k) FROM a JOIN b ON a.id = b.a_id JOIN c ON b.id = c.b_id "
           "WHERE b.v > 0 GROUP BY c.v")
    assert rows_of(sql) == sorted(chain_of_tables.execute(sql).fetchall(), key=repr)


@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN"])
@pytest.mark.parametrize("where", ["", " WHERE b.v > 1", " WHERE b.v < 3 OR a.v > 3"])
@pytest.mark.parametrize(
    "ordering",
    ["b.id, a.id", "b.id DESC, a.id", "b.v, b.id, a.id", "b.v DESC, a.id DESC, b.id", "a.v, b.v DESC, a.id, b.id"],
)
def test_qualified_order_by_agrees_with_sqlite_as_lists(chain_of_tables, kind, where, ordering):
    for ours, theirs in CUTS:
        base = f"SELECT a.id, b.id, a.v, b.v FROM a {kind} b ON a.id = b.a_id{where} ORDER BY {ordering}"
        expected = chain_of_tables.execute(base + theirs).fetchall()
        assert listed_rows_of(base + ours) == expected, base + ours


def test_qualified_columns_are_shown_under_their_own_names(chain_of_tables):
    table = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(
        "SELECT a.id, b.id, b.v AS bv FROM a JOIN b ON a.id = b.a_id ORDER BY b.id LIMIT 3")).read_all()
    assert table.column_names == ["id", "id", "bv"]
    grouped = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(
        "SELECT b.v, COUNT(*) FROM a JOIN b ON a.id = b.a_id GROUP BY b.v")).read_all()
    assert grouped.column_names == ["v", "COUNT(*)"]


@pytest.mark.parametrize("first", ["JOIN", "LEFT JOIN"])
@pytest.mark.parametrize("second", ["JOIN", "LEFT JOIN"])
@pytest.mark.parametrize(
    "on, rest",
    [
        ("b.id = c.b_id", ""),
        ("c.b_id = b.id", ""),
        ("b.id = c.b_id AND c.v > 1", ""),
        ("b.id = c.b_id AND b.v < 4", ""),
        ("b.id = c.b_id", " WHERE c.v < 4"),
        ("b.id = c.b_id", " WHERE b.v > 1 AND c.id > 10"),
        ("a.id = c.b_id", ""),
        ("b.a_id = c.b_id", ""),
    ],
)
def test_three_table_keys_agree_with_sqlite(chain_of_tables, first, second, on, rest):
    sql = f"SELECT a.id, b.id, c.id, a.v, b.v, c.v FROM a {first} b ON a.id = b.a_id {second} c ON {on}{rest}"
    assert rows_of(sql) == sorted(chain_of_tables.execute(sql).fetchall(), key=repr)


@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN"])
@pytest.mark.parametrize(
    "sql",
    [
        # The upper join, its residual and the WHERE read columns of the lower join that the select list does not.
        "SELECT c.v FROM a JOIN b ON a.id = b.a_id {kind} c ON b.id = c.b_id AND a.v < 3",
        "SELECT c.id FROM a JOIN b ON a.id = b.a_id {kind} c ON c.b_id = b.a_id WHERE a.k > 2",
        "SELECT c.id, v FROM a {kind} b ON a.id = b.a_id JOIN c ON b.id = c.b_id AND b.v > 1",
        "SELECT c.v, c.id FROM a JOIN b ON a.id = b.a_id {kind} c ON b.id = c.b_id WHERE b.v < 4 OR a.v = 2",
    ],
)
def test_three_table_joins_read_what_their_select_list_does_not_show(chain_of_tables, kind, sql):
    sql = sql.format(kind=kind)
    # A bare v is a's, the leftmost table that has it.
    theirs = sql.replace("c.id, v FROM", "c.id, a.v FROM")
    assert rows_of(sql) == sorted(chain_of_tables.execute(theirs).fetchall(), key=repr)
    # Ordered and cut by the first selected column, whose values are the same
    # whichever of several tied rows the cut keeps.
    first = sql.split()[1].rstrip(",")
    cut = f" ORDER BY {first} DESC LIMIT 3"
    expected = [row[0] for row in chain_of_tables.execute(theirs + cut).fetchall()]
    assert [row[0] for row in listed_rows_of(sql + cut)] == expected


@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN"])
def test_ordered_three_table_join_agrees_with_sqlite_as_lists(chain_of_tables, kind):
    for ours, theirs in CUTS:
        base = (f"SELECT a.id, b.id, c.id, c.v FROM a JOIN b ON a.id = b.a_id {kind} c ON b.id = c.b_id "
                "ORDER BY c.id DESC, b.id, a.id")
        expected = chain_of_tables.execute(base + theirs).fetchall()
        assert listed_rows_of(base + ours) == expected, base + ours


@pytest.mark.parametrize(
    "sql, text",
    [
        ("SELECT zz.id FROM a JOIN b ON a.id = b.a_id", "Column 'zz.id' not found"),
        ("SELECT a.id FROM a LEFT JOIN b ON a.id = b.a_id WHERE zz.v > 1", "Column 'zz.v' not found"),
        ("SELECT a.id FROM a JOIN b ON a.id = b.a_id WHERE zz.v > 1 AND b.v < 4", "Column 'zz.v' not found"),
        ("SELECT a.id, b.v FROM a JOIN b ON a.id = b.a_id ORDER BY zz.v", "Column 'zz.v' not found"),
        ("SELECT a.id FROM a JOIN b ON a.id = b.a_id JOIN c ON b.id = c.b_id WHERE zz.v = 1", "Column 'zz.v' not found"),
        # A table of the join that lacks the column: never another table's column of that name.
        ("SELECT a.a_id FROM a JOIN b ON a.id = b.a_id", "Column 'a.a_id' not found"),
        ("SELECT a.id FROM a JOIN b ON a.id = b.a_id WHERE b.k > 1", "Column 'b.k' not found"),
        # ON keeps its own texts.
        ("SELECT a.id FROM a JOIN b ON zz.id = b.a_id", "Table or alias not found: zz"),
        ("SELECT a.id FROM a JOIN b ON a.id = b.a_id AND zz.v > 1", "Unknown table or alias: zz"),
    ],
)
def test_qualifiers_that_name_no_table_of_a_join_are_refused(chain_of_tables, sql, text):
    with pytest.raises(Exception) as raised:
        vovovivi.execute_sql(sql)
    assert text in str(raised.value)


def test_a_qualifier_over_one_table_is_dropped(chain_of_tables):
    # With one table the column text is the last part, whatever the
    # qualifier says.
    expected = sorted(chain_of_tables.execute("SELECT id FROM a WHERE v > 1").fetchall(), key=repr)
    assert rows_of("SELECT zz.id FROM a WHERE zz.v > 1 AND v < 100") == expected


def matches(key, other):
    """Whether two join keys match: Null and NaN match nothing, -0.0 is 0.0."""
    return key is not None and other is not None and key == other


@pytest.fixture
def narrowed_tables():
    """w(li, lk, a, f, ls) of 400 rows and x(rj, rk, b, rs) of 60, with
    duplicate keys, nulls, NaN and both zeros among the float cells and
    keys, texts; xe an empty x and we an empty w. Returns their rows."""
    rng = random.Random(11)
    vovovivi.create_memory_database()
    floats = [0.0, -0.0, 1.5, 2.5, 4.0, float("nan"), None]
    tables = {
        "w": ("li BIGINT, lk BIGINT, a BIGINT, f DOUBLE, ls VARCHAR", 400),
        "x": ("rj BIGINT, rk BIGINT, b DOUBLE, rs VARCHAR", 60),
        "we": ("li BIGINT, lk BIGINT, a BIGINT, f DOUBLE, ls VARCHAR", 0),
        "xe": ("rj BIGINT, rk BIGINT, b DOUBLE, rs VARCHAR", 0),
    }
    rows = {}
    for name, (schema, count) in tables.items():
        vovovivi.execute_sql(f"CREATE TABLE {name} ({schema})")
        rows[name] = []
        for number in range(count):
            row = (number, None if rng.random() < 0.1 else rng.randrange(30),
                   None if rng.random() < 0.1 else rng.randrange(8), rng.choice(floats),
                   None if rng.random() < 0.1 else rng.choice(WORDS))
            if name.startswith("x"):
                row = (row[0], row[1], row[3], row[4])
            rows[name].append(row)
            names = [column.split()[0] for column in schema.split(", ")]
            vovovivi.insert_row("default", name, [(c, v) for c, v in zip(names, row) if v is not None])
    return rows


# WHERE conditions on the left table that keep none, some or all of its rows,
# each with its meaning over a row (li, lk, a, f, ls): orderings and
# equalities fail on Null, and on NaN.
LEFT_WHERES = [
    ("a < 3", lambda r: r[2] is not None and r[2] < 3),
    ("a >= 0", lambda r: r[2] is not None),
    ("a > 100", lambda r: False),
    ("li >= 0", lambda r: True),
    ("a BETWEEN 2 AND 5", lambda r: r[2] is not None and 2 <= r[2] <= 5),
    ("f > 1.0", lambda r: r[3] is not None and r[3] > 1.0),
    ("f = 0.0", lambda r: r[3] is not None and r[3] == 0.0),
    ("f <= 2.5 AND a < 6", lambda r: r[3] is not None and r[3] <= 2.5 and r[2] is not None and r[2] < 6),
    ("ls >= 'c'", lambda r: r[4] is not None and r[4] >= "c"),
    ("a < 2 OR ls = 'zest'", lambda r: (r[2] is not None and r[2] < 2) or r[4] == "zest"),
    ("w.lk < 20", lambda r: r[1] is not None and r[1] < 20),
]
# The join keys: (left column, right column, their places in the rows).
NARROWED_KEYS = [("lk", "rk", 1, 1), ("f", "b", 3, 2), ("ls", "rs", 4, 3)]


@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN"])
@pytest.mark.parametrize("where, keeps", LEFT_WHERES)
def test_joins_narrowed_by_a_where_on_the_left_agree_with_a_model(narrowed_tables, kind, where, keeps):
    """Every pair of a left row the WHERE keeps (under LEFT JOIN the row
    without partner once, with Null right cells), for integer, float and
    text keys, with both sides full or one empty, as a set and ordered with
    limits below, at and above the rows."""
    for left, right in (("w", "x"), ("w", "xe"), ("we", "x")):
        for lcol, rcol, lat, rat in NARROWED_KEYS:
            expected = []
            for row in narrowed_tables[left]:
                if not keeps(row):
                    continue
                partners = [other[0] for other in narrowed_tables[right] if matches(row[lat], other[rat])]
                expected += [(row[0], p) for p in partners] or ([(row[0], None)] if kind == "LEFT JOIN" else [])
            on = f"FROM {left} w {kind} {right} x ON w.{lcol} = x.{rcol} WHERE {where}"
            sql = f"SELECT w.li, x.rj {on}"
            assert rows_of(sql) == sorted(expected, key=repr), sql
            ordered = sorted(expected, key=lambda pair: (-pair[0], -1 if pair[1] is None else pair[1]))
            for limit in (0, 1, 7, len(expected), 10_000):
                sql = f"SELECT w.li, x.rj {on} ORDER BY li DESC, rj LIMIT {limit}"
                assert listed_rows_of(sql) == ordered[:limit], sql


def test_a_join_answer_of_more_than_32_mib_arrives_whole():
    """An answer this large is copied into its bytes object piece by piece,
    each piece's pages mapped first: every cell arrives, with the validity
    bitmap of the left rows without partner and of the Null right cells."""
    import numpy
    import pandas

    rows, keys = 1_600_000, 1000
    ids = numpy.arange(rows, dtype="int64")
    # Left keys 1000..1008 have no partner; every seventh right key's v is Null.
    left = pandas.DataFrame({"id": ids, "c": ids % (keys + 9), "b": ids * 0.25})
    vovovivi.create_memory_database()
    vovovivi.create_schema("default")
    vovovivi.from_pandas(left, "default", "t")
    vovovivi.execute_sql("CREATE TABLE u (k BIGINT, v BIGINT)")
    values = ", ".join(f"({k}, {'NULL' if k % 7 == 0 else 3 * k})" for k in reversed(range(keys)))
    vovovivi.execute_sql(f"INSERT INTO u VALUES {values}")
    answer = vovovivi.execute_sql_to_arrow_bytes("SELECT t.id, t.b, u.v FROM t LEFT JOIN u ON t.c = u.k")
    assert len(answer) > 32 << 20
    table = pyarrow.ipc.open_stream(answer).read_all().sort_by("id")
    assert table.column("id").to_numpy().tolist() == ids.tolist()
    assert numpy.array_equal(table.column("b").to_numpy(), ids * 0.25)
    c = ids % (keys + 9)
    expected = numpy.where((c < keys) & (c % 7 != 0), 3 * c, -1)
    got = table.column("v").fill_null(-1).to_numpy()
    assert numpy.array_equal(got, expected)
