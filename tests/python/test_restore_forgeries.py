"""Restores of forged save directories: each is refused, leaving the thread's
database as it was, or gives exactly the database that was saved, which then
validates.

Saves of random schemas (several schemas and tables, columns of every type,
nulls, a few rows) are forged at random, one kind or several together: files
swapped, truncated, deleted or replaced by links, folders deleted, catalog
columns nulled, rows dropped or repeated, dictionary entries dropped or
rewritten, definition types, data field types and mappings rewritten, fields
added. VOVOVIVI_FORGERIES sets how many forged directories to try (a few
hundred by default); VOVOVIVI_FORGERY_SEED the first seed.
"""

import os
import pathlib
import random
import shutil

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import vovovivi

MASK = 2**64 - 1
TYPES = ["INT64", "UINT64", "FLOAT64", "STRING"]
PASSED = ["Database integrity check passed - no issues found"]


def name_hash(text):
    """The engine's name hash: SipHash-2-4 with an all-zero key over the UTF-8 bytes."""
    data = text.encode()
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & MASK

    def rounds(n):
        nonlocal v0, v1, v2, v3
        for _ in range(n):
            v0 = (v0 + v1) & MASK
            v1 = rotl(v1, 13) ^ v0
            v0 = rotl(v0, 32)
            v2 = (v2 + v3) & MASK
            v3 = rotl(v3, 16) ^ v2
            v0 = (v0 + v3) & MASK
            v3 = rotl(v3, 21) ^ v0
            v2 = (v2 + v1) & MASK
            v1 = rotl(v1, 17) ^ v2
            v2 = rotl(v2, 32)

    whole = len(data) - len(data) % 8
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, whole, 8)]
    blocks.append(((len(data) & 0xFF) << 56) | int.from_bytes(data[whole:], "little"))
    for m in blocks:
        v3 ^= m
        rounds(2)
        v0 ^= m
    v2 ^= 0xFF
    rounds(4)
    return v0 ^ v1 ^ v2 ^ v3


def signed(value):
    return value - 2**64 if value >= 2**63 else value


def test_name_hash_is_the_engines():
    # The documented hashes of two column names of the saved facts table.
    assert name_hash("key") == 0x6A3AB4165861BF49
    assert name_hash("value") == 0xF3761BA595D4B7E4


# ---- Random databases ----

def random_value(rng, kind):
    if kind == "INT64":
        return rng.choice([0, -1, 2**63 - 1, -(2**63), rng.randrange(-1000, 1000)])
    if kind == "UINT64":
        return rng.choice([0, 2**64 - 1, 2**63, rng.randrange(10**6)])
    if kind == "FLOAT64":
        return rng.choice([0.5, -0.0, 1e300, -2.25, float(rng.randrange(100))])
    return rng.choice(["", "a", "héllo", "x y", "None", str(rng.randrange(50))])


def build_random_database(rng, capfd):
    """A new thread database of random schemas and tables."""
    vovovivi.create_database()
    for s in range(rng.randint(1, 3)):
        schema = f"s{s}"
        vovovivi.create_schema(schema)
        for t in range(rng.randint(1, 3)):
            columns = [(f"c{c}", rng.choice(TYPES), rng.random() < 0.5) for c in range(rng.randint(0, 4))]
            vovovivi.create_table(schema, f"t{t}", columns)
            if not columns:
                continue
            for _ in range(rng.randint(0, 4)):
                # A column left out of a row is null there.
                row = [(name, random_value(rng, kind)) for name, kind, _ in columns if rng.random() < 0.75]
                vovovivi.insert_row(schema, f"t{t}", row)
    capfd.readouterr()


def content():
    """Every schema, table, column type and row of the thread's database."""
    out = []
    for schema in sorted(vovovivi.list_schemas()):
        for table in vovovivi.list_tables(schema):
            try:
                cells = vovovivi.select_as_dict(schema, table)
            except ValueError as error:
                out.append((schema, table, "error", str(error)))
                continue
            types = None
            if cells:
                try:
                    stream = vovovivi.execute_sql_to_arrow_bytes(f"SELECT * FROM {schema}.{table}")
                    types = [(field.name, str(field.type)) for field in pa.ipc.open_stream(stream).schema]
                except ValueError as error:
                    types = str(error)
            rows = sorted(repr(row) for row in zip(*cells.values()))
            out.append((schema, table, list(cells), types, rows, vovovivi.count_rows(schema, table)))
    return out


