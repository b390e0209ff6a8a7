"""What README.md tells a user, checked as it is worded there.

Each case quotes the README (whitespace aside) and runs what the quoted words
say, so a sentence that changes without its check, or a behaviour that no
longer matches its sentence, fails here. Claims that other test files check
in depth (limits, restores, joins, types of answers) are left to them.
"""

import contextlib
import io
import os
import re
import subprocess
import sys
import threading
import time
import tomllib
from pathlib import Path

import duckdb
import numpy
import pandas as pd
import pyarrow as pa
import pytest

import vovovivi

ROOT = Path(__file__).parents[2]
README = (ROOT / "README.md").read_text()
README_WORDS = " ".join(README.split())


def says(quote):
    """The README holds the quote (line breaks and indentation aside)."""
    assert " ".join(quote.split()) in README_WORDS, f"README.md no longer says: {quote}"


def sql_error(sql):
    with pytest.raises(ValueError) as raised:
        vovovivi.execute_sql(sql)
    return str(raised.value)


def column_of(sql, name):
    return pa.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all().column(name).to_pylist()


def count(table):
    return column_of(f"SELECT COUNT(*) AS n FROM {table}", "n")[0]


@pytest.fixture
def db(capfd):
    """A new database with the tables the SQL cases read: t and u in the
    schema "default"."""
    vovovivi.create_database()
    vovovivi.execute_sql("CREATE TABLE t (id BIGINT, name VARCHAR, x DOUBLE)")
    vovovivi.execute_sql("INSERT INTO t VALUES (1, 'ann', 1.5), (2, 'bob', 2.675), (3, 'cy', 4.0), (4, 'ann', 0.5)")
    vovovivi.execute_sql("CREATE TABLE u (id BIGINT, y DOUBLE)")
    vovovivi.execute_sql("INSERT INTO u VALUES (1, 10.0), (3, 30.0)")
    capfd.readouterr()


# ---- the words themselves ----


def test_the_readme_describes_a_finished_module():
    unfinished = re.findall(r"\b(yet|so far|when complete)\b", README, flags=re.IGNORECASE)
    assert unfinished == []


def test_every_example_is_introduced_and_every_named_file_exists():
    named = set(re.findall(r"\b((?:examples|scripts|bench|tests|stubs)/[\w./]+\.(?:py|sh|pyi))", README))
    assert {f"examples/{path.name}" for path in (ROOT / "examples").glob("*.py")} <= named
    assert [path for path in sorted(named) if not (ROOT / path).is_file()] == []


def test_the_install_section_names_what_the_scripts_install():
    says("What the scripts install themselves when it is missing:")
    section = README[README.index("## Install and test") : README.index("## A tour")]
    quickstart = (ROOT / "scripts" / "quickstart.sh").read_text()
    tests = (ROOT / "scripts" / "test.sh").read_text()
    debian = re.search(r"apt-get install -y (.+)", quickstart).group(1).split()
    debian += re.search(r'packages="([^"]+)"', tests).group(1).split()
    assert [name for name in debian if f"`{name}`" not in section] == []
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    wanted = pyproject["dependencies"] + pyproject["optional-dependencies"]["test"] + ["cmake", "ninja"]
    python = [re.match(r"[\w-]+", requirement).group() for requirement in wanted]
    assert [name for name in python if name not in section] == []
    pyarrow_major = re.search(r"pyarrow>=(\d+)", " ".join(pyproject["dependencies"])).group(1)
    says(f"pyarrow {pyarrow_major} (the module links")
    assert re.search(r"pip install --quiet \. pandas\n.*python examples/quickstart\.py", quickstart)
    says(f"Python {pyproject['requires-python'].strip('=.*')} with its headers and its `venv` module")


def python_blocks():
    return re.findall(r"```python\n(.*?)```", README, flags=re.DOTALL)


@pytest.mark.parametrize("block", python_blocks(), ids=lambda block: block.split("\n", 1)[0][:40])
def test_each_python_block_runs_as_written(block, tmp_path):
    finished = subprocess.run(
        [sys.executable, "-c", block], capture_output=True, text=True, cwd=tmp_path, timeout=300
    )
    assert finished.returncode == 0, finished.stdout + finished.stderr
    if "progress_lines_silenced" in block:
        assert finished.stdout == ""
    else:
        rows = [line.split("|")[0].strip() for line in finished.stdout.splitlines() if "|" in line]
        assert sorted(rows[1:]) == ["alice", "carol"]


# ---- SQL: what is refused, by design ----

