"""Long work is bounded: a query stops at the memory cap, and SIGINT stops a
query, a DataFrame load, a save or a restore within moments, raising what
Python's own handler raises; a restore and a DataFrame load stay under the
cap. Each case runs in a child process, whose address space is limited so
that a fault ends there instead of exhausting the machine."""

import json
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

PREAMBLE = """
import json, os, resource, signal, sys, time
import numpy as np
import pandas as pd
import vovovivi

# A child of a background job starts with SIGINT ignored, and Python then
# installs no handler of its own; the tests interrupt the child as a user at a
# terminal would, so it takes Python's handler whatever started the run.
signal.signal(signal.SIGINT, signal.default_int_handler)

def resident_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") >> 20

def peak_mb():
    # The address space's own high-water mark (ru_maxrss would also count
    # the parent's, from before the exec).
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) >> 10

def guard_address_space(extra_mb):
    with open("/proc/self/statm") as statm:
        virtual = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (virtual + (extra_mb << 20),) * 2)

def numbers_frame(rows, keys, seed):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"id": np.arange(rows, dtype=np.int64), "k": rng.integers(0, keys, rows)})

def two_tables(rows, keys):
    vovovivi.create_schema("s")
    vovovivi.from_pandas(numbers_frame(rows, keys, 1), "s", "a")
    vovovivi.from_pandas(numbers_frame(rows, keys, 2), "s", "b")

def report(**values):
    print(json.dumps(values), flush=True)

# 200,000 x 200,000 rows over 100 keys: 400 million pairs.
EXPLODING = "SELECT a.id, b.id FROM s.a JOIN s.b ON a.k = b.k"
SQL_CALLS = {
    "execute_sql": vovovivi.execute_sql,
    "execute_sql_to_arrow_bytes": vovovivi.execute_sql_to_arrow_bytes,
    "execute_sql_to_pandas": vovovivi.execute_sql_to_pandas,
}
"""

MEMORY_TEXT = r"Memory limit exceeded: Memory limit exceeded: using (\d+)MB of (\d+)MB cap(, \d+MB more needed)?"


def last_report(stdout):
    return json.loads(stdout.strip().splitlines()[-1])


