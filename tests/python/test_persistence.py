"""Saving, restoring, validating, describing and listing a database.

The saved files are read independently with pyarrow and duckdb and compared
with the module's own answers; texts of "STRING" columns are looked up in the
saved data dictionary.
"""

import os
import pathlib
import re

import duckdb
import pyarrow as pa
import pyarrow.compute
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

import vovovivi

MAX = 2**64 - 1
INT64_MIN = -(2**63)
COLUMNS = [("i", "INT64", True), ("u", "UINT64", True), ("f", "FLOAT64", True), ("s", "STRING", True)]
ROWS = [
    [("i", 1), ("u", 2), ("f", 0.5), ("s", "one")],
    [("i", INT64_MIN), ("u", MAX), ("s", "two")],
    [("f", -0.0), ("s", "one")],
    [],
]


@pytest.fixture
def database(capfd):
    vovovivi.create_database()
    vovovivi.create_schema("s")
    vovovivi.create_schema("other")
    vovovivi.create_table("s", "t", COLUMNS)
    vovovivi.create_table("s", "bare", [])
    vovovivi.create_table("other", "empty", [("x", "STRING", True)])
    for row in ROWS:
        vovovivi.insert_row("s", "t", row)
    capfd.readouterr()


@pytest.fixture
def saved(database, tmp_path):
    path = tmp_path / "saved"
    vovovivi.save_database(str(path))
    return path


def unsigned(value):
    return None if value is None else value & MAX


def test_save_text_and_layout(database, tmp_path):
    path = tmp_path / "deep" / "er" / "saved"
    text = vovovivi.save_database(str(path), compress=False, row_group_size=5)
    assert text == (
        f"Database saved to '{path}'\n- Files created: 15\n- Schemas saved: 2\n- Tables saved: 3\n"
        "- Total rows: 4\n- Compression: disabled"
    )
    assert sorted(os.listdir(path)) == [
        "column_definitions", "column_hash_mappings.parquet", "data_dictionary.parquet", "data_tables",
        "database_metadata.parquet", "grand_table.parquet", "metadata_dictionary.parquet", "schema_tables",
        "unique_constraints",
    ]
    assert os.listdir(path.parent) == ["saved"]
    facts = pq.read_table(path / "database_metadata.parquet").to_pydict()
    names = {field.name: field for field in pq.read_schema(path / "database_metadata.parquet")}
    footer = pq.read_metadata(path / "database_metadata.parquet").metadata
    key_field = [k.decode()[len("original_column_name_"):] for k, v in footer.items() if v == b"key"][0]
    value_field = [k.decode()[len("original_column_name_"):] for k, v in footer.items() if v == b"value"][0]
    recorded = dict(zip(facts[names["column_" + key_field].name], facts["column_" + value_field]))
    assert recorded["compress"] == "false"
    assert recorded["row_group_size"] == "5"
    assert recorded["total_data_rows"] == "4"
    assert vovovivi.save_database(str(path)).endswith("- Compression: enabled")


