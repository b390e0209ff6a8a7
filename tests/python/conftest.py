import os
import pathlib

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
