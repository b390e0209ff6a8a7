"""Queries in a loop keep no memory, and threads with their own databases
run their SQL side by side with the right answers."""

import os
import threading

import vovovivi


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def make_table(rows):
    vovovivi.create_database()
    vovovivi.execute_sql("CREATE TABLE t (i BIGINT, g BIGINT, s VARCHAR)")
    values = ", ".join(f"({i}, {i % 10}, 's{i % 3}')" for i in range(rows))
    vovovivi.execute_sql(f"INSERT INTO t (i, g, s) VALUES {values}")


def test_a_loop_of_queries_keeps_resident_memory_flat():
    make_table(1000)
    queries = [
        "SELECT i FROM t",
        "SELECT i, s FROM t WHERE i > 10",
        "SELECT g, COUNT(*) FROM t GROUP BY g",
    ]
    for query in queries * 50:
        vovovivi.execute_sql_to_arrow_bytes(query)
    before = resident_bytes()
    for round_ in range(5000):
        vovovivi.execute_sql_to_arrow_bytes(queries[round_ % len(queries)])
    grown = resident_bytes() - before
    assert grown < 20 * 1024 * 1024, f"resident memory grew by {grown} bytes over 5,000 queries"


def test_threads_with_their_own_databases_answer_side_by_side():
    rows = {0: 2000, 1: 3000, 2: 4000, 3: 5000}
    answers = {}
    failures = []
    start = threading.Barrier(len(rows))

    def work(key):
        try:
            make_table(rows[key])
            start.wait()
            for _ in range(20):
                text = vovovivi.execute_sql("SELECT COUNT(*) FROM t")
                frame = vovovivi.execute_sql_to_pandas("SELECT g, COUNT(*) FROM t GROUP BY g")
            answers[key] = (text, sorted(frame.itertuples(index=False, name=None)))
        except BaseException as failure:  # reported below, with its thread
            failures.append((key, failure))

    threads = [threading.Thread(target=work, args=(key,)) for key in rows]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for key, count in rows.items():
        text, groups = answers[key]
        assert str(count) in text
        assert groups == [(g, count // 10) for g in range(10)]
