"""Querying a directory that vovovivi's save_database wrote, with duckdb: one
view per saved table, named "schema"."table", with its own column names and
texts, without vovovivi.

    python examples/read_saved_with_duckdb.py [DIR]

Without DIR it saves a small demo database first and checks that the views
hold what the database held. The directory's layout is described in
read_saved_with_pyarrow.py: names and texts stand in two dictionaries and
everything else refers to them by unsigned 64-bit hash (stored in signed
INT64 fields where the file has no unsigned type).
"""

import collections
import sys
import tempfile
from pathlib import Path

import duckdb


def literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def identifier(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def catalog(con: duckdb.DuckDBPyConnection, path: Path) -> str:
    """A catalog file as a SQL table expression, each field under the name
    its footer records."""
    prefix = "original_column_name_"
    fields = con.execute(
        "SELECT decode(key), decode(value) FROM parquet_kv_metadata(?) WHERE starts_with(decode(key), ?)",
        [str(path), prefix],
    ).fetchall()
    renamed = ", ".join(f"column_{key.removeprefix(prefix)} AS {identifier(name)}" for key, name in fields)
    return f"(SELECT __row_id__, {renamed} FROM read_parquet({literal(str(path))}))"


def create_views(con: duckdb.DuckDBPyConnection, directory: Path) -> list[str]:
    """Creates a view per saved table and returns their names, "schema"."table"."""
    con.execute("CREATE MACRO unsigned(x) AS ((x::HUGEINT + 18446744073709551616) % 18446744073709551616)::UBIGINT")
    for name, file in (("names", "metadata_dictionary"), ("texts", "data_dictionary")):
        path = literal(str(directory / f"{file}.parquet"))
        con.execute(f"CREATE TABLE {name} AS SELECT unsigned(key) AS hash, value AS text FROM read_parquet({path})")
    mappings = literal(str(directory / "column_hash_mappings.parquet"))
    con.execute(
        "CREATE TABLE column_ids AS SELECT unsigned(outer_key) AS table_id, unsigned(inner_key) AS name_hash, "
        f"unsigned(inner_value) AS column_id FROM read_parquet({mappings})"
    )

    views = []
    schemas = con.execute(
        f"SELECT n.text, g.schema_row_id FROM {catalog(con, directory / 'grand_table.parquet')} g "
        "JOIN names n ON n.hash = g.schema_name_hash"
    ).fetchall()
    for schema_name, schema_id in schemas:
        con.execute(f"CREATE SCHEMA IF NOT EXISTS {identifier(schema_name)}")
        schema_file = directory / "schema_tables" / f"schema_{schema_id}.parquet"
        tables = con.execute(
            f"SELECT n.text, t.table_row_id FROM {catalog(con, schema_file)} t "
            "JOIN names n ON n.hash = t.table_name_hash"
        ).fetchall()
        for table_name, table_id in tables:
            columns = con.execute(
                "SELECT n.text, type.text, m.column_id "
                f"FROM {catalog(con, directory / 'column_definitions' / f'columns_{table_id}.parquet')} c "
                "JOIN names n ON n.hash = c.column_name_hash JOIN names type ON type.hash = c.column_type_hash "
                "JOIN column_ids m ON m.table_id = ? AND m.name_hash = c.column_name_hash ORDER BY c.__row_id__",
                [table_id],
            ).fetchall()
            selected = ", ".join(
                f"(SELECT text FROM texts WHERE hash = column_{column_id}) AS {identifier(name)}"
                if type_name == "STRING"
                else f"column_{column_id} AS {identifier(name)}"
                for name, type_name, column_id in columns
            )
            view = f"{identifier(schema_name)}.{identifier(table_name)}"
            data = literal(str(directory / "data_tables" / f"table_{table_id}.parquet"))
            con.execute(f"CREATE VIEW {view} AS SELECT {selected} FROM read_parquet({data})")
            views.append(view)
    return views


def rows_per_data_file(con: duckdb.DuckDBPyConnection, directory: Path) -> dict[str, int]:
    """Rows of every data file in one glob read. The files have different
    fields, so the read needs union_by_name."""
    pattern = literal(str(directory / "data_tables" / "*.parquet"))
    return dict(
        con.execute(
            "SELECT parse_filename(filename, true), count(*) "
            f"FROM read_parquet({pattern}, union_by_name = true, filename = true) GROUP BY ALL"
        ).fetchall()
    )


def main() -> None:
    con = duckdb.connect()
    if len(sys.argv) > 1:
        directory = Path(sys.argv[1])
        for view in create_views(con, directory):
            print(f"{view}: {con.sql(f'SELECT count(*) FROM {view}').fetchall()[0][0]} rows")
            print(con.sql(f"SELECT * FROM {view} LIMIT 5"))
        print("rows per data file:", rows_per_data_file(con, directory))
        return

    from demo_database import save_demo_database

    with tempfile.TemporaryDirectory() as work:
        directory = Path(work) / "saved"
        expected = save_demo_database(str(directory))
        views = create_views(con, directory)
        held = {}
        for view in views:
            print(f"{view}:")
            print(con.sql(f"SELECT * FROM {view}"))
            relation = con.sql(f"SELECT * FROM {view}")
            held[view] = (relation.columns, collections.Counter(relation.fetchall()))
        print("rows per data file:", rows_per_data_file(con, directory))
    for name, columns in expected.items():
        schema, table = name.split(".")
        view = f"{identifier(schema)}.{identifier(table)}"
        if held.get(view) != (list(columns), collections.Counter(zip(*columns.values()))):
            sys.exit(f"{view} reads back differently: {held.get(view)} instead of {columns}")
    if len(held) != len(expected):
        sys.exit(f"views {sorted(held)} for the tables {sorted(expected)}")
    print("every view holds what the database held")


if __name__ == "__main__":
    main()
