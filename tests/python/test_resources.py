"""The resource monitor: statistics, the explicit check, alert thresholds and
the warnings it writes to file descriptor 2."""

import itertools
import os
import re

import pytest

import vovovivi

CHECK_TEXT = re.compile(r"Memory: (\d+)MB/(\d+)MB \((\d+)%\)")
WARNING = re.compile(r"WARNING: Memory usage at (\d+)MB of (\d+)MB cap \((\d+)%\)")


def resident_mb():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") >> 20


@pytest.fixture
def database(capfd):
    """A fresh database with the default cap; the creation lines are dropped."""
    vovovivi.create_database()
    capfd.readouterr()


def test_stats_before_and_after_a_check(database):
    assert vovovivi.get_resource_stats() == (0, 32768)
    before = resident_mb()
    text = vovovivi.check_resources_now()
    after = resident_mb()
    current, cap, percent = map(int, CHECK_TEXT.fullmatch(text).groups())
    assert before - 2 <= current <= after + 2
    assert cap == 32768
    assert percent == int(current / cap * 100)
    assert vovovivi.get_resource_stats() == (current, 32768)


def test_every_measurement_reads_the_memory_afresh(database):
    vovovivi.check_resources_now()
    before = vovovivi.get_resource_stats()[0]
    block = bytearray(256 << 20)  # zero pages are touched when written
    block[:: os.sysconf("SC_PAGE_SIZE")] = b"\1" * len(range(0, len(block), os.sysconf("SC_PAGE_SIZE")))
    vovovivi.check_resources_now()
    during = vovovivi.get_resource_stats()[0]
    del block
    vovovivi.check_resources_now()
    after = vovovivi.get_resource_stats()[0]
    assert during >= before + 200
    assert after <= during - 200


def test_cap_of_zero_fails_the_check_and_keeps_the_measurement(capfd):
    vovovivi.create_database(memory_cap_mb=0)
    assert vovovivi.get_resource_stats() == (0, 0)
    with pytest.raises(ValueError) as raised:
        vovovivi.check_resources_now()
    match = re.fullmatch(r"Memory check failed: Memory limit exceeded: using (\d+)MB of 0MB cap", str(raised.value))
    assert match, str(raised.value)
    assert int(match.group(1)) > 0
    assert vovovivi.get_resource_stats() == (int(match.group(1)), 0)
    # Over the cap is an error, never a warning.
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "percent, shown",
    [
        (80, "80"),
        (80.0, "80"),
        (85.5, "85.5"),
        (0.1, "0.1"),
        (-5, "-5"),
        (float("nan"), "NaN"),
        (float("inf"), "inf"),
        (1e20, "100000000000000000000"),
    ],
)
def test_alert_text_shows_the_shortest_decimal(database, percent, shown):
    assert vovovivi.set_resource_alerts(percent) == f"Alert thresholds set: Memory at {shown}%%"


def warnings(capfd):
    lines = capfd.readouterr().err.splitlines()
    assert all(WARNING.fullmatch(line) for line in lines), lines
    return lines


def test_every_tenth_crossing_prints_a_warning(capfd):
    vovovivi.create_database(memory_cap_mb=1 << 30)
    capfd.readouterr()
    vovovivi.set_resource_alerts(0)
    vovovivi.check_resources_now()
    (first,) = warnings(capfd)
    current, cap, percent = map(int, WARNING.fullmatch(first).groups())
    assert cap == 1 << 30
    assert percent == 0
    for _ in range(9):
        vovovivi.check_resources_now()
    assert warnings(capfd) == []
    vovovivi.check_resources_now()  # the 11th crossing
    assert len(warnings(capfd)) == 1
    # A new threshold does not reset the count: crossings 12 to 20 are quiet.
    vovovivi.set_resource_alerts(0)
    for _ in range(9):
        vovovivi.check_resources_now()
    assert warnings(capfd) == []
    # A new monitor starts counting afresh.
    vovovivi.create_database(memory_cap_mb=1 << 30)
    vovovivi.set_resource_alerts(0)
    vovovivi.check_resources_now()
    assert len(warnings(capfd)) == 1


@pytest.mark.parametrize("percent", [-5, float("nan"), float("-inf")])
def test_threshold_saturates_at_zero(capfd, percent):
    vovovivi.create_database(memory_cap_mb=1 << 30)
    vovovivi.set_resource_alerts(percent)
    capfd.readouterr()
    vovovivi.check_resources_now()
    assert len(warnings(capfd)) == 1


