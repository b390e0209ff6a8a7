"""Composed queries over a star schema: vovovivi against duckdb (one thread).

    python bench/star.py [--rows 1000000 4000000 10000000] [--repeats 3] [--steps dim_agg semi_join ...]

The data (seeded, the same in every child):
  fact      N rows: id (a permutation), cust (N/50 values), prod (1,000
            values), region (20 texts), qty (1..100), price (1.00..999.99),
            day (0..364);
  customer  N/50 rows: cust, segment (5 texts), country (25 texts);
  product   1,000 rows: prod, category (20 texts).
For each size every engine runs in a child process of its own, pinned to one
core (duckdb with SET threads TO 1). The tables are loaded untimed from
frames, except in the load_text step. A query runs at least --repeats times
and, when it is short, again until its runs have taken MIN_CPU_SECONDS of
CPU time together; its figure is the median CPU time per call. Answers come
back as Arrow and are reduced to a fingerprint (row count, column sums, and
the sorted rows of small answers), which must agree between the engines.
The steps:
  load_text  from_pandas of a frame of N rows (id, s: an object column of
             100,000 distinct texts) against duckdb's CREATE TABLE AS from
             the frame; once;
  and the queries in QUERIES below. The script prints per size each
engine's CPU seconds and the ratio vovovivi / duckdb, and last each ratio's
growth from the smallest size to the largest.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

QUERIES = {
    "dim_agg": "SELECT p.category, COUNT(*), SUM(qty), SUM(price) FROM fact f JOIN product p ON f.prod = p.prod "
    "GROUP BY p.category",
    "two_dim_agg": "SELECT c.country, COUNT(*), SUM(price) FROM fact f JOIN customer c ON f.cust = c.cust "
    "JOIN product p ON f.prod = p.prod WHERE c.segment = 'seg_1' AND p.category = 'cat_3' GROUP BY c.country",
    "filter_two": "SELECT id, cust, price FROM fact WHERE day BETWEEN 100 AND 109 AND qty > 50",
    "filter_wide": "SELECT id, cust, price FROM fact WHERE day < 182 AND qty > 50",
    "semi_join": "SELECT COUNT(*), SUM(qty) FROM fact WHERE cust IN "
    "(SELECT cust FROM customer WHERE country = 'country_3')",
    "distinct": "SELECT cust FROM fact WHERE day < 31 GROUP BY cust",
    "union": "SELECT cust, prod FROM fact WHERE day < 30 UNION SELECT cust, prod FROM fact WHERE qty > 95",
    "intersect": "SELECT cust, prod FROM fact WHERE day < 30 INTERSECT SELECT cust, prod FROM fact WHERE qty > 95",
    "except": "SELECT cust, prod FROM fact WHERE day < 30 EXCEPT SELECT cust, prod FROM fact WHERE qty > 95",
}
STEPS = ("load_text", *QUERIES)
MIN_CPU_SECONDS = 0.3
MAX_RUNS = 100
SMALL_ANSWER = 2000
TEXTS = 100_000


def frames(rows, seed=44):
    """The frames fact, customer, product and the text frame, the same in every child."""
    import numpy
    import pandas

    rng = numpy.random.default_rng(seed)
    customers = max(1, rows // 50)

    def texts(prefix, count):
        return numpy.array([f"{prefix}_{i}" for i in range(count)], dtype=object)

    fact = pandas.DataFrame(
        {
            "id": rng.permutation(rows).astype("int64"),
            "cust": rng.integers(0, customers, rows, dtype="int64"),
            "prod": rng.integers(0, 1000, rows, dtype="int64"),
            "region": texts("region", 20)[rng.integers(0, 20, rows)],
            "qty": rng.integers(1, 101, rows, dtype="int64"),
            "price": rng.integers(100, 100_000, rows) / 100,
            "day": rng.integers(0, 365, rows, dtype="int64"),
        }
    )
    customer = pandas.DataFrame(
        {
            "cust": numpy.arange(customers, dtype="int64"),
            "segment": texts("seg", 5)[rng.integers(0, 5, customers)],
            "country": texts("country", 25)[rng.integers(0, 25, customers)],
        }
    )
    product = pandas.DataFrame(
        {"prod": numpy.arange(1000, dtype="int64"), "category": texts("cat", 20)[rng.integers(0, 20, 1000)]}
    )
    text = pandas.DataFrame(
        {"id": numpy.arange(rows, dtype="int64"), "s": texts("text", TEXTS)[rng.integers(0, TEXTS, rows)]}
    )
    return {"fact": fact, "customer": customer, "product": product}, text


def plain(value):
    """A cell as a comparable Python value: whole numbers as int, others to 8 digits (sums in another order differ in the last ones)."""
    import decimal

    if isinstance(value, decimal.Decimal):
        value = int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, float):
        return int(value) if value.is_integer() and abs(value) < 2**53 else float(f"{value:.8g}")
    return value


def fingerprint(table):
    """What must agree between engines, from an Arrow table."""
    columns = [[plain(value) for value in table.column(i).to_pylist()] for i in range(table.num_columns)]
    sums = [
        plain(math.fsum(v for v in column if v is not None)) if column and not isinstance(column[0], str) else None
        for column in columns
    ]
    result = [table.num_rows, sums]
    if table.num_rows <= SMALL_ANSWER:
        result.append(sorted(map(list, zip(*columns)), key=repr))
    return result


class VovoviviChild:
    def __init__(self):
        import vovovivi

        self.vv = vovovivi
        self.vv.create_memory_database()
        self.vv.create_schema("default")

    def load(self, frame, name):
        self.vv.from_pandas(frame, "default", name)

    def query(self, sql):
        import pyarrow.ipc

        return pyarrow.ipc.open_stream(self.vv.execute_sql_to_arrow_bytes(sql)).read_all()


class DuckChild:
    def __init__(self):
        import duckdb

        self.connection = duckdb.connect()
        self.connection.execute("SET threads TO 1")

    def load(self, frame, name):
        self.connection.register("frame", frame)
        self.connection.execute(f"CREATE TABLE {name} AS SELECT * FROM frame")
        self.connection.unregister("frame")

    def query(self, sql):
        return self.connection.sql(sql).to_arrow_table()


def measured(function):
    """(cpu seconds, result) of one call."""
    cpu = time.process_time()
    result = function()
    return time.process_time() - cpu, result


def child(engine_name, rows, repeats, steps):
    import gc

    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    engine = VovoviviChild() if engine_name == "vovovivi" else DuckChild()
    tables, text = frames(rows)
    out = {"cpu": {}, "answers": {}}
    if "load_text" in steps:
        gc.collect()
        out["cpu"]["load_text"], _ = measured(lambda: engine.load(text, "text"))
    del text
    for name, frame in tables.items():
        engine.load(frame, name)
    del tables
    gc.collect()
    for step in steps:
        if step not in QUERIES:
            continue
        runs = []
        while len(runs) < repeats or (sum(cpu for cpu, _ in runs) < MIN_CPU_SECONDS and len(runs) < MAX_RUNS):
            runs.append(measured(lambda: engine.query(QUERIES[step])))
        times = sorted(cpu for cpu, _ in runs)
        out["cpu"][step] = times[len(times) // 2]
        out["answers"][step] = fingerprint(runs[-1][1])
    print(json.dumps(out))


def run_child(engine, rows, repeats, steps):
    command = [sys.executable, __file__, "--child", engine, "--rows", str(rows), "--repeats", str(repeats), "--steps", *steps]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{engine} at {rows} rows failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 4_000_000, 10_000_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--steps", nargs="+", choices=STEPS, default=list(STEPS))
    parser.add_argument("--child", choices=("vovovivi", "duckdb"))
    arguments = parser.parse_args()
    if arguments.child:
        child(arguments.child, arguments.rows[0], arguments.repeats, arguments.steps)
        return
    ratios = {}
    for rows in arguments.rows:
        mine = run_child("vovovivi", rows, arguments.repeats, arguments.steps)
        theirs = run_child("duckdb", rows, arguments.repeats, arguments.steps)
        for step, answer in mine["answers"].items():
            if answer != theirs["answers"][step]:
                raise SystemExit(f"{step} at {rows} rows: the answers differ\n{answer}\n{theirs['answers'][step]}")
        print(f"\n{rows} fact rows (CPU seconds, one core)")
        print(f"{'step':12} {'vovovivi':>10} {'duckdb':>10} {'ratio':>7}")
        for step in arguments.steps:
            ratio = mine["cpu"][step] / max(theirs["cpu"][step], 1e-9)
            ratios.setdefault(step, []).append(ratio)
            print(f"{step:12} {mine['cpu'][step]:10.4f} {theirs['cpu'][step]:10.4f} {ratio:7.2f}")
    if len(arguments.rows) > 1:
        print(f"\nratio growth, {arguments.rows[-1]} rows against {arguments.rows[0]}")
        for step, values in ratios.items():
            print(f"{step:12} {values[-1] / values[0]:7.2f}")


if __name__ == "__main__":
    main()
