"""Type stubs of the vovovivi extension module.

Every function works on the calling thread's current database, made by
create_database (or its two variants) or restore_database; a failure it
reports itself is a ValueError, a malformed argument a TypeError.
"""

from collections.abc import Sequence
from typing import Any, Literal, SupportsFloat, SupportsIndex

import numpy.typing
import pandas

__version__: str
__all__ = [
    "devaz_arerod",
    "create_database",
    "create_memory_database",
    "create_disk_database",
    "execute_sql",
    "create_schema",
    "create_table",
    "insert_row",
    "select_all",
    "select_where",
    "count_rows",
    "test_linear_performance",
    "select_as_dict",
    "to_pandas",
    "to_numpy",
    "from_pandas",
    "get_resource_stats",
    "set_resource_alerts",
    "check_resources_now",
    "save_database",
    "restore_database",
    "validate_database",
    "get_database_info",
    "list_schemas",
    "list_tables",
    "execute_sql_to_pandas",
    "execute_sql_to_arrow_bytes",
    "__version__",
]

# The column types a table takes.
_ColumnType = Literal["INT64", "FLOAT64", "UINT64", "STRING"]
# A cell as select_as_dict gives it: None for NULL.
_Cell = int | float | str | None

class InternalStop(BaseException):
    """A broken invariant inside the engine; the call ended where it stood."""

def devaz_arerod() -> str:
    """A fixed greeting."""

def create_database(
    memory_cap_mb: SupportsIndex | None = None,
    disk_gb: SupportsIndex | None = None,
    disk_path: str | None = None,
) -> str:
    """Gives this thread a new, empty database (disk-backed when disk_gb is given) and prints its progress."""

def create_memory_database(memory_cap_mb: SupportsIndex | None = None) -> str:
    """Gives this thread a new, empty in-memory database."""

def create_disk_database(
    disk_gb: SupportsIndex,
    disk_path: str | None = None,
    memory_cap_mb: SupportsIndex | None = None,
) -> str:
    """Gives this thread a new, empty database with a storage file of disk_gb GiB."""

def execute_sql(sql: str) -> str:
    """Runs one SQL statement; a query's answer comes back as a text table."""

def create_schema(name: str) -> str:
    """Creates a schema."""

def create_table(schema: str, table: str, columns: Sequence[tuple[str, _ColumnType, bool]]) -> str:
    """Creates a table from (name, type, nullable) column tuples."""

def insert_row(schema: str, table: str, values: Sequence[tuple[str, object]]) -> str:
    """Inserts one row from (column name, value) pairs; a column left out is NULL."""

def select_all(schema: str, table: str) -> list[list[str]]:
    """Every row of a table, each cell as text."""

def select_where(
    schema: str,
    table: str,
    column_names: Sequence[str],
    where_column: str,
    where_value: object,
) -> list[list[str]]:
    """The named columns of the rows whose where_column equals where_value, each cell as text."""

def count_rows(schema: str, table: str) -> int:
    """The number of rows of a table."""

def test_linear_performance() -> str:
    """A fixed text."""

def select_as_dict(schema: str, table: str) -> dict[str, list[_Cell]]:
    """Every column of a table as a list of typed values, keyed by column name."""

def to_pandas(schema: str, table: str) -> pandas.DataFrame:
    """A table as a pandas DataFrame."""

def to_numpy(schema: str, table: str, column: str) -> numpy.typing.NDArray[Any]:
    """One column as a numpy array (0, 0.0 or the empty text for NULL)."""

def from_pandas(df: pandas.DataFrame, schema: str, table: str) -> str:
    """Creates a table in an existing schema from a DataFrame and loads its rows."""

def get_resource_stats() -> tuple[int, int]:
    """The last measured resident memory and the memory cap, in megabytes."""

def set_resource_alerts(memory_percent: SupportsFloat | SupportsIndex) -> str:
    """Sets the share of the memory cap above which a warning is printed."""

def check_resources_now() -> str:
    """Measures resident memory against the cap now."""

def save_database(path: str, compress: bool = True, row_group_size: SupportsIndex = 100000) -> str:
    """Saves the whole database as a directory of Parquet files."""

def restore_database(path: str) -> str:
    """Makes a saved directory this thread's database."""

def validate_database() -> list[str]:
    """The catalog's integrity problems, or one line saying there are none."""

def get_database_info() -> str:
    """A description of the database: storage, schemas, tables, rows."""

def list_schemas() -> list[str]:
    """The names of the schemas."""

def list_tables(schema: str) -> list[str]:
    """The names of a schema's tables, sorted."""

def execute_sql_to_pandas(sql: str) -> pandas.DataFrame:
    """Runs one SQL query; its answer comes back as a pandas DataFrame."""

def execute_sql_to_arrow_bytes(sql: str) -> bytes:
    """Runs one SQL query; its answer comes back as the bytes of an Arrow IPC stream."""
