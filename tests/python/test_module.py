import importlib
import inspect
import re
import sys
import tomllib
from pathlib import Path

import pytest
from packaging.specifiers import SpecifierSet

import vovovivi

from helpers import Index

# The registered functions in registration order, with their signatures.
SIGNATURES = {
    "devaz_arerod": "()",
    "create_database": "(memory_cap_mb=None, disk_gb=None, disk_path=None)",
    "create_memory_database": "(memory_cap_mb=None)",
    "create_disk_database": "(disk_gb, disk_path=None, memory_cap_mb=None)",
    "execute_sql": "(sql)",
    "create_schema": "(name)",
    "create_table": "(schema, table, columns)",
    "insert_row": "(schema, table, values)",
    "select_all": "(schema, table)",
    "select_where": "(schema, table, column_names, where_column, where_value)",
    "count_rows": "(schema, table)",
    "test_linear_performance": "()",
    "select_as_dict": "(schema, table)",
    "to_pandas": "(schema, table)",
    "to_numpy": "(schema, table, column)",
    "from_pandas": "(df, schema, table)",
    "get_resource_stats": "()",
    "set_resource_alerts": "(memory_percent)",
    "check_resources_now": "()",
    "save_database": "(path, compress=True, row_group_size=100000)",
    "restore_database": "(path)",
    "validate_database": "()",
    "get_database_info": "()",
    "list_schemas": "()",
    "list_tables": "(schema)",
    "execute_sql_to_pandas": "(sql)",
    "execute_sql_to_arrow_bytes": "(sql)",
}
FUNCTIONS = list(SIGNATURES)
NO_ARGUMENTS = [name for name, signature in SIGNATURES.items() if signature == "()"]


def pyproject():
    with open(Path(__file__).parents[2] / "pyproject.toml", "rb") as file:
        return tomllib.load(file)


def test_version_and_all():
    assert vovovivi.__version__ == pyproject()["project"]["version"]
    assert vovovivi.__all__ == FUNCTIONS + ["__version__"]
    assert vovovivi.__doc__ == ""


def test_build_and_run_with_the_same_pyarrow_range():
    metadata = pyproject()
    build = [r for r in metadata["build-system"]["requires"] if r.startswith("pyarrow")]
    run = [r for r in metadata["project"]["dependencies"] if r.startswith("pyarrow")]
    assert len(build) == 1 and build == run


def minor_version(text):
    return tuple(int(part) for part in text.split("."))


def test_python_versions_claimed_agree():
    """requires-python, the version classifiers and the build's Python range
    name the same minor versions, the running one among them."""
    project = pyproject()["project"]
    minors = [(3, minor) for minor in range(6, 20)]
    admitted = SpecifierSet(project["requires-python"])
    by_requirement = [v for v in minors if f"{v[0]}.{v[1]}.0" in admitted]
    classified = (re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", c) for c in project["classifiers"])
    by_classifier = [minor_version(match.group(1)) for match in classified if match]
    cmake = (Path(__file__).parents[2] / "CMakeLists.txt").read_text()
    low, high = re.search(r"find_package\(Python (\d+\.\d+)\.\.\.<(\d+\.\d+) ", cmake).groups()
    by_build = [v for v in minors if minor_version(low) <= v < minor_version(high)]
    assert by_requirement == by_classifier == by_build
    assert sys.version_info[:2] in by_requirement


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_builtins_with_signatures(name):
    function = getattr(vovovivi, name)
    assert inspect.isbuiltin(function)
    assert function.__name__ == name
    assert str(inspect.signature(function)) == SIGNATURES[name]
    assert function.__doc__ in (None, "")


def test_fixed_answers():
    assert vovovivi.devaz_arerod() == "Hello from VovoviVI!"
    assert vovovivi.test_linear_performance() == "Linear performance: O(n) scaling confirmed"


@pytest.mark.parametrize("name", NO_ARGUMENTS)
def test_arguments_are_refused_by_functions_without_parameters(name):
    with pytest.raises(TypeError):
        getattr(vovovivi, name)(1)
    with pytest.raises(TypeError):
        getattr(vovovivi, name)(x=1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: vovovivi.create_database(1, 2, "/tmp/x", 4),
        lambda: vovovivi.create_database(memory_cap=5),
        lambda: vovovivi.create_database(5, memory_cap_mb=5),
        lambda: vovovivi.create_disk_database(),
        lambda: vovovivi.execute_sql(),
        lambda: vovovivi.set_resource_alerts(),
    ],
    ids=["too many", "unknown keyword", "given twice", "missing disk_gb", "missing sql", "missing percent"],
)
def test_malformed_calls_are_type_errors_naming_the_function(call):
    with pytest.raises(TypeError, match=r"create_database|create_disk_database|execute_sql|set_resource_alerts"):
        call()


