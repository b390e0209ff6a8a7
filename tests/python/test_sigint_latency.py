"""SIGINT stops every long query within half a second, wherever in its run
the signal lands, and the database answers in full afterwards."""

import os

from sigint_latency import OPERATIONS, machine_is_busy, measure

# 2M rows: at 6M every query here runs three times longer, and the file would
# take about three times its few minutes on a busy machine.
# bench/sigint_latency.py measures any size.
ROWS = 2_000_000
THIRD = ROWS // 3
MOMENTS = 3
# The moments are drawn from this seed; another run may pass its own to
# land the signals elsewhere.
SEED = int(os.environ.get("VOVOVIVI_SIGINT_SEED", "2026"))
BOUND = 0.5

# Each operation's answer over the table, for a check that the queries do the
# work they stand for.
ANSWER_ROWS = {
    "UNION ALL": ROWS + THIRD,
    "UNION": ROWS,
    "INTERSECT": THIRD,
    "EXCEPT": ROWS - THIRD,
    "GROUP BY": ROWS,
    "self-join chain": ROWS,
    "ORDER BY": ROWS,
}


def test_every_long_query_stops_within_half_a_second_of_sigint():
    assert set(ANSWER_ROWS) == set(OPERATIONS)
    busy = machine_is_busy()
    result = measure(ROWS, MOMENTS, SEED)
    assert result["rows"] == ANSWER_ROWS
    # On a quiet machine the clock bounds every latency. On a busy one the
    # child waits for a core at times, and the CPU time it used from the
    # signal to KeyboardInterrupt bounds the work it did in between.
    busy = busy or machine_is_busy()
    slow = {
        name: [(round(seconds, 3), round(cpu, 3)) for seconds, cpu in zip(latencies, result["cpu_latencies"][name])]
        for name, latencies in result["latencies"].items()
        if any(
            cpu > BOUND or (not busy and seconds > BOUND)
            for seconds, cpu in zip(latencies, result["cpu_latencies"][name])
        )
    }
    assert not slow, f"seed {SEED}: (latency, CPU s) past {BOUND} s{' on a busy machine' if busy else ''}: {slow}"
    assert sorted(result["latencies"]) == sorted(OPERATIONS)
    assert all(len(latencies) == MOMENTS for latencies in result["latencies"].values())
    # Most signals must land while the query runs, or the bound says little.
    for name in OPERATIONS:
        assert result["late"].get(name, 0) <= MOMENTS // 2, (name, result["late"], result["seconds"])
    after = result["after"]
    assert after["count"] == ROWS
    assert after["low"] == after["low_keys"]
