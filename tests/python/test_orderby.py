"""ORDER BY, LIMIT and OFFSET against sqlite3 over random single-table queries.

Every ordering ends with the unique id column, so that both engines must
return the same list of rows; sqlite3 also puts nulls first ascending and
last descending, and compares texts by their bytes.
"""

import math
import random
import sqlite3
import struct

import pyarrow.ipc
import pytest

import vovovivi
from helpers import sql_literal

ROWS = 300
TEXTS = ["pear", "Apple", "apple", "banana", "Zulu", "zebra", "mango", "éclair", "", "b"]


def make_rows(seed):
    rng = random.Random(seed)
    ids = list(range(ROWS))
    rng.shuffle(ids)
    rows = []
    for i in ids:
        # SQL's VALUES takes no negative numbers.
        a = rng.randrange(0, 11) if rng.random() > 0.1 else None
        b = rng.randrange(0, 800) / 4 if rng.random() > 0.1 else None
        s = rng.choice(TEXTS) if rng.random() > 0.1 else None
        rows.append((i, a, b, s))
    return rows


@pytest.fixture(scope="module")
def engines():
    rows = make_rows(5)
    vovovivi.create_memory_database()
    lite = sqlite3.connect(":memory:")
    for run in (vovovivi.execute_sql, lite.execute):
        run("CREATE TABLE t (id BIGINT, a BIGINT, b DOUBLE, s VARCHAR)")
        for start in range(0, len(rows), 100):
            values = ", ".join("(" + ", ".join(sql_literal(v) for v in row) + ")" for row in rows[start : start + 100])
            run(f"INSERT INTO t (id, a, b, s) VALUES {values}")
    yield lite
    lite.close()


def where_clause(rng):
    """A WHERE clause the ordered filtered search carries: BETWEEN, or an AND
    or OR of comparisons (a lone comparison is refused under ORDER BY)."""
    low = rng.randrange(0, 8)
    forms = [
        "",
        f"id BETWEEN {rng.randrange(ROWS)} AND {rng.randrange(ROWS)}",
        f"a BETWEEN {low} AND {low + rng.randrange(4)}",
        f"a >= {low} AND b < {rng.randrange(0, 100)}",
        f"a < {low} OR a > {low + 2}",
        f"b > {rng.randrange(0, 100) / 2} AND id < {rng.randrange(ROWS)}",
        f"s >= {sql_literal(rng.choice(TEXTS))} AND s < 'n'",
        f"s BETWEEN 'a' AND 'm' OR a = {low}",
    ]
    where = rng.choice(forms)
    return f" WHERE {where}" if where else ""


def random_query(rng):
    keys = rng.sample(["a", "b", "s"], rng.randrange(0, 4))
    order = [f"{key} DESC" if rng.random() < 0.5 else key for key in keys]
    order.append("id DESC" if rng.random() < 0.5 else "id")
    select = keys + ["id"] + [c for c in ("a", "b", "s") if c not in keys and rng.random() < 0.3]
    rng.shuffle(select)
    base = f"SELECT {', '.join(select)} FROM t{where_clause(rng)} ORDER BY {', '.join(order)}"
    cut = rng.randrange(4)
    limit, offset = rng.randrange(0, 40), rng.randrange(0, 60)
    if cut == 0:
        return base, base
    if cut == 1:
        return f"{base} LIMIT {limit}", f"{base} LIMIT {limit}"
    if cut == 2:
        return f"{base} LIMIT {limit} OFFSET {offset}", f"{base} LIMIT {limit} OFFSET {offset}"
    return f"{base} OFFSET {offset}", f"{base} LIMIT -1 OFFSET {offset}"


def vovovivi_rows(sql):
    table = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all()
    return [tuple(row.values()) for row in table.to_pylist()]


@pytest.mark.parametrize("seed", range(8))
def test_random_orderings_match_sqlite(engines, seed):
    rng = random.Random(seed)
    for _ in range(40):
        ours, theirs = random_query(rng)
        assert vovovivi_rows(ours) == engines.execute(theirs).fetchall(), ours