def test_every_saved_file_reads_alike_in_pyarrow_and_duckdb(saved):
    dictionary = pq.read_table(saved / "data_dictionary.parquet").to_pydict()
    texts = {unsigned(k): v for k, v in zip(dictionary["key"], dictionary["value"])}
    assert pq.read_metadata(saved / "data_dictionary.parquet").metadata[b"file_type"] == b"data_dictionary"
    files = sorted(saved.rglob("*.parquet"))
    assert len(files) == 15
    for file in files:
        table = pq.read_table(file)
        from_duckdb = duckdb.connect().execute(f"SELECT * FROM read_parquet('{file}')").fetchall()
        from_pyarrow = [tuple(row.values()) for row in table.to_pylist()]
        assert sorted(from_duckdb, key=repr) == sorted(from_pyarrow, key=repr), file

    # The data table of s.t against the module's own answer.
    [data_file] = [f for f in (saved / "data_tables").iterdir() if pq.read_table(f).num_rows == 4]
    parquet_file = pq.ParquetFile(data_file)
    footer = parquet_file.metadata.metadata
    names = {k.decode()[len("original_column_name_"):]: v.decode() for k, v in footer.items()
             if k.startswith(b"original_column_name_")}
    assert footer[b"has_row_ids"] == b"true" and footer[b"row_count"] == b"4" and footer[b"schema_id"] == b"0"
    schema = parquet_file.schema_arrow
    assert schema.names[0] == "__row_id__" and str(schema.field("__row_id__").type) == "int64"
    assert not schema.field("__row_id__").nullable
    types = {names[field.name[len("column_"):]]: str(field.type) for field in schema if field.name != "__row_id__"}
    assert types == {"i": "int64", "u": "uint64", "f": "double", "s": "uint64"}
    ids = [int(field.name[len("column_"):]) for field in schema if field.name != "__row_id__"]
    assert ids == sorted(ids)
    for g in range(parquet_file.metadata.num_row_groups):
        for c in range(parquet_file.metadata.num_columns):
            assert parquet_file.metadata.row_group(g).column(c).compression == "SNAPPY"
    rows = parquet_file.read().sort_by("__row_id__").to_pydict()
    by_name = {names[key[len("column_"):]]: values for key, values in rows.items() if key != "__row_id__"}
    by_name["s"] = [None if h is None else texts[h] for h in by_name["s"]]
    expected = vovovivi.select_as_dict("s", "t")
    assert by_name["i"] == expected["i"]
    assert by_name["u"] == expected["u"]
    assert by_name["s"] == expected["s"]
    assert [repr(x) for x in by_name["f"]] == [repr(x) for x in expected["f"]]
    assert rows["__row_id__"] == sorted(rows["__row_id__"])
    query = f"SELECT count(*) FROM read_parquet('{data_file}') WHERE __row_id__ > 0"
    assert duckdb.connect().execute(query).fetchall() == [(4,)]

    # Files of one kind open together as one dataset.
    for folder, rows_expected in (("schema_tables", 3), ("column_definitions", 5)):
        dataset = ds.dataset(saved / folder, format="parquet")
        assert dataset.to_table().num_rows == rows_expected, folder


def answers():
    """What the thread's database answers about table s.t and its catalog."""
    return {
        "all": vovovivi.select_all("s", "t"),
        "info": vovovivi.get_database_info(),
        "schemas": vovovivi.list_schemas(),
        "tables": vovovivi.list_tables("s"),
        "sql": sorted(vovovivi.execute_sql("SELECT i, u, s FROM s.t WHERE u > 1").splitlines()),
        "count": vovovivi.count_rows("s", "t"),
    }


def test_round_trip_keeps_answers(saved):
    before = answers()
    text = vovovivi.restore_database(str(saved))
    assert text == (
        f"Database restored from '{saved}'\n- Schemas: 2\n- Tables: 3\n- Total rows: 4\n"
        f"- Metadata entries: {before['info'].split('Metadata dictionary: ')[1].split(' ')[0]}\n"
        f"- Data entries: {before['info'].split('Data dictionary: ')[1].split(' ')[0]}"
    )
    after = answers()
    assert after == before
    assert vovovivi.validate_database() == ["Database integrity check passed - no issues found"]
    # The table without columns comes back as it was: it refuses rows with
    # the same text, not with a missing column mapping.
    with pytest.raises(ValueError, match="^Table 's.bare' has no columns: a row cannot be inserted$"):
        vovovivi.insert_row("s", "bare", [])


def test_refused_restores_leave_the_thread_database(saved, tmp_path):
    before = vovovivi.list_tables("s")
    (tmp_path / "plain").write_text("x")
    partial = tmp_path / "partial"
    partial.mkdir()
    (partial / "metadata_dictionary.parquet").write_bytes((saved / "metadata_dictionary.parquet").read_bytes())
    cases = [
        (tmp_path / "missing", f"Path does not exist: {tmp_path / 'missing'}"),
        (tmp_path / "plain", f'Failed to restore database: InternalError("Not a directory: \\"{tmp_path / "plain"}\\"")'),
        (partial, 'Failed to restore database: InternalError("Missing file: data_dictionary.parquet")'),
    ]
    for path, message in cases:
        with pytest.raises(ValueError) as error:
            vovovivi.restore_database(str(path))
        assert str(error.value) == message
        assert vovovivi.list_tables("s") == before