REFUSED = [
    # (README words, statement, text the refusal holds; None: the words themselves)
    ("| `UPDATE`, `DELETE`, `DROP` | a fixed text naming the statement |", "UPDATE t SET x = 1", "UPDATE"),
    ("| `UPDATE`, `DELETE`, `DROP` | a fixed text naming the statement |", "DELETE FROM t", "DELETE"),
    ("| `UPDATE`, `DELETE`, `DROP` | a fixed text naming the statement |", "DROP TABLE t", "DROP"),
    ("`ALTER`, `SHOW` and every other statement kind", "ALTER TABLE t ADD COLUMN z BIGINT", "Statement type"),
    ("`ALTER`, `SHOW` and every other statement kind", "SHOW TABLES", "Statement type"),
    ("Complex SELECT expressions not supported", "SELECT id, x + 1 FROM t", None),
    ("Complex SELECT expressions not supported", "SELECT UPPER(name) FROM t", None),
    ("Complex projections not supported", "SELECT t.* FROM t", None),
    ("DISTINCT not supported", "SELECT DISTINCT name FROM t", None),
    ("COUNT(DISTINCT) not supported", "SELECT COUNT(DISTINCT name) FROM t", None),
    ("WITH not supported", "WITH q AS (SELECT id FROM t) SELECT id FROM q", None),
    ("Complex FROM clauses not supported", "SELECT id FROM (SELECT id FROM t) q", None),
    ("Complex WHERE expressions not supported", "SELECT id FROM t WHERE id IN (1, 2)", None),
    ("Complex WHERE expressions not supported", "SELECT id FROM t WHERE name IS NULL", None),
    ("Complex WHERE expressions not supported", "SELECT id FROM t WHERE name ILIKE 'A%' AND id > 0", None),
    ("LIKE operator needs special handling", "SELECT id FROM t WHERE name LIKE 'a%'", None),
    ("Complex expressions not supported", "SELECT id FROM t WHERE x > -1", None),
    ("Complex expressions in VALUES not supported ...", "INSERT INTO t VALUES (5, 'eve', -2.5)", "Complex expressions in VALUES not supported"),
    ("Unsupported join type. Use LEFT JOIN or INNER JOIN instead.", "SELECT t.id FROM t RIGHT JOIN u ON t.id = u.id", None),
    ("Unsupported join type. Use LEFT JOIN or INNER JOIN instead.", "SELECT t.id FROM t FULL JOIN u ON t.id = u.id", None),
    ("JOIN operator not supported", "SELECT t.id FROM t JOIN u ON t.id < u.id", None),
    (
        "JOIN conditions with more than one column comparison not supported",
        "SELECT t.id FROM t JOIN u ON t.id = u.id AND t.x = u.y",
        None,
    ),
    ("USING with more than one column not supported", "SELECT t.id FROM t JOIN u USING (id, x)", None),
    ("... Join columns have incompatible types: ...", "SELECT t.id FROM t JOIN u ON t.x = u.id", "Join columns have incompatible types: "),
    ("`LIMIT` without `ORDER BY`", "SELECT id FROM t LIMIT 2", "Unsuported query."),
    ("an `ORDER BY` column outside the select list", "SELECT id FROM t ORDER BY x", "Unsuported query."),
    ("or by position (`ORDER BY 1`)", "SELECT id, x FROM t ORDER BY 1", "Unsuported query."),
    ("three or more comparisons", "SELECT id FROM t WHERE id > 1 AND x < 3 AND id < 4 ORDER BY id", "Unsuported query."),
    ("`IN` sub-query | \"Unsuported query.\"", "SELECT id FROM t WHERE id IN (SELECT id FROM u) ORDER BY id", "Unsuported query."),
    ("`ORDER BY` over a lone comparison in `WHERE`", "SELECT id FROM t WHERE id = 2 ORDER BY id", "apply_orderby_limit_in_memory"),
    ("over `GROUP BY`", "SELECT name, COUNT(*) FROM t GROUP BY name ORDER BY name", "apply_orderby_limit_in_memory"),
    ("over a set operation", "SELECT id FROM t UNION SELECT id FROM u ORDER BY id", "apply_orderby_limit_in_memory"),
    ("over `SELECT *` of a join", "SELECT * FROM t JOIN u ON t.id = u.id ORDER BY t.id", "apply_orderby_limit_in_memory"),
    ("\"NULLS LAST not supported\", \"NULLS FIRST not supported\"", "SELECT id FROM t ORDER BY id NULLS LAST", "NULLS LAST not supported"),
    ("\"NULLS LAST not supported\", \"NULLS FIRST not supported\"", "SELECT id FROM t ORDER BY id DESC NULLS FIRST", "NULLS FIRST not supported"),
    ("Multiple statements not supported", "SELECT id FROM t WHERE id = 1; SELECT id FROM u WHERE id = 1", None),
    ("Unsupported data type: ...", "CREATE TABLE d (day DATE)", "Unsupported data type: "),
    ("`SELECT g ... HAVING SUM(x) > 1`", "SELECT name FROM t GROUP BY name HAVING SUM(x) > 1", "Column 'SUM(x)' not found"),
    ("`SELECT g, SUM(x) AS s ... HAVING SUM(x) > 1` are refused (\"Column 'SUM(x)' not found\")",
     "SELECT name, SUM(x) AS s FROM t GROUP BY name HAVING SUM(x) > 1", "Column 'SUM(x)' not found"),
    ("of one type, or the query is refused: \"Type mismatch ...\"", "SELECT name FROM t UNION SELECT id FROM u", "Type mismatch"),
    ("`ID` is not `id`", "SELECT ID FROM t WHERE id = 1", "Column 'ID' not found"),
    ("`FILTER`, `OVER`", "SELECT COUNT(*) FILTER (WHERE id > 1) FROM t", "FILTER not supported"),
    ("`FILTER`, `OVER`", "SELECT id, COUNT(*) OVER () FROM t", "OVER not supported"),
    ("TOP not supported", "SELECT TOP 2 id FROM t", None),
    ("`FETCH`, `WITH`, `INTO`", "SELECT id FROM t FETCH FIRST 2 ROWS ONLY", "FETCH not supported"),
    ("`FETCH`, `WITH`, `INTO`", "SELECT id INTO copied FROM t", "INTO not supported"),
    ("`GROUP BY ALL`", "SELECT name, COUNT(*) FROM t GROUP BY ALL", "GROUP BY ALL not supported"),
    ("GROUP BY position not supported", "SELECT name, COUNT(*) FROM t GROUP BY 1", None),
    ("CREATE TABLE AS not supported", "CREATE TABLE copied AS SELECT id FROM t", None),
    ("SUM over a text column is not supported", "SELECT SUM(name) FROM t", None),
    ("AVG over a text column is not supported", "SELECT name, AVG(name) FROM t GROUP BY name", None),
    ("LIKE ESCAPE not supported", "SELECT id FROM t WHERE name LIKE 'a%' ESCAPE '!' AND id > 0", None),
    ("`SUM(o.quantity)` is refused (\"Complex aggregate arguments not supported\")",
     "SELECT SUM(o.x) FROM t o JOIN u ON o.id = u.id", "Complex aggregate arguments not supported"),
    ("Complex aggregate arguments not supported", "SELECT name, SUM(x + 1) FROM t GROUP BY name", None),
    ("\"NOT IN subquery not supported ...\"", "SELECT id FROM t WHERE id NOT IN (SELECT id FROM u)",
     "NOT IN subquery not supported yet"),
    ("\"LIMIT must be a non-negative integer\", \"OFFSET must be a non-negative integer\"", "SELECT id FROM t ORDER BY id LIMIT 2.5", "LIMIT must be a non-negative integer"),
    ("\"LIMIT must be a non-negative integer\", \"OFFSET must be a non-negative integer\"", "SELECT id FROM t ORDER BY id LIMIT -1", "LIMIT must be a non-negative integer"),
    ("\"LIMIT must be a non-negative integer\", \"OFFSET must be a non-negative integer\"", "SELECT id FROM t ORDER BY id LIMIT 99999999999999999999", "LIMIT must be a non-negative integer"),
    ("\"LIMIT must be a non-negative integer\", \"OFFSET must be a non-negative integer\"", "SELECT id FROM t ORDER BY id LIMIT 'x'", "LIMIT must be a non-negative integer"),
    ("\"LIMIT must be a non-negative integer\", \"OFFSET must be a non-negative integer\"", "SELECT id FROM t ORDER BY id LIMIT NULL", "LIMIT must be a non-negative integer"),
    ("\"LIMIT must be a non-negative integer\", \"OFFSET must be a non-negative integer\"", "SELECT id FROM t ORDER BY id LIMIT 2 OFFSET -1", "OFFSET must be a non-negative integer"),
    ("a number in `VALUES` that its column cannot hold", "INSERT INTO t (x) VALUES (1e400)", "ColumnError(TypeMismatch)"),
    ("a number in `VALUES` that its column cannot hold", "INSERT INTO t (id) VALUES (2.5)", "ColumnError(TypeMismatch)"),
]