def test_text_rows_and_empty_results_keep_their_types(engines):
    table = pyarrow.ipc.open_stream(
        vovovivi.execute_sql_to_arrow_bytes("SELECT s, id FROM t ORDER BY s, id LIMIT 0")
    ).read_all()
    assert table.num_rows == 0
    assert table.schema.names == ["s", "id"]
    assert table.schema.types == [pyarrow.utf8(), pyarrow.int64()]
    frame = vovovivi.execute_sql_to_pandas("SELECT id, s FROM t ORDER BY s DESC, id LIMIT 3 OFFSET 1")
    expected = engines.execute("SELECT id, s FROM t ORDER BY s DESC, id LIMIT 3 OFFSET 1").fetchall()
    assert list(frame.itertuples(index=False, name=None)) == expected


@pytest.mark.parametrize(
    "sql, text",
    [
        ("SELECT id FROM t LIMIT 3", "Unsuported query."),
        ("SELECT id FROM t ORDER BY a", "Unsuported query."),
        ("SELECT id, a FROM t ORDER BY a NULLS LAST", "NULLS LAST not supported"),
        ("SELECT id, a FROM t ORDER BY a DESC NULLS FIRST", "NULLS FIRST not supported"),
        (
            "SELECT id FROM t WHERE a = 1 ORDER BY id",
            "apply_orderby_limit_in_memory ORDER BY could not be pushed to storage layer and in-memory sorting is "
            "not yet implemented.",
        ),
    ],
)
def test_refusals(engines, sql, text):
    with pytest.raises(ValueError) as raised:
        vovovivi.execute_sql(sql)
    assert str(raised.value) == "SQL error: Unsupported operation: " + text


@pytest.mark.parametrize(
    "select, rest",
    [
        ("a AS x, id", " ORDER BY a, id LIMIT 5"),
        ("a AS x, s AS label", " ORDER BY x DESC, label LIMIT 4"),
        ("id AS n, b", " WHERE a BETWEEN 2 AND 7 ORDER BY b, id LIMIT 6"),
        ("id AS n, b AS v", " WHERE a > 2 AND a < 9 ORDER BY n DESC"),
    ],
)
def test_aliases_head_ordered_columns_as_unordered_ones(engines, select, rest):
    sql = f"SELECT {select} FROM t{rest}"
    names = [item.split(" AS ")[-1] for item in select.split(", ")]
    table = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all()
    assert table.schema.names == names
    assert vovovivi.execute_sql(sql).splitlines()[0].split() == " | ".join(names).split()
    unordered = vovovivi.execute_sql(f"SELECT {select} FROM t{rest.split(' ORDER BY')[0]}")
    assert unordered.splitlines()[0] == vovovivi.execute_sql(sql).splitlines()[0]


def test_an_ordered_answer_longer_than_a_read_block_keeps_every_cell_in_place():
    # More rows than the Arrow writer reads at a time, in an order that
    # scatters each block of them over the whole column, with nulls among
    # them: every row must come back with its own cells.
    import numpy
    import pandas

    rows = (1 << 20) + 4099
    rng = numpy.random.default_rng(7)
    ids = rng.permutation(rows).astype("int64")
    keys = rng.integers(0, 1 << 40, rows).astype("float64")
    keys[::97] = numpy.nan
    vovovivi.create_memory_database()
    vovovivi.create_schema("default")
    vovovivi.from_pandas(pandas.DataFrame({"id": ids, "k": keys}), "default", "t")
    answer = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT id, k FROM t ORDER BY id")).read_all()
    assert answer.column("id").to_pylist() == list(range(rows))
    expected = numpy.empty(rows)
    expected[ids] = keys
    got = answer.column("k").to_numpy(zero_copy_only=False)
    assert numpy.array_equal(numpy.isnan(got), numpy.isnan(expected))
    assert numpy.array_equal(got[~numpy.isnan(got)], expected[~numpy.isnan(expected)])


def tie_groups(rows, width):
    """The rows cut into runs of equal first `width` values, each run sorted:
    rows equal in every key may come in any order. NaN is made comparable."""

    def plain(value):
        return "NaN" if isinstance(value, float) and value != value else value

    groups = []
    for row in rows:
        row = tuple(plain(value) for value in row)
        if groups and groups[-1][0] == row[:width]:
            groups[-1][1].append(row)
        else:
            groups.append((row[:width], [row]))
    return [(key, sorted(members, key=repr)) for key, members in groups]


