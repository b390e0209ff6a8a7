"""How long long queries take to notice SIGINT.

A child process builds one table, times each query of the chosen operations
once, then runs each query again several times while the parent sends it
SIGINT from outside at a random moment within the query's run; the child
records when KeyboardInterrupt reached it, by the clock and by the CPU time
it had used. Shared by the test that bounds these latencies and by the
benchmark script that prints them.

On a busy machine a child waits for a core, so its latency by the clock
grows with the machine's load; the CPU time it spends from the signal to
KeyboardInterrupt does not, and measures the longest stretch of work between
two polls.
"""

import json
import os
import random
import signal
import subprocess
import sys
import time

# Two filtered projections of one table: all of its rows against a third of
# them.
_FIRST = "SELECT id, k FROM s.big WHERE k >= 0"
_SECOND = "SELECT id, k FROM s.big WHERE id < {third}"

OPERATIONS = {
    "UNION ALL": f"{_FIRST} UNION ALL {_SECOND}",
    "UNION": f"{_FIRST} UNION {_SECOND}",
    "INTERSECT": f"{_FIRST} INTERSECT {_SECOND}",
    "EXCEPT": f"{_FIRST} EXCEPT {_SECOND}",
    # A group per row: as many groups as rows, keyed by a text and a number.
    "GROUP BY": "SELECT s, id, COUNT(*) FROM s.big GROUP BY s, id",
    "self-join chain": (
        "SELECT a.id, e.k FROM s.big a JOIN s.big b ON a.id = b.id JOIN s.big c ON b.id = c.id"
        " JOIN s.big d ON c.id = d.id JOIN s.big e ON d.id = e.id"
    ),
    "ORDER BY": "SELECT id, k, s FROM s.big ORDER BY k, s DESC, id",
}

_CHILD = r"""
import json, os, signal, sys, time
import numpy as np
import pandas as pd
import pyarrow as pa
import vovovivi

# A child of a background job starts with SIGINT ignored; the parent
# interrupts it as a user at a terminal would.
signal.signal(signal.SIGINT, signal.default_int_handler)

rows, moments, queries = json.loads(sys.argv[1])

def say(**values):
    print(json.dumps(values), flush=True)

def answer_rows(sql):
    return pa.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all().num_rows

rng = np.random.default_rng(7)
keys = rng.integers(0, 1000, rows)
low_keys = int((keys < 500).sum())
vovovivi.create_database()
vovovivi.create_schema("s")
vovovivi.from_pandas(
    pd.DataFrame({"id": np.arange(rows, dtype=np.int64), "k": keys, "s": ("t" + pd.Series(keys % 97).astype(str)).to_numpy(dtype=object)}),
    "s", "big")
del keys

for name, sql in queries:
    started = time.monotonic()
    expected = answer_rows(sql)
    seconds = time.monotonic() - started
    for moment in range(moments):
        say(ready=name, seconds=seconds)
        try:
            answer_rows(sql)
        except KeyboardInterrupt:
            say(caught=time.monotonic(), cpu=sum(os.times()[:2]), outcome="stopped")
            continue
        # The signal comes after the query: wait for it here.
        try:
            time.sleep(60)
        except KeyboardInterrupt:
            say(caught=time.monotonic(), cpu=sum(os.times()[:2]), outcome="late")
    say(name=name, rows=expected)
say(count=answer_rows("SELECT id FROM s.big"), low=answer_rows("SELECT id FROM s.big WHERE k < 500"), low_keys=low_keys)
"""


def cpu_seconds(pid):
    """The user and system CPU time a process has used so far, in seconds,
    by the same count as its own os.times()."""
    with open(f"/proc/{pid}/stat") as stat:
        # The fields after the command name, which is in parentheses.
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def machine_is_busy():
    """Whether the machine runs more than one task per core on average (its
    load over the last minute): a child then waits for a core at times."""
    return os.getloadavg()[0] > os.cpu_count()


def _next_said(stream):
    for line in stream:
        if line.startswith("{"):
            return json.loads(line)
    raise EOFError("the child ended without a word")


def measure(rows, moments, seed, names=None, timeout=600):
    """Runs the named operations (all by default) over a table of `rows`
    rows, each interrupted `moments` times at moments drawn from the seed.

    Returns {"latencies": {name: [seconds from SIGINT to KeyboardInterrupt,
    ...]}, "cpu_latencies": {name: [CPU seconds the child used over the same
    spans, ...]}, "late": {name: how many signals came after the query ended},
    "seconds": {name: the query's uninterrupted time}, "rows": {name: its
    answer's rows}, "after": what the table answers once every operation
    was interrupted: {"count": its rows, "low": its rows of k < 500,
    "low_keys": how many rows of k < 500 it was given}}."""
    names = list(OPERATIONS) if names is None else names
    queries = [(name, OPERATIONS[name].format(third=rows // 3)) for name in names]
    draw = random.Random(seed)
    child = subprocess.Popen(
        [sys.executable, "-c", _CHILD, json.dumps([rows, moments, queries])],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    result = {"latencies": {}, "cpu_latencies": {}, "late": {}, "seconds": {}, "rows": {}, "after": None}
    deadline = time.monotonic() + timeout
    try:
        for line in child.stdout:
            if time.monotonic() > deadline:
                raise TimeoutError(f"the child ran past {timeout} s")
            # The module's own progress lines come on the same stream.
            if not line.startswith("{"):
                continue
            said = json.loads(line)
            if "ready" in said:
                name = said["ready"]
                result["seconds"][name] = said["seconds"]
                time.sleep(draw.uniform(0.05, 0.85) * said["seconds"])
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                sent_cpu = cpu_seconds(child.pid)
                outcome = _next_said(child.stdout)
                if outcome["outcome"] == "late":
                    result["late"][name] = result["late"].get(name, 0) + 1
                result["latencies"].setdefault(name, []).append(outcome["caught"] - sent)
                result["cpu_latencies"].setdefault(name, []).append(outcome["cpu"] - sent_cpu)
            elif "name" in said:
                result["rows"][said["name"]] = said["rows"]
            elif "count" in said:
                result["after"] = said
        child.wait(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        child.kill()
        child.wait()
        error = child.stderr.read()
    if child.returncode != 0:
        raise RuntimeError(f"the child failed ({child.returncode}): {error}")
    return result