def run_interrupted(code, timeout=120):
    """Runs the code in a child that prints "ready" right before its long
    call; sends it SIGINT half a second later. Returns the time of sending,
    the child's last report and its standard error."""
    child = subprocess.Popen(
        [sys.executable, "-c", PREAMBLE + textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        for line in child.stdout:
            if line.strip() == "ready":
                break
        else:
            pytest.fail("the child ended before its call: " + child.stderr.read())
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    return sent, last_report(out), err


@pytest.mark.parametrize("call", ["execute_sql", "execute_sql_to_arrow_bytes", "execute_sql_to_pandas"])
def test_an_exploding_join_stops_at_the_cap_and_leaves_no_memory_behind(run_python, call):
    done = run_python(
        PREAMBLE
        + f"""
vovovivi.create_database()
two_tables(200_000, 100)
cap = resident_mb() + 400
vovovivi.create_database(memory_cap_mb=cap)
two_tables(200_000, 100)
guard_address_space(3000)
texts, after = [], []
started = time.monotonic()
for _ in range(4):
    try:
        SQL_CALLS["{call}"](EXPLODING)
        texts.append("finished")
    except ValueError as error:
        texts.append(str(error))
    after.append(resident_mb())
report(texts=texts, after=after, cap=cap, peak=peak_mb(), seconds=time.monotonic() - started,
       count=vovovivi.execute_sql("SELECT COUNT(*) FROM s.a").split()[-1])
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    for text in result["texts"]:
        match = re.fullmatch("SQL error: " + MEMORY_TEXT, text)
        assert match, text
        assert int(match.group(2)) == result["cap"]
    assert result["peak"] <= result["cap"] + 32, result
    # A loop of stopped queries runs in flat memory (the allocator may keep
    # some of what the first one freed), and the data is whole.
    first, *rest = result["after"]
    assert max(rest) <= first + 64 and max(rest) - min(rest) <= 16, result
    assert result["count"] == "200000"
    assert result["seconds"] < 60


@pytest.mark.parametrize("call", ["execute_sql", "execute_sql_to_arrow_bytes", "execute_sql_to_pandas"])
def test_sigint_stops_a_query_and_the_database_still_answers(call):
    sent, result, _ = run_interrupted(
        f"""
vovovivi.create_database()
two_tables(200_000, 100)
guard_address_space(6000)
before = resident_mb()
print("ready", flush=True)
try:
    SQL_CALLS["{call}"](EXPLODING)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
caught = time.monotonic()
report(outcome=outcome, caught=caught, before=before, after=resident_mb(),
       count=vovovivi.execute_sql("SELECT COUNT(*) FROM s.b").split()[-1],
       handler=signal.getsignal(signal.SIGINT) is signal.default_int_handler)
"""
    )
    assert result["outcome"] == "KeyboardInterrupt"
    assert result["caught"] - sent < 2.0
    assert result["count"] == "200000"
    assert result["after"] <= result["before"] + 64, result
    assert result["handler"]


def test_a_users_own_sigint_handler_runs_and_what_it_raises_propagates():
    sent, result, _ = run_interrupted(
        """
vovovivi.create_database()
two_tables(200_000, 100)
guard_address_space(6000)
calls = []
class Stop(Exception):
    pass
def stopping(signum, frame):
    calls.append("stopping")
    raise Stop()
signal.signal(signal.SIGINT, stopping)
print("ready", flush=True)
try:
    vovovivi.execute_sql_to_arrow_bytes(EXPLODING)
    outcome = "finished"
except Stop:
    outcome = "Stop"
caught = time.monotonic()
still = signal.getsignal(signal.SIGINT) is stopping
report(outcome=outcome, caught=caught, calls=calls, still=still)
"""
    )
    assert result["outcome"] == "Stop"
    assert result["caught"] - sent < 2.0
    assert result["calls"] == ["stopping"]
    assert result["still"]


def test_a_handler_that_raises_nothing_still_ends_the_call_with_keyboard_interrupt():
    sent, result, _ = run_interrupted(
        """
vovovivi.create_database()
two_tables(200_000, 100)
guard_address_space(6000)
calls = []
signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
print("ready", flush=True)
try:
    vovovivi.execute_sql(EXPLODING)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
report(outcome=outcome, caught=time.monotonic(), calls=calls)
"""
    )
    assert result["outcome"] == "KeyboardInterrupt"
    assert result["caught"] - sent < 2.0
    assert result["calls"] == [signal.SIGINT]


def from_pandas_case(frame):
    """A from_pandas of the frame the given lines build, interrupted: the new
    table must be left empty."""
    return (
        """
vovovivi.create_database()
vovovivi.create_schema("s")
"""
        + frame
        + """guard_address_space(8000)
print("ready", flush=True)
vovovivi.from_pandas(frame, "s", "big")
""",
        """
assert vovovivi.count_rows("s", "big") == 0
""",
    )


LONG_CALLS = {
    # 8 million rows converted and stored.
    "from_pandas": from_pandas_case(
        """
frame = numbers_frame(8_000_000, 1 << 40, 3)
"""
    ),
    # 12 million texts held in Arrow arrays, which the load reads (in about
    # a second) before it converts any column.
    "from_pandas_texts": from_pandas_case(
        """
distinct = np.array([f"{i:06d}-" + "x" * 40 for i in range(100_003)], dtype=object)
frame = pd.DataFrame({"t": pd.array(distinct[np.arange(12_000_000) % 100_003], dtype="string[pyarrow]")})
"""
    ),
    # 10 million texts as Python str objects, which the load lists (in
    # about a second) before it converts any column.
    "from_pandas_objects": from_pandas_case(
        """
distinct = np.array([f"{i:06d}-text" for i in range(100_003)], dtype=object)
frame = pd.DataFrame({"t": distinct[np.arange(10_000_000) % 100_003]})
"""
    ),
    # A first small save, then a large database saved over it.
    "save_database": (
        """
vovovivi.create_database()
vovovivi.create_schema("small")
vovovivi.save_database(target)
vovovivi.create_database()
two_tables(4_000_000, 1 << 40)
guard_address_space(8000)
print("ready", flush=True)
vovovivi.save_database(target)
""",
        """
assert sorted(os.listdir(os.path.dirname(target))) == ["saved"]
vovovivi.restore_database(target)
assert vovovivi.list_schemas() == ["small"]
""",
    ),
    # A large save restored into a thread whose database has its own table.
    "restore_database": (
        """
vovovivi.create_database()
two_tables(4_000_000, 1 << 40)
vovovivi.save_database(target)
vovovivi.create_database()
vovovivi.create_schema("mine")
guard_address_space(8000)
print("ready", flush=True)
vovovivi.restore_database(target)
""",
        """
assert vovovivi.list_schemas() == ["mine"]
""",
    ),
}


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_sigint_stops_a_long_call_and_leaves_the_state_it_promises(tmp_path, name):
    call, check = LONG_CALLS[name]
    lines = call.strip().splitlines()
    body = "\n".join(lines[:-1]) + "\ntry:\n    " + lines[-1] + "\n    outcome = 'finished'\n"
    body += "except KeyboardInterrupt:\n    outcome = 'KeyboardInterrupt'\ncaught = time.monotonic()\n"
    sent, result, _ = run_interrupted(
        f"target = {str(tmp_path / 'saved')!r}\n" + body + check + "report(outcome=outcome, caught=caught)\n"
    )
    assert result["outcome"] == "KeyboardInterrupt"
    assert result["caught"] - sent < 2.0


def test_restore_under_a_cap_is_refused_and_the_database_stays(run_python, tmp_path):
    target = str(tmp_path / "saved")
    saved = run_python(
        PREAMBLE
        + f"""
vovovivi.create_database()
two_tables(2_000_000, 1 << 40)
vovovivi.save_database({target!r})
"""
    )
    assert saved.returncode == 0, saved.stderr
    done = run_python(
        PREAMBLE
        + f"""
cap = resident_mb() + 150
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.create_schema("mine")
guard_address_space(3000)
try:
    vovovivi.restore_database({target!r})
    text = "restored"
except ValueError as error:
    text = str(error)
report(text=text, cap=cap, peak=peak_mb(), schemas=vovovivi.list_schemas())
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    match = re.fullmatch(MEMORY_TEXT, result["text"])
    assert match, result["text"]
    assert result["schemas"] == ["mine"]
    assert result["peak"] <= result["cap"] + 32, result


def test_from_pandas_under_a_cap_stops_there_with_one_warning_at_most(run_python):
    done = run_python(
        PREAMBLE
        + """
rows = 2_000_000
frame = numbers_frame(rows, 1000, 4).assign(x=np.random.default_rng(5).random(rows), s=[f"t{i % 1000}" for i in range(rows)])
# The cap leaves room for the conversion and part of the rows, and lies
# within the warning threshold's reach.
cap = resident_mb() + 275
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.create_schema("s")
guard_address_space(3000)
try:
    vovovivi.from_pandas(frame, "s", "t")
    text = "stored"
except ValueError as error:
    text = str(error)
report(text=text, cap=cap, peak=peak_mb(), stored=vovovivi.count_rows("s", "t"))
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    assert re.fullmatch(MEMORY_TEXT, result["text"]), result["text"]
    assert 0 < result["stored"] < 2_000_000
    assert result["peak"] <= result["cap"] + 32, result
    assert len(re.findall("WARNING: Memory usage", done.stderr)) <= 1, done.stderr


def test_an_answer_that_would_pass_the_cap_is_refused_before_it_is_written(run_python):
    # A table read whole is not copied; its Arrow stream of about 32 MB is
    # measured for before its bytes are taken, here with 16 MB left below
    # the cap. The load leaves working memory kept for reuse, which a
    # refusing measurement gives back: a first call past the cap has it
    # given back, so that the 16 MB are what is really left.
    done = run_python(
        PREAMBLE
        + """
cap = resident_mb() + 800
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.create_schema("s")
vovovivi.from_pandas(numbers_frame(2_000_000, 1000, 6), "s", "a")
past = np.ones(((cap - resident_mb() + 64) << 20) // 8)
try:
    vovovivi.execute_sql_to_arrow_bytes("SELECT id, k FROM s.a")
    raise SystemExit("answered past the cap")
except ValueError:
    pass
del past
ballast = np.ones(((cap - resident_mb() - 16) << 20) // 8)
texts = []
for call in ("execute_sql_to_arrow_bytes", "execute_sql_to_pandas"):
    try:
        SQL_CALLS[call]("SELECT id, k FROM s.a")
        texts.append("answered")
    except ValueError as error:
        texts.append(str(error))
small = len(vovovivi.execute_sql_to_arrow_bytes("SELECT id, k FROM s.a WHERE id < 10"))
del ballast
report(texts=texts, small=small, whole=len(vovovivi.execute_sql_to_arrow_bytes("SELECT id, k FROM s.a")))
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    for text in result["texts"]:
        match = re.fullmatch("SQL error: " + MEMORY_TEXT, text)
        assert match and match.group(3), text
    assert result["small"] > 0 and result["whole"] > 32_000_000


def test_working_memory_kept_for_reuse_by_another_thread_never_counts_against_a_cap(run_python):
    # A load of 2,000,000 rows and a GROUP BY over them leave working arrays,
    # tens of MB, with the thread that ran them for its next call. A cap a
    # little below the process's resident size, which only those arrays pass,
    # still lets the main thread's check and insert through: the check gives
    # the kept arrays back before it judges.
    done = run_python(
        PREAMBLE
        + """
import threading
worked, finish = threading.Event(), threading.Event()
def group():
    vovovivi.create_database()
    vovovivi.create_schema("s")
    vovovivi.from_pandas(numbers_frame(2_000_000, 1000, 7), "s", "a")
    vovovivi.execute_sql_to_arrow_bytes("SELECT k, COUNT(*), SUM(id) FROM s.a GROUP BY k")
    worked.set()
    finish.wait()
worker = threading.Thread(target=group)
worker.start()
worked.wait()
vovovivi.create_database()
vovovivi.execute_sql("CREATE TABLE t (x BIGINT)")
held = resident_mb()
cap = held - 8
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.execute_sql("CREATE TABLE t (x BIGINT)")
outcomes = []
for call in (vovovivi.check_resources_now, lambda: vovovivi.execute_sql("INSERT INTO t (x) VALUES (1)")):
    try:
        call()
        outcomes.append("passed")
    except ValueError as error:
        outcomes.append(str(error))
after = resident_mb()
finish.set()
worker.join()
report(held=held, cap=cap, after=after, outcomes=outcomes)
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    assert result["outcomes"] == ["passed", "passed"], result
    assert result["after"] <= result["cap"], result



@pytest.mark.parametrize("call", ["execute_sql", "execute_sql_to_arrow_bytes", "execute_sql_to_pandas"])
@pytest.mark.parametrize(
    "sql, expected",
    [
        (
            "SELECT COUNT(*), SUM(id), MIN(s), MAX(s) FROM s.big",
            "[rows, int(frame.id.sum()), frame.s.min(), frame.s.max()]",
        ),
        (
            "SELECT COUNT(*), SUM(f), MIN(f), MAX(f) FROM s.big",
            "[rows, float(frame.f.sum()), frame.f.min(), frame.f.max()]",
        ),
    ],
    ids=["integers and texts", "floats"],
)
def test_a_one_row_aggregate_takes_memory_for_its_accumulators_not_for_its_rows(run_python, sql, expected, call):
    # 2,000,000 rows of an integer, a text of 50,000 distinct values and a
    # float. The aggregates of the whole table, the first large work of the
    # process (so that no working memory kept from earlier work hides what
    # it takes), must raise the process's peak by 4 MB at most: copying the
    # cells out took ~10 MB for the floats and, with the texts ranked, ~40 MB.
    done = run_python(
        PREAMBLE
        + f"""
rows = 2_000_000
rng = np.random.default_rng(11)
words = np.array([f"w{{n:06d}}" for n in rng.permutation(50_000)], dtype=object)
frame = pd.DataFrame({{"id": np.arange(rows, dtype=np.int64), "s": words[rng.integers(0, len(words), rows)],
                      "f": rng.permutation(rows) / 8.0}})
vovovivi.create_database()
vovovivi.create_schema("s")
vovovivi.from_pandas(frame, "s", "big")
expected = {expected}
del frame, words
before = resident_mb()
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak starts again from here
SQL_CALLS["{call}"]("{sql}")
rise = peak_mb() - before
answer = vovovivi.execute_sql_to_pandas("{sql}").iloc[0].tolist()
report(rise=rise, answer=[cell.item() if hasattr(cell, "item") else cell for cell in answer], expected=expected)
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    assert result["answer"] == result["expected"], result
    assert result["rise"] <= 4, result


def test_stopped_queries_give_back_what_they_took(run_python):
    # Ten 5-way self-join chains (300,000 rows whose keys repeat, so that
    # every join grows), then ten UNIONs of 300,000 rows, each interrupted
    # 0.1-0.6 s after it starts by a SIGINT the process sends itself; then
    # the chain ten times under a cap it passes. Once the first of each has
    # warmed up (the allocator keeps some of what it freed), resident memory
    # stays within 50 MB of where it was: a stopped query keeps nothing it
    # took.
    done = run_python(
        PREAMBLE
        + """
import random, threading
rows = 300_000
def load():
    vovovivi.create_schema("s")
    vovovivi.from_pandas(numbers_frame(rows, rows // 2, 3), "s", "t")
CHAIN = ("SELECT a.id, e.id FROM s.t a JOIN s.t b ON a.k = b.k JOIN s.t c ON b.k = c.k "
         "JOIN s.t d ON c.k = d.k JOIN s.t e ON d.k = e.k")
UNION = "SELECT id, k FROM s.t UNION SELECT k, id FROM s.t"
pick = random.Random(5)
def interrupted(sql):
    timer = threading.Timer(pick.uniform(0.1, 0.6), os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        vovovivi.execute_sql(sql)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    timer.join()
    return outcome
def capped(sql):
    try:
        vovovivi.execute_sql(sql)
        return "finished"
    except ValueError as error:
        return str(error)[:40]
guard_address_space(6000)
vovovivi.create_database()
load()
sequences, outcomes = {}, {}
for name, sql in (("chain", CHAIN), ("union", UNION)):
    sequences[name], outcomes[name] = [], []
    for _ in range(10):
        outcomes[name].append(interrupted(sql))
        sequences[name].append(resident_mb())
vovovivi.create_database(memory_cap_mb=resident_mb() + 150)
load()
sequences["capped"], outcomes["capped"] = [], []
for _ in range(10):
    outcomes["capped"].append(capped(CHAIN))
    sequences["capped"].append(resident_mb())
report(sequences=sequences, outcomes=outcomes)
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    assert result["outcomes"]["chain"] == ["interrupted"] * 10, result
    assert result["outcomes"]["union"].count("interrupted") >= 5, result
    assert result["outcomes"]["capped"] == ["SQL error: Memory limit exceeded: Memory"] * 10, result
    for name, sequence in result["sequences"].items():
        warmed, *rest = sequence
        assert max(rest) <= warmed + 50, (name, result)