def test_a_file_size_limit_midway_through_a_large_file(tmp_path, run_python):
    # The table's data file outgrows the write buffer, so the limit strikes
    # while the file is being written, not when it is closed: the save is
    # refused with the system's text, says nothing more on stderr, and leaves
    # the previous save as it was.
    target = tmp_path / "saved"
    child = run_python(
        f"""
        import resource, signal
        import numpy, pandas
        import vovovivi
        vovovivi.create_memory_database()
        vovovivi.create_schema("s")
        vovovivi.save_database({str(target)!r})
        rows = 50_000
        frame = pandas.DataFrame({{"i": numpy.arange(rows, dtype="int64"), "f": numpy.arange(rows) / 3.0}})
        vovovivi.from_pandas(frame, "s", "big")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        try:
            vovovivi.save_database({str(target)!r})
        except ValueError as error:
            print("refused:", error)
        """
    )
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    refusals = [line for line in child.stdout.splitlines() if line.startswith("refused:")]
    assert len(refusals) == 1
    assert re.fullmatch(
        r'refused: Failed to save database: InternalError\("Failed to save data table \d+: '
        r'Parquet\(\\"IOError: Error writing bytes to file\. Detail: \[errno 27\] File too large\\"\)"\)',
        refusals[0],
    ), refusals[0]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["saved"]
    vovovivi.restore_database(str(target))
    assert vovovivi.list_tables("s") == []


def test_a_save_without_a_data_file_is_refused(saved):
    [data_file] = [f for f in (saved / "data_tables").iterdir() if pq.read_table(f).num_rows == 4]
    table_id = int(data_file.name[len("table_"):-len(".parquet")])
    data_file.unlink()
    before = vovovivi.select_all("s", "t")
    with pytest.raises(ValueError) as error:
        vovovivi.restore_database(str(saved))
    assert str(error.value) == refusal(
        f"Failed to restore: Schema references table {table_id} which doesn't exist in storage "
        f"(data_tables/table_{table_id}.parquet)")
    assert vovovivi.select_all("s", "t") == before


def test_listings(capfd):
    vovovivi.create_database()
    assert vovovivi.list_schemas() == []
    assert vovovivi.get_database_info().splitlines()[2] == "- Schemas: 0 ()"
    assert vovovivi.validate_database() == ["Database integrity check passed - no issues found"]
    vovovivi.create_schema("s")
    vovovivi.create_schema("e")
    for name in ("b", "a", "C"):
        vovovivi.create_table("s", name, [("x", "INT64", True)])
    assert vovovivi.list_tables("s") == ["C", "a", "b"]
    assert vovovivi.list_tables("e") == []
    assert sorted(vovovivi.list_schemas()) == ["e", "s"]
    with pytest.raises(ValueError, match=re.escape('Failed to list tables: SchemaNotFound("nope")')):
        vovovivi.list_tables("nope")


def test_arguments_and_empty_slots(saved, tmp_path, in_new_thread):
    with pytest.raises(TypeError):
        vovovivi.save_database(str(tmp_path / "x"), compress=1)
    with pytest.raises(TypeError):
        vovovivi.save_database(str(tmp_path / "x"), compress=None)
    with pytest.raises(TypeError):
        vovovivi.save_database(str(tmp_path / "x"), row_group_size=None)
    with pytest.raises(OverflowError):
        vovovivi.save_database(str(tmp_path / "x"), row_group_size=-1)
    assert "Files created" in vovovivi.save_database(str(tmp_path / "x"), True, 2**64 - 1)
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValueError) as error:
        vovovivi.save_database(str(tmp_path / "file"))
    assert str(error.value) == (
        'Failed to save database: InternalError("Failed to create directory: File exists (os error 17)")')
    with pytest.raises(ValueError, match="^Failed to create directory: Invalid argument"):
        vovovivi.save_database("a\0b")

    expectations = {
        "save": (lambda: vovovivi.save_database(str(tmp_path / "y")),
                 "No database created. Call create_database() first"),
        "validate": (vovovivi.validate_database,
                     "No database loaded. Call create_database() or restore_database() first"),
        "info": (vovovivi.get_database_info, "No database loaded"),
        "schemas": (vovovivi.list_schemas, "No database loaded"),
        "tables": (lambda: vovovivi.list_tables("s"), "No database loaded"),
    }
    for name, (call, message) in expectations.items():
        outcome = in_new_thread(call)
        assert isinstance(outcome.get("error"), ValueError), name
        assert str(outcome["error"]) == message, name


