import os
import pathlib
import threading
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def test_tool():
    """Path of a test-only C++ program built in the sanitizer tree.

    The test command passes the directory in VOVOVIVI_TEST_TOOLS; a missing
    program fails the test instead of skipping it.
    """

    def find(name: str) -> pathlib.Path:
        directory = os.environ.get("VOVOVIVI_TEST_TOOLS")
        if not directory:
            pytest.fail("VOVOVIVI_TEST_TOOLS is not set; run the tests through scripts/test.sh")
        path = pathlib.Path(directory) / name
        if not path.is_file():
            pytest.fail(f"test program {path} was not built")
        return path

    return find


@pytest.fixture
def run_python():
    """Runs Python code in a child process (for faults that would kill or
    hang the test process, or that need the process's descriptors or limits
    changed) and returns the finished process, with text output."""

    def run(code: str, timeout: float = 120):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


@pytest.fixture
def in_new_thread():
    """Runs a call on a fresh thread (one without a database) and returns
    {"result": its value} or {"error": what it raised}."""

    def run(call):
        outcome = {}

        def body():
            try:
                outcome["result"] = call()
            except BaseException as error:  # noqa: BLE001 - handed back to the test
                outcome["error"] = error

        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        return outcome

    return run