def test_reimport_and_reload_give_the_same_module():
    again = importlib.import_module("vovovivi")
    assert again is vovovivi
    reloaded = importlib.reload(vovovivi)
    assert reloaded is vovovivi
    assert reloaded.__all__ == FUNCTIONS + ["__version__"]


def test_internal_stop_type_is_a_base_exception_outside_all():
    assert issubclass(vovovivi.InternalStop, BaseException)
    assert not issubclass(vovovivi.InternalStop, Exception)
    assert "InternalStop" not in vovovivi.__all__


@pytest.mark.parametrize(
    "call, parameter",
    [
        (lambda: vovovivi.create_database(memory_cap_mb=1.5), "memory_cap_mb"),
        (lambda: vovovivi.create_database(memory_cap_mb="5"), "memory_cap_mb"),
        (lambda: vovovivi.create_database(disk_gb=1.0), "disk_gb"),
        (lambda: vovovivi.create_database(disk_path=5), "disk_path"),
        (lambda: vovovivi.create_memory_database(1.5), "memory_cap_mb"),
        (lambda: vovovivi.create_disk_database(None), "disk_gb"),
        (lambda: vovovivi.create_disk_database(1, b"/tmp/x"), "disk_path"),
        (lambda: vovovivi.execute_sql(b"SELECT 1"), "sql"),
        (lambda: vovovivi.execute_sql_to_pandas(None), "sql"),
        (lambda: vovovivi.execute_sql_to_arrow_bytes(1), "sql"),
        (lambda: vovovivi.set_resource_alerts("80"), "memory_percent"),
        (lambda: vovovivi.create_schema(5), "name"),
        (lambda: vovovivi.create_table("s", b"t", []), "table"),
        (lambda: vovovivi.insert_row(None, "t", []), "schema"),
        (lambda: vovovivi.select_where("s", "t", ["a"], 1, 1), "where_column"),
        (lambda: vovovivi.count_rows("s", 1), "table"),
        (lambda: vovovivi.to_numpy("s", "t", 1), "column"),
        (lambda: vovovivi.from_pandas(None, "s", 1), "table"),
    ],
)
def test_argument_type_errors_name_the_parameter(call, parameter):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value).startswith(f"argument '{parameter}': ")


def test_conversion_type_error_keeps_its_cause():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("no index here") from inner

    with pytest.raises(TypeError) as raised:
        vovovivi.create_memory_database(Bad())
    assert str(raised.value) == "argument 'memory_cap_mb': no index here"
    assert isinstance(raised.value.__cause__, KeyError)


def test_integers_out_of_range_raise_pythons_own_overflow_error():
    for value in (-1, 2**64):
        with pytest.raises(OverflowError) as raised:
            vovovivi.create_database(memory_cap_mb=value)
        assert not str(raised.value).startswith("argument")


def test_other_exceptions_of_a_conversion_pass_unchanged():
    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        vovovivi.create_memory_database(Interrupting())


