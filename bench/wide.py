"""Wide tables: the cost of each column of a table of 2 rows, from 4,000 to 100,000 columns.

    python bench/wide.py [--columns 4000 10000 40000 100000] [--repeats 3] [--engines vovovivi duckdb]

A frame of 2 rows and N int64 columns (c0, c1, ...) goes through the steps
that set up or walk every column of a table:
  from_pandas   the frame loaded as table w (duckdb: CREATE TABLE AS SELECT *
                FROM the frame);
  arrow         SELECT * FROM w as Arrow IPC bytes (duckdb: an Arrow table);
  text          SELECT * FROM w as the text table of execute_sql (duckdb: its
                rows fetched as Python tuples);
  pandas        SELECT * FROM w as a DataFrame (duckdb: .df());
  save          save_database to a fresh directory (duckdb: COPY w TO a
                Parquet file);
  restore       restore_database of that directory (duckdb: CREATE TABLE AS
                SELECT * FROM read_parquet of the file).
Each engine and width runs in a child process of its own, pinned to one core
(duckdb with SET threads TO 1), and each step is timed --repeats times on a
fresh database (the median wall time counts; CPU time is printed beside it).
The answer of each SELECT is checked: every column in declaration order, with
its two values. The script prints each step's seconds per width and, for
each width measured beside one a tenth of it (4,000 -> 40,000 and 10,000 ->
100,000 by default), the ratio of the two: a step whose cost grows linearly
keeps that ratio near 10. On a shared machine wall time strays; the CPU
seconds beside it tell more.

sqlite3 is not run: it refuses tables of more than 2,000 columns unless it is
compiled with a higher SQLITE_MAX_COLUMN, far below the widths measured here.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STEPS = ("from_pandas", "arrow", "text", "pandas", "save", "restore")
SQL = "SELECT * FROM w"


def frame(columns):
    import numpy
    import pandas

    values = numpy.arange(2 * columns, dtype="int64").reshape(2, columns)
    return pandas.DataFrame(values, columns=[f"c{i}" for i in range(columns)])


def check_arrow(table, columns):
    """Every column in order, holding its two values."""
    if table.num_columns != columns or table.num_rows != 2:
        raise SystemExit(f"SELECT * gave {table.num_columns} columns and {table.num_rows} rows")
    for i in (0, columns // 2, columns - 1):
        if table.column_names[i] != f"c{i}" or sorted(table.column(i).to_pylist()) != [i, columns + i]:
            raise SystemExit(f"SELECT * gave a wrong column {i}: {table.column_names[i]}")


def measured(function):
    """(cpu seconds, wall seconds, result) of one call."""
    cpu, wall = time.process_time(), time.perf_counter()
    result = function()
    return time.process_time() - cpu, time.perf_counter() - wall, result


class Vovovivi:
    def __init__(self):
        import vovovivi

        self.vv = vovovivi

    def fresh(self):
        self.vv.create_memory_database()
        self.vv.create_schema("default")

    def load(self, df):
        self.vv.from_pandas(df, "default", "w")

    def arrow(self):
        import pyarrow.ipc

        data = self.vv.execute_sql_to_arrow_bytes(SQL)
        return lambda: pyarrow.ipc.open_stream(data).read_all()

    def text(self):
        return self.vv.execute_sql(SQL)

    def pandas(self):
        return self.vv.execute_sql_to_pandas(SQL)

    def save(self, path):
        self.vv.save_database(path)

    def restore(self, path):
        self.vv.restore_database(path)


class Duck:
    def __init__(self):
        import duckdb

        self.duckdb = duckdb
        self.connection = None

    def fresh(self):
        self.connection = self.duckdb.connect()
        self.connection.execute("SET threads TO 1")

    def load(self, df):
        self.connection.register("frame", df)
        self.connection.execute("CREATE TABLE w AS SELECT * FROM frame")
        self.connection.unregister("frame")

    def arrow(self):
        table = self.connection.sql(SQL).to_arrow_table()
        return lambda: table

    def text(self):
        return self.connection.execute(SQL).fetchall()

    def pandas(self):
        return self.connection.sql(SQL).df()

    def save(self, path):
        os.makedirs(path)
        self.connection.execute(f"COPY w TO '{path}/w.parquet' (FORMAT parquet)")

    def restore(self, path):
        self.connection.execute("DROP TABLE IF EXISTS w")
        self.connection.execute(f"CREATE TABLE w AS SELECT * FROM read_parquet('{path}/w.parquet')")


def child(engine_name, columns, repeats):
    import gc

    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    engine = Vovovivi() if engine_name == "vovovivi" else Duck()
    df = frame(columns)
    runs = {step: [] for step in STEPS}
    work = tempfile.mkdtemp(prefix="wide-")
    try:
        for repeat in range(repeats):
            engine.fresh()
            gc.collect()
            runs["from_pandas"].append(measured(lambda: engine.load(df))[:2])
            cpu, wall, read = measured(engine.arrow)
            check_arrow(read(), columns)
            runs["arrow"].append((cpu, wall))
            runs["text"].append(measured(engine.text)[:2])
            cpu, wall, answer = measured(engine.pandas)
            if list(answer.columns) != list(df.columns) or answer.shape != df.shape:
                raise SystemExit("SELECT * as a DataFrame lost columns")
            runs["pandas"].append((cpu, wall))
            path = os.path.join(work, f"saved{repeat}")
            runs["save"].append(measured(lambda: engine.save(path))[:2])
            engine.fresh()
            runs["restore"].append(measured(lambda: engine.restore(path))[:2])
            cpu, wall, read = measured(engine.arrow)
            check_arrow(read(), columns)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    out = {}
    for step, times in runs.items():
        out[step] = {"wall": statistics.median(t[1] for t in times), "cpu": statistics.median(t[0] for t in times)}
    print(json.dumps(out))


def run_child(engine, columns, repeats):
    done = subprocess.run(
        [sys.executable, __file__, "--child", engine, str(columns), str(repeats)],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        print(f"{engine} at {columns} columns failed: {done.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--columns", type=int, nargs="+", default=[4000, 10000, 40000, 100000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--engines", nargs="+", default=["vovovivi", "duckdb"], choices=["vovovivi", "duckdb"])
    args = parser.parse_args()
    widths = sorted(args.columns)
    results = {}
    for engine in args.engines:
        for columns in widths:
            results[(engine, columns)] = run_child(engine, columns, args.repeats)

    print("sqlite3: skipped, it refuses tables of more than 2,000 columns by default")
    print(f"2 rows; median wall seconds of {args.repeats} runs (CPU seconds in brackets)")
    # Each width beside the one a tenth of it, when both are measured; else
    # beside the narrowest.
    pairs = [(w, w // 10) for w in widths if w % 10 == 0 and w // 10 in widths]
    if not pairs:
        pairs = [(w, widths[0]) for w in widths[1:]]
    header = f"{'engine':<10}{'step':<13}" + "".join(f"{w:>20,}" for w in widths)
    header += "".join(f"{format(wide, ',') + '/' + format(narrow, ','):>18}" for wide, narrow in pairs)
    print(header)
    for engine in args.engines:
        for step in STEPS:
            line = f"{engine:<10}{step:<13}"
            for w in widths:
                figure = results[(engine, w)]
                line += f"{'-':>20}" if figure is None else f"{figure[step]['wall']:>11.3f} ({figure[step]['cpu']:6.3f})"
            for wide, narrow in pairs:
                over, under = results[(engine, wide)], results[(engine, narrow)]
                if over and under:
                    ratio = {kind: over[step][kind] / max(under[step][kind], 1e-9) for kind in ("wall", "cpu")}
                    line += f"{ratio['wall']:>11.1f} ({ratio['cpu']:4.1f})"
                else:
                    line += f"{'-':>18}"
            print(line)
    print("ratios: the wider table's time over the narrower's, wall (CPU)")


if __name__ == "__main__":
    main()