@pytest.mark.parametrize("words, sql, text", REFUSED, ids=[case[1] for case in REFUSED])
def test_refused_shapes_are_refused_with_their_texts_and_change_nothing(db, words, sql, text):
    says(words)
    says('Every refusal is a `ValueError` whose text begins "SQL error: ".')
    rows = count("t")
    message = sql_error(sql)
    assert message.startswith("SQL error: ")
    assert (text or words) in message
    assert count("t") == rows


# ---- SQL: what runs ----

ANSWERS = [
    # (README words, query, column, its cells in order; a set when no order is defined)
    ("It runs over no `WHERE`", "SELECT id, x FROM t ORDER BY x DESC LIMIT 2", "id", [3, 2]),
    ("over one `BETWEEN`", "SELECT id, x FROM t WHERE x BETWEEN 1 AND 3 ORDER BY x", "id", [1, 2]),
    (
        "over one `AND` or `OR` of two comparisons",
        "SELECT id, x FROM t WHERE id > 1 AND x < 3 ORDER BY id DESC",
        "id",
        [4, 2],
    ),
    (
        "over one `AND` or `OR` of two comparisons",
        "SELECT id, x FROM t WHERE id < 2 OR x > 3 ORDER BY x LIMIT 5",
        "id",
        [1, 3],
    ),
    ("(a `LIKE` may be one of them)", "SELECT id FROM t WHERE name LIKE 'a%' OR id = 3 ORDER BY id", "id", [1, 3, 4]),
    ("(`x = 2` as `x BETWEEN 2 AND 2`)", "SELECT id FROM t WHERE id BETWEEN 2 AND 2 ORDER BY id LIMIT 1", "id", [2]),
    ("`SELECT g, SUM(x) ... HAVING SUM(x) > 1` runs", "SELECT name, SUM(x) FROM t GROUP BY name HAVING SUM(x) > 2", "name", {"bob", "cy"}),
    ("and so does `SELECT g, SUM(x) AS s ... HAVING s > 1`", "SELECT name, SUM(x) AS s FROM t GROUP BY name HAVING s > 2", "name", {"bob", "cy"}),
    ("and so does `SELECT g, SUM(x) AS s ... HAVING s > 1`", "SELECT name, COUNT(*) AS c FROM t GROUP BY name HAVING c > 1", "name", {"ann"}),
    ("Keywords are case-insensitive", "sElEcT id FrOm t wHeRe id = 1", "id", {1}),
    ("`--` and `/* */` are comments", "SELECT id /* the key */ FROM t WHERE id = 4 -- and no more", "id", {4}),
    ("`\"...\"` quotes a column name", 'SELECT "id" FROM t WHERE "x" = 4', "id", {3}),
    ("a `STRING` column compares by its text (bytes of UTF-8)", "SELECT id FROM t WHERE name > 'b' AND id > 0", "id", {2, 3}),
    ("`_` exactly one character", "SELECT id FROM t WHERE name LIKE 'a_n' AND id > 0", "id", {1, 4}),
    ("`LIKE` matches the whole text", "SELECT id FROM t WHERE name LIKE 'a' AND id > 0", "id", set()),
    ("`%` any run of characters", "SELECT id FROM t WHERE name LIKE '%n%' AND id > 0", "id", {1, 4}),
    ("against a `BIGINT` column `x > 2.5` is `x > 2`", "SELECT id FROM t WHERE id > 2.5", "id", {3, 4}),
    ("`x = 2.5` finds no row", "SELECT id FROM t WHERE id = 2.5", "id", set()),
    ("and `x <> 2.5` every row", "SELECT id FROM t WHERE id <> 2.5", "id", {1, 2, 3, 4}),
    ("a `SUM` over no rows is 0", "SELECT SUM(id) AS s FROM t WHERE id > 9", "s", [0]),
    ("are the smallest and the largest of its texts", "SELECT MIN(name) AS low FROM t", "low", ["ann"]),
    ("are the smallest and the largest of its texts", "SELECT MAX(name) AS high FROM t", "high", ["cy"]),
    ("(`NULLS FIRST` and `NULLS LAST` that say so run)", "SELECT id FROM t ORDER BY id NULLS FIRST", "id", [1, 2, 3, 4]),
    ("(`NULLS FIRST` and `NULLS LAST` that say so run)", "SELECT id FROM t ORDER BY id DESC NULLS LAST", "id", [4, 3, 2, 1]),
    ("**`FOR UPDATE` and the other locking clauses are accepted and ignored.**", "SELECT id FROM t WHERE id = 2 FOR UPDATE", "id", {2}),
]


