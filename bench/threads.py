"""T threads, each with its own database, against one thread alone.

    python bench/threads.py [--rows N] [--queries K] [--threads T]

Each thread creates its own in-memory database, loads N rows through
INSERT ... VALUES statements of 1,000 rows, then runs
SELECT a, COUNT(*), SUM(id) FROM t GROUP BY a  (1,000 groups) K times.
The script times the K queries of one thread running alone, then the K
queries of each of T threads (default 2) started together, and prints the
wall times, their ratio (T threads / one thread) and the throughput of the T
threads in units of one thread's. On a machine with T free cores the time
ratio is near 1 and the throughput near T when the engine lets threads run
side by side; the throughput is near 1 when something serialises them.

It also prints the CPU time each thread spent on its queries. On a shared
machine the wall times depend on what else runs; the CPU time of a query
does not, so a thread of the T that needs more CPU time per query than the
thread alone shows work the threads make for each other (contended cache
lines, a kernel lock that spins), while a lock they wait on asleep shows as
wall time that CPU time does not account for.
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
    cpu_times = [None] * threads

    def work(index):
        load(rows, index)
        loaded.wait()
        go.wait()
        start, cpu_start = time.perf_counter(), time.thread_time()
        run_queries(queries)
        times[index] = time.perf_counter() - start
        cpu_times[index] = time.thread_time() - cpu_start

    workers = [threading.Thread(target=work, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    loaded.wait()
    start = time.perf_counter()
    go.set()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start, times, cpu_times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    arguments = parser.parse_args()
    threads = arguments.threads
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f}; {arguments.rows} rows per database; "
          f"{arguments.queries} GROUP BY queries per thread")
    best_one = best_many = best_one_cpu = best_many_cpu = float("inf")
    for _ in range(arguments.repeats):
        one, _, (one_cpu,) = timed_threads(1, arguments.rows, arguments.queries)
        many, each, each_cpu = timed_threads(threads, arguments.rows, arguments.queries)
        best_one, best_many = min(best_one, one), min(best_many, many)
        best_one_cpu, best_many_cpu = min(best_one_cpu, one_cpu), min(best_many_cpu, max(each_cpu))
        print(f"  one thread {one:.3f} s (CPU {one_cpu:.3f} s); {threads} threads {many:.3f} s (each "
              + ", ".join(f"{seconds:.3f} s" for seconds in each) + "; CPU "
              + ", ".join(f"{seconds:.3f} s" for seconds in each_cpu) + f"), load average {os.getloadavg()[0]:.2f}")
    print(f"best: one thread {best_one:.3f} s, {threads} threads {best_many:.3f} s, ratio {best_many / best_one:.2f}, "
          f"throughput {threads * best_one / best_many:.2f}x one thread's")
    print(f"CPU time: one thread {best_one_cpu:.3f} s, busiest of {threads} threads {best_many_cpu:.3f} s, "
          f"CPU throughput {threads * best_one_cpu / best_many_cpu:.2f}x one thread's")


if __name__ == "__main__":
    main()
