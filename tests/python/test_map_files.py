"""The string map and nested map files, as pyarrow reads them.

The test-only program write_map_files writes sample files with the engine's
writers; pyarrow's Parquet reader judges their schema, compression, rows and
footer independently of the engine's own reader.
"""

import re
import subprocess

import pyarrow.parquet as pq
import pytest

MAX = 2**64 - 1
TOP = 2**63


@pytest.fixture
def map_dir(test_tool, tmp_path):
    subprocess.run([str(test_tool("write_map_files")), str(tmp_path)], check=True, timeout=120)
    return tmp_path


def message_name(schema):
    match = re.search(r"^required group field_id=-?\d+ (\S+) \{", str(schema), re.MULTILINE)
    assert match, str(schema)
    return match.group(1)


def unsigned(values):
    return [v & MAX for v in values]


def check_layout(path, message, columns):
    """Schema, REQUIRED leaves without nesting, and Snappy in every column chunk."""
    parquet_file = pq.ParquetFile(path)
    schema = parquet_file.schema
    assert message_name(schema) == message
    assert schema.names == [name for name, _, _ in columns]
    for i, (name, physical, logical) in enumerate(columns):
        column = schema.column(i)
        assert column.physical_type == physical, name
        assert str(column.logical_type) == logical, name
        assert column.max_definition_level == 0, name
        assert column.max_repetition_level == 0, name
        assert re.search(rf"^\s*required \S+ field_id=-?\d+ {name}\b", str(schema), re.MULTILINE), name
    metadata = parquet_file.metadata
    for g in range(metadata.num_row_groups):
        for c in range(metadata.num_columns):
            assert metadata.row_group(g).column(c).compression == "SNAPPY"
    return parquet_file


STRING_COLUMNS = [("key", "INT64", "None"), ("value", "BYTE_ARRAY", "String")]
NESTED_COLUMNS = [(name, "INT64", "None") for name in ("outer_key", "inner_key", "inner_value")]


def test_string_map_file(map_dir):
    parquet_file = check_layout(map_dir / "string_map.parquet", "hashmap_u64_string", STRING_COLUMNS)
    assert parquet_file.metadata.num_row_groups == 1
    table = parquet_file.read()
    keys = table.column("key").to_pylist()
    # Keys of 2^63 and more are stored as negative INT64 and sort last.
    assert keys == [0, 1, 5, -(2**63), -1]
    assert unsigned(keys) == [0, 1, 5, TOP, MAX]
    assert table.column("value").to_pylist() == ["", "one", "fünf", "Grüße, 世界 ✓", "max"]
    assert list(pq.read_schema(map_dir / "string_map.parquet").metadata.items()) == [
        (b"file_type", b"metadata_dictionary"),
        (b"entries_count", b"5"),
        (b"database_version", b"1.0"),
    ]


def test_empty_string_map_file_has_schema_and_footer_but_no_row_group(map_dir):
    path = map_dir / "empty_string_map.parquet"
    parquet_file = check_layout(path, "hashmap_u64_string", STRING_COLUMNS)
    assert parquet_file.metadata.num_row_groups == 0
    assert parquet_file.metadata.num_rows == 0
    assert list(pq.read_schema(path).metadata.items()) == [
        (b"file_type", b"data_dictionary"),
        (b"entries_count", b"0"),
    ]


def test_nested_map_file(map_dir):
    parquet_file = check_layout(map_dir / "nested_map.parquet", "nested_hashmap", NESTED_COLUMNS)
    assert parquet_file.metadata.num_row_groups == 1
    table = parquet_file.read()
    rows = list(
        zip(*(unsigned(table.column(name).to_pylist()) for name in ("outer_key", "inner_key", "inner_value")))
    )
    # The outer key 7 has an empty inner map and gives no row.
    assert rows == [(1, 5, 5), (2, 3, 4), (2, 9, 1), (MAX, 0, 0), (MAX, TOP, MAX)]
    assert list(pq.read_schema(map_dir / "nested_map.parquet").metadata.items()) == [
        (b"file_type", b"column_hash_mappings"),
        (b"table_count", b"4"),
    ]


def test_nested_map_file_without_footer_list(map_dir):
    path = map_dir / "nested_map_no_footer.parquet"
    parquet_file = check_layout(path, "nested_hashmap", NESTED_COLUMNS)
    assert parquet_file.metadata.metadata is None
    assert parquet_file.read().to_pydict() == {"outer_key": [3], "inner_key": [4], "inner_value": [5]}
