"""Tables of thousands of columns: a load, SELECT *, a save and a restore keep
every column in declaration order with its name, type and values; and SIGINT
stops the load, SELECT * and the restore of a 40,000-column table within half
a second, leaving the database as it was."""

import json
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.ipc
import pytest

import vovovivi
from sigint_latency import cpu_seconds, machine_is_busy


def wide_frame(columns):
    """Five kinds of column in turn (int64, float64, uint64, text, bool), in an
    order that no sort of the names would give, with distinct values per cell."""
    data = {}
    for i in range(columns):
        name = f"col_{(i * 7919) % columns:05d}_{i % 5}"
        kind = i % 5
        if kind == 0:
            data[name] = np.array([i, -i - 1], dtype=np.int64)
        elif kind == 1:
            data[name] = np.array([i + 0.25, -i - 0.5], dtype=np.float64)
        elif kind == 2:
            data[name] = np.array([i, 2**63 + i], dtype=np.uint64)
        elif kind == 3:
            data[name] = pd.Series([f"t{i}", None if i % 10 == 3 else f"u{i}"], dtype=object)
        else:
            data[name] = np.array([i % 2 == 0, i % 2 == 1], dtype=bool)
    return pd.DataFrame(data)


# The Arrow type each frame dtype comes back as.
ARROW_TYPE = {
    "int64": pa.int64(),
    "float64": pa.float64(),
    "uint64": pa.uint64(),
    "object": pa.string(),
    "bool": pa.int64(),
}


def expected_column(frame, name):
    values = frame[name].tolist()
    if frame[name].dtype == bool:
        return [int(v) for v in values]
    return values


def check_answer(frame, table):
    assert table.column_names == list(frame.columns)
    assert table.num_rows == 2
    for name, dtype in zip(frame.columns, frame.dtypes):
        column = table.column(name)
        assert column.type == ARROW_TYPE[str(dtype)], name
        assert column.to_pylist() == expected_column(frame, name), name


def test_a_wide_table_keeps_its_columns_through_select_save_and_restore(tmp_path):
    frame = wide_frame(5000)
    vovovivi.create_memory_database()
    vovovivi.create_schema("s")
    vovovivi.from_pandas(frame, "s", "w")

    check_answer(frame, pa.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT * FROM s.w")).read_all())
    header = vovovivi.execute_sql("SELECT * FROM s.w").splitlines()[0]
    assert [cell.strip() for cell in header.split("|")] == list(frame.columns)
    assert list(vovovivi.execute_sql_to_pandas("SELECT * FROM s.w").columns) == list(frame.columns)
    # A projection that names the columns in another order follows it.
    reversed_names = list(frame.columns)[::-1]
    answer = pa.ipc.open_stream(
        vovovivi.execute_sql_to_arrow_bytes("SELECT " + ", ".join(reversed_names) + " FROM s.w")
    ).read_all()
    assert answer.column_names == reversed_names

    vovovivi.save_database(str(tmp_path / "saved"))
    vovovivi.create_memory_database()
    vovovivi.restore_database(str(tmp_path / "saved"))
    assert vovovivi.list_tables("s") == ["w"]
    check_answer(frame, pa.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes("SELECT * FROM s.w")).read_all())
    assert list(vovovivi.to_pandas("s", "w").columns) == list(frame.columns)


def test_a_wide_load_refuses_a_repeated_label_and_leaves_no_table():
    frame = pd.DataFrame(np.zeros((2, 3000), dtype=np.int64), columns=[f"c{i}" for i in range(3000)])
    frame.columns = [*frame.columns[:2000], "c7", *frame.columns[2001:]]
    vovovivi.create_memory_database()
    vovovivi.create_schema("s")
    with pytest.raises(ValueError, match=r"Failed to create table: .*Failed to add column 'c7' to data table"):
        vovovivi.from_pandas(frame, "s", "w")
    assert vovovivi.list_tables("s") == []


