"""Prints how long each long query takes to notice SIGINT: the worst and
every latency over several signals sent at random moments of its run, and
the worst CPU time the query used over one.

    python bench/sigint_latency.py [--rows 6000000] [--moments 5] [--seed 1]
                                   [--only "UNION ALL" --only "ORDER BY" ...]
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from sigint_latency import OPERATIONS, measure  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=6_000_000)
    parser.add_argument("--moments", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", action="append", choices=list(OPERATIONS))
    arguments = parser.parse_args()
    result = measure(arguments.rows, arguments.moments, arguments.seed, arguments.only, timeout=3600)
    # The CPU seconds the child used over each latency: on a busy machine
    # the latency by the clock also counts the waits for a core.
    print(f"{'operation':16} {'query s':>8} {'worst s':>8} {'worst CPU':>9}  late  latencies")
    for name, latencies in result["latencies"].items():
        cpu = result["cpu_latencies"][name]
        print(
            f"{name:16} {result['seconds'][name]:8.2f} {max(latencies):8.3f} {max(cpu):9.3f}  "
            f"{result['late'].get(name, 0):4}  " + " ".join(f"{seconds:.3f}" for seconds in latencies)
        )


if __name__ == "__main__":
    main()