def test_restore_in_a_new_thread_and_the_monitor(saved, capfd, in_new_thread):
    def fresh():
        vovovivi.restore_database(str(saved))
        return vovovivi.get_resource_stats()[1], vovovivi.list_tables("s")

    assert in_new_thread(fresh)["result"] == (32768, ["bare", "t"])

    def kept():
        vovovivi.create_database(memory_cap_mb=1024)
        vovovivi.restore_database(str(saved))
        return vovovivi.get_resource_stats()[1]

    assert in_new_thread(kept)["result"] == 1024


def refusal(text):
    """The ValueError text of a refused restore whose database error has this text."""
    return 'Failed to restore database: InternalError("' + text.replace("\\", "\\\\").replace('"', '\\"') + '")'


def rewrite_column(data_file, name, change):
    """Rewrites the data file with the column shown as `name` replaced by change(column)."""
    table = pq.read_table(data_file)
    footer = table.schema.metadata
    [field] = [k.decode()[len("original_column_name_"):] for k, v in footer.items()
               if k.startswith(b"original_column_name_") and v == name.encode()]
    index = table.schema.get_field_index("column_" + field)
    table = table.set_column(index, "column_" + field, change(table.column(index)))
    pq.write_table(table.replace_schema_metadata(footer), data_file)


@pytest.mark.parametrize(
    "name, change, fault",
    [
        ("i", lambda c: c.cast(pa.float64(), safe=False), "holds Float64 cells where its definition says INT64"),
        ("u", lambda c: c.cast(pa.int64(), safe=False), "holds Int64 cells where its definition says UINT64"),
        ("f", lambda c: c.cast(pa.int64(), safe=False), "holds Int64 cells where its definition says FLOAT64"),
        ("s", lambda c: c.cast(pa.string()), "holds String cells where its definition says STRING"),
        ("s", lambda c: pa.array([12345 if v is not None else None for v in c.to_pylist()], pa.uint64()),
         "holds the text hash 12345, which is not in the data dictionary"),
    ],
)
def test_restore_refuses_cells_that_break_their_definitions(saved, name, change, fault):
    [data_file] = [f for f in (saved / "data_tables").iterdir() if pq.read_table(f).num_rows == 4]
    rewrite_column(data_file, name, change)
    before = vovovivi.select_all("s", "t")
    with pytest.raises(ValueError) as error:
        vovovivi.restore_database(str(saved))
    assert str(error.value) == refusal(
        f"Failed to restore: Column '{name}' of table 's.t' {fault} (data_tables/{data_file.name})")
    assert vovovivi.select_all("s", "t") == before


def test_restore_refuses_a_text_missing_from_the_data_dictionary(saved):
    path = saved / "data_dictionary.parquet"
    dictionary = pq.read_table(path)
    kept = dictionary.filter(pa.compute.not_equal(dictionary.column("value"), "two"))
    pq.write_table(kept.replace_schema_metadata(dictionary.schema.metadata), path)
    two = [k for k, v in zip(dictionary.column("key").to_pylist(), dictionary.column("value").to_pylist())
           if v == "two"][0] & MAX
    [data_file] = [f for f in (saved / "data_tables").iterdir() if pq.read_table(f).num_rows == 4]
    with pytest.raises(ValueError) as error:
        vovovivi.restore_database(str(saved))
    assert str(error.value) == refusal(
        f"Failed to restore: Column 's' of table 's.t' holds the text hash {two}, which is not in the data "
        f"dictionary (data_tables/{data_file.name})")


# ---- Saves that are not one whole save ----