@pytest.mark.parametrize("seed", range(3))
def test_whole_table_orderings_match_the_filtered_search(seed):
    # An ORDER BY over a whole table is ordered by reading the table densely;
    # the same query under a WHERE that keeps every row takes the ordered
    # search over the filtered rows. Both must give the same rows in the same
    # key order, over a table of several runs of cells (a bulk load, then
    # inserts) with nulls, NaN, signed zeros, infinities, ties and texts.
    import numpy
    import pandas

    rng = random.Random(seed)
    nrng = numpy.random.default_rng(seed)
    rows = 3000
    b = nrng.integers(-20, 20, rows) / 4
    b[nrng.integers(0, rows, 60)] = numpy.nan
    b[nrng.integers(0, rows, 30)] = -0.0
    b[nrng.integers(0, rows, 10)] = numpy.inf
    b[nrng.integers(0, rows, 10)] = -numpy.inf
    frame = pandas.DataFrame(
        {
            "id": nrng.permutation(rows).astype("int64"),
            "a": nrng.integers(-5, 6, rows).astype("int64"),
            "b": b,
            "s": numpy.array(TEXTS, dtype=object)[nrng.integers(0, len(TEXTS), rows)],
        }
    )
    vovovivi.create_memory_database()
    vovovivi.create_schema("default")
    vovovivi.from_pandas(frame, "default", "t")
    next_id = rows
    for count in (500, 70, 9):
        values = []
        for _ in range(count):
            a = rng.randrange(0, 6) if rng.random() > 0.2 else None
            b = rng.randrange(0, 40) / 4 if rng.random() > 0.2 else None
            s = rng.choice(TEXTS) if rng.random() > 0.2 else None
            values.append(f"({next_id}, {sql_literal(a)}, {sql_literal(b)}, {sql_literal(s)})")
            next_id += 1
        vovovivi.execute_sql(f"INSERT INTO t (id, a, b, s) VALUES {', '.join(values)}")

    for _ in range(12):
        keys = rng.sample(["a", "b", "s", "id"], rng.randrange(1, 4))
        order = ", ".join(f"{key} DESC" if rng.random() < 0.5 else key for key in keys)
        select = keys + [c for c in ("id", "a", "b", "s") if c not in keys]
        # A cut through rows equal in every key may keep any of them.
        cut = ""
        if "id" in keys and rng.random() < 0.5:
            cut = f" LIMIT {rng.randrange(next_id // 2, next_id + 10)} OFFSET {rng.randrange(0, 700)}"
        whole = f"SELECT {', '.join(select)} FROM t ORDER BY {order}{cut}"
        searched = f"SELECT {', '.join(select)} FROM t WHERE id BETWEEN 0 AND {next_id} ORDER BY {order}{cut}"
        expected = tie_groups(vovovivi_rows(searched), len(keys))
        assert tie_groups(vovovivi_rows(whole), len(keys)) == expected, whole
        # The row writer shows the same answer.
        assert tie_groups(text_rows(whole), len(keys)) == tie_groups(text_rows(searched), len(keys)), whole


def text_rows(sql):
    """The rows of execute_sql's text table, each cell as shown."""
    return [tuple(cell.strip() for cell in line.split("|")) for line in vovovivi.execute_sql(sql).splitlines()[2:]]


def total_order_key(value):
    """A cell's place in the one total order: Null first, then numbers by
    value with -0.0 before 0.0, then NaNs by their bit pattern."""
    if value is None:
        return (0,)
    if isinstance(value, float) and math.isnan(value):
        return (2, struct.unpack("<Q", struct.pack("<d", value))[0])
    return (1, value, 0 if math.copysign(1.0, value) < 0 else 1)


def expected_ids(ids, keys, ascending, offset=0, limit=None):
    """The ids of the rows stably sorted by their keys: rows equal in the key
    keep their load order, in either direction."""
    order = sorted(range(len(keys)), key=lambda i: total_order_key(keys[i]), reverse=not ascending)
    order = order[offset:]
    return [ids[i] for i in (order if limit is None else order[:limit])]


# Cuts that keep most rows (a small limit walks the key's index and may keep
# any of the rows tied at the cut).
CUTS = ["", " LIMIT 0", " LIMIT 700 OFFSET 3", " LIMIT 2000 OFFSET 1", " LIMIT 400"]


def parse_cut(cut):
    words = cut.split()
    limit = int(words[1]) if words else None
    offset = int(words[3]) if len(words) > 3 else 0
    return offset, limit


