"""GROUP BY over a whole stored table against the same grouping of listed rows.

A GROUP BY of a whole table is computed by reading the table's columns side
by side and handed to the writers as cells; the same query under a WHERE that
keeps every row groups the listed rows and builds a result table. Both must
give the same groups with the same aggregates.
"""

import math
import random

import pyarrow.ipc
import pytest

import vovovivi
from helpers import sql_literal

TEXTS = ["pear", "Apple", "apple", "banana", "", "éclair"]
AGGREGATES = "COUNT(*), COUNT(v), SUM(v), AVG(v), MIN(v), MAX(v), COUNT(f), MIN(w), MAX(w), SUM(w)"


def comparable(value):
    """NaN equal to itself, and -0.0 told from 0.0."""
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        return (value, math.copysign(1.0, value))
    return value


def arrow_groups(sql):
    table = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all()
    rows = zip(*(column.to_pylist() for column in table.columns))
    return table.schema, sorted((tuple(comparable(cell) for cell in row) for row in rows), key=repr)


def text_groups(sql):
    return sorted(tuple(cell.strip() for cell in line.split("|")) for line in vovovivi.execute_sql(sql).splitlines()[2:])


def load(seed, inserts):
    """A table t (id, k an integer key, g a float key, s a text key, v and w
    integers, f a float) with duplicates, NaN and signed zeros; with inserts,
    rows entered by SQL afterwards bring nulls to every column but id, and
    keys whose v and w are all null."""
    import numpy
    import pandas

    rng = random.Random(seed)
    nrng = numpy.random.default_rng(seed)
    rows = 4000
    g = nrng.integers(-6, 6, rows) / 2
    g[nrng.integers(0, rows, 80)] = numpy.nan
    g[nrng.integers(0, rows, 40)] = -0.0
    frame = pandas.DataFrame(
        {
            "id": nrng.permutation(rows).astype("int64"),
            "k": nrng.integers(-50, 50, rows).astype("int64"),
            "g": g,
            "s": numpy.array(TEXTS, dtype=object)[nrng.integers(0, len(TEXTS), rows)],
            "v": nrng.integers(-(10**12), 10**12, rows).astype("int64"),
            "w": nrng.integers(0, 1000, rows).astype("int64"),
            "f": nrng.integers(0, 8, rows) / 4,
        }
    )
    vovovivi.create_memory_database()
    vovovivi.create_schema("default")
    vovovivi.from_pandas(frame, "default", "t")
    next_id = rows
    if inserts:
        for count in (300, 41):
            values = []
            for _ in range(count):
                cells = [
                    rng.randrange(0, 60),
                    rng.randrange(0, 12) / 2,
                    rng.choice(TEXTS),
                    rng.randrange(0, 10**12),
                    rng.randrange(0, 1000),
                    rng.randrange(0, 8) / 4,
                ]
                cells = [c if rng.random() > 0.2 else None for c in cells]
                if cells[0] is not None and cells[0] >= 55:
                    # Keys of no other row: groups whose v and w are all null.
                    cells[3] = cells[4] = None
                values.append("(" + ", ".join([str(next_id)] + [sql_literal(c) for c in cells]) + ")")
                next_id += 1
            vovovivi.execute_sql(f"INSERT INTO t (id, k, g, s, v, w, f) VALUES {', '.join(values)}")
    return next_id


@pytest.mark.parametrize("inserts", [False, True], ids=["no nulls", "nulls"])
@pytest.mark.parametrize("seed", range(2))
def test_whole_table_groups_match_the_listed_rows(seed, inserts):
    rows = load(seed, inserts)
    for key in ("k", "g", "s", "w", None):
        by = f" GROUP BY {key}" if key else ""
        shown = f"{key}, " if key else ""
        whole = f"SELECT {shown}{AGGREGATES} FROM t{by}"
        listed = f"SELECT {shown}{AGGREGATES} FROM t WHERE id BETWEEN 0 AND {rows}{by}"
        assert arrow_groups(whole) == arrow_groups(listed), whole
        assert text_groups(whole) == text_groups(listed), whole