@pytest.fixture
def two_schemas(tmp_path, capfd):
    """A save of default.t(a BIGINT, s VARCHAR) and other.u(k DOUBLE, w BIGINT UNSIGNED), and where its parts lie."""
    vovovivi.create_database()
    vovovivi.execute_sql("CREATE TABLE t (a BIGINT, s VARCHAR)")
    vovovivi.execute_sql("CREATE TABLE other.u (k DOUBLE, w BIGINT UNSIGNED)")
    vovovivi.execute_sql("INSERT INTO t (a, s) VALUES (1, 'x'), (2, NULL)")
    vovovivi.execute_sql("INSERT INTO other.u (k, w) VALUES (0.5, 7)")
    path = tmp_path / "saved"
    vovovivi.save_database(str(path))
    capfd.readouterr()
    dictionary = pq.read_table(path / "metadata_dictionary.parquet").to_pydict()
    hashes = {text: unsigned(key) for key, text in zip(dictionary["key"], dictionary["value"])}

    def field_of(file, name):
        footer = pq.read_metadata(file).metadata
        [field] = [k.decode()[len("original_column_name_"):] for k, v in footer.items()
                   if k.startswith(b"original_column_name_") and v == name.encode()]
        return "column_" + field

    def table_id(column):
        [file] = [f for f in (path / "data_tables").iterdir() if column.encode() in pq.read_metadata(f).metadata.values()]
        return int(file.stem[len("table_"):])

    def schema_id(table):
        for file in (path / "schema_tables").iterdir():
            if table in pq.read_table(file, columns=[field_of(file, "table_row_id")]).column(0).to_pylist():
                return int(file.stem[len("schema_"):])

    parts = {"path": path, "hashes": hashes, "field_of": field_of, "t": table_id("a"), "u": table_id("k")}
    parts["default"] = schema_id(parts["t"])
    parts["other"] = schema_id(parts["u"])
    return parts


def rewrite_file(file, change):
    table = pq.read_table(file)
    metadata = table.schema.metadata
    pq.write_table(change(table).replace_schema_metadata(metadata), file)


def set_cells(table, field, values):
    index = table.schema.get_field_index(field)
    return table.set_column(index, table.schema.field(index).with_nullable(True),
                            pa.array(values, table.column(index).type))


def drop_entry(parts, name):
    key = parts["hashes"][name]
    rewrite_file(parts["path"] / "metadata_dictionary.parquet",
                 lambda table: table.filter(pa.compute.not_equal(table.column("value"), name)))
    return key


def swap_grand_and_facts(p):
    grand, facts = p["path"] / "grand_table.parquet", p["path"] / "database_metadata.parquet"
    grand_bytes = grand.read_bytes()
    grand.write_bytes(facts.read_bytes())
    facts.write_bytes(grand_bytes)
    return "Invalid database metadata file: it is not a table of the texts key and value"


def null_table_row_ids(p):
    file = p["path"] / "schema_tables" / f"schema_{p['default']}.parquet"
    rewrite_file(file, lambda table: set_cells(table, p["field_of"](file, "table_row_id"), [None] * table.num_rows))
    return (f"Failed to restore: The schema table of schema 'default': its column table_row_id is null in 1 row "
            f"(schema_tables/{file.name})")


def definition_row_missing(p):
    file = p["path"] / "column_definitions" / f"columns_{p['t']}.parquet"
    field = p["field_of"](file, "column_name_hash")
    table = pq.read_table(file)
    kept = table.filter(pa.compute.not_equal(table.column(field), pa.scalar(p["hashes"]["a"], pa.uint64())))
    # The footer's row count made to agree, as a careful forger would.
    pq.write_table(kept.replace_schema_metadata({**table.schema.metadata, b"row_count": b"1"}), file)
    return (f"Failed to restore: Table 'default.t' holds a column 'a' that has no definition "
            f"(data_tables/table_{p['t']}.parquet)")


def definition_row_missing_from_its_count(p):
    file = p["path"] / "column_definitions" / f"columns_{p['t']}.parquet"
    rewrite_file(file, lambda table: table.slice(1))
    return f"Failed to restore: column_definitions/{file.name} holds 1 row where its footer declares 2"