@pytest.mark.parametrize("words, sql, column, cells", ANSWERS, ids=[case[1] for case in ANSWERS])
def test_shapes_that_run_answer_what_they_ask(db, words, sql, column, cells):
    says(words)
    answer = column_of(sql, column)
    assert (set(answer) if isinstance(cells, set) else answer) == cells
    if isinstance(cells, set):
        assert len(answer) == len(cells)


def test_a_null_join_key_matches_nothing_and_a_left_join_keeps_lonely_rows_once(db):
    says("a null key matches nothing, and a `LEFT JOIN` gives a left row without a partner once, its right cells null;")
    vovovivi.execute_sql("CREATE TABLE a (k BIGINT, s VARCHAR)")
    vovovivi.execute_sql("INSERT INTO a VALUES (NULL, 'x'), (1, 'p'), (2, 'y')")
    vovovivi.execute_sql("CREATE TABLE b (k BIGINT, w VARCHAR)")
    vovovivi.execute_sql("INSERT INTO b VALUES (NULL, 'n'), (2, 'two'), (2, 'deux')")

    def pairs(sql):
        answer = vovovivi.execute_sql_to_pandas(sql).astype(object)
        return sorted(zip(answer["s"], answer["w"].where(answer["w"].notna(), None)), key=repr)

    assert pairs("SELECT a.s, b.w FROM a JOIN b ON a.k = b.k") == [("y", "deux"), ("y", "two")]
    assert pairs("SELECT a.s, b.w FROM a LEFT JOIN b ON a.k = b.k") == [("p", None), ("x", None), ("y", "deux"), ("y", "two")]


def test_star_gives_every_column_and_a_repeated_column_is_repeated(db):
    says("`*` is every column of the FROM tables in declaration order, whatever the `WHERE`; `SELECT *, a` gives them and then `a` again, `SELECT a, a` two columns `a`.")
    def names(sql):
        return pa.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all().column_names

    assert names("SELECT * FROM t WHERE id = 1 OR id IN (SELECT id FROM u)") == ["id", "name", "x"]
    assert names("SELECT *, id FROM t WHERE id = 1") == ["id", "name", "x", "id"]
    assert names("SELECT name, name FROM t WHERE id = 1") == ["name", "name"]


def test_integer_sums_are_exact_and_refused_past_the_range(db):
    says("`SUM` and `AVG` of integers are exact, a `SUM` outside the `BIGINT` range is refused (\"SUM overflow: result does not fit in Int64\")")
    top = 2**63 - 1
    vovovivi.execute_sql("CREATE TABLE big (g BIGINT, v BIGINT)")
    vovovivi.execute_sql(f"INSERT INTO big VALUES (1, {top}), (1, {top}), (2, {top}), (2, 1)")
    vovovivi.insert_row("default", "big", [("g", 1), ("v", -top)])
    # Group 1 passes the range on its way and ends inside it; group 2 ends outside.
    assert column_of("SELECT SUM(v) AS s FROM big WHERE g = 1", "s") == [top]
    assert column_of("SELECT AVG(v) AS a FROM big WHERE g = 1", "a") == [pytest.approx(top / 3)]
    assert column_of("SELECT AVG(v) AS a FROM big WHERE g = 2", "a") == [pytest.approx((top + 1) / 2)]
    assert "SUM overflow: result does not fit in Int64" in sql_error("SELECT SUM(v) FROM big WHERE g = 2")

    says("A `GROUP BY` answer lists its group-by columns first, then its aggregates**, and drops other select items.")
    answer = vovovivi.execute_sql_to_pandas("SELECT COUNT(*) AS n, id, name FROM t GROUP BY name")
    assert list(answer.columns) == ["name", "n"]
    assert dict(zip(answer["name"], answer["n"])) == {"ann": 2, "bob": 1, "cy": 1}


def test_a_table_named_without_a_schema_goes_into_default_made_when_missing(capfd):
    says('A table named without a schema goes into the schema "default", which the statement creates when it is missing.')
    vovovivi.create_database()
    assert vovovivi.list_schemas() == []
    vovovivi.execute_sql("CREATE TABLE plain (a BIGINT)")
    vovovivi.execute_sql("CREATE TABLE other.named (a BIGINT)")
    assert sorted(vovovivi.list_schemas()) == ["default", "other"]
    assert vovovivi.list_tables("default") == ["plain"]


# ---- semantics that surprise ----