def test_threshold_above_the_cap_never_warns_but_the_cap_still_fails(capfd):
    vovovivi.create_database(memory_cap_mb=1 << 30)
    vovovivi.set_resource_alerts(150)
    capfd.readouterr()
    for _ in range(3):
        vovovivi.check_resources_now()
    assert warnings(capfd) == []
    vovovivi.create_database(memory_cap_mb=0)
    vovovivi.set_resource_alerts(1e300)
    with pytest.raises(ValueError, match="^Memory check failed: Memory limit exceeded: "):
        vovovivi.check_resources_now()


def test_default_threshold_is_eighty_percent(capfd):
    current = resident_mb()
    # A cap a little below 125% of the resident size puts it above 80%.
    vovovivi.create_database(memory_cap_mb=current + current // 8)
    capfd.readouterr()
    vovovivi.check_resources_now()
    assert len(warnings(capfd)) == 1
    vovovivi.create_database(memory_cap_mb=current * 2 + 64)
    capfd.readouterr()
    vovovivi.check_resources_now()
    assert warnings(capfd) == []


def test_a_cap_too_large_for_bytes_saturates(capfd):
    assert vovovivi.create_database(memory_cap_mb=2**64 - 1).startswith(
        "Database created with 18446744073709551615MB memory cap."
    )
    assert vovovivi.get_resource_stats() == (0, (2**64 - 1) >> 20)
    text = vovovivi.check_resources_now()
    current, cap, percent = map(int, CHECK_TEXT.fullmatch(text).groups())
    assert (cap, percent) == ((2**64 - 1) >> 20, 0)


# ---- SQL INSERT and the memory cap ----

MEMORY_REFUSAL = r"Memory limit exceeded: Memory limit exceeded: using (\d+)MB of 0MB cap"


def test_sql_insert_checks_the_memory_cap_once_per_statement(capfd):
    vovovivi.create_database(memory_cap_mb=0)
    vovovivi.execute_sql("CREATE TABLE t (a BIGINT, b VARCHAR)")
    vovovivi.create_schema("s")
    vovovivi.create_table("s", "t", [("a", "INT64", True)])
    # insert_row's sampled check gives its refusal about once in a thousand rows.
    insert_row_text = None
    for i in range(100_000):
        try:
            vovovivi.insert_row("s", "t", [("a", i)])
        except ValueError as error:
            insert_row_text = str(error)
            break
    assert insert_row_text is not None
    assert re.fullmatch(MEMORY_REFUSAL, insert_row_text), insert_row_text
    # SQL INSERT measures on every statement and refuses with the same text,
    # behind the "SQL error: " that every SQL failure carries, storing nothing:
    # plain rows stored as one batch, rows the batch leaves to the full
    # parser, and rows the batch cannot take whole alike.
    for run, sql in itertools.product(
        (vovovivi.execute_sql, vovovivi.execute_sql_to_arrow_bytes, vovovivi.execute_sql_to_pandas),
        (
            "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')",
            "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y') -- full parser",
            "INSERT INTO t (a, b) VALUES (1, 'x'), ('y', 2)",
        ),
    ):
        with pytest.raises(ValueError) as raised:
            run(sql)
        match = re.fullmatch("SQL error: " + MEMORY_REFUSAL, str(raised.value))
        assert match, str(raised.value)
        assert vovovivi.get_resource_stats() == (int(match.group(1)), 0)
    assert vovovivi.execute_sql("SELECT a FROM t") == "Empty result set\n"
    # Small queries and CREATE TABLE do not measure.
    vovovivi.execute_sql("CREATE TABLE u (a BIGINT)")
    assert capfd.readouterr().err == ""


def test_sql_insert_into_a_restored_database_checks_the_memory_cap(tmp_path):
    vovovivi.create_database(memory_cap_mb=0)
    vovovivi.execute_sql("CREATE TABLE t (a BIGINT)")
    vovovivi.save_database(str(tmp_path / "saved"))
    # The thread keeps its monitor (cap 0) across the restore.
    vovovivi.restore_database(str(tmp_path / "saved"))
    with pytest.raises(ValueError, match="^SQL error: " + MEMORY_REFUSAL + "$"):
        vovovivi.execute_sql("INSERT INTO t (a) VALUES (1)")
    assert vovovivi.execute_sql("SELECT a FROM t") == "Empty result set\n"


def test_sql_insert_within_the_cap_is_measured_and_stored(database):
    assert vovovivi.get_resource_stats() == (0, 32768)
    vovovivi.execute_sql("CREATE TABLE t (a BIGINT)")
    assert vovovivi.get_resource_stats() == (0, 32768)
    assert vovovivi.execute_sql("INSERT INTO t (a) VALUES (1), (2)") == "INSERT: 2 rows affected"
    current, cap = vovovivi.get_resource_stats()
    assert current > 0 and cap == 32768
