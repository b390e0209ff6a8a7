"""Long work is bounded: a query stops at the memory cap, and on SIGINT
Python's own handler runs within moments of the signal in a query, a
DataFrame load, a save or a restore: the work stops with what the handler
raises, and goes on to its answer when it raises nothing; a restore and a
DataFrame load stay under the cap. Each case runs in a child process, whose address space is limited so
that a fault ends there instead of exhausting the machine."""

import json
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from sigint_latency import cpu_seconds, machine_is_busy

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


def run_interrupted(code, timeout=120, signals=(0.5,), sent_cpu=None):
    """Runs the code in a child that prints "ready" right before its long
    call; sends it SIGINT at each of the given times (seconds after "ready").
    Returns the times of sending, the child's last report and its standard
    error; appends to sent_cpu, when given, the CPU time the child had used
    at each sending (sigint_latency.cpu_seconds)."""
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
        ready = time.monotonic()
        sent = []
        for delay in signals:
            time.sleep(max(0.0, ready + delay - time.monotonic()))
            sent.append(time.monotonic())
            child.send_signal(signal.SIGINT)
            if sent_cpu is not None:
                sent_cpu.append(cpu_seconds(child.pid))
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
    (sent,), result, _ = run_interrupted(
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
    assert result["caught"] - sent < 0.5
    assert result["count"] == "200000"
    assert result["after"] <= result["before"] + 64, result
    assert result["handler"]


def test_a_users_own_sigint_handler_runs_and_what_it_raises_propagates():
    (sent,), result, _ = run_interrupted(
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
    assert result["caught"] - sent < 0.5
    assert result["calls"] == ["stopping"]
    assert result["still"]


# A join that counts its pairs (about 9 million of them) for a few seconds
# and returns a number the child also works out from the frames. It is a
# LEFT join, which builds its joined rows before counting them (an INNER
# one counts them in place, too soon for two signals); every key of a has
# partners in b, so it has the pairs of the INNER join.
COUNTING_SETUP = """
vovovivi.create_database()
two_tables(300_000, 10_000)
a_keys = numbers_frame(300_000, 10_000, 1)["k"].value_counts()
b_keys = numbers_frame(300_000, 10_000, 2)["k"].value_counts()
assert a_keys.index.isin(b_keys.index).all()
expected = str(int((a_keys * b_keys.reindex(a_keys.index, fill_value=0)).sum()))
COUNTING = "SELECT COUNT(*) FROM s.a LEFT JOIN s.b ON a.k = b.k"
"""


def test_a_handler_that_raises_nothing_lets_the_query_finish_with_its_answer():
    sent, result, _ = run_interrupted(
        COUNTING_SETUP
        + """
seen = []
signal.signal(signal.SIGINT, lambda signum, frame: seen.append(time.monotonic()))
print("ready", flush=True)
answer = vovovivi.execute_sql(COUNTING).split()[-1]
report(answer=answer, expected=expected, seen=seen, returned=time.monotonic())
""",
        signals=(0.5, 0.9),
    )
    assert result["answer"] == result["expected"]
    # The call outlasted both signals, and the handler ran once for each
    # while the work went on, not when the call returned.
    assert result["returned"] > sent[-1] + 0.5, "the query ended too soon to tell"
    assert len(result["seen"]) == 2, result
    for sent_at, seen_at in zip(sent, result["seen"]):
        assert sent_at <= seen_at < sent_at + 0.5, (sent, result)


def from_pandas_case(frame):
    """A from_pandas of the frame the given lines build, interrupted: no new
    table may be left, and the same call then loads the frame."""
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
assert vovovivi.list_tables("s") == []
vovovivi.from_pandas(frame, "s", "big")
assert vovovivi.count_rows("s", "big") == len(frame)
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
    (sent,), result, _ = run_interrupted(
        f"target = {str(tmp_path / 'saved')!r}\n" + body + check + "report(outcome=outcome, caught=caught)\n"
    )
    assert result["outcome"] == "KeyboardInterrupt"
    assert result["caught"] - sent < 2.0


def tables_whole(rows):
    # Checks that both tables of two_tables(rows, 1 << 40) hold all their rows.
    return f"""
for name, seed in (("a", 1), ("b", 2)):
    assert vovovivi.count_rows("s", name) == {rows}
    total = vovovivi.execute_sql(f"SELECT SUM(k) FROM s.{{name}}").split()[-1]
    assert total == str(int(numbers_frame({rows}, 1 << 40, seed)["k"].sum()))
"""


# Long calls under a handler that only records SIGINT: the lines before the
# call, the call, and the lines that check that it did all its work.
RECORDED_CALLS = {
    "from_pandas": (
        """
vovovivi.create_database()
vovovivi.create_schema("s")
frame = numbers_frame(8_000_000, 1 << 40, 3)
""",
        'vovovivi.from_pandas(frame, "s", "big")',
        """
assert vovovivi.count_rows("s", "big") == 8_000_000
assert vovovivi.execute_sql("SELECT SUM(k) FROM s.big").split()[-1] == str(int(frame["k"].sum()))
""",
    ),
    "save_database": (
        """
vovovivi.create_database()
two_tables(4_000_000, 1 << 40)
""",
        "vovovivi.save_database(target)",
        """
vovovivi.create_database()
vovovivi.restore_database(target)
"""
        + tables_whole(4_000_000),
    ),
    # Restore is the fastest of the three: on an idle machine 4M rows came
    # back within half a second of the signal, too soon to tell.
    "restore_database": (
        """
vovovivi.create_database()
two_tables(12_000_000, 1 << 40)
vovovivi.save_database(target)
vovovivi.create_database()
""",
        "vovovivi.restore_database(target)",
        tables_whole(12_000_000),
    ),
}


@pytest.mark.parametrize("name", sorted(RECORDED_CALLS))
def test_a_long_call_under_a_handler_that_raises_nothing_does_all_its_work(tmp_path, name):
    setup, call, check = RECORDED_CALLS[name]
    busy = machine_is_busy()
    sent_cpu = []
    (sent,), result, _ = run_interrupted(
        f"target = {str(tmp_path / 'saved')!r}\n"
        + setup
        + """
seen = []
seen_cpu = []
def record(signum, frame):
    seen.append(time.monotonic())
    seen_cpu.append(sum(os.times()[:2]))
signal.signal(signal.SIGINT, record)
guard_address_space(8000)
print("ready", flush=True)
"""
        + call
        + "\nreturned = time.monotonic()\n"
        + check
        + "report(seen=seen, seen_cpu=seen_cpu, returned=returned)\n",
        sent_cpu=sent_cpu,
    )
    assert result["returned"] > sent + 0.5, "the call ended too soon to tell"
    assert len(result["seen"]) == 1, result
    assert sent <= result["seen"][0], (sent, result)
    # On a busy machine the child waits for a core at times: the CPU time it
    # used until its handler ran bounds the work it did in between.
    busy = busy or machine_is_busy()
    assert result["seen"][0] < sent + 0.5 or (busy and result["seen_cpu"][0] < sent_cpu[0] + 0.5), (
        sent,
        sent_cpu,
        result,
    )


# Work whose locks a call from a handler would wait for: the setup, and the
# call during which the handler calls the module.
USING_THE_MODULE = {
    "query": (
        COUNTING_SETUP,
        "vovovivi.execute_sql(COUNTING)",
        'vovovivi.execute_sql("INSERT INTO s.a VALUES (1, 1)")',
        'assert vovovivi.count_rows("s", "a") == 300_000',
    ),
    "from_pandas": (
        """
vovovivi.create_database()
vovovivi.create_schema("s")
frame = numbers_frame(8_000_000, 1 << 40, 3)
""",
        'vovovivi.from_pandas(frame, "s", "big")',
        'vovovivi.execute_sql("SELECT COUNT(*) FROM s.big")',
        'assert vovovivi.list_tables("s") == []',
    ),
}


@pytest.mark.parametrize("work", sorted(USING_THE_MODULE))
def test_a_handler_that_uses_the_module_during_its_work_ends_the_call(work):
    setup, call, use, check = USING_THE_MODULE[work]
    (sent,), result, _ = run_interrupted(
        setup
        + f"""
def using(signum, frame):
    {use}
signal.signal(signal.SIGINT, using)
guard_address_space(8000)
print("ready", flush=True)
try:
    {call}
    outcome = "finished"
except vovovivi.InternalStop as stop:
    outcome = str(stop)
caught = time.monotonic()
{check}
report(outcome=outcome, caught=caught)
""",
        timeout=60,
    )
    assert "a signal handler paused" in result["outcome"], result
    assert result["caught"] - sent < 0.5


def load_chained_handler(test_tool):
    """Child lines that load the test library whose SIGINT handler stands in
    front of the one in place and calls it (as another library's would)."""
    return f"import ctypes\nchained = ctypes.CDLL({str(test_tool('libchained_sigint.so'))!r})\n"


def test_a_handler_installed_in_front_of_ours_passes_the_signal_on_and_python_decides(test_tool):
    (sent,), result, _ = run_interrupted(
        load_chained_handler(test_tool)
        + COUNTING_SETUP
        + """
# Ours goes in front of Python's handler, the other library's in front of
# ours; later calls leave it there.
vovovivi.execute_sql("SELECT COUNT(*) FROM s.a")
assert chained.install() == 0
print("ready", flush=True)
try:
    vovovivi.execute_sql(COUNTING)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
report(outcome=outcome, caught=time.monotonic(), handled=chained.handled_signals())
"""
    )
    assert result["outcome"] == "KeyboardInterrupt"
    assert result["caught"] - sent < 0.5
    assert result["handled"] == 1


def test_two_handlers_that_call_each_other_end_their_chain(test_tool):
    _, result, _ = run_interrupted(
        load_chained_handler(test_tool)
        + """
# The other library's handler comes first, and the module's first call puts
# ours in front of it; then the library installs its handler again, now
# calling ours, and the next call puts ours in front of it once more: each
# calls the other. (The library dropped Python's handler from the chain.)
assert chained.install() == 0
"""
        + COUNTING_SETUP
        + """
assert chained.install() == 0
print("ready", flush=True)
answer = vovovivi.execute_sql(COUNTING).split()[-1]
report(answer=answer, expected=expected, handled=chained.handled_signals())
"""
    )
    assert result["answer"] == result["expected"]
    assert result["handled"] == 1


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
    # The restored tables take about 160 MB: 100 MB to spare cannot hold them.
    done = run_python(
        PREAMBLE
        + f"""
cap = resident_mb() + 100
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
# The cap leaves room for the conversion and part of the rows (all of them
# take about 170 MB, and the conversion more), and lies within the warning
# threshold's reach.
cap = resident_mb() + 130
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.create_schema("s")
guard_address_space(3000)
try:
    vovovivi.from_pandas(frame, "s", "t")
    text = "stored"
except ValueError as error:
    text = str(error)
report(text=text, cap=cap, peak=peak_mb(), tables=vovovivi.list_tables("s"))
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    assert re.fullmatch(MEMORY_TEXT, result["text"]), result["text"]
    # A refused load leaves no table.
    assert result["tables"] == []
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


AT_CAP_QUERIES = {
    "count": "SELECT COUNT(*) FROM s.t",
    "point": "SELECT id FROM s.t WHERE id = 5",
    "groups": "SELECT k, COUNT(*) FROM s.t GROUP BY k",
}

ANSWER_ROWS = """
import pyarrow as pa

def answer_rows(call, sql):
    # The answer's rows, sorted, each cell as text, whatever the answer's form.
    answer = SQL_CALLS[call](sql)
    if call == "execute_sql":
        return sorted([cell.strip() for cell in line.split("|")] for line in answer.splitlines()[2:])
    if call == "execute_sql_to_arrow_bytes":
        answer = pa.ipc.open_stream(answer).read_all().to_pandas()
    return sorted([str(cell) for cell in row] for row in answer.values.tolist())
"""


def test_a_database_at_its_cap_refuses_inserts_and_still_answers_small_reads(run_python):
    # Ballast carries the process a few MB past its cap, where a run of
    # inserts would leave it: the next INSERT is refused, while a count, a
    # point query and a small GROUP BY over 300,000 rows, which take little
    # memory of their own, answer in every form.
    done = run_python(
        PREAMBLE
        + ANSWER_ROWS
        + f"""
frame = numbers_frame(300_000, 10, 8)
cap = resident_mb() + 200
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.create_schema("s")
vovovivi.from_pandas(frame, "s", "t")
ballast = np.ones(((cap - resident_mb() + 4) << 20) // 8)
try:
    vovovivi.execute_sql("INSERT INTO s.t (id, k) VALUES (-1, 0)")
    insert = "stored"
except ValueError as error:
    insert = str(error)
answers = {{}}
for call in SQL_CALLS:
    for name, sql in {AT_CAP_QUERIES!r}.items():
        try:
            answers[call + " " + name] = answer_rows(call, sql)
        except ValueError as error:
            answers[call + " " + name] = str(error)
counts = np.bincount(frame["k"], minlength=10)
report(insert=insert, answers=answers, over=resident_mb() - cap,
       groups=[[str(k), str(counts[k])] for k in range(10)])
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    assert re.search(MEMORY_TEXT, result["insert"]), result["insert"]
    assert result["over"] > 0, result
    expected = {"count": [["300000"]], "point": [["5"]], "groups": result["groups"]}
    for key, rows in result["answers"].items():
        assert rows == expected[key.split()[1]], (key, rows)
    assert len(result["answers"]) == 9


def test_from_pandas_is_taken_when_its_table_fits_and_refused_when_it_does_not(run_python):
    # 6,000,000 rows of a number and an object column of 100,000 distinct
    # texts: the stored table takes about 280 MB. It is taken with 420 MB to
    # spare and refused with 200 MB, staying under the cap either way.
    done = run_python(
        PREAMBLE
        + """
rows = 6_000_000
texts = np.array([f"text number {i}" for i in range(100_000)], dtype=object)
frame = pd.DataFrame({"id": np.arange(rows, dtype=np.int64),
                      "s": texts[np.random.default_rng(9).integers(0, 100_000, rows)]})
del texts
guard_address_space(4000)
outcomes = []
for spare in (200, 420):
    vovovivi.create_database()
    cap = resident_mb() + spare
    vovovivi.create_database(memory_cap_mb=cap)
    vovovivi.create_schema("s")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    try:
        vovovivi.from_pandas(frame, "s", "t")
        text = "taken"
    except ValueError as error:
        text = str(error)
    outcomes.append(dict(spare=spare, text=text, cap=cap, peak=peak_mb()))
report(outcomes=outcomes, stored=vovovivi.count_rows("s", "t"))
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    refused, taken = result["outcomes"]
    assert re.fullmatch(MEMORY_TEXT, refused["text"]), refused
    assert taken["text"] == "taken", taken
    assert result["stored"] == 6_000_000
    for outcome in result["outcomes"]:
        assert outcome["peak"] <= outcome["cap"] + 32, outcome


@pytest.mark.parametrize("dtype", ["object", "str"])
@pytest.mark.parametrize("rows, distinct", [(10_000_000, 100_000), (1_000_000, 1_000_000)], ids=["repeated", "distinct"])
def test_from_pandas_of_a_text_column_stays_under_the_cap(run_python, dtype, rows, distinct):
    # Converting 10,000,000 Python objects takes its list and codes (about
    # 115 MB) before any row is stored: with 100 MB to spare the load is
    # refused before it takes them, with 150 MB it stops partway. pandas'
    # own text dtype is read from its Arrow arrays instead. A million
    # distinct texts take more for their tables and dictionary entries than
    # for their rows (about 180 bytes each at the peak), which grow as the
    # texts are met. The peak stays under the cap in every case.
    done = run_python(
        PREAMBLE
        + f"""
rows = {rows}
texts = np.array([f"text number {{i}}" for i in range({distinct})], dtype=object)
frame = pd.DataFrame({{"id": np.arange(rows, dtype=np.int64),
                      "s": pd.Series(texts[np.random.default_rng(9).permutation(rows) % {distinct}], dtype={dtype!r})}})
del texts
guard_address_space(3000)
outcomes = []
for spare in (100, 150):
    vovovivi.create_database()
    cap = resident_mb() + spare
    vovovivi.create_database(memory_cap_mb=cap)
    vovovivi.create_schema("s")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    try:
        vovovivi.from_pandas(frame, "s", "t")
        text = "taken"
    except ValueError as error:
        text = str(error)
    outcomes.append(dict(spare=spare, text=text, cap=cap, peak=peak_mb()))
report(outcomes=outcomes)
"""
    )
    assert done.returncode == 0, done.stderr
    for outcome in last_report(done.stdout)["outcomes"]:
        assert re.fullmatch(MEMORY_TEXT, outcome["text"]), outcome
        assert outcome["peak"] <= outcome["cap"] + 8, outcome


@pytest.mark.parametrize("call", ["execute_sql", "execute_sql_to_arrow_bytes", "execute_sql_to_pandas"])
def test_a_group_by_that_outgrows_the_cap_ends_near_it(run_python, call):
    # 4,000,000 groups of a text and a number need several hundred MB for
    # their table and keys; 250 MB are left below the cap, enough for the
    # cells the grouping reads.
    done = run_python(
        PREAMBLE
        + f"""
rows = 4_000_000
texts = np.array([f"name {{i}}" for i in range(1000)], dtype=object)
frame = pd.DataFrame({{"id": np.arange(rows, dtype=np.int64),
                      "s": texts[np.random.default_rng(10).integers(0, 1000, rows)]}})
vovovivi.create_database()
vovovivi.create_schema("s")
vovovivi.from_pandas(frame, "s", "big")
cap = resident_mb() + 250
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.create_schema("s")
vovovivi.from_pandas(frame, "s", "big")
guard_address_space(3000)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
try:
    SQL_CALLS["{call}"]("SELECT s, id, COUNT(*) FROM s.big GROUP BY s, id")
    text = "answered"
except ValueError as error:
    text = str(error)
report(text=text, cap=cap, peak=peak_mb(), count=vovovivi.count_rows("s", "big"))
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    assert re.fullmatch("SQL error: " + MEMORY_TEXT, result["text"]), result["text"]
    # Well within a tenth of the cap: the group table is measured for
    # before each growth.
    assert result["peak"] <= result["cap"] + 32, result
    assert result["count"] == 4_000_000


@pytest.mark.parametrize(
    "query",
    [
        # The stored table's grouping by segments: keys of a narrow range
        # through an array by offset, which passes to a key table once the
        # range grows too wide; keys spread wide through a key table.
        "SELECT id, COUNT(*) FROM s.big GROUP BY id",
        "SELECT r, COUNT(*) FROM s.big GROUP BY r",
        # A float's sum by group takes the general road: the key's cells
        # read for every row, then numbered by a key table.
        "SELECT r, SUM(f) FROM s.big GROUP BY r",
    ],
)
def test_a_group_by_of_one_number_that_outgrows_the_cap_ends_near_it(run_python, query):
    # 6,000,000 rows, a group of its own for each: the group tables grow by
    # hundreds of MB; 350 MB below the cap hold the cells the grouping reads
    # and part of its tables.
    done = run_python(
        PREAMBLE
        + f"""
rows = 6_000_000
rng = np.random.default_rng(11)
frame = pd.DataFrame({{"id": np.arange(rows, dtype=np.int64),
                      "r": rng.integers(-(1 << 62), 1 << 62, rows),
                      "f": rng.random(rows)}})
vovovivi.create_database()
vovovivi.create_schema("s")
vovovivi.from_pandas(frame, "s", "big")
cap = resident_mb() + 350
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.create_schema("s")
vovovivi.from_pandas(frame, "s", "big")
guard_address_space(3000)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
try:
    vovovivi.execute_sql_to_arrow_bytes("{query}")
    text = "answered"
except ValueError as error:
    text = str(error)
report(text=text, cap=cap, peak=peak_mb(), count=vovovivi.count_rows("s", "big"))
""",
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    assert re.fullmatch("SQL error: " + MEMORY_TEXT, result["text"]), result["text"]
    # Well within a tenth of the cap: each group table, and the array by
    # offset, is measured for before it grows.
    assert result["peak"] <= result["cap"] + 32, result
    assert result["count"] == 6_000_000


def test_a_group_by_of_one_number_that_fits_under_the_cap_is_answered(run_python):
    # The same 6,000,000 groups with 520 MB below the cap: the group table
    # takes about 195 MB as it grows, and its estimate must stay close to
    # that for the query to run.
    done = run_python(
        PREAMBLE
        + """
rows = 6_000_000
frame = pd.DataFrame({"id": np.arange(rows, dtype=np.int64)})
vovovivi.create_database()
vovovivi.create_schema("s")
vovovivi.from_pandas(frame, "s", "big")
cap = resident_mb() + 520
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.create_schema("s")
vovovivi.from_pandas(frame, "s", "big")
guard_address_space(3000)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
try:
    answer = vovovivi.execute_sql_to_arrow_bytes("SELECT id, COUNT(*) FROM s.big GROUP BY id")
    import pyarrow as pa
    table = pa.ipc.open_stream(answer).read_all()
    text = f"{table.num_rows} groups of {pa.compute.sum(table.column(1)).as_py()} rows"
except ValueError as error:
    text = str(error)
report(text=text, cap=cap, peak=peak_mb())
""",
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    assert result["text"] == "6000000 groups of 6000000 rows", result
    assert result["peak"] <= result["cap"], result


@pytest.mark.parametrize("call", ["execute_sql", "execute_sql_to_arrow_bytes", "execute_sql_to_pandas"])
@pytest.mark.parametrize(
    "query, room",
    [
        ("SELECT u, COUNT(*) FROM s.big GROUP BY u", 100),
        # The stored column answered whole, through its own lookup of texts.
        ("SELECT u FROM s.big", 60),
    ],
    ids=["group by", "whole column"],
)
def test_an_answer_of_many_distinct_texts_ends_near_the_cap(run_python, call, query, room):
    # 2,000,000 rows, each its own text: the group table, the answer's
    # lookup of the texts (a table and a list that grow by doubling, up to
    # 64 MB) and the answer itself take about 150 MB, more than the room
    # left below the cap (the rest filled by an array of ours).
    done = run_python(
        PREAMBLE
        + f"""
rows = 2_000_000
texts = np.array([f"name {{i}}" for i in range(rows)], dtype=object)
frame = pd.DataFrame({{"id": np.arange(rows, dtype=np.int64), "u": texts[np.random.default_rng(10).permutation(rows)]}})
del texts
cap = resident_mb() + 1500
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.create_schema("s")
vovovivi.from_pandas(frame, "s", "big")
del frame
ballast = np.ones(((cap - resident_mb() - {room}) << 20) // 8)
guard_address_space(3000)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
try:
    SQL_CALLS["{call}"]("{query}")
    text = "answered"
except ValueError as error:
    text = str(error)
report(text=text, cap=cap, peak=peak_mb(), count=vovovivi.count_rows("s", "big"))
""",
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    assert re.fullmatch("SQL error: " + MEMORY_TEXT, result["text"]), result
    assert result["peak"] <= result["cap"] + 32, result
    assert result["count"] == 2_000_000


@pytest.mark.parametrize("call", ["execute_sql", "execute_sql_to_arrow_bytes", "execute_sql_to_pandas"])
@pytest.mark.parametrize("cap", ["resident_mb() + 300", "1500"])
def test_a_wide_answer_past_the_cap_is_refused_in_every_form(run_python, call, cap):
    # 1,000 and 5,000 copies of a column over 200,000 rows: a text table of
    # 3 and 15 GB, an Arrow answer of 1.6 and 8 GB, all refused before they
    # are written. Under a cap of 1,500 MB the smaller Arrow answer is
    # within a fifth of the room, so an estimate short of what it takes
    # lets it through.
    done = run_python(
        PREAMBLE
        + f"""
frame = pd.DataFrame({{"a": np.arange(200_000, dtype=np.int64)}})
cap = {cap}
vovovivi.create_database(memory_cap_mb=cap)
vovovivi.create_schema("s")
vovovivi.from_pandas(frame, "s", "t")
guard_address_space(3000)
texts = []
for copies in (1000, 5000):
    try:
        SQL_CALLS["{call}"]("SELECT " + ", ".join(["a"] * copies) + " FROM s.t")
        texts.append("answered")
    except ValueError as error:
        texts.append(str(error))
answered = SQL_CALLS["{call}"]("SELECT " + ", ".join(["a"] * 3) + " FROM s.t WHERE a < 3")
report(texts=texts, cap=cap, peak=peak_mb(), answered=len(answered))
"""
    )
    assert done.returncode == 0, done.stderr
    result = last_report(done.stdout)
    for text in result["texts"]:
        assert re.fullmatch("SQL error: " + MEMORY_TEXT, text), text
    assert result["peak"] <= result["cap"] * 1.1, result
    assert result["answered"] > 0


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
    # every join grows), then ten UNIONs of eight projections of the 300,000
    # rows (long enough to outlast the signal), each interrupted 0.1-0.6 s
    # after it starts by a SIGINT the process sends itself; then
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
UNION = " UNION ".join(f"SELECT {a}, {b} FROM s.t WHERE id >= {n}"
                      for n, (a, b) in enumerate([("id", "k"), ("k", "id"), ("id", "id"), ("k", "k")] * 2))
pick = random.Random(5)
def interrupted(sql):
    timer = threading.Timer(pick.uniform(0.1, 0.6), os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        vovovivi.execute_sql(sql)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    try:
        timer.join()
    except KeyboardInterrupt:
        outcome = "signalled after it finished"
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