@pytest.mark.parametrize("dtype", ["float64", "int64", "uint64"])
def test_a_loaded_table_ordered_by_one_number_column_keeps_ties_in_load_order(dtype):
    # A table loaded from a frame in one go is ordered by one number column
    # straight from that column's value index. The answer must be exactly
    # the stable sort's, ties in load order included, over NaNs of either
    # sign and several payloads, signed zeros, infinities, negatives, the
    # types' extremes and many duplicates.
    import numpy
    import pandas

    rng = numpy.random.default_rng(11)
    rows = 1500
    if dtype == "float64":
        pool = numpy.array([0.0, -0.0, -2.5, 3.0, -1e300, 1e-300, numpy.inf, -numpy.inf, 7.25, -7.25, 0, 0, 0, 0])
        bits = pool.view("uint64")
        bits[10:] = [0x7FF8000000000000, 0x7FF8000000000001, 0xFFF8000000000000, 0xFFF800000000000B]
        keys = pool[rng.integers(0, len(pool), rows)]
    elif dtype == "int64":
        pool = numpy.array([-(2**63), 2**63 - 1, -1, 0, 5, -5, 12], dtype="int64")
        keys = pool[rng.integers(0, len(pool), rows)]
    else:
        pool = numpy.array([0, 5, 2**63, 2**63 + 3, 2**64 - 1, 2**63 - 1], dtype="uint64")
        keys = pool[rng.integers(0, len(pool), rows)]
    ids = rng.permutation(rows).astype("int64")
    texts = numpy.array(TEXTS, dtype=object)[rng.integers(0, len(TEXTS), rows)]
    vovovivi.create_memory_database()
    vovovivi.create_schema("default")
    vovovivi.from_pandas(pandas.DataFrame({"id": ids, "k": keys, "s": texts}), "default", "t")
    key_list = keys.tolist()
    key_of = dict(zip(ids.tolist(), keys.view("uint64").tolist()))
    text_of = dict(zip(ids.tolist(), texts.tolist()))
    for direction in ("", " DESC"):
        for cut in CUTS:
            sql = f"SELECT id, k, s FROM t ORDER BY k{direction}{cut}"
            answer = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all()
            offset, limit = parse_cut(cut)
            expected = expected_ids(ids.tolist(), key_list, direction == "", offset, limit)
            assert answer.column("id").to_pylist() == expected, sql
            got = numpy.array(answer.column("k").to_pylist(), dtype=dtype).view("uint64").tolist()
            assert got == [key_of[i] for i in expected], sql
            assert answer.column("s").to_pylist() == [text_of[i] for i in expected], sql
            # The row writer shows the same rows.
            assert [int(row[0]) for row in text_rows(sql)] == expected, sql


def test_a_table_filled_by_one_insert_orders_nulls_and_ties_as_sqlite_does():
    # One INSERT into an empty table stores its rows in one go, nulls among
    # them; ties come in insertion order, as sqlite3 gives them when asked
    # to order by rowid after the key.
    rng = random.Random(4)
    rows = [(i, rng.choice([None, 0, 3, 17]), rng.choice([None, 0.5, 2.0, 1e300, 0.0])) for i in range(600)]
    vovovivi.create_memory_database()
    lite = sqlite3.connect(":memory:")
    values = ", ".join(f"({i}, {sql_literal(a)}, {sql_literal(b)})" for i, a, b in rows)
    for run in (vovovivi.execute_sql, lite.execute):
        run("CREATE TABLE t (id BIGINT, a BIGINT, b DOUBLE)")
        run(f"INSERT INTO t (id, a, b) VALUES {values}")
    for key, position in (("a", 1), ("b", 2)):
        for direction in ("", " DESC"):
            for cut in CUTS:
                sql = f"SELECT id, a, b FROM t ORDER BY {key}{direction}{cut}"
                got = [tuple(row) for row in vovovivi_rows(sql)]
                lite_sql = f"SELECT id, a, b FROM t ORDER BY {key}{direction}, rowid{cut}"
                assert got == lite.execute(lite_sql).fetchall(), sql
                offset, limit = parse_cut(cut)
                keys = [row[position] for row in rows]
                assert [row[0] for row in got] == expected_ids(
                    [row[0] for row in rows], keys, direction == "", offset, limit
                ), sql
    lite.close()