def test_a_nan_from_a_csv_is_a_value_not_a_null(db):
    says("pandas reads an empty field of a number column of a CSV as NaN, and `from_pandas` stores it as the float NaN")
    says("`COUNT(x)` counts it, `AVG(x)`, `SUM(x)` and `MAX(x)` are NaN, NaN rows sort last ascending and first descending, and `= NULL` does not find them.")
    says("A NaN equals nothing, so each NaN row is its own group, `UNION` keeps every NaN row, `INTERSECT` keeps none and `EXCEPT` removes none (while `-0.0` and `0.0` are one value everywhere).")
    frame = pd.read_csv(io.StringIO("id,v\n1,1.5\n2,\n3,4.0\n4,\n"))
    vovovivi.from_pandas(frame, "default", "readings")
    totals = vovovivi.execute_sql_to_pandas("SELECT COUNT(v) AS c, AVG(v) AS a, SUM(v) AS s, MAX(v) AS m FROM readings")
    assert totals["c"][0] == 4
    assert all(pd.isna(totals[name][0]) for name in ("a", "s", "m"))
    assert column_of("SELECT id, v FROM readings ORDER BY v, id", "id") == [1, 3, 2, 4]
    assert column_of("SELECT id, v FROM readings ORDER BY v DESC, id LIMIT 2", "id") == [2, 4]
    assert column_of("SELECT id FROM readings WHERE v = NULL", "id") == []
    groups = vovovivi.execute_sql_to_pandas("SELECT v, COUNT(*) AS n FROM readings GROUP BY v")
    assert len(groups) == 4 and groups["v"].isna().sum() == 2
    union = column_of("SELECT v FROM readings UNION SELECT v FROM readings", "v")
    assert sum(value != value for value in union) == 4
    assert sorted(column_of("SELECT v FROM readings INTERSECT SELECT v FROM readings", "v")) == [1.5, 4.0]
    kept = column_of("SELECT v FROM readings EXCEPT SELECT v FROM readings", "v")
    assert len(kept) == 2 and all(value != value for value in kept)
    vovovivi.from_pandas(pd.DataFrame({"z": [-0.0, 0.0]}), "default", "zeros")
    assert count("zeros WHERE z = 0") == 2
    assert len(column_of("SELECT z, COUNT(*) AS n FROM zeros GROUP BY z", "n")) == 1
    assert len(column_of("SELECT z FROM zeros UNION SELECT z FROM zeros", "z")) == 1


def test_null_is_a_value_in_comparisons(db):
    says("**NULL is a value in comparisons:** `WHERE x = NULL` finds the null rows, `x <> 2` keeps them, and `x IN (SELECT ...)` finds them when the sub-query gives a NULL.")
    vovovivi.execute_sql("CREATE TABLE a (k BIGINT, s VARCHAR)")
    vovovivi.execute_sql("INSERT INTO a VALUES (NULL, 'x'), (1, NULL), (2, 'y')")
    vovovivi.execute_sql("CREATE TABLE b (k BIGINT)")
    vovovivi.execute_sql("INSERT INTO b VALUES (NULL), (2)")
    assert column_of("SELECT k FROM a WHERE k = NULL", "k") == [None]
    assert sorted(column_of("SELECT k FROM a WHERE k <> 2", "k"), key=repr) == [1, None]
    assert sorted(column_of("SELECT k FROM a WHERE s <> 'x'", "k")) == [1, 2]
    assert sorted(column_of("SELECT k FROM a WHERE k IN (SELECT k FROM b)", "k"), key=repr) == [2, None]


def test_an_empty_text_field_of_a_csv_becomes_the_text_nan(db):
    says('**An empty text field of a CSV becomes the text "nan".**')
    frame = pd.read_csv(io.StringIO("id,label\n1,first\n2,\n"))
    vovovivi.from_pandas(frame, "default", "labels")
    assert column_of("SELECT id FROM labels WHERE label = 'nan'", "id") == [2]
    assert column_of("SELECT id FROM labels WHERE label = NULL", "id") == []


@pytest.mark.parametrize(
    "dtype, values, stored",
    [
        ("Float64", [1.5, None], ["1.5", "<NA>"]),
        ("Int64", [7, None], ["7", "<NA>"]),
        ("int8", [5, -1], ["5", "-1"]),
        ("int16", [300, 2], ["300", "2"]),
        ("datetime64[ns]", ["2024-03-01", "2024-03-02"], ["2024-03-01 00:00:00", "2024-03-02 00:00:00"]),
        ("category", ["x", "y"], ["x", "y"]),
    ],
)
def test_nullable_and_small_dtypes_become_text(db, dtype, values, stored):
    says("a nullable `Float64` or `Int64` column holds texts such as \"1.5\" and \"<NA>\", and so do `int8`, `int16`, datetimes and categories.")
    vovovivi.from_pandas(pd.DataFrame({"k": [0, 1], "c": pd.Series(values).astype(dtype)}), "default", "typed")
    cells = vovovivi.select_as_dict("default", "typed")
    assert dict(zip(cells["k"], cells["c"])) == dict(enumerate(stored))
    with pytest.raises(ValueError, match="SUM over a text column is not supported"):
        vovovivi.execute_sql("SELECT SUM(c) FROM typed")


def test_a_nullable_column_converted_first_is_a_number_column(db):
    says('Convert first (`frame.astype({"x": "float64"})`).')
    frame = pd.DataFrame({"x": pd.array([1.5, None, 2.0], dtype="Float64")})
    vovovivi.from_pandas(frame.astype({"x": "float64"}), "default", "converted")
    assert vovovivi.to_numpy("default", "converted", "x").dtype == "float64"
    assert column_of("SELECT MIN(x) AS low FROM converted", "low") == [1.5]


