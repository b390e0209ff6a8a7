"""The same SQL work on vovovivi, sqlite3 and duckdb, timed in one run.

    python bench/compare.py [--rows N]

Each engine gets a fresh in-memory database and runs, in turn:
  load     CREATE TABLE t (id, a, b, s) and N rows through the same
           INSERT ... VALUES statements of 1,000 rows each;
  point    SELECT * FROM t WHERE id = c, 100 times with different c, first
           right after the load (sqlite3 has built an index on id, not
           timed), then warm: the median of WARM_ROUNDS rounds of 100 more,
           each with other c (one round of ~5 ms is at the mercy of one
           preemption); then again with vovovivi's answers left as the
           Arrow IPC bytes it returns (decoded after the timing);
  range    SELECT id, b FROM t WHERE id BETWEEN lo AND hi (1% of the rows);
  arrow    SELECT a, b FROM t as Arrow (vovovivi's IPC bytes read by
           pyarrow, duckdb's Arrow table, sqlite3's rows);
  pandas   SELECT id, a, b, s FROM t as a DataFrame (execute_sql_to_pandas,
           duckdb's .df(), sqlite3's rows put into a DataFrame);
  group    SELECT a, COUNT(*), SUM(id) FROM t GROUP BY a (1,000 groups);
  join     a table u (100,000 rows: k = 0..99,999 shuffled, v in [0, 1000))
           loaded untimed, then SELECT t.id, t.b, u.v FROM t JOIN u ON
           t.id = u.k as Arrow;
  join_top the same ORDER BY b DESC, id LIMIT 10, checked as a list;
  left     SELECT t.id, u.v FROM t LEFT JOIN u ON t.id = u.k AND u.v < 500
           (every row of t) as Arrow.
  order_top    SELECT id, b FROM t ORDER BY b, id LIMIT 10;
  order_text   SELECT s, id FROM t ORDER BY s, id LIMIT 10;
  order_range  SELECT id, b FROM t WHERE id BETWEEN lo AND hi ORDER BY b DESC,
               id LIMIT 100 (1% of the rows);
  order_all    SELECT id, a FROM t ORDER BY a, id, every row, as Arrow
               (sqlite3's rows);
  the ordered steps take the median of ORDER_REPEATS runs and their answers
  are checked as lists, in order.
duckdb runs on one thread (SET threads TO 1) and takes its queries through
con.sql. Every result is checked against sqlite3's. Then the Python table functions
meet their counterparts:
  insert_row   100,000 insert_row calls of one row each, against as many
               one-row INSERT execute calls with parameters, each into a
               fresh table; vovovivi and sqlite3 take INSERT_ROUNDS turns
               each, alternating, and the median is compared (the first
               round, in a fresh process, is printed too); duckdb one round;
  from_pandas  a DataFrame of --frame-rows rows x 4 columns (int64, int64,
               float64, object texts) loaded as a table, against duckdb's
               CREATE TABLE ... AS SELECT * FROM the frame and sqlite3's
               executemany of its rows (the rows listed beforehand);
  to_pandas    that table back as a DataFrame, against duckdb's .df();
every engine's table is checked to hold the same rows.
Persistence (--steps persist), on one core: a table of --persist-rows rows of
INT64, UINT64, FLOAT64 and STRING (100,000 distinct texts, 10% nulls)
  save     save_database of the whole database, against pyarrow.parquet's
           write_table of the same rows (Snappy, 100,000-row groups, then
           an fsync) and duckdb's COPY ... TO a Parquet file;
  restore  restore_database of that directory, against pyarrow.parquet's
           read_table of the saved files, duckdb's CREATE TABLE AS from
           read_parquet, and from_pandas of the same rows.
Many small tables (--steps many), on one core: --many-tables tables of
three rows (INT64, FLOAT64, STRING) in one schema
  save     save_database into a new directory, and again over that save,
           against sqlite3's backup of the same tables into a file and
           duckdb's EXPORT DATABASE as Parquet;
  restore  restore_database of that directory, against sqlite3's backup of
           the file into memory and duckdb's IMPORT DATABASE;
  the target: saving takes at most 5 times as long as restoring.
Selective joins (--steps optjoin), on one core: big (1,000,000 rows: id,
sid in [0, 100,000), g = id % 100, pay FLOAT64, note STRING) and small
(100,000 rows: id, q in [0, 1000), label STRING), loaded untimed, then the
median of JOIN_REPEATS runs, as Arrow (sqlite3's rows), checked equal:
  sel_on       SELECT big.id, pay, q FROM big JOIN small ON big.sid = small.id
               AND big.g = 7;
  sel_where    the same with big.g = 7 in WHERE.
The script prints each engine's time per step and the ratios vovovivi/sqlite3
and vovovivi/duckdb (below 1 means vovovivi was faster); --steps picks the
SQL steps, the table functions or both.
"""

