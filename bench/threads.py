"""Two threads, each with its own database, against one thread alone.

    python bench/threads.py [--rows N] [--queries K]

Each thread creates its own in-memory database, loads N rows through
INSERT ... VALUES statements of 1,000 rows, then runs
SELECT a, COUNT(*), SUM(id) FROM t GROUP BY a  (1,000 groups) K times.
The script times the K queries of one thread running alone, then the K
queries of each of two threads started together, and prints the wall times
and their ratio (two threads / one thread). On a machine with two free cores
the ratio is near 1 when the engine lets threads run side by side, and near 2
when the interpreter lock serialises them.
"""

import argparse
import os
import random
import threading
import time

import vovovivi

GROUPS = 1000
QUERY = "SELECT a, COUNT(*), SUM(id) FROM t GROUP BY a"


def load(rows, seed):
    rng = random.Random(seed)
    vovovivi.create_memory_database()
    vovovivi.execute_sql("CREATE TABLE t (id BIGINT, a BIGINT, b DOUBLE)")
    for start in range(0, rows, 1000):
        values = ", ".join(
            f"({i}, {rng.randrange(GROUPS)}, {rng.random()!r})" for i in range(start, min(rows, start + 1000))
        )
        vovovivi.execute_sql(f"INSERT INTO t (id, a, b) VALUES {values}")


def run_queries(count):
    for _ in range(count):
        answer = vovovivi.execute_sql_to_arrow_bytes(QUERY)
        assert len(answer) > 0


def timed_threads(threads, rows, queries):
    loaded = threading.Barrier(threads + 1)
    go = threading.Event()
    times = [None] * threads

    def work(index):
        load(rows, index)
        loaded.wait()
        go.wait()
        start = time.perf_counter()
        run_queries(queries)
        times[index] = time.perf_counter() - start

    workers = [threading.Thread(target=work, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    loaded.wait()
    start = time.perf_counter()
    go.set()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start, times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3)
    arguments = parser.parse_args()
    print(f"{os.cpu_count()} cores; {arguments.rows} rows per database; {arguments.queries} GROUP BY queries per thread")
    best_one = best_two = float("inf")
    for _ in range(arguments.repeats):
        one, _ = timed_threads(1, arguments.rows, arguments.queries)
        two, each = timed_threads(2, arguments.rows, arguments.queries)
        best_one, best_two = min(best_one, one), min(best_two, two)
        print(f"  one thread {one:.3f} s; two threads {two:.3f} s (each {each[0]:.3f} s, {each[1]:.3f} s)")
    print(f"best: one thread {best_one:.3f} s, two threads {best_two:.3f} s, ratio {best_two / best_one:.2f}")


if __name__ == "__main__":
    main()