# ---- Forgeries ----

def parquet_files(root):
    return sorted(p for p in root.rglob("*.parquet") if p.is_file() and not p.is_symlink())


def table_files(root):
    maps = {"metadata_dictionary.parquet", "data_dictionary.parquet", "column_hash_mappings.parquet"}
    return [p for p in parquet_files(root) if p.name not in maps]


def files_in(root, folder):
    return sorted((root / folder).glob("*.parquet")) if (root / folder).is_dir() else []


def rewrite(path, table, metadata):
    pq.write_table(table.replace_schema_metadata(metadata), path)


def read(path):
    table = pq.read_table(path)
    return table, table.schema.metadata


def swap_files(root, rng):
    files = parquet_files(root)
    if len(files) < 2:
        return None
    a, b = rng.sample(files, 2)
    bytes_a = a.read_bytes()
    a.write_bytes(b.read_bytes())
    b.write_bytes(bytes_a)
    return f"swap {a.relative_to(root)} {b.relative_to(root)}"


def null_catalog_column(root, rng):
    files = [root / "grand_table.parquet"] + files_in(root, "schema_tables") + files_in(root, "column_definitions")
    path = rng.choice(files)
    table, metadata = read(path)
    if table.num_rows == 0:
        return None
    index = rng.randrange(1, table.num_columns)
    everywhere = rng.random() < 0.5
    values = table.column(index).to_pylist()
    values = [None if everywhere or rng.random() < 0.5 else v for v in values]
    table = table.set_column(index, table.schema.field(index).with_nullable(True),
                             pa.array(values, table.column(index).type))
    rewrite(path, table, metadata)
    return f"null {table.schema.names[index]} of {path.relative_to(root)}"


def drop_row(root, rng):
    path = rng.choice(table_files(root))
    table, metadata = read(path)
    if table.num_rows == 0:
        return None
    gone = rng.randrange(table.num_rows)
    rewrite(path, table.take([i for i in range(table.num_rows) if i != gone]), metadata)
    return f"drop row {gone} of {path.relative_to(root)}"


def delete_entry(root, rng):
    entries = parquet_files(root) + [p for p in root.iterdir() if p.is_dir()]
    path = rng.choice(entries)
    if path.is_dir():
        shutil.rmtree(path)
    else:
        path.unlink()
    return f"delete {path.relative_to(root)}"


def dictionary_file(root, rng):
    return root / rng.choice(["metadata_dictionary.parquet", "data_dictionary.parquet"])


def drop_dictionary_entry(root, rng):
    path = dictionary_file(root, rng)
    table, metadata = read(path)
    if table.num_rows == 0:
        return None
    gone = rng.randrange(table.num_rows)
    rewrite(path, table.take([i for i in range(table.num_rows) if i != gone]), metadata)
    return f"drop entry {table.column('value')[gone]} of {path.name}"


def rename_dictionary_entry(root, rng):
    path = dictionary_file(root, rng)
    table, metadata = read(path)
    if table.num_rows == 0:
        return None
    at = rng.randrange(table.num_rows)
    values = table.column("value").to_pylist()
    values[at] = values[at] + "x"
    rewrite(path, table.set_column(1, "value", pa.array(values, pa.string())), metadata)
    return f"rename entry {at} of {path.name}"


def add_metadata_name(root, text):
    path = root / "metadata_dictionary.parquet"
    table, metadata = read(path)
    if text in table.column("value").to_pylist():
        return
    keys = table.column("key").to_pylist() + [signed(name_hash(text))]
    values = table.column("value").to_pylist() + [text]
    rewrite(path, pa.table({"key": pa.array(keys, pa.int64()), "value": pa.array(values, pa.string())}), metadata)


def rewrite_definition_type(root, rng):
    files = [p for p in files_in(root, "column_definitions") if pq.read_metadata(p).num_rows > 0]
    if not files:
        return None
    path = rng.choice(files)
    table, metadata = read(path)
    field = [f for f in table.schema.names if metadata.get(b"original_column_name_" + f[7:].encode()) ==
             b"column_type_hash"][0]
    index = table.schema.get_field_index(field)
    at = rng.randrange(table.num_rows)
    values = table.column(index).to_pylist()
    # Texts and unsigned numbers are both stored as unsigned cells: the
    # rewrite that only the data file's own record of its types shows.
    twins = {name_hash("STRING"): "UINT64", name_hash("UINT64"): "STRING"}
    new_type = twins[values[at]] if values[at] in twins and rng.random() < 0.5 else rng.choice(TYPES + ["TEXT"])
    if rng.random() < 0.8:
        add_metadata_name(root, new_type)
    values[at] = name_hash(new_type)
    rewrite(path, table.set_column(index, table.schema.field(index), pa.array(values, pa.uint64())), metadata)
    return f"type of row {at} of {path.relative_to(root)} to {new_type}"