import argparse
import os
import random
import sqlite3
import time

# numpy's BLAS threads would otherwise keep spinning on a core beside the
# timed work.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import duckdb
import numpy
import pandas
import pyarrow.ipc

import vovovivi

BATCH = 1000
POINT_QUERIES = 100
WARM_ROUNDS = 5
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
        return self.decoded(self.answer(sql))

    def answer(self, sql):
        return vovovivi.execute_sql_to_arrow_bytes(sql)

    @staticmethod
    def decoded(answer):
        return pyarrow.ipc.open_stream(answer).read_all().to_pylist()

    def arrow(self, sql):
        return pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all()

    def frame(self, sql):
        return vovovivi.execute_sql_to_pandas(sql)

    def loaded(self):
        pass


class Sqlite:
    name = "sqlite3"

    def __init__(self):
        self.connection = sqlite3.connect(":memory:")

    def run(self, sql):
        self.connection.execute(sql)

    def rows(self, sql):
        return self.connection.execute(sql).fetchall()

    def answer(self, sql):
        return self.rows(sql)

    @staticmethod
    def decoded(answer):
        return answer

    def arrow(self, sql):
        return self.connection.execute(sql).fetchall()

    def frame(self, sql):
        cursor = self.connection.execute(sql)
        return pandas.DataFrame(cursor.fetchall(), columns=[d[0] for d in cursor.description])

    def loaded(self):
        self.connection.execute("CREATE INDEX t_id ON t (id)")