def test_not_null_and_other_constraints_are_accepted_and_not_enforced(db):
    says("**`NOT NULL` is accepted and not enforced**, nor are `PRIMARY KEY`, `UNIQUE` and the other column options and constraints of `CREATE TABLE`: a NULL or a duplicate goes in.")
    says("The `nullable` flag of `create_table` is recorded only.")
    vovovivi.execute_sql("CREATE TABLE keyed (id BIGINT NOT NULL PRIMARY KEY, name VARCHAR NOT NULL UNIQUE)")
    vovovivi.execute_sql("INSERT INTO keyed VALUES (1, 'a'), (1, 'a'), (NULL, NULL)")
    assert sorted(vovovivi.select_as_dict("default", "keyed")["id"], key=repr) == [1, 1, None]
    vovovivi.create_table("default", "strict", [("id", "INT64", False), ("name", "STRING", False)])
    vovovivi.insert_row("default", "strict", [("id", 1)])
    assert vovovivi.select_as_dict("default", "strict") == {"id": [1], "name": [None]}


def test_none_in_a_text_cell_of_insert_row_is_the_text_none(db):
    says('**`None` in a `STRING` cell of `insert_row` is the text "None".** Leave the column out of the row to store NULL. (In `from_pandas`, `None` in an object column is NULL.')
    says('pandas 3 puts texts into its default `str` dtype, where a missing text is NaN, and NaN becomes the text "nan": give `dtype=object` to keep `None`.)')
    vovovivi.insert_row("default", "t", [("id", 10), ("name", None)])
    vovovivi.insert_row("default", "t", [("id", 11)])
    assert column_of("SELECT id, name FROM t WHERE name = 'None'", "id") == [10]
    assert column_of("SELECT id, name FROM t WHERE name = NULL", "id") == [11]
    vovovivi.from_pandas(pd.DataFrame({"s": pd.Series(["a", None], dtype=object)}), "default", "objects")
    stored = vovovivi.select_as_dict("default", "objects")["s"]
    assert len(stored) == 2 and set(stored) == {"a", None}
    texts = pd.DataFrame({"s": ["a", None]})
    assert str(texts["s"].dtype) == "str"
    vovovivi.from_pandas(texts, "default", "texts")
    assert sorted(vovovivi.select_as_dict("default", "texts")["s"]) == ["a", "nan"]


def test_a_failed_from_pandas_leaves_no_table(db):
    says("**A `from_pandas` that fails leaves no table.** When a cell cannot be converted, the memory cap is reached, "
         "Ctrl-C or a Python exception stops it, the call raises and the new table is not there, nor any of its rows, "
         "so the same call can be made again with a mended frame.")

    class Unreadable:
        def __float__(self):
            raise KeyboardInterrupt

    class Claimed(pd.DataFrame):
        @property
        def dtypes(self):
            return pd.Series({"x": "float64"})

    broken = Claimed({"x": pd.Series([1.0, Unreadable()], dtype=object)})
    with pytest.raises(KeyboardInterrupt):
        vovovivi.from_pandas(broken, "default", "loaded")
    assert "loaded" not in vovovivi.list_tables("default")
    vovovivi.from_pandas(pd.DataFrame({"x": [1.0, 2.0]}), "default", "loaded")
    assert count("loaded") == 2


def test_the_default_cap_is_the_same_on_every_machine(capfd):
    says("The default is the same on every machine, whatever memory it has: on a machine with less than 32 GB the cap "
         "is never reached before the machine runs out")
    says("Give `memory_cap_mb` below the machine's memory (`create_database(memory_cap_mb=12000)` on a 16 GB machine)")
    vovovivi.create_database()
    assert vovovivi.get_resource_stats()[1] == 32768
    vovovivi.create_database(memory_cap_mb=12000)
    assert vovovivi.get_resource_stats()[1] == 12000


@pytest.mark.parametrize("call", [vovovivi.execute_sql_to_pandas, vovovivi.execute_sql_to_arrow_bytes])
def test_an_insert_through_a_query_call_stores_then_raises_so_a_retry_stores_twice(db, call):
    says("**`execute_sql_to_pandas` of an `INSERT` stores the rows and then raises** (\"Query did not return data (not a SELECT statement)\"), and so does `execute_sql_to_arrow_bytes`: a retry inserts them twice.")
    for attempt in (1, 2):
        with pytest.raises(ValueError, match="^Query did not return data"):
            call("INSERT INTO u VALUES (7, 70.0)")
        assert column_of("SELECT id FROM u WHERE id = 7", "id") == [7] * attempt


def test_negative_numbers_load_through_the_table_functions(db):
    says("Load negative numbers with `insert_row` or `from_pandas`.")
    vovovivi.insert_row("default", "u", [("id", -5), ("y", -0.5)])
    vovovivi.from_pandas(pd.DataFrame({"id": [-6], "y": [-1.5]}), "default", "negatives")
    assert column_of("SELECT id FROM u WHERE y < 0", "id") == [-5]
    assert column_of("SELECT y FROM negatives WHERE id < 0", "y") == [-1.5]


def test_from_pandas_and_create_table_need_their_schema_first(capfd):
    says('**`from_pandas` and `create_table` need their schema first:** `create_schema("default")` on a new database (a SQL `CREATE TABLE` creates "default" too).')
    frame = pd.DataFrame({"a": [1]})
    vovovivi.create_database()
    with pytest.raises(ValueError, match="^Failed to create table: Schema 'default' not found$"):
        vovovivi.from_pandas(frame, "default", "first")
    with pytest.raises(ValueError, match="^Schema 'default' not found$"):
        vovovivi.create_table("default", "second", [("a", "INT64", True)])
    vovovivi.create_schema("default")
    vovovivi.from_pandas(frame, "default", "first")
    assert count("first") == 1