def link_data_file(root, rng):
    files = files_in(root, "data_tables")
    if not files:
        return None
    path = rng.choice(files)
    outside = root.parent / f"outside-{rng.randrange(10**9)}"
    outside.mkdir()
    target = outside / path.name
    shutil.copyfile(rng.choice(files), target)
    path.unlink()
    path.symlink_to(target)
    return f"link {path.relative_to(root)}"


def data_columns(path):
    table, metadata = read(path)
    return table, metadata, [i for i, name in enumerate(table.schema.names) if name != "__row_id__"]


def rewrite_field_type(root, rng):
    candidates = [p for p in files_in(root, "data_tables") if len(pq.read_schema(p).names) > 1]
    if not candidates:
        return None
    path = rng.choice(candidates)
    table, metadata, columns = data_columns(path)
    index = rng.choice(columns)
    column = table.column(index)
    for target in rng.sample([pa.int32(), pa.bool_(), pa.float64(), pa.int64(), pa.uint64(), pa.string()], 6):
        try:
            changed = column.cast(target, safe=False)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            continue
        rewrite(path, table.set_column(index, table.schema.names[index], changed), metadata)
        return f"field {table.schema.names[index]} of {path.relative_to(root)} as {target}"
    return None


def add_field(root, rng):
    files = files_in(root, "data_tables")
    if not files:
        return None
    path = rng.choice(files)
    table, metadata = read(path)
    hidden = rng.choice(["c9", "extra", "c0"])
    column_id = name_hash(hidden)
    kind = rng.choice([pa.int64(), pa.uint64(), pa.float64(), pa.string()])
    values = pa.array([None] * table.num_rows, kind) if rng.random() < 0.5 else pa.array(
        [random_value(rng, {pa.int64(): "INT64", pa.uint64(): "UINT64", pa.float64(): "FLOAT64"}.get(kind, "STRING"))
         for _ in range(table.num_rows)], kind)
    table = table.append_column(f"column_{column_id}", values)
    metadata = dict(metadata)
    if rng.random() < 0.5:
        # The footer made to agree, as a careful forger would.
        ids = [i for i in metadata.get(b"column_ids", b"").decode().split(",") if i]
        metadata[b"column_ids"] = ",".join(ids + [str(column_id)]).encode()
        metadata[b"column_count"] = str(len(ids) + 1).encode()
        metadata[b"column_type_%d" % column_id] = rng.choice(TYPES).encode()
        metadata[b"original_column_name_%d" % column_id] = hidden.encode()
        if rng.random() < 0.5:
            add_metadata_name(root, hidden)
    rewrite(path, table, metadata)
    return f"add field {hidden} to {path.relative_to(root)}"


def truncate_file(root, rng):
    path = rng.choice(parquet_files(root))
    size = path.stat().st_size
    with open(path, "r+b") as file:
        file.truncate(rng.randrange(size))
    return f"truncate {path.relative_to(root)}"


def duplicate_ids(root, rng):
    way = rng.randrange(3)
    if way == 0:
        # One id under two names.
        files = [p for folder in ("schema_tables", "data_tables", "column_definitions", "unique_constraints")
                 for p in files_in(root, folder)]
        if not files:
            return None
        path = rng.choice(files)
        prefix, number = path.stem.rsplit("_", 1)
        twin = path.with_name(f"{prefix}_{rng.choice(['0', '+', '00'])}{number}.parquet")
        shutil.copyfile(path, twin)
        return f"twin {twin.relative_to(root)}"
    files = table_files(root)
    if way == 2:
        # Only catalog rows: a data row again under a fresh id (beside a row
        # dropped) is an edit of the data, which no check of a save's
        # structure can tell from the save.
        files = [p for p in files if p.parent.name in ("schema_tables", "column_definitions")
                 or p.name == "grand_table.parquet"]
    path = rng.choice(files)
    table, metadata = read(path)
    if table.num_rows == 0:
        return None
    at = rng.randrange(table.num_rows)
    extra = table.slice(at, 1)
    if way == 2:
        # The same catalog row again under a fresh row id.
        ids = extra.column("__row_id__").to_pylist()
        extra = extra.set_column(0, table.schema.field(0), pa.array([ids[0] ^ 0x5A5A], pa.int64()))
    rewrite(path, pa.concat_tables([table, extra]), metadata)
    return f"repeat row {at} of {path.relative_to(root)}{' under a new id' if way == 2 else ''}"


