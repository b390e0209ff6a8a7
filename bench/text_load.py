"""Loading a frame with a text column of 100,000 distinct texts, against duckdb (one thread).

    python bench/text_load.py [--rows 1000000 10000000] [--repeats 3] [--dtypes object str]

A frame of N rows holds an int64 column id and a column s of 100,000
distinct texts drawn at random from an array of str objects (so each text's
object stands in many rows, as in a frame built by indexing an array of
labels). s is given as dtype object (Python objects) and as pandas' default
text dtype (str, held in Arrow arrays when pyarrow is there). vovovivi loads
it with from_pandas, duckdb with CREATE TABLE AS SELECT * FROM the frame.

Each engine, size and dtype runs in a child process of its own, pinned to one
core (duckdb with SET threads TO 1); the load is timed --repeats times on a
fresh database and the median CPU time counts. The stored table is checked:
its row count, and the count of rows holding one of the texts. The script
prints the seconds, the ratio vovovivi / duckdb, and the growth of each ratio
from the smallest size to each larger one.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

TEXTS = 100_000


def frame(rows, dtype):
    import numpy
    import pandas

    rng = numpy.random.default_rng(7)
    texts = numpy.array([f"text_{i}" for i in range(TEXTS)], dtype=object)
    s = pandas.Series(texts[rng.integers(0, TEXTS, rows)], dtype=object if dtype == "object" else None)
    df = pandas.DataFrame({"id": numpy.arange(rows, dtype="int64"), "s": s})
    expected = "object" if dtype == "object" else "str"
    if str(df.dtypes["s"]) != expected:
        raise SystemExit(f"column s has dtype {df.dtypes['s']}, not {expected}")
    return df, int((s == "text_7").sum())


def child(engine, rows, dtype, repeats):
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    df, sevens = frame(rows, dtype)
    times = []
    for _ in range(repeats):
        if engine == "vovovivi":
            import vovovivi

            vovovivi.create_memory_database()
            vovovivi.create_schema("default")
            start = time.process_time()
            vovovivi.from_pandas(df, "default", "m")
            times.append(time.process_time() - start)
            counted = vovovivi.execute_sql_to_pandas("SELECT COUNT(*) AS n FROM m WHERE s = 'text_7'")
            found = int(counted["n"][0])
            stored = vovovivi.count_rows("default", "m")
        else:
            import duckdb

            connection = duckdb.connect()
            connection.execute("SET threads TO 1")
            connection.register("frame", df)
            start = time.process_time()
            connection.execute("CREATE TABLE m AS SELECT * FROM frame")
            times.append(time.process_time() - start)
            found = connection.execute("SELECT COUNT(*) FROM m WHERE s = 'text_7'").fetchone()[0]
            stored = connection.execute("SELECT COUNT(*) FROM m").fetchone()[0]
            connection.close()
        if stored != rows or found != sevens:
            raise SystemExit(f"{engine} stored {stored} rows, {found} of text_7 (expected {rows}, {sevens})")
    print(json.dumps({"cpu": statistics.median(times)}))


def run_child(engine, rows, dtype, repeats):
    done = subprocess.run(
        [sys.executable, __file__, "--child", engine, str(rows), dtype, str(repeats)], capture_output=True, text=True
    )
    if done.returncode != 0:
        raise SystemExit(f"{engine} at {rows} rows ({dtype}) failed: {done.stderr.strip()[-400:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])["cpu"]


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 10_000_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dtypes", nargs="+", default=["object", "str"], choices=["object", "str"])
    args = parser.parse_args()
    sizes = sorted(args.rows)
    print("median CPU seconds of the load; ratio vovovivi / duckdb")
    print(f"{'dtype':<8}{'rows':>12}{'vovovivi':>11}{'duckdb':>9}{'ratio':>8}")
    for dtype in args.dtypes:
        ratios = []
        for rows in sizes:
            mine = run_child("vovovivi", rows, dtype, args.repeats)
            theirs = run_child("duckdb", rows, dtype, args.repeats)
            ratios.append(mine / theirs)
            print(f"{dtype:<8}{rows:>12,}{mine:>11.3f}{theirs:>9.3f}{ratios[-1]:>7.2f}x")
        for rows, ratio in zip(sizes[1:], ratios[1:]):
            print(f"{dtype:<8}ratio at {rows:,} over the ratio at {sizes[0]:,}: {ratio / ratios[0]:.2f}")


if __name__ == "__main__":
    main()
