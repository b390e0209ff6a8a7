"""The type stubs installed with the module describe the module as it is."""

import ast
import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vovovivi

# Installed (and laid out in the build tree) as a stub-only package beside
# the extension file.
STUB = Path(vovovivi.__file__).parent / "vovovivi-stubs" / "__init__.pyi"
FUNCTIONS = [name for name in vovovivi.__all__ if name != "__version__"]


@pytest.fixture(scope="module")
def stub_source():
    assert STUB.is_file(), f"no stub beside the module at {STUB}"
    return STUB.read_text()


@pytest.fixture(scope="module")
def stub_namespace(stub_source):
    # Running the stub also evaluates every annotation, so a misspelt type
    # fails here as well.
    namespace = {}
    exec(compile(stub_source, str(STUB), "exec"), namespace)
    return namespace


def test_stub_names_are_the_modules(stub_source, stub_namespace):
    defined = set()
    for node in ast.parse(stub_source).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            defined.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            defined.add(node.target.id)
        elif isinstance(node, ast.Assign):
            defined.update(target.id for target in node.targets)
    public = {name for name in defined if not name.startswith("_") or name.startswith("__")}
    assert public == set(vovovivi.__all__) | {"__all__", "InternalStop"}
    assert stub_namespace["__all__"] == vovovivi.__all__
    assert stub_namespace["InternalStop"].__bases__ == vovovivi.InternalStop.__bases__


@pytest.mark.parametrize("name", FUNCTIONS)
def test_stub_signature_is_the_functions(stub_namespace, name):
    def shape(function):
        return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]

    assert shape(stub_namespace[name]) == shape(getattr(vovovivi, name))


def test_a_type_checker_finds_the_stub_and_its_argument_shapes(tmp_path):
    program = tmp_path / "use.py"
    program.write_text(
        textwrap.dedent(
            """\
            import vovovivi

            vovovivi.create_table("s", "t", [("id", "INT64", False), ("name", "STRING", True)])
            vovovivi.insert_row("s", "t", [("id", 1), ("name", "a")])
            rows: list[list[str]] = vovovivi.select_all("s", "t")
            stats: tuple[int, int] = vovovivi.get_resource_stats()
            vovovivi.create_table("s", "t", [("id", "BIGINT", False)])
            vovovivi.create_table("s", "t", [("id", "INT64")])
            vovovivi.insert_row("s", "t", {"id": 1})
            count: str = vovovivi.count_rows("s", "t")
            vovovivi.save_database("/tmp/x", compress="yes")
            """
        )
    )
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary", str(program)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    flagged = sorted(int(line.split(":")[1]) for line in checked.stdout.splitlines() if ": error:" in line)
    assert flagged == [7, 8, 9, 10, 11], checked.stdout + checked.stderr