def test_the_text_table_shows_two_decimals_and_the_other_answers_all_of_it(db):
    says("**The text table shows a `DOUBLE` with two decimals** (2.675 shows as 2.67); the Arrow and pandas answers carry the whole value.")
    assert vovovivi.execute_sql("SELECT x FROM t WHERE id = 2").splitlines()[2].strip() == "2.67"
    assert column_of("SELECT x FROM t WHERE id = 2", "x") == [2.675]
    assert vovovivi.execute_sql_to_pandas("SELECT x FROM t WHERE id = 2")["x"][0] == 2.675


def test_a_quoted_table_name_keeps_its_quotes(db):
    says('**A quoted table name keeps its quotes:** `CREATE TABLE "T" (...)` names the table `"T"`.')
    vovovivi.execute_sql('CREATE TABLE "T" (a BIGINT)')
    assert '"T"' in vovovivi.list_tables("default")
    assert "T" not in vovovivi.list_tables("default")


# ---- the saved directory ----


def test_the_saved_directory_holds_the_files_and_folders_named(db, tmp_path):
    says("`save_database(path)` writes five Parquet files and four folders:")
    vovovivi.save_database(str(tmp_path / "saved"))
    entries = sorted(os.listdir(tmp_path / "saved"))
    assert len(entries) == 9
    for entry in entries:
        says(f"`{entry}/`" if (tmp_path / "saved" / entry).is_dir() else f"`{entry}`")


def test_duckdb_reads_the_data_files_in_one_glob_only_by_name(db, tmp_path):
    says("`read_parquet('DIR/data_tables/*.parquet', union_by_name = true)`; without it the read fails with a schema mismatch.")
    vovovivi.save_database(str(tmp_path / "saved"))
    files = f"{tmp_path}/saved/data_tables/*.parquet"
    con = duckdb.connect()
    with pytest.raises(duckdb.Error, match="schema mismatch"):
        con.execute(f"SELECT * FROM read_parquet('{files}')").fetchall()
    rows = con.execute(f"SELECT * FROM read_parquet('{files}', union_by_name = true)").fetchall()
    assert len(rows) == count("t") + count("u")


def test_a_restored_database_is_always_a_memory_one(tmp_path, capfd):
    says("A save writes the whole database each time, and a restored database is always a memory one.")
    vovovivi.create_disk_database(1, str(tmp_path / "storage.bin"))
    assert "Storage: Disk storage" in vovovivi.get_database_info()
    vovovivi.save_database(str(tmp_path / "saved"))
    vovovivi.restore_database(str(tmp_path / "saved"))
    assert "Storage: Memory storage" in vovovivi.get_database_info()


# ---- threads ----


def share_of_other_thread(call):
    """How much a busy Python thread counts while `call` runs, against what it
    counts while this thread sleeps as long: near 0 when the call keeps the
    interpreter lock, near 1 when it lets the thread run beside it. Calls and
    sleeps alternate, so a change in the machine's load falls on both, and they
    repeat until half a second of calls is measured, so that the few counts a
    thread makes when a call hands the lock back are small beside the rest."""
    state = {"ticks": 0, "stop": False}

    def count():
        while not state["stop"]:
            state["ticks"] += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    counter = threading.Thread(target=count)
    counter.start()
    try:
        seconds = beside = alone = 0
        while seconds < 0.5:
            started, before = time.monotonic(), state["ticks"]
            call()
            took = time.monotonic() - started
            seconds += took
            beside += state["ticks"] - before
            before = state["ticks"]
            time.sleep(took)
            alone += state["ticks"] - before
        return beside / alone
    finally:
        state["stop"] = True
        counter.join()
        sys.setswitchinterval(interval)


# A GROUP BY over a WHERE: the engine's work, not the answer's conversion, takes
# most of the call, so the counting thread's share is clear even on a busy machine.
GROUPS = "SELECT a, COUNT(*), SUM(id) FROM big WHERE id >= 0 GROUP BY a"
# Each call gets the saved directory and a frame of a million rows.
LOCK_RELEASED = {
    "execute_sql": lambda saved, frame: vovovivi.execute_sql(GROUPS),
    "execute_sql_to_arrow_bytes": lambda saved, frame: vovovivi.execute_sql_to_arrow_bytes(GROUPS),
    "execute_sql_to_pandas": lambda saved, frame: vovovivi.execute_sql_to_pandas(GROUPS),
    "save_database": lambda saved, frame: vovovivi.save_database(str(saved)),
    "restore_database": lambda saved, frame: vovovivi.restore_database(str(saved)),
}
LOCK_KEPT = {
    "select_as_dict": lambda saved, frame: vovovivi.select_as_dict("default", "big"),
    "from_pandas": lambda saved, frame: vovovivi.from_pandas(frame, "default", f"copy_{time.monotonic_ns()}"),
}


@pytest.mark.parametrize("name", [*LOCK_RELEASED, *LOCK_KEPT])
def test_the_sql_save_and_restore_calls_let_other_threads_run(name, tmp_path, capfd):
    says("The SQL functions (`execute_sql`, `execute_sql_to_arrow_bytes`, `execute_sql_to_pandas`) release the interpreter lock while the statement is parsed, planned, executed and serialised")
    says("The other functions keep the interpreter lock for their whole call, except `save_database` and `restore_database`, which release it while the directory is written or read.")
    ids = numpy.arange(1_000_000)
    frame = pd.DataFrame({"id": ids, "a": ids % 1000})
    vovovivi.create_database()
    vovovivi.create_schema("default")
    vovovivi.from_pandas(frame, "default", "big")
    vovovivi.save_database(str(tmp_path / "saved"))
    call = {**LOCK_RELEASED, **LOCK_KEPT}[name]
    share = share_of_other_thread(lambda: call(tmp_path / "saved", frame))
    if name in LOCK_RELEASED:
        assert share > 0.4
    else:
        assert share < 0.25


