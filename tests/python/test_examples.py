"""Each example in examples/ runs as a user would run it, in a child process,
and prints or leaves what it says it does."""

import subprocess
import sys
from pathlib import Path

import pytest

import vovovivi

EXAMPLES = Path(__file__).parents[2] / "examples"


def run_example(name, *arguments):
    finished = subprocess.run(
        [sys.executable, str(EXAMPLES / name), *arguments], capture_output=True, text=True, timeout=600
    )
    assert finished.returncode == 0, finished.stdout + finished.stderr
    return finished.stdout


@pytest.fixture(scope="module")
def analysis(tmp_path_factory):
    """The analyst's example at its full size, and the directory it saved."""
    saved = tmp_path_factory.mktemp("analysis") / "shop"
    return run_example("sales_analysis.py", "--save-to", str(saved)), saved


def test_quickstart_prints_the_selected_rows():
    output = run_example("quickstart.py")
    assert f"vovovivi {vovovivi.__version__}" in output.splitlines()
    # The text table's first column: its heading, then the rows in no defined order.
    names = [line.split("|")[0].strip() for line in output.splitlines() if "|" in line]
    assert names[0] == "name" and sorted(names[1:]) == ["alice", "carol", "dave"]
    assert "INSERT: 4 rows affected" in output


def test_analysis_answers_match_pandas_and_survive_a_restore(analysis):
    output, saved = analysis
    lines = output.splitlines()
    assert "read 1000000 sales and 40 stores from CSV" in lines
    assert "every answer matches pandas" in lines
    assert lines[-1] == "restored in a new process: revenue by region matches"
    # Its progress lines were silenced at the file descriptor.
    assert "create_database called with" not in output

    vovovivi.restore_database(str(saved))
    assert vovovivi.list_tables("default") == ["sales", "stores"]
    assert vovovivi.count_rows("default", "sales") == 1_000_000


@pytest.mark.parametrize(
    "example, last_line",
    [
        ("read_saved_with_pyarrow.py", "every table reads back as the database held it"),
        ("read_saved_with_duckdb.py", "every view holds what the database held"),
    ],
)
def test_saved_directory_readers_read_back_their_demo(example, last_line):
    assert run_example(example).splitlines()[-1] == last_line


@pytest.mark.parametrize(
    "example, table_lines",
    [
        ("read_saved_with_pyarrow.py", ["default.sales: 1000000 rows", "default.stores: 40 rows"]),
        ("read_saved_with_duckdb.py", ['"default"."sales": 1000000 rows', '"default"."stores": 40 rows']),
    ],
)
def test_saved_directory_readers_read_the_analysis(analysis, example, table_lines):
    _, saved = analysis
    lines = run_example(example, str(saved)).splitlines()
    assert all(line in lines for line in table_lines)