class DuckDb:
    name = "duckdb"

    def __init__(self):
        self.connection = duckdb.connect()
        self.connection.execute("SET threads TO 1")

    def run(self, sql):
        self.connection.execute(sql)

    def rows(self, sql):
        return self.connection.sql(sql).fetchall()

    def answer(self, sql):
        return self.rows(sql)

    @staticmethod
    def decoded(answer):
        return answer

    def arrow(self, sql):
        return self.connection.sql(sql).to_arrow_table()

    def frame(self, sql):
        return self.connection.sql(sql).df()

    def loaded(self):
        pass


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
    warm_rounds = [[rng.randrange(rows) for _ in range(POINT_QUERIES)] for _ in range(WARM_ROUNDS)]
    answer_rounds = [[rng.randrange(rows) for _ in range(POINT_QUERIES)] for _ in range(WARM_ROUNDS)]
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
    engine.loaded()
    times["point"], results["point"] = timed(
        lambda: [engine.rows(f"SELECT * FROM t WHERE id = {c}") for c in points]
    )
    warm = [
        timed(lambda: [engine.rows(f"SELECT * FROM t WHERE id = {c}") for c in warm_points])
        for warm_points in warm_rounds
    ]
    times["warm"] = sorted(seconds for seconds, _ in warm)[len(warm) // 2]
    results["warm"] = [rows for _, answers in warm for rows in answers]
    answered = [
        timed(lambda: [engine.answer(f"SELECT * FROM t WHERE id = {c}") for c in points])
        for points in answer_rounds
    ]
    times["answer"] = sorted(seconds for seconds, _ in answered)[len(answered) // 2]
    results["answer"] = [engine.decoded(answer) for _, answers in answered for answer in answers]
    times["range"], results["range"] = timed(
        lambda: engine.rows(f"SELECT id, b FROM t WHERE id BETWEEN {low} AND {high}")
    )
    times["arrow"], results["arrow"] = timed(lambda: engine.arrow("SELECT a, b FROM t"))
    times["pandas"], frame = timed(lambda: engine.frame("SELECT id, a, b, s FROM t"))
    results["pandas"] = summary(frame)
    times["group"], results["group"] = timed(lambda: engine.rows("SELECT a, COUNT(*), SUM(id) FROM t GROUP BY a"))
    run_join_steps(engine, times, results)
    orderby_steps(engine, low, high, times, results)
    return times, results


ORDER_REPEATS = 5
ORDERED_STEPS = {
    "order_top": "ORDER BY b, id LIMIT 10",
    "order_text": "ORDER BY s, id LIMIT 10",
    "order_range": "1% ORDER BY b DESC LIMIT 100",
    "order_all": "ORDER BY a, id (all rows)",
}


def as_list(result):
    """Rows as a list of tuples in the order the engine gave them."""
    if hasattr(result, "to_pylist"):
        result = result.to_pylist()
    return [tuple(row.values()) if isinstance(row, dict) else tuple(row) for row in result]


def median_time(function):
    runs = [timed(function) for _ in range(ORDER_REPEATS)]
    seconds = sorted(t for t, _ in runs)[len(runs) // 2]
    return seconds, runs[-1][1]


def orderby_steps(engine, low, high, times, results):
    queries = {
        "order_top": (engine.rows, "SELECT id, b FROM t ORDER BY b, id LIMIT 10"),
        "order_text": (engine.rows, "SELECT s, id FROM t ORDER BY s, id LIMIT 10"),
        "order_range": (
            engine.rows,
            f"SELECT id, b FROM t WHERE id BETWEEN {low} AND {high} ORDER BY b DESC, id LIMIT 100",
        ),
        "order_all": (engine.arrow, "SELECT id, a FROM t ORDER BY a, id"),
    }
    for step, (fetch, sql) in queries.items():
        times[step], result = median_time(lambda: fetch(sql))
        results[step] = as_list(result)


JOIN_ROWS = 100_000
JOIN_ORDERED_STEPS = ("join_top",)


def join_table_statements(seed=23):
    rng = random.Random(seed)
    keys = list(range(JOIN_ROWS))
    rng.shuffle(keys)
    statements = ["CREATE TABLE u (k BIGINT, v BIGINT)"]
    for start in range(0, JOIN_ROWS, BATCH):
        values = ", ".join(f"({k}, {rng.randrange(1000)})" for k in keys[start : start + BATCH])
        statements.append("INSERT INTO u (k, v) VALUES " + values)
    return statements


def run_join_steps(engine, times, results):
    """The join steps over t and a table u loaded (untimed) beside it."""
    for statement in join_table_statements():
        engine.run(statement)
    join = "SELECT t.id, t.b, u.v FROM t JOIN u ON t.id = u.k"
    times["join"], results["join"] = timed(lambda: engine.arrow(join))
    times["join_top"], results["join_top"] = timed(lambda: engine.rows(join + " ORDER BY b DESC, id LIMIT 10"))
    times["left"], results["left"] = timed(
        lambda: engine.arrow("SELECT t.id, u.v FROM t LEFT JOIN u ON t.id = u.k AND u.v < 500")
    )


def check_same(step, reference, other, name):
    if step in JOIN_ORDERED_STEPS:
        rows = lambda result: [tuple(row.values()) if isinstance(row, dict) else tuple(row) for row in result]
        same = rows(reference) == rows(other)
    elif step in ("point", "warm", "answer"):
        same = [as_tuples(r) for r in reference] == [as_tuples(r) for r in other]
    elif step in ORDERED_STEPS:
        same = reference == other
    elif step == "pandas":
        same = reference == other
    else:
        same = as_tuples(reference) == as_tuples(other)
    if not same:
        raise SystemExit(f"{name} disagrees with sqlite3 on {step}")


INSERT_CALLS = 100_000
ROW_CREATE = "CREATE TABLE r (id BIGINT, a BIGINT, b DOUBLE, s VARCHAR)"


def make_rows(count, seed=13):
    rng = random.Random(seed)
    return [(i, rng.randrange(GROUPS), rng.randrange(1_000_000) / 100, f"name_{i % 5000}") for i in range(count)]


def make_frame(rows, seed=17):
    rng = numpy.random.default_rng(seed)
    ids = rng.permutation(rows).astype("int64")
    return pandas.DataFrame(
        {
            "id": ids,
            "a": rng.integers(0, GROUPS, rows, dtype="int64"),
            "b": rng.integers(0, 1_000_000, rows) / 100,
            "s": pandas.Series([f"name_{i % 5000}" for i in ids.tolist()], dtype=object),
        }
    )


def summary(frame):
    """A fingerprint of a frame's rows that ignores their order."""
    return (len(frame), int(frame["id"].sum()), int(frame["a"].sum()), round(float(frame["b"].sum()), 2),
            int(frame["s"].map(len).sum()))


INSERT_ROUNDS = 3


def insert_row_step(rows):
    """Seconds of each engine's one-row inserts (vovovivi's and sqlite3's
    the median of their alternating rounds) and of vovovivi's first round."""
    counts = {}

    def vovovivi_round():
        vovovivi.create_memory_database()
        vovovivi.create_schema("bench")
        vovovivi.create_table(
            "bench", "r", [("id", "INT64", True), ("a", "INT64", True), ("b", "FLOAT64", True), ("s", "STRING", True)]
        )

        def load():
            for i, a, b, text in rows:
                vovovivi.insert_row("bench", "r", [("id", i), ("a", a), ("b", b), ("s", text)])

        seconds, _ = timed(load)
        counts["vovovivi"] = vovovivi.count_rows("bench", "r")
        return seconds

    def peer_round(name, connection):
        connection.execute(ROW_CREATE)

        def load():
            for row in rows:
                connection.execute("INSERT INTO r VALUES (?, ?, ?, ?)", row)

        seconds, _ = timed(load)
        counts[name] = connection.execute("SELECT COUNT(*) FROM r").fetchone()[0]
        return seconds

    rounds = {"vovovivi": [], "sqlite3": []}
    for _ in range(INSERT_ROUNDS):
        rounds["vovovivi"].append(vovovivi_round())
        rounds["sqlite3"].append(peer_round("sqlite3", sqlite3.connect(":memory:")))
        if set(counts.values()) != {len(rows)}:
            raise SystemExit(f"insert_row row counts disagree: {counts}")
    times = {name: sorted(seconds)[len(seconds) // 2] for name, seconds in rounds.items()}
    times["duckdb"] = peer_round("duckdb", duckdb.connect())
    if set(counts.values()) != {len(rows)}:
        raise SystemExit(f"insert_row row counts disagree: {counts}")
    first = {"vovovivi": rounds["vovovivi"][0], "sqlite3": rounds["sqlite3"][0]}
    return times, first


def frame_steps(rows):
    source = make_frame(rows)
    expected = summary(source)
    load, back = {}, {}

    vovovivi.create_memory_database()
    vovovivi.create_schema("bench")
    load["vovovivi"], _ = timed(lambda: vovovivi.from_pandas(source, "bench", "t"))
    back["vovovivi"], frame = timed(lambda: vovovivi.to_pandas("bench", "t"))
    if summary(frame) != expected:
        raise SystemExit("vovovivi's table differs from the DataFrame")

    duck = duckdb.connect()
    duck.register("source", source)
    load["duckdb"], _ = timed(lambda: duck.execute("CREATE TABLE t AS SELECT * FROM source"))
    back["duckdb"], frame = timed(lambda: duck.sql("SELECT * FROM t").df())
    if summary(frame) != expected:
        raise SystemExit("duckdb's table differs from the DataFrame")

    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (id BIGINT, a BIGINT, b DOUBLE, s VARCHAR)")
    tuples = list(source.itertuples(index=False, name=None))
    load["sqlite3"], _ = timed(lambda: lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", tuples))
    if lite.execute("SELECT COUNT(*), SUM(id), SUM(a) FROM t").fetchone() != expected[:3]:
        raise SystemExit("sqlite3's table differs from the DataFrame")
    return load, back


def print_times(rows):
    """One line per step: each engine's seconds and vovovivi's ratios."""
    print(f"{'step':<24}{'vovovivi s':>12}{'sqlite3 s':>12}{'duckdb s':>12}{'vv/sqlite':>11}{'vv/duckdb':>11}")
    for label, step in rows:
        v, s, d = (step.get(name) for name in ("vovovivi", "sqlite3", "duckdb"))
        seconds = "".join(f"{t:>12.4f}" if t is not None else f"{'-':>12}" for t in (v, s, d))
        ratios = "".join(f"{v / t:>11.2f}" if t is not None else f"{'-':>11}" for t in (s, d))
        print(f"{label:<24}{seconds}{ratios}")


def run_sql_steps(rows):
    rows = rows - rows % BATCH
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
        "point": f"point query x{POINT_QUERIES} first",
        "warm": f"point x{POINT_QUERIES} warm, median",
        "answer": "  same, answers undecoded",
        "range": "1% range query",
        "arrow": "SELECT a, b to Arrow",
        "pandas": "SELECT id,a,b,s to pandas",
        "group": "GROUP BY a, COUNT, SUM(id)",
        "join": "JOIN u (100k matches)",
        "join_top": "JOIN ORDER BY LIMIT 10",
        "left": "LEFT JOIN u AND v < 500",
        **ORDERED_STEPS,
    }
    print_times([(label, {name: times[name][step] for name in times}) for step, label in steps.items()])
    print("all results agree with sqlite3's")


def run_table_steps(frame_rows):
    inserts, first_inserts = insert_row_step(make_rows(INSERT_CALLS))
    load, back = frame_steps(frame_rows)
    print(f"table functions: {INSERT_CALLS} one-row inserts; a DataFrame of {frame_rows} rows x 4 columns")
    print_times(
        [
            (f"insert_row x{INSERT_CALLS} median", inserts),
            ("insert_row first round", first_inserts),
            (f"from_pandas {frame_rows}", load),
            ("to_pandas", back),
        ]
    )
    print(f"insert_row: {INSERT_CALLS / inserts['vovovivi']:,.0f} rows/s; "
          f"sqlite3 one-row inserts / insert_row: {inserts['sqlite3'] / inserts['vovovivi']:.2f}")
    print(f"from_pandas: {frame_rows / load['vovovivi']:,.0f} rows/s")
    print("every table holds the rows it was given")


def persist_frame(rows, seed=19):
    rng = numpy.random.default_rng(seed)
    texts = numpy.array([f"text_{i}" for i in range(100_000)], dtype=object)
    strings = texts[rng.integers(0, len(texts), rows)]
    strings[rng.random(rows) < 0.1] = None
    return pandas.DataFrame(
        {
            "i": rng.integers(-(2**62), 2**62, rows, dtype="int64"),
            "u": rng.integers(0, 2**63, rows, dtype="uint64"),
            "f": rng.random(rows),
            "s": pandas.Series(strings, dtype=object),
        }
    )


def run_persist_steps(rows):
    import shutil
    import tempfile

    import pyarrow
    import pyarrow.parquet

    # One core for every engine.
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    pyarrow.set_cpu_count(1)
    pyarrow.set_io_thread_count(1)
    frame = persist_frame(rows)
    arrow_table = pyarrow.Table.from_pandas(frame, preserve_index=False)
    work = tempfile.mkdtemp(prefix="vv_persist_")
    try:
        vovovivi.create_memory_database()
        vovovivi.create_schema("bench")
        from_pandas_s, _ = timed(lambda: vovovivi.from_pandas(frame, "bench", "t"))
        saved = os.path.join(work, "saved")
        save, restore = {}, {}
        save["vovovivi"], _ = timed(lambda: vovovivi.save_database(saved))

        pa_file = os.path.join(work, "pyarrow.parquet")

        def pa_write():
            pyarrow.parquet.write_table(arrow_table, pa_file, compression="snappy", row_group_size=100_000)
            fd = os.open(pa_file, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)

        save["pyarrow"], _ = timed(pa_write)
        duck = duckdb.connect()
        duck.execute("SET threads = 1")
        duck.register("source", arrow_table)
        duck_file = os.path.join(work, "duckdb.parquet")
        save["duckdb"], _ = timed(lambda: duck.execute(
            f"COPY (SELECT * FROM source) TO '{duck_file}' (FORMAT parquet, COMPRESSION snappy, ROW_GROUP_SIZE 100000)"))

        counts_before = vovovivi.count_rows("bench", "t")
        restore["vovovivi"], _ = timed(lambda: vovovivi.restore_database(saved))
        if vovovivi.count_rows("bench", "t") != counts_before:
            raise SystemExit("the restored table lost rows")
        saved_files = [os.path.join(root, name) for root, _, files in os.walk(saved) for name in files]
        restore["pyarrow"], _ = timed(lambda: [pyarrow.parquet.read_table(path) for path in saved_files])
        data_files = [path for path in saved_files if "/data_tables/" in path]
        restore["duckdb"], _ = timed(lambda: duck.execute(
            f"CREATE TABLE back AS SELECT * FROM read_parquet({data_files!r})"))
        if duck.execute("SELECT count(*) FROM back").fetchall() != [(rows,)]:
            raise SystemExit("duckdb read back another row count")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"persistence on one core: {rows} rows x (INT64, UINT64, FLOAT64, STRING with 100k texts, 10% nulls)")
    print(f"{'step':<28}{'seconds':>10}{'vovovivi / it':>15}")
    for label, times in (("save", save), ("restore", restore)):
        for name, seconds in times.items():
            print(f"{label + ' ' + name:<28}{seconds:>10.4f}{times['vovovivi'] / seconds:>15.2f}")
    print(f"{'from_pandas vovovivi':<28}{from_pandas_s:>10.4f}{restore['vovovivi'] / from_pandas_s:>15.2f}")
    print(f"save / pyarrow write: {save['vovovivi'] / save['pyarrow']:.2f} (target at most 2); "
          f"restore: {restore['vovovivi']:.3f} s (target at most 1 s, and at most from_pandas' "
          f"{from_pandas_s:.3f} s); restore / pyarrow read: {restore['vovovivi'] / restore['pyarrow']:.2f} (goal 2)")


def run_many_tables_steps(count):
    import shutil
    import tempfile

    # One core for every engine.
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    work = tempfile.mkdtemp(prefix="vv_many_")
    try:
        vovovivi.create_memory_database()
        vovovivi.create_schema("bench")
        lite = sqlite3.connect(":memory:")
        duck = duckdb.connect()
        duck.execute("SET threads = 1")
        for t in range(count):
            rows = [(t * 3 + r, (t * 3 + r) / 4, f"text_{t}_{r}") for r in range(3)]
            vovovivi.create_table("bench", f"t{t}", [("k", "INT64", True), ("v", "FLOAT64", True),
                                                       ("s", "STRING", True)])
            for k, v, text in rows:
                vovovivi.insert_row("bench", f"t{t}", [("k", k), ("v", v), ("s", text)])
            for connection in (lite, duck):
                connection.execute(f"CREATE TABLE t{t} (k BIGINT, v DOUBLE, s VARCHAR)")
                connection.executemany(f"INSERT INTO t{t} VALUES (?, ?, ?)", rows)
        lite.commit()

        save, restore = {}, {}
        saved = os.path.join(work, "saved")
        save["vovovivi"], _ = timed(lambda: vovovivi.save_database(saved))
        resave, _ = timed(lambda: vovovivi.save_database(saved))
        restore["vovovivi"], _ = timed(lambda: vovovivi.restore_database(saved))
        if [vovovivi.count_rows("bench", f"t{t}") for t in (0, count - 1)] != [3, 3]:
            raise SystemExit("the restored tables lost rows")

        lite_file = os.path.join(work, "sqlite.db")

        def lite_save():
            target = sqlite3.connect(lite_file)
            lite.backup(target)
            target.close()

        def lite_restore():
            source = sqlite3.connect(lite_file)
            back = sqlite3.connect(":memory:")
            source.backup(back)
            source.close()
            return back

        save["sqlite3"], _ = timed(lite_save)
        restore["sqlite3"], back = timed(lite_restore)
        if back.execute(f"SELECT count(*) FROM t{count - 1}").fetchall() != [(3,)]:
            raise SystemExit("sqlite3 read back another row count")

        duck_dir = os.path.join(work, "duckdb")
        save["duckdb"], _ = timed(lambda: duck.execute(f"EXPORT DATABASE '{duck_dir}' (FORMAT parquet)"))
        duck_back = duckdb.connect()
        duck_back.execute("SET threads = 1")
        restore["duckdb"], _ = timed(lambda: duck_back.execute(f"IMPORT DATABASE '{duck_dir}'"))
        if duck_back.execute(f"SELECT count(*) FROM t{count - 1}").fetchall() != [(3,)]:
            raise SystemExit("duckdb read back another row count")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"many small tables on one core: {count} tables x 3 rows (INT64, FLOAT64, STRING)")
    print_times([(f"save {count} tables", save), ("save over that save", {"vovovivi": resave}),
                 (f"restore {count} tables", restore)])
    print(f"save / restore: {save['vovovivi'] / restore['vovovivi']:.2f}, over a save "
          f"{resave / restore['vovovivi']:.2f} (target at most 5)")


JOIN_REPEATS = 5
BIG_ROWS = 1_000_000
SMALL_ROWS = 100_000
SELECTIVE_JOINS = {
    "sel_on": "SELECT big.id, pay, q FROM big JOIN small ON big.sid = small.id AND big.g = 7",
    "sel_where": "SELECT big.id, pay, q FROM big JOIN small ON big.sid = small.id WHERE big.g = 7",
}


def selective_join_frames(seed=29):
    """The big and small tables as DataFrames."""
    rng = numpy.random.default_rng(seed)
    ids = numpy.arange(BIG_ROWS, dtype="int64")
    big = pandas.DataFrame(
        {
            "id": ids,
            "sid": rng.integers(0, SMALL_ROWS, BIG_ROWS, dtype="int64"),
            "g": ids % 100,
            "pay": rng.integers(0, 1_000_000, BIG_ROWS) / 100,
            "note": pandas.Series([f"note_{i % 1000}" for i in range(BIG_ROWS)], dtype=object),
        }
    )
    small = pandas.DataFrame(
        {
            "id": numpy.arange(SMALL_ROWS, dtype="int64"),
            "q": rng.integers(0, 1000, SMALL_ROWS, dtype="int64"),
            "label": pandas.Series([f"label_{i % 5000}" for i in range(SMALL_ROWS)], dtype=object),
        }
    )
    return big, small


def load_selective_join_tables(engine, big, small):
    """Loads both frames into `engine`, untimed."""
    if isinstance(engine, Vovovivi):
        vovovivi.create_schema("default")
        for name, frame in (("big", big), ("small", small)):
            vovovivi.from_pandas(frame, "default", name)
    elif isinstance(engine, Sqlite):
        for name, frame, columns in (
            ("big", big, "id BIGINT, sid BIGINT, g BIGINT, pay DOUBLE, note VARCHAR"),
            ("small", small, "id BIGINT, q BIGINT, label VARCHAR"),
        ):
            engine.run(f"CREATE TABLE {name} ({columns})")
            marks = ", ".join("?" * len(frame.columns))
            engine.connection.executemany(
                f"INSERT INTO {name} VALUES ({marks})", frame.itertuples(index=False, name=None)
            )
    else:
        for name, frame in (("big", big), ("small", small)):
            engine.connection.register(f"{name}_frame", frame)
            engine.run(f"CREATE TABLE {name} AS SELECT * FROM {name}_frame")
            engine.connection.unregister(f"{name}_frame")


def time_selective_joins(engine):
    """Median time and last result of each selective join on `engine`."""
    times, results = {}, {}
    for step, sql in SELECTIVE_JOINS.items():
        runs = [timed(lambda: engine.arrow(sql)) for _ in range(JOIN_REPEATS)]
        times[step] = sorted(t for t, _ in runs)[len(runs) // 2]
        results[step] = as_tuples(runs[-1][1])
    return times, results


def run_selective_join_steps():
    # One core for every engine.
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    big, small = selective_join_frames()
    times, results = {}, {}
    for engine_class in (Vovovivi, Sqlite, DuckDb):
        engine = engine_class()
        load_selective_join_tables(engine, big, small)
        times[engine_class.name], results[engine_class.name] = time_selective_joins(engine)
    for name in ("vovovivi", "duckdb"):
        for step in SELECTIVE_JOINS:
            if results[name][step] != results["sqlite3"][step]:
                raise SystemExit(f"{name} disagrees with sqlite3 on {step}")
    print(f"selective joins on one core: big {BIG_ROWS} rows, small {SMALL_ROWS} rows, "
          f"{len(results['sqlite3']['sel_on'])} result rows")
    labels = {"sel_on": "JOIN ON ... AND big.g = 7", "sel_where": "JOIN ... WHERE big.g = 7"}
    print_times([(labels[step], {name: times[name][step] for name in times}) for step in SELECTIVE_JOINS])
    print("targets: vovovivi / sqlite3 at most 1, vovovivi / duckdb at most 3")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--frame-rows", type=int, default=1_000_000)
    parser.add_argument("--persist-rows", type=int, default=1_000_000)
    parser.add_argument("--many-tables", type=int, default=2000)
    parser.add_argument("--steps", choices=("sql", "tables", "persist", "many", "optjoin", "all"), default="all")
    args = parser.parse_args()
    if args.steps in ("sql", "all"):
        run_sql_steps(args.rows)
    if args.steps in ("tables", "all"):
        run_table_steps(args.frame_rows)
    if args.steps in ("persist", "all"):
        run_persist_steps(args.persist_rows)
    if args.steps in ("many", "all"):
        run_many_tables_steps(args.many_tables)
    if args.steps in ("optjoin", "all"):
        run_selective_join_steps()


if __name__ == "__main__":
    main()