def definitions_deleted(p):
    (p["path"] / "column_definitions" / f"columns_{p['t']}.parquet").unlink()
    return (f"Failed to restore: Table 'default.t' has no column definitions "
            f"(column_definitions/columns_{p['t']}.parquet)")


def column_name_missing(p):
    key = drop_entry(p, "a")
    return (f"Failed to restore: The name hash {key} of a column of table 'default.t' is not in the metadata "
            f"dictionary (metadata_dictionary.parquet)")


def table_name_missing(p):
    key = drop_entry(p, "u")
    return (f"Failed to restore: The name hash {key} of table {p['u']} of schema 'other' is not in the metadata "
            f"dictionary (metadata_dictionary.parquet)")


def text_defined_as_unsigned(p):
    file = p["path"] / "column_definitions" / f"columns_{p['t']}.parquet"
    names, types = p["field_of"](file, "column_name_hash"), p["field_of"](file, "column_type_hash")

    def change(table):
        rows = table.column(names).to_pylist()
        return set_cells(table, types, [p["hashes"]["UINT64"] if name == p["hashes"]["s"] else kind
                                        for name, kind in zip(rows, table.column(types).to_pylist())])

    rewrite_file(file, change)
    return (f"Failed to restore: Column 's' of table 'default.t' is declared \"STRING\" in its data file where its "
            f"definition says UINT64 (data_tables/table_{p['t']}.parquet)")


def data_file_linked(p):
    file = p["path"] / "data_tables" / f"table_{p['t']}.parquet"
    outside = p["path"].parent / "outside.parquet"
    file.rename(outside)
    file.symlink_to(outside)
    return f'Failed to restore data table {p["t"]}: Io("Is a symbolic link")'


def field_as(arrow_type, parquet_name):
    def forge(p):
        file = p["path"] / "data_tables" / f"table_{p['t']}.parquet"
        field = p["field_of"](file, "a")
        rewrite_file(file, lambda table: table.set_column(table.schema.get_field_index(field), field,
                                                          table.column(field).cast(arrow_type)))
        return (f"Failed to restore: Column 'a' of table 'default.t' is stored as {parquet_name}, which no column "
                f"type reads (data_tables/{file.name})")

    forge.__name__ = f"field_as_{parquet_name}"
    return forge


@pytest.mark.parametrize("forge", [
    swap_grand_and_facts, null_table_row_ids, definition_row_missing, definition_row_missing_from_its_count,
    definitions_deleted, column_name_missing,
    table_name_missing, text_defined_as_unsigned, data_file_linked, field_as(pa.int32(), "INT32"),
    field_as(pa.bool_(), "BOOLEAN"),
], ids=lambda forge: forge.__name__)
def test_a_save_that_is_not_one_whole_save_is_refused_by_name(two_schemas, forge):
    before = vovovivi.select_all("default", "t")
    text = forge(two_schemas)
    with pytest.raises(ValueError) as error:
        vovovivi.restore_database(str(two_schemas["path"]))
    assert str(error.value) == refusal(text)
    assert vovovivi.select_all("default", "t") == before
    assert vovovivi.validate_database() == ["Database integrity check passed - no issues found"]


def test_a_save_whose_data_files_record_no_types_restores_whole(two_schemas):
    # Saves written before data files recorded their columns' types still
    # restore, checked on their cells; a file that records some types must
    # record every column's.
    vovovivi.restore_database(str(two_schemas["path"]))
    expected = {name: vovovivi.select_all(*name.split(".")) for name in ("default.t", "other.u")}
    data_files = sorted((two_schemas["path"] / "data_tables").iterdir())
    for file in data_files:
        table = pq.read_table(file)
        footer = {k: v for k, v in table.schema.metadata.items() if not k.startswith(b"column_type_")}
        assert len(footer) < len(table.schema.metadata)
        pq.write_table(table.replace_schema_metadata(footer), file)
    vovovivi.create_database()
    vovovivi.restore_database(str(two_schemas["path"]))
    assert {name: vovovivi.select_all(*name.split(".")) for name in expected} == expected
    assert vovovivi.validate_database() == ["Database integrity check passed - no issues found"]
