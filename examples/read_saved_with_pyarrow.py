"""Reading a directory that vovovivi's save_database wrote, with pyarrow
alone: every table back as a pyarrow Table with its own column names and
texts, without vovovivi.

    python examples/read_saved_with_pyarrow.py [DIR]

Without DIR it saves a small demo database first and checks that what it
reads equals what the database held.

The directory keeps names and texts once, in two dictionaries, and refers
to them by 64-bit hash everywhere else:
  metadata_dictionary.parquet   hash -> schema, table, column and type names
  data_dictionary.parquet       hash -> the text of every text cell
  grand_table.parquet           a row per schema: its name hash and id
  schema_tables/schema_<schema id>.parquet
                                a row per table of the schema: its name hash and id
  column_definitions/columns_<table id>.parquet
                                a row per column (in declaration order by __row_id__):
                                its name hash and its type name's hash
  column_hash_mappings.parquet  (table id, column name hash) -> column id
  data_tables/table_<table id>.parquet
                                __row_id__ and a field "column_<column id>" per
                                column; a text column holds its texts' hashes
The dictionaries' and the mappings' numbers are unsigned, stored in signed
INT64 fields. The catalog files record their own fields' names in their
footers ("original_column_name_<id>").
"""

import sys
import tempfile
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq


def unsigned(array: pa.ChunkedArray) -> pa.ChunkedArray:
    """The same 64 bits read as unsigned numbers."""
    return pc.cast(array, pa.uint64(), safe=False)


def dictionary(path: Path) -> tuple[pa.ChunkedArray, pa.ChunkedArray]:
    """A dictionary file's hashes and texts, position by position."""
    table = pq.read_table(path)
    return unsigned(table["key"]), table["value"]


def catalog_table(path: Path) -> list[dict]:
    """The rows of a catalog file in row-id order, each field under the name
    its footer records."""
    table = pq.read_table(path)
    prefix = b"original_column_name_"
    names = {
        f"column_{key[len(prefix):].decode()}": value.decode()
        for key, value in (table.schema.metadata or {}).items()
        if key.startswith(prefix)
    }
    renamed = table.rename_columns([names.get(name, name) for name in table.column_names])
    return renamed.sort_by("__row_id__").to_pylist()


def read_saved(directory: Path) -> dict[str, pa.Table]:
    """Every table of the saved directory, keyed "schema.table"."""
    name_hashes, name_texts = dictionary(directory / "metadata_dictionary.parquet")
    names = dict(zip(name_hashes.to_pylist(), name_texts.to_pylist()))
    text_hashes, texts = dictionary(directory / "data_dictionary.parquet")
    mappings = pq.read_table(directory / "column_hash_mappings.parquet")
    column_ids = {
        (table_id, name_hash): column_id
        for table_id, name_hash, column_id in zip(
            *(unsigned(mappings[field]).to_pylist() for field in ("outer_key", "inner_key", "inner_value"))
        )
    }

    tables = {}
    for schema in catalog_table(directory / "grand_table.parquet"):
        schema_file = directory / "schema_tables" / f"schema_{schema['schema_row_id']}.parquet"
        for entry in catalog_table(schema_file):
            table_id = entry["table_row_id"]
            data = pq.read_table(directory / "data_tables" / f"table_{table_id}.parquet")
            columns = {}
            for column in catalog_table(directory / "column_definitions" / f"columns_{table_id}.parquet"):
                cells = data[f"column_{column_ids[table_id, column['column_name_hash']]}"]
                if names[column["column_type_hash"]] == "STRING":
                    cells = pc.take(texts, pc.index_in(cells, value_set=text_hashes))
                columns[names[column["column_name_hash"]]] = cells
            tables[f"{names[schema['schema_name_hash']]}.{names[entry['table_name_hash']]}"] = pa.table(columns)
    return tables


def main() -> None:
    if len(sys.argv) > 1:
        for name, table in read_saved(Path(sys.argv[1])).items():
            print(f"{name}: {table.num_rows} rows\n{table.schema}\n{table.slice(0, 5).to_pylist()}\n")
        return

    from demo_database import save_demo_database

    with tempfile.TemporaryDirectory() as work:
        expected = save_demo_database(f"{work}/saved")
        tables = read_saved(Path(work) / "saved")
    for name, table in tables.items():
        print(f"{name}: {table.num_rows} rows\n{table.schema}\n{table.to_pylist()}\n")
    if {name: table.to_pydict() for name, table in tables.items()} != expected:
        sys.exit(f"read back differently: {expected}")
    print("every table reads back as the database held it")


if __name__ == "__main__":
    main()
