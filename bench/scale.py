"""vovovivi against duckdb (one thread) as the data grows: ratios at several sizes.

    python bench/scale.py [--rows 1000000 4000000 10000000] [--repeats 3] [--steps group_a order_all ...]

For each size N every engine runs in a child process of its own, pinned to
one core (duckdb with SET threads TO 1), so that each starts from a clean
heap and its resident memory can be read. Each child builds the same frames
(seeded) and times CPU time of the process (the ratio that counts on a shared
machine) and wall time. A query runs at least --repeats times and, when it is
short, again until its runs have taken at least MIN_CPU_SECONDS of CPU time
together (at most MAX_RUNS runs); its figure is the median time per call, so
steps of a few milliseconds are not read from three noisy samples. Both
engines are measured the same way. --steps limits a run to the steps named:
  from_pandas  a frame m of N rows (id, a: 1,000 values, b FLOAT64, s: 100,000
               texts) loaded as a table (duckdb: CREATE TABLE AS SELECT from
               the frame); once, with the resident bytes per stored cell that
               stay afterwards and the peak during the load over what stays;
  restore      m saved by vovovivi, then restore_database of that directory
               against duckdb's CREATE TABLE AS SELECT * FROM read_parquet of
               the saved data file; once;
and over t (id, a, c: N/10 values, b, s) and u (N/10 rows: k, v), loaded
from frames untimed, as Arrow:
  join         SELECT t.id, t.b, u.v FROM t JOIN u ON t.c = u.k
  group_a      SELECT a, COUNT(*), SUM(id) FROM t GROUP BY a
  group_c      SELECT c, COUNT(*), SUM(id) FROM t GROUP BY c
  order_all    SELECT id, b FROM t ORDER BY b
  count_where  SELECT COUNT(*) FROM t WHERE b < 1000.0   (10% of the rows)
Every answer is reduced to a fingerprint (row count and sums; for ORDER BY the
sequence of keys) and the engines' fingerprints must agree. The script prints,
per size, each engine's CPU seconds, the ratio vovovivi / duckdb in CPU and in
wall time, the memory figures, and last the growth of each CPU ratio from the
smallest size to each larger one.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

QUERIES = {
    "join": "SELECT t.id, t.b, u.v FROM t JOIN u ON t.c = u.k",
    "group_a": "SELECT a, COUNT(*), SUM(id) FROM t GROUP BY a",
    "group_c": "SELECT c, COUNT(*), SUM(id) FROM t GROUP BY c",
    "order_all": "SELECT id, b FROM t ORDER BY b",
    "count_where": "SELECT COUNT(*) FROM t WHERE b < 1000.0",
}
STEPS = ("from_pandas", "restore", *QUERIES)
MIN_CPU_SECONDS = 0.3
MAX_RUNS = 200
TEXTS = 100_000


def frames(rows, seed=31):
    """The frames m (4 columns), t (5 columns) and u, the same in every child."""
    import numpy
    import pandas

    rng = numpy.random.default_rng(seed)
    ids = rng.permutation(rows).astype("int64")
    texts = numpy.array([f"text_{i}" for i in range(TEXTS)], dtype=object)
    a = rng.integers(0, 1000, rows, dtype="int64")
    b = rng.integers(0, 1_000_000, rows) / 100
    s = texts[rng.integers(0, TEXTS, rows)]
    m = pandas.DataFrame({"id": ids, "a": a, "b": b, "s": s})
    keys = max(1, rows // 10)
    t = pandas.DataFrame({"id": ids, "a": a, "c": rng.integers(0, keys, rows, dtype="int64"), "b": b, "s": s})
    u = pandas.DataFrame({"k": rng.permutation(keys).astype("int64"), "v": rng.integers(0, 1000, keys, dtype="int64")})
    return m, t, u


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def peak_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def measured(function):
    """(cpu seconds, wall seconds, result) of one call."""
    cpu, wall = time.process_time(), time.perf_counter()
    result = function()
    return time.process_time() - cpu, time.perf_counter() - wall, result


def fingerprint(step, table):
    """What must agree between engines, from an Arrow table."""
    import pyarrow.compute as pc

    def total(name):
        value = pc.sum(table.column(name)).as_py()
        return round(value, 2) if isinstance(value, float) else int(value)

    columns = table.column_names
    if step == "order_all":
        keys = table.column(columns[1]).to_pylist()
        return [table.num_rows, total(columns[0]), hash(tuple(keys))]
    if step == "count_where":
        return [int(value) for value in table.column(0).to_pylist()]
    return [table.num_rows] + [total(name) for name in columns]


class VovoviviChild:
    def __init__(self):
        import vovovivi

        self.vv = vovovivi

    def load_frame(self, frame, name):
        self.vv.from_pandas(frame, "default", name)

    def fresh(self):
        self.vv.create_memory_database()
        self.vv.create_schema("default")

    def save_and_restore(self, work):
        path = os.path.join(work, "saved")
        self.vv.save_database(path)
        cpu, wall, _ = measured(lambda: self.vv.restore_database(path))
        if self.vv.count_rows("default", "m") == 0:
            raise SystemExit("the restored table is empty")
        return cpu, wall

    def query(self, sql):
        import pyarrow.ipc

        return pyarrow.ipc.open_stream(self.vv.execute_sql_to_arrow_bytes(sql)).read_all()


class DuckChild:
    def __init__(self):
        import duckdb

        self.duckdb = duckdb
        self.connection = None

    def fresh(self):
        self.connection = self.duckdb.connect()
        self.connection.execute("SET threads TO 1")

    def load_frame(self, frame, name):
        self.connection.register("frame", frame)
        self.connection.execute(f"CREATE TABLE {name} AS SELECT * FROM frame")
        self.connection.unregister("frame")

    def save_and_restore(self, work):
        files = sorted(
            os.path.join(root, name)
            for root, _, names in os.walk(os.path.join(work, "saved", "data_tables"))
            for name in names
        )
        if not files:
            raise SystemExit("no saved data file to read: the vovovivi child runs first")
        return measured(lambda: self.connection.execute(f"CREATE TABLE back AS SELECT * FROM read_parquet({files!r})"))[:2]

    def query(self, sql):
        return self.connection.sql(sql).to_arrow_table()


def timed_runs(function, repeats):
    """(cpu seconds, wall seconds, result) per call: at least repeats runs, and
    more while their CPU time together is under MIN_CPU_SECONDS."""
    runs = []
    while len(runs) < repeats or (sum(r[0] for r in runs) < MIN_CPU_SECONDS and len(runs) < MAX_RUNS):
        runs.append(measured(function))
    return runs


def child(engine_name, rows, repeats, work, steps):
    import gc

    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    engine = VovoviviChild() if engine_name == "vovovivi" else DuckChild()
    m, t, u = frames(rows)
    out = {"cpu": {}, "wall": {}, "answers": {}}

    if "from_pandas" in steps or "restore" in steps:
        engine.fresh()
        gc.collect()
        before = resident_bytes()
        reset_peak()
        cpu, wall, _ = measured(lambda: engine.load_frame(m, "m"))
        peak = peak_bytes() - before
        stays = resident_bytes() - before
        out["cpu"]["from_pandas"], out["wall"]["from_pandas"] = cpu, wall
        out["bytes_per_cell"] = stays / (rows * 4)
        out["peak_over_stays"] = peak / stays if stays > 0 else None
        out["cpu"]["restore"], out["wall"]["restore"] = engine.save_and_restore(work)
    del m

    engine.fresh()
    engine.load_frame(t, "t")
    engine.load_frame(u, "u")
    del t, u
    gc.collect()
    for step, sql in QUERIES.items():
        if step not in steps:
            continue
        runs = timed_runs(lambda: engine.query(sql), repeats)
        out["cpu"][step] = sorted(r[0] for r in runs)[len(runs) // 2]
        out["wall"][step] = sorted(r[1] for r in runs)[len(runs) // 2]
        out["answers"][step] = fingerprint(step, runs[-1][2])
    print(json.dumps(out))


def run_child(engine_name, rows, repeats, work, steps):
    done = subprocess.run(
        [sys.executable, __file__, "--child", engine_name, "--rows", str(rows), "--repeats", str(repeats), "--work", work,
         "--steps", *steps],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        raise SystemExit(f"{engine_name} at {rows} rows failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 4_000_000, 10_000_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--steps", nargs="+", choices=STEPS, default=list(STEPS))
    parser.add_argument("--child", choices=("vovovivi", "duckdb"))
    parser.add_argument("--work")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.rows[0], args.repeats, args.work, args.steps)
        return

    print(f"load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores; every engine on one core")
    ratios = {}
    steps = [step for step in STEPS if step in args.steps]
    for rows in args.rows:
        work = tempfile.mkdtemp(prefix="vv_scale_")
        try:
            vv = run_child("vovovivi", rows, args.repeats, work, steps)
            duck = run_child("duckdb", rows, args.repeats, work, steps)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        for step in vv["answers"]:
            if vv["answers"][step] != duck["answers"][step]:
                raise SystemExit(f"{step} at {rows} rows: vovovivi {vv['answers'][step]} != duckdb {duck['answers'][step]}")
        print(f"\n{rows} rows (answers agree)")
        print(f"{'step':<14}{'vovovivi cpu s':>16}{'duckdb cpu s':>14}{'cpu ratio':>11}{'wall ratio':>12}")
        ratios[rows] = {}
        for step in vv["cpu"]:
            ratio = vv["cpu"][step] / duck["cpu"][step]
            ratios[rows][step] = ratio
            wall = vv["wall"][step] / duck["wall"][step]
            print(f"{step:<14}{vv['cpu'][step]:>16.4f}{duck['cpu'][step]:>14.4f}{ratio:>11.2f}{wall:>12.2f}")
        if "bytes_per_cell" in vv:
            print(f"resident bytes per stored cell: vovovivi {vv['bytes_per_cell']:.1f}, duckdb {duck['bytes_per_cell']:.1f}; "
                  f"from_pandas peak over what stays: vovovivi {vv['peak_over_stays']:.2f}")
    smallest = min(args.rows)
    for rows in sorted(args.rows):
        if rows == smallest:
            continue
        growth = "  ".join(f"{step} {ratios[rows][step] / ratios[smallest][step]:.2f}" for step in ratios[rows])
        print(f"ratio at {rows} / ratio at {smallest}: {growth}")


if __name__ == "__main__":
    main()