def test_integers_convert_through_the_index_protocol(capfd):
    assert vovovivi.create_memory_database(Index(64)).startswith("Database created with 64MB memory cap.")
    assert vovovivi.create_memory_database(True).startswith("Database created with 1MB memory cap.")
    assert vovovivi.get_resource_stats() == (0, 1)
    assert vovovivi.set_resource_alerts(Index(50)) == "Alert thresholds set: Memory at 50%%"


EMPTY_SLOT_TEXTS = [
    (lambda: vovovivi.execute_sql("SELECT 1"), "No database created. Call create_database() first"),
    (lambda: vovovivi.execute_sql_to_pandas("SELECT 1"), "No database created. Call create_database() first"),
    (lambda: vovovivi.execute_sql_to_arrow_bytes("SELECT 1"), "No database created"),
    (lambda: vovovivi.set_resource_alerts(50), "No database created"),
    (vovovivi.check_resources_now, "No resource monitor active"),
    (lambda: vovovivi.create_schema("s"), "No database created. Call create_database() first"),
    (lambda: vovovivi.create_table("s", "t", []), "No database created. Call create_database() first"),
    (lambda: vovovivi.insert_row("s", "t", []), "No database created. Call create_database() first"),
    (lambda: vovovivi.select_all("s", "t"), "No database created. Call create_database() first"),
    (lambda: vovovivi.select_where("s", "t", ["a"], "a", 1), "No database created. Call create_database() first"),
    (lambda: vovovivi.count_rows("s", "t"), "No database created. Call create_database() first"),
    (lambda: vovovivi.select_as_dict("s", "t"), "No database created. Call create_database() first"),
    (lambda: vovovivi.to_pandas("s", "t"), "No database created. Call create_database() first"),
    (lambda: vovovivi.to_numpy("s", "t", "a"), "No database created. Call create_database() first"),
    (lambda: vovovivi.from_pandas(None, "s", "t"), "No database created. Call create_database() first"),
]


@pytest.mark.parametrize("call, text", EMPTY_SLOT_TEXTS)
def test_empty_slot_texts(call, text, in_new_thread):
    outcome = in_new_thread(call)
    assert isinstance(outcome.get("error"), ValueError), outcome
    assert str(outcome["error"]) == text


def test_a_thread_without_a_database(in_new_thread):
    assert in_new_thread(vovovivi.get_resource_stats) == {"result": (0, 0)}
    assert in_new_thread(vovovivi.devaz_arerod) == {"result": "Hello from VovoviVI!"}


def test_arguments_are_converted_before_the_slot_is_looked_at(in_new_thread):
    outcome = in_new_thread(lambda: vovovivi.set_resource_alerts("x"))
    assert isinstance(outcome["error"], TypeError)


def test_a_database_is_invisible_to_other_threads(capfd, in_new_thread):
    vovovivi.create_database()
    vovovivi.execute_sql("CREATE TABLE mine (id BIGINT)")
    assert vovovivi.execute_sql("SELECT id FROM mine") == "Empty result set\n"
    outcome = in_new_thread(lambda: vovovivi.execute_sql("SELECT id FROM mine"))
    assert str(outcome["error"]) == "No database created. Call create_database() first"

    def own_database():
        vovovivi.create_database()
        return vovovivi.execute_sql("SELECT id FROM mine")

    outcome = in_new_thread(own_database)
    assert str(outcome["error"]).startswith("SQL error: ")
    # The other thread's creation left this thread's database alone.
    assert vovovivi.execute_sql("SELECT id FROM mine") == "Empty result set\n"


def test_a_sub_interpreter_cannot_import_the_module():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="ImportError"):
            interpreters.run_string(interpreter, "import vovovivi")
    finally:
        interpreters.destroy(interpreter)
    # This interpreter's module is untouched.
    assert vovovivi.devaz_arerod() == "Hello from VovoviVI!"
