"""A small database saved for the examples that read a saved directory back
when they are given none: texts with accents and a NULL, doubles, an
UNSIGNED 64-bit value too large for a signed one, and two schemas."""

import vovovivi


def save_demo_database(directory: str) -> dict[str, dict[str, list]]:
    """Creates the demo database on this thread, saves it to directory and
    returns every table as select_as_dict gives it, keyed "schema.table"."""
    vovovivi.create_database()
    vovovivi.execute_sql("CREATE TABLE people (id BIGINT, name VARCHAR, city VARCHAR, score DOUBLE)")
    vovovivi.execute_sql(
        "INSERT INTO people VALUES (1, 'Ada', 'Zürich', 91.5), (2, 'Grace', NULL, 78.25), (3, 'Zoë', 'Zürich', 64.0)"
    )
    vovovivi.create_schema("stock")
    vovovivi.create_table("stock", "parts", [("serial", "UINT64", False), ("label", "STRING", True)])
    vovovivi.insert_row("stock", "parts", [("serial", 2**64 - 1), ("label", "bolt, M6")])
    vovovivi.insert_row("stock", "parts", [("serial", 7)])
    vovovivi.save_database(directory)
    return {
        f"{schema}.{table}": vovovivi.select_as_dict(schema, table)
        for schema in vovovivi.list_schemas()
        for table in vovovivi.list_tables(schema)
    }
