"""Fails when a C++ file of the tree is not formatted as .clang-format says.

Usage: python check_format.py ROOT. Runs the clang-format that the test extra
installs (next to this interpreter) over src/, tests/ and bench/, prints each
file it would change, and exits 1 if there is one. Format a file with
`.venv/bin/clang-format -i FILE`.
"""

import subprocess
import sys
from pathlib import Path


def main():
    root = Path(sys.argv[1])
    tool = Path(sys.executable).with_name("clang-format")
    files = sorted(
        str(p) for folder in ("src", "tests", "bench") for p in (root / folder).rglob("*") if p.suffix in (".h", ".cpp")
    )
    run = subprocess.run([str(tool), "--dry-run", "--Werror", *files], capture_output=True, text=True)
    unformatted = sorted({line.split(":", 1)[0] for line in run.stderr.splitlines() if ": error:" in line})
    for path in unformatted:
        print(f"{path}: not formatted as .clang-format says")
    if run.returncode != 0 and not unformatted:
        print(run.stderr)
    return 1 if run.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
