"""The same SQL work on vovovivi, sqlite3 and duckdb, timed in one run.

    python bench/compare.py [--rows N]

Each engine gets a fresh in-memory database and runs, in turn:
  load     CREATE TABLE t (id, a, b, s) and N rows through the same
           INSERT ... VALUES statements of 1,000 rows each;
  point    SELECT * FROM t WHERE id = c, 100 times with different c;
  range    SELECT id, b FROM t WHERE id BETWEEN lo AND hi (1% of the rows);
  arrow    SELECT a, b FROM t as Arrow (vovovivi's IPC bytes read by
           pyarrow, duckdb's Arrow table, sqlite3's rows);
  group    SELECT a, COUNT(*), SUM(b) FROM t GROUP BY a (1,000 groups).
Every result is checked against sqlite3's. The script prints each engine's
time per step and the ratios vovovivi/sqlite3 and vovovivi/duckdb (below 1
means vovovivi was faster).
"""

import argparse
import random
import sqlite3
import time

import duckdb
import pyarrow.ipc

import vovovivi

BATCH = 1000
POINT_QUERIES = 100
GROUPS = 1000


def make_statements(rows, seed=7):
    rng = random.Random(seed)
    ids = list(range(rows))
    rng.shuffle(ids)
    statements = []
    for start in range(0, rows, BATCH):
        values = []
        for i in ids[start : start + BATCH]:
            a = rng.randrange(GROUPS)
            b = rng.randrange(1_000_000) / 100
            values.append(f"({i}, {a}, {b!r}, 'name_{i % 5000}')")
        statements.append("INSERT INTO t (id, a, b, s) VALUES " + ", ".join(values))
    return statements


CREATE = "CREATE TABLE t (id BIGINT, a BIGINT, b DOUBLE, s VARCHAR)"


class Vovovivi:
    name = "vovovivi"

    def __init__(self):
        vovovivi.create_memory_database()

    def run(self, sql):
        vovovivi.execute_sql(sql)

    def rows(self, sql):
        return pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all().to_pylist()

    def arrow(self, sql):
        return pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all()


class Sqlite:
    name = "sqlite3"

    def __init__(self):
        self.connection = sqlite3.connect(":memory:")

    def run(self, sql):
        self.connection.execute(sql)

    def rows(self, sql):
        return self.connection.execute(sql).fetchall()

    def arrow(self, sql):
        return self.connection.execute(sql).fetchall()


class DuckDb:
    name = "duckdb"

    def __init__(self):
        self.connection = duckdb.connect()

    def run(self, sql):
        self.connection.execute(sql)

    def rows(self, sql):
        return self.connection.execute(sql).fetchall()

    def arrow(self, sql):
        return self.connection.sql(sql).to_arrow_table()


def as_tuples(result):
    """Rows as sorted tuples, whatever form the engine returned them in."""
    if hasattr(result, "to_pylist"):
        result = result.to_pylist()
    return sorted(tuple(row.values()) if isinstance(row, dict) else tuple(row) for row in result)


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def run_engine(engine_class, statements, rows):
    rng = random.Random(11)
    points = [rng.randrange(rows) for _ in range(POINT_QUERIES)]
    low = rng.randrange(rows - rows // 100)
    high = low + rows // 100 - 1
    times, results = {}, {}

    def load():
        engine = engine_class()
        engine.run(CREATE)
        for statement in statements:
            engine.run(statement)
        return engine

    times["load"], engine = timed(load)
    times["point"], results["point"] = timed(
        lambda: [engine.rows(f"SELECT * FROM t WHERE id = {c}") for c in points]
    )
    times["range"], results["range"] = timed(
        lambda: engine.rows(f"SELECT id, b FROM t WHERE id BETWEEN {low} AND {high}")
    )
    times["arrow"], results["arrow"] = timed(lambda: engine.arrow("SELECT a, b FROM t"))
    times["group"], results["group"] = timed(lambda: engine.rows("SELECT a, COUNT(*), SUM(b) FROM t GROUP BY a"))
    return times, results


def check_same(step, reference, other, name):
    if step == "point":
        same = [as_tuples(r) for r in reference] == [as_tuples(r) for r in other]
    elif step == "group":
        # Sums of doubles may differ in the last bits with the summation order.
        left, right = as_tuples(reference), as_tuples(other)
        same = len(left) == len(right) and all(
            l[:2] == r[:2] and abs(l[2] - r[2]) <= 1e-9 * max(1.0, abs(l[2])) for l, r in zip(left, right)
        )
    else:
        same = as_tuples(reference) == as_tuples(other)
    if not same:
        raise SystemExit(f"{name} disagrees with sqlite3 on {step}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    rows = args.rows - args.rows % BATCH
    statements = make_statements(rows)
    print(f"{rows} rows x 4 columns, {len(statements)} INSERT statements of {BATCH} rows")

    engines = [Vovovivi, Sqlite, DuckDb]
    times, results = {}, {}
    for engine_class in engines:
        times[engine_class.name], results[engine_class.name] = run_engine(engine_class, statements, rows)
    for name in ("vovovivi", "duckdb"):
        for step in results["sqlite3"]:
            check_same(step, results["sqlite3"][step], results[name][step], name)

    steps = {
        "load": f"load {rows} rows",
        "point": f"point query x{POINT_QUERIES}",
        "range": "1% range query",
        "arrow": "SELECT a, b to Arrow",
        "group": "GROUP BY a, COUNT, SUM",
    }
    print(f"{'step':<24}{'vovovivi s':>12}{'sqlite3 s':>12}{'duckdb s':>12}{'vv/sqlite':>11}{'vv/duckdb':>11}")
    for step, label in steps.items():
        v, s, d = (times[name][step] for name in ("vovovivi", "sqlite3", "duckdb"))
        print(f"{label:<24}{v:>12.4f}{s:>12.4f}{d:>12.4f}{v / s:>11.2f}{v / d:>11.2f}")
    print("all results agree with sqlite3's")


if __name__ == "__main__":
    main()