def one_row_table(seed, inserts):
    """A table u with a column `one` that holds 0 in every row, integers i,
    unsigned integers n, floats f (NaN of both signs, signed zeros,
    infinities, and magnitudes far apart, so that a sum depends on the order
    of its additions) and texts s (more distinct texts than rows share);
    with inserts, rows entered by SQL afterwards bring nulls to every
    column but one."""
    import numpy
    import pandas

    rng = random.Random(seed)
    nrng = numpy.random.default_rng(seed)
    rows = 5000
    f = nrng.integers(-500, 500, rows) * 10.0 ** nrng.integers(0, 17, rows)
    specials = [math.nan, -math.nan, -0.0, 0.0, math.inf, -math.inf]
    for special in specials if seed == 0 else specials[2:4]:
        f[nrng.integers(0, rows, 5)] = special
    texts = numpy.array([f"t{n:05d}" for n in nrng.permutation(3000)] + TEXTS, dtype=object)
    frame = pandas.DataFrame(
        {
            "one": numpy.zeros(rows, dtype="int64"),
            "i": nrng.integers(-(10**12), 10**12, rows).astype("int64"),
            "n": nrng.integers(0, 2**50, rows, dtype="uint64"),
            "f": f,
            "s": texts[nrng.integers(0, len(texts), rows)],
        }
    )
    vovovivi.create_memory_database()
    vovovivi.create_schema("default")
    vovovivi.from_pandas(frame, "default", "u")
    if inserts:
        values = []
        for _ in range(200):
            cells = [rng.randrange(0, 10**6), rng.randrange(0, 10**6), rng.randrange(0, 8) / 4, rng.choice(TEXTS)]
            cells = [c if rng.random() > 0.3 else None for c in cells]
            values.append("(" + ", ".join(["0"] + [sql_literal(c) for c in cells]) + ")")
        vovovivi.execute_sql(f"INSERT INTO u (one, i, n, f, s) VALUES {', '.join(values)}")


def one_row_aggregates(column):
    summed = "" if column == "s" else f", SUM({column}), AVG({column})"
    return f"COUNT(*), COUNT({column}){summed}, MIN({column}), MAX({column})"


@pytest.mark.parametrize("inserts", [False, True], ids=["no nulls", "nulls"])
@pytest.mark.parametrize("seed", range(2))
def test_one_row_aggregates_match_the_same_aggregates_of_one_group(seed, inserts):
    # Without GROUP BY, the aggregates of a whole table are accumulated as
    # its columns are read, and those of listed rows a stretch of rows at a
    # time; grouped by a column that holds one value, every row falls in one
    # group, whose aggregates the general road computes.
    one_row_table(seed, inserts)
    for column in ("i", "n", "f", "s"):
        aggregates = one_row_aggregates(column)
        for where in ("", " WHERE i > 0", " WHERE f < 1"):
            alone = f"SELECT {aggregates} FROM u{where}"
            grouped = f"SELECT one, {aggregates} FROM u{where} GROUP BY one"
            schema, rows = arrow_groups(alone)
            grouped_schema, grouped_rows = arrow_groups(grouped)
            assert [row[1:] for row in grouped_rows] == rows, alone
            assert schema.types == grouped_schema.types[1:], alone
            assert [line[1:] for line in text_groups(grouped)] == text_groups(alone), alone
    # A sum out of the Int64 range fails on every road with the same error.
    vovovivi.execute_sql(f"INSERT INTO u (one, i, n) VALUES (0, 1, {2**63}), (0, 1, {2**63})")
    for where in ("", " WHERE i > 0"):
        for sql in (f"SELECT SUM(n) FROM u{where}", f"SELECT one, SUM(n) FROM u{where} GROUP BY one"):
            with pytest.raises(ValueError, match=r'InvalidAggregation\(\\"SUM overflow: result does not fit in Int64'):
                vovovivi.execute_sql(sql)


def test_one_row_aggregates_of_no_rows():
    one_row_table(0, False)
    vovovivi.execute_sql("CREATE TABLE e (i BIGINT, n BIGINT UNSIGNED, f DOUBLE, s VARCHAR)")
    expected = {"i": [0, 0, 0, None, None, None], "n": [0, 0, 0, None, None, None], "f": [0, 0, 0.0, None, None, None]}
    expected["s"] = [0, 0, None, None]
    for column, cells in expected.items():
        aggregates = one_row_aggregates(column)
        for sql in (f"SELECT {aggregates} FROM e", f"SELECT {aggregates} FROM u WHERE i > 10000000000000"):
            _, rows = arrow_groups(sql)
            assert rows == [tuple(comparable(cell) for cell in cells)], sql