def rewrite_mapping(root, rng):
    path = root / "column_hash_mappings.parquet"
    table, metadata = read(path)
    if table.num_rows == 0:
        return None
    at = rng.randrange(table.num_rows)
    if rng.random() < 0.5:
        table = table.take([i for i in range(table.num_rows) if i != at])
    else:
        values = table.column(2).to_pylist()
        values[at] = signed(name_hash("elsewhere"))
        table = table.set_column(2, table.schema.field(2), pa.array(values, pa.int64()))
    rewrite(path, table, metadata)
    return f"mapping row {at}"


FORGERIES = [
    swap_files, null_catalog_column, drop_row, delete_entry, drop_dictionary_entry, rename_dictionary_entry,
    rewrite_definition_type, link_data_file, rewrite_field_type, add_field, truncate_file, duplicate_ids,
    rewrite_mapping,
]


def forge(root, rng):
    """Applies one to three forgeries; what was done. A forgery that does not
    apply to what earlier ones left (a file already truncated, swapped or
    gone) is passed over for another."""
    done = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        for _attempt in range(5):
            try:
                what = rng.choice(FORGERIES)(root, rng)
            except (pa.ArrowException, OSError, IndexError, KeyError, ValueError, OverflowError, TypeError):
                what = None
            if what:
                done.append(what)
                break
    return done


# ---- The property ----

def forgery_count():
    return int(os.environ.get("VOVOVIVI_FORGERIES", "500"))


def test_a_forged_save_restores_whole_or_is_refused(tmp_path, capfd):
    first_seed = int(os.environ.get("VOVOVIVI_FORGERY_SEED", "1"))
    # The database a refused restore must leave: one saved beside the forgeries.
    vovovivi.create_database()
    vovovivi.create_schema("sentinel")
    vovovivi.create_table("sentinel", "kept", [("n", "INT64", True), ("s", "STRING", True)])
    vovovivi.insert_row("sentinel", "kept", [("n", 7), ("s", "here")])
    capfd.readouterr()
    sentinel_path = tmp_path / "sentinel"
    vovovivi.save_database(str(sentinel_path))
    sentinel = content()

    outcomes = {"refused": 0, "whole": 0}
    bad = []
    per_base = 25
    total = forgery_count()
    for base_index in range((total + per_base - 1) // per_base):
        seed = first_seed + base_index
        rng = random.Random(seed)
        build_random_database(rng, capfd)
        saved = content()
        base = tmp_path / f"base{base_index}"
        vovovivi.save_database(str(base))
        # The save itself restores whole.
        vovovivi.restore_database(str(base))
        assert content() == saved, seed
        assert vovovivi.validate_database() == PASSED

        for k in range(min(per_base, total - base_index * per_base)):
            work = tmp_path / f"forged{base_index}_{k}"
            shutil.copytree(base, work, symlinks=True)
            done = forge(work, rng)
            vovovivi.restore_database(str(sentinel_path))
            try:
                vovovivi.restore_database(str(work))
            except ValueError as error:
                outcomes["refused"] += 1
                assert str(error).startswith("Failed to restore database: "), (seed, k, done, str(error))
                if content() != sentinel:
                    bad.append((seed, k, done, "refused, but the thread's database changed"))
                continue
            outcomes["whole"] += 1
            if content() != saved:
                bad.append((seed, k, done, "restored, but not as saved"))
            elif vovovivi.validate_database() != PASSED:
                bad.append((seed, k, done, vovovivi.validate_database()))
            shutil.rmtree(work)
    print(f"forged directories: {total}, refused {outcomes['refused']}, restored whole {outcomes['whole']}, "
          f"bad {len(bad)}")
    assert not bad, bad[:5]
    assert outcomes["refused"] > total // 2