# The child builds a 40,000-column table and saves it, timing each step
# uninterrupted, then runs the steps again and again: before each run it names
# the run and how long the step took; the parent sends SIGINT at a random
# moment of that span. The child reports when KeyboardInterrupt reached it (or
# that the step ended first) and what the database holds before and after.
# SELECT * runs over the table first loaded, the restore and the load over a
# small database of another schema.
CHILD = r"""
import json, os, signal, sys, time
import numpy as np
import pandas as pd
import vovovivi

signal.signal(signal.SIGINT, signal.default_int_handler)
COLUMNS = 40_000
target = sys.argv[1]
frame = pd.DataFrame(np.arange(2 * COLUMNS, dtype=np.int64).reshape(2, COLUMNS),
                     columns=[f"c{i}" for i in range(COLUMNS)])

def timed(call):
    start = time.monotonic()
    call()
    return time.monotonic() - start

def small_database():
    vovovivi.create_memory_database()
    vovovivi.create_schema("mine")
    vovovivi.from_pandas(pd.DataFrame({"x": [1, 2, 3]}), "mine", "t")

def state():
    return {schema: {t: vovovivi.count_rows(schema, t) for t in vovovivi.list_tables(schema)}
            for schema in vovovivi.list_schemas()}

span = {}
vovovivi.create_memory_database()
vovovivi.create_schema("s")
span["from_pandas"] = timed(lambda: vovovivi.from_pandas(frame, "s", "w"))
vovovivi.save_database(target)
span["arrow"] = timed(lambda: vovovivi.execute_sql_to_arrow_bytes("SELECT * FROM s.w"))
span["text"] = timed(lambda: vovovivi.execute_sql("SELECT * FROM s.w"))
small_database()
span["restore"] = timed(lambda: vovovivi.restore_database(target))
small_database()

steps = {
    "arrow": lambda k: vovovivi.execute_sql_to_arrow_bytes("SELECT * FROM s.w"),
    "text": lambda k: vovovivi.execute_sql("SELECT * FROM s.w"),
    "restore": lambda k: vovovivi.restore_database(target),
    "from_pandas": lambda k: vovovivi.from_pandas(frame, "mine", f"wide{k}"),
}
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    name, k = line.split()
    if name in ("arrow", "text") and "s" not in vovovivi.list_schemas():
        vovovivi.restore_database(target)
    if name in ("restore", "from_pandas") and "s" in vovovivi.list_schemas():
        small_database()
    before = state()
    print(json.dumps({"go": name, "span": span[name]}), flush=True)
    try:
        steps[name](int(k))
        outcome, caught, cpu = "finished", None, None
        # The signal is on its way: take it here, not in the next step.
        try:
            while True:
                time.sleep(1)
        except KeyboardInterrupt:
            pass
    except KeyboardInterrupt:
        outcome, caught, cpu = "interrupted", time.monotonic(), sum(os.times()[:2])
    print(json.dumps({"outcome": outcome, "caught": caught, "cpu": cpu, "before": before, "after": state()}),
          flush=True)
"""

TRIALS = {"arrow": 4, "text": 3, "restore": 4, "from_pandas": 3}


def next_report(child):
    """The child's next JSON line, past what the module prints as it works."""
    for line in child.stdout:
        if line.startswith("{"):
            return json.loads(line)
    pytest.fail("the child ended: " + child.stderr.read())


def test_sigint_stops_wide_table_work_within_half_a_second(tmp_path):
    rng = random.Random()
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(tmp_path / "saved")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    busy = machine_is_busy()
    # Per step, (seconds, CPU seconds) from the signal to KeyboardInterrupt.
    latencies = {name: [] for name in TRIALS}
    try:
        assert next_report(child) == {"ready": True}
        plan = [(name, k) for name, count in TRIALS.items() for k in range(count)]
        for name, k in plan:
            child.stdin.write(f"{name} {k}\n")
            child.stdin.flush()
            go = next_report(child)
            assert go["go"] == name
            time.sleep(rng.uniform(0.0, go["span"]))
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            sent_cpu = cpu_seconds(child.pid)
            report = next_report(child)
            before, after = report["before"], report["after"]
            # What the step leaves when it ends: a signal that comes as the
            # call returns is raised after it, and such a run counts as one
            # that ended first.
            if name == "restore":
                ended = {"s": {"w": 2}}
            elif name == "from_pandas":
                ended = {**before, "mine": {**before["mine"], f"wide{k}": 2}}
            else:
                ended = before
            if report["outcome"] == "finished" or (after == ended and after != before):
                assert after == ended
                continue
            latencies[name].append((report["caught"] - sent, report["cpu"] - sent_cpu))
            if name == "from_pandas":
                # A load stopped before its table is made leaves none; after,
                # the table stays empty.
                assert after in (before, {**before, "mine": {**before["mine"], f"wide{k}": 0}})
            else:
                assert after == before
    finally:
        child.stdin.close()
        child.kill()
        child.wait()
    assert all(latencies.values()), f"a step ended before each of its signals: {latencies}"
    # On a quiet machine the clock bounds every latency. On a busy one the
    # child waits for a core at times, and the CPU time it used from the
    # signal to KeyboardInterrupt bounds the work it did in between.
    busy = busy or machine_is_busy()
    worst = {name: [round(max(spans), 3) for spans in zip(*found)] for name, found in latencies.items()}
    slow = {name: spans for name, spans in worst.items() if spans[1] >= 0.5 or (not busy and spans[0] >= 0.5)}
    assert not slow, f"(latency, CPU s) past 0.5 s{' on a busy machine' if busy else ''}: {worst}"