def test_the_module_starts_no_threads_of_its_own(run_python, tmp_path):
    says("Calls of one thread never overlap. The module starts no threads of its own: all of its work, the removal "
         "of the files of a save that a new save replaces included, runs on the thread that called it.")
    # A thread of the child's own counts the process's threads while the
    # saves run without the interpreter lock; each save after the first
    # replaces a save of 150 tables, whose old files it removes.
    finished = run_python(
        f"""
        import os
        import threading
        import vovovivi

        def threads():
            return len(os.listdir("/proc/self/task"))

        seen = [threads()]
        vovovivi.create_database()
        vovovivi.execute_sql("CREATE TABLE t (id BIGINT, s VARCHAR)")
        vovovivi.execute_sql("INSERT INTO t VALUES (1, 'a'), (2, 'b')")
        vovovivi.insert_row("default", "t", [("id", 3)])
        vovovivi.execute_sql("SELECT s, COUNT(*) FROM t GROUP BY s")
        vovovivi.execute_sql_to_arrow_bytes("SELECT id, s FROM t ORDER BY id")
        for i in range(150):
            vovovivi.execute_sql(f"CREATE TABLE m{{i}} (id BIGINT)")
        seen.append(threads())

        saving = threading.Event()
        done = threading.Event()
        counts = []
        def count_while_saving():
            saving.wait()
            while not done.is_set():
                counts.append(threads())
        counter = threading.Thread(target=count_while_saving)
        counter.start()
        with_counter = threads()
        saving.set()
        for _ in range(5):
            vovovivi.save_database({str(tmp_path / "saved")!r})
        done.set()
        counter.join()
        vovovivi.restore_database({str(tmp_path / "saved")!r})
        vovovivi.create_disk_database(1, {str(tmp_path / "storage.bin")!r})
        seen.append(threads())
        print(*seen, with_counter, len(counts), max(counts))
        """
    )
    assert finished.returncode == 0, finished.stderr
    before, loaded, after, with_counter, samples, most = map(int, finished.stdout.splitlines()[-1].split())
    assert before == loaded == after
    assert with_counter == before + 1
    assert samples > 100
    assert most == with_counter


# ---- progress lines ----


@pytest.mark.parametrize(
    "create",
    [
        lambda path: vovovivi.create_database(),
        lambda path: vovovivi.create_memory_database(),
        lambda path: vovovivi.create_disk_database(1, str(path / "storage.bin")),
    ],
    ids=["create_database", "create_memory_database", "create_disk_database"],
)
def test_progress_lines_pass_redirect_stdout_and_reach_descriptor_one(create, tmp_path, capfd):
    says("to the process's standard output, file descriptor 1, below Python's `sys.stdout`, so `contextlib.redirect_stdout` does not catch them")
    redirected = io.StringIO()
    with contextlib.redirect_stdout(redirected):
        create(tmp_path)
    assert redirected.getvalue() == ""
    assert capfd.readouterr().out.startswith("create_database called with: ")


# ---- performance: the commands and the tables of their figures ----


def performance_tables():
    """The rows' first cells of each table of the Performance section, in order."""
    section = README[README.index("## Performance") : README.index("## Layout")]
    tables = re.findall(r"((?:^\|.*\|\n)+)", section, flags=re.MULTILINE)
    return [[line.split("|")[1].strip() for line in table.splitlines()[2:]] for table in tables]


def bench(*arguments):
    finished = subprocess.run(
        [sys.executable, *arguments], capture_output=True, text=True, cwd=ROOT, timeout=600
    )
    assert finished.returncode == 0, finished.stdout + finished.stderr
    return finished.stdout


def test_the_benchmark_commands_take_their_arguments():
    section = README[README.index("## Performance") : README.index("## Layout")]
    commands = re.findall(r"^\.venv/bin/python (bench/\S+\.py)([^#\n]*)#", section, flags=re.MULTILINE)
    assert sorted({script for script, _ in commands}) == ["bench/compare.py", "bench/scale.py", "bench/threads.py"]
    for script, arguments in commands:
        # argparse checks every option before it reaches --help.
        assert "usage:" in bench(script, *arguments.split(), "--help")


def test_the_benchmark_tables_name_the_steps_the_benchmarks_print():
    sql, tables, persist, scale, threads = performance_tables()
    printed = bench("bench/compare.py", "--steps", "sql", "--rows", "2000").splitlines()
    assert [row for row in sql if not any(line.strip().startswith(row.replace("1000000", "2000")) for line in printed)] == []
    printed = bench("bench/compare.py", "--steps", "persist", "--persist-rows", "2000").splitlines()
    assert [row for row in persist if not any(line.startswith(f"{row} vovovivi") for line in printed)] == []
    printed = bench("bench/scale.py", "--rows", "2000", "--repeats", "1")
    assert [row for row in scale[:-1] if not re.search(rf"^{row} +[\d.]+ +[\d.]+ +[\d.]+", printed, re.MULTILINE)] == []
    assert "resident bytes per stored cell: vovovivi" in printed
    # The insert_row step makes 100,000 calls on each engine: too long to run here.
    source = (ROOT / "bench" / "compare.py").read_text()
    assert tables == ["insert_row x100000 median", "from_pandas 1000000", "to_pandas"]
    assert 'f"insert_row x{INSERT_CALLS} median"' in source and "INSERT_CALLS = 100_000" in source
    assert 'f"from_pandas {frame_rows}"' in source and '"to_pandas"' in source
    printed = bench("bench/threads.py", "--threads", "2", "--rows", "2000", "--queries", "2", "--repeats", "1")
    assert re.search(r"best: one thread [\d.]+ s, 2 threads [\d.]+ s, ratio [\d.]+, throughput [\d.]+x", printed)
    assert len(threads) == 1 and re.fullmatch(r"[\d.]+", threads[0]), threads
