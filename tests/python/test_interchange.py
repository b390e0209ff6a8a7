"""Whole tables to and from pandas and numpy: to_pandas, to_numpy and
from_pandas, and what each does without the package it needs."""

import math
import sys

import numpy
import pandas
import pandas.testing
import pyarrow as pa
import pytest

import vovovivi

from helpers import expect_value_errors

COLUMNS = [("i", "INT64", True), ("f", "FLOAT64", True), ("u", "UINT64", True), ("s", "STRING", True)]
NUMPY_DTYPES = {"INT64": "int64", "UINT64": "uint64", "FLOAT64": "float64"}


@pytest.fixture
def db(capfd):
    vovovivi.create_database()
    vovovivi.create_schema("s")
    capfd.readouterr()


def fill(name, columns, rows):
    """Creates s.<name> and inserts the rows (None leaves a cell NULL)."""
    vovovivi.create_table("s", name, columns)
    for row in rows:
        vovovivi.insert_row("s", name, [(c[0], v) for c, v in zip(columns, row) if v is not None])


def frame(**columns):
    return pandas.DataFrame({name: pandas.Series(values, dtype=dtype) for name, (values, dtype) in columns.items()})


def same_cells(left, right):
    """Lists equal cell by cell, NaN equal to NaN, types alike."""
    assert len(left) == len(right)
    for a, b in zip(left, right):
        assert type(a) is type(b)
        assert a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))


# ---- to_pandas ----

# One column per case: (catalog type, values in insertion order).
TO_PANDAS = [
    ("INT64", [3, -(2**63), 2**63 - 1, 2**53 + 1]),
    ("INT64", [1, None, 2**53 + 1]),
    ("INT64", [None, None]),
    ("UINT64", [1, 2**63 - 1]),
    ("UINT64", [1, 2**64 - 1, 2**63]),
    ("UINT64", [2**64 - 1, None]),
    ("FLOAT64", [1.5, float("nan"), -0.0, float("inf")]),
    ("FLOAT64", [1.5, None]),
    ("FLOAT64", [None]),
    ("STRING", ["a", None, ""]),
    ("STRING", ["x"]),
    ("INT64", []),
    ("STRING", []),
]


@pytest.mark.parametrize("kind, values", TO_PANDAS)
def test_to_pandas_is_the_frame_of_select_as_dict(db, kind, values):
    fill("t", [("c", kind, True), ("k", "INT64", True)], [(v, position) for position, v in enumerate(values)])
    result = vovovivi.to_pandas("s", "t")
    expected = pandas.DataFrame(vovovivi.select_as_dict("s", "t"))
    pandas.testing.assert_frame_equal(result, expected, check_exact=True)
    assert list(result.columns) == ["c", "k"]
    # Every value comes back, rounded only where a NULL made the column float.
    by_position = dict(zip(result["k"], result["c"].tolist()))
    for position, value in enumerate(values):
        got = by_position[position]
        if value is None:
            assert got is None or (isinstance(got, float) and math.isnan(got))
        elif isinstance(value, float) and math.isnan(value):
            assert math.isnan(got)
        else:
            assert got == (float(value) if isinstance(got, float) else value)


def test_to_pandas_dtypes_and_declaration_order(db):
    fill("t", [("z", "INT64", True), ("a", "FLOAT64", True), ("m", "UINT64", True), ("b", "STRING", True)],
         [(1, 1.0, 2**64 - 1, "x"), (None, 2.0, 5, None)])
    result = vovovivi.to_pandas(schema="s", table="t")
    assert list(result.columns) == ["z", "a", "m", "b"]
    # A NULL turns an INT64 column into float64 with NaN.
    assert [str(result[c].dtype) for c in ("z", "a", "m")] == ["float64", "float64", "uint64"]
    assert sorted(result["m"].tolist()) == [5, 2**64 - 1]
    assert result["b"].isna().sum() == 1 and "x" in result["b"].tolist()


def test_to_pandas_of_a_large_table_keeps_every_value(db):
    source = frame(
        i=(numpy.arange(5000, dtype="int64") * (2**40) + 1, "int64"),
        f=(numpy.linspace(-1, 1, 5000), "float64"),
        u=(numpy.arange(5000, dtype="uint64") + numpy.uint64(2**63), "uint64"),
        s=([f"t{k % 7}" for k in range(5000)], object),
    )
    vovovivi.from_pandas(source, "s", "big")
    result = vovovivi.to_pandas("s", "big").sort_values("i", ignore_index=True)
    assert [str(result[c].dtype) for c in "ifu"] == ["int64", "float64", "uint64"]
    pandas.testing.assert_frame_equal(result, source.astype({"s": result["s"].dtype}), check_exact=True)


# ---- to_numpy ----

TO_NUMPY = [
    # (catalog type, values, dtype, array in row order with NULLs replaced)
    ("INT64", [5, None, -(2**63)], "int64", [5, 0, -(2**63)]),
    ("UINT64", [2**64 - 1, None, 3], "uint64", [2**64 - 1, 0, 3]),
    ("FLOAT64", [1.5, None, float("nan")], "float64", [1.5, 0.0, float("nan")]),
    ("STRING", ["ab", None, "c"], "<U2", ["ab", "", "c"]),
    ("INT64", [], "int64", []),
    ("UINT64", [], "uint64", []),
    ("FLOAT64", [], "float64", []),
    ("STRING", [], "float64", []),
]


@pytest.mark.parametrize("kind, values, dtype, expected", TO_NUMPY)
def test_to_numpy_dtypes(db, kind, values, dtype, expected):
    fill("t", [("c", kind, True), ("k", "INT64", True)], [(v, position) for position, v in enumerate(values)])
    array = vovovivi.to_numpy("s", "t", "c")
    assert isinstance(array, numpy.ndarray) and array.ndim == 1
    assert str(array.dtype) == dtype
    order = numpy.argsort(vovovivi.to_numpy("s", "t", "k"), kind="stable")
    same_cells(array[order].tolist(), numpy.array(expected, dtype=dtype).tolist())


def test_to_numpy_errors(db, monkeypatch):
    fill("t", COLUMNS, [(1, 1.0, 1, "a")])
    cases = [
        (lambda: vovovivi.to_numpy("nope", "t", "i"), "Table not found: Schema 'nope' not found"),
        (lambda: vovovivi.to_numpy("s", "nope", "i"), "Table not found: Table 's.nope' not found"),
        (lambda: vovovivi.to_numpy("s", "t", "I"), "Column 'I' not found"),
    ]
    expect_value_errors(cases)
    monkeypatch.setitem(sys.modules, "numpy", None)
    # A missing column is reported before numpy is imported.
    with pytest.raises(ValueError) as raised:
        vovovivi.to_numpy("s", "t", "x")
    assert str(raised.value) == "Column 'x' not found"
    with pytest.raises(ValueError) as raised:
        vovovivi.to_numpy("s", "t", "i")
    assert str(raised.value) == "numpy is not installed. Please install it with: pip install numpy"


def test_to_pandas_without_pandas(db, monkeypatch):
    fill("t", COLUMNS, [(1, 1.0, 1, "a")])
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ValueError) as raised:
        vovovivi.to_pandas("s", "nope")
    assert str(raised.value) == "Table not found: Table 's.nope' not found"
    with pytest.raises(ValueError) as raised:
        vovovivi.to_pandas("s", "t")
    assert str(raised.value) == "pandas is not installed. Please install it with: pip install pandas"


# ---- from_pandas ----

DTYPES = [
    # (pandas dtype, values, catalog type as to_numpy shows it, values stored)
    ("int64", [1, -(2**63), 2**63 - 1], "int64", [1, -(2**63), 2**63 - 1]),
    ("int32", [1, -5], "int64", [1, -5]),
    ("bool", [True, False], "int64", [1, 0]),
    ("uint64", [2**64 - 1, 0, 2**63 + 1], "uint64", [2**64 - 1, 0, 2**63 + 1]),
    ("uint8", [255, 0], "uint64", [255, 0]),
    ("uint32", [2**32 - 1], "uint64", [2**32 - 1]),
    ("float64", [1.5, float("nan"), -0.0, float("-inf")], "float64", [1.5, float("nan"), -0.0, float("-inf")]),
    ("float32", [0.5, 1e-3], "float64", [0.5, float(numpy.float32(1e-3))]),
    ("int8", [5, -1], "str", ["5", "-1"]),
    ("int16", [300], "str", ["300"]),
    (object, ["a", None, 3, 1.5, float("nan"), True], "str", ["a", None, "3", "1.5", "nan", "True"]),
    ("category", ["x", "y", "x"], "str", ["x", "y", "x"]),
    ("Int64", [1, None], "str", ["1", "<NA>"]),
    ("Float64", [1.5, None], "str", ["1.5", "<NA>"]),
    # pandas' missing-value marker is NULL in a number column, as None is.
    ("boolean", [True, None, False], "int64", [1, None, 0]),
    ("bool[pyarrow]", [True, None], "int64", [1, None]),
    ("int64[pyarrow]", [1, None, -(2**63)], "int64", [1, None, -(2**63)]),
    ("int32[pyarrow]", [None, 7], "int64", [None, 7]),
    ("uint64[pyarrow]", [2**64 - 1, None], "uint64", [2**64 - 1, None]),
    # A NaN that Arrow holds stays the float NaN beside the marker.
    ("float[pyarrow]", pa.array([1.5, None, float("nan")], pa.float32()), "float64", [1.5, None, float("nan")]),
    ("float64[pyarrow]", [2.5, None], "str", ["2.5", "<NA>"]),
    # Dtypes with parameters load as the text of each cell.
    (pandas.ArrowDtype(pa.list_(pa.int64())), [[1], [2, 3], None], "str", ["[1]", "[2, 3]", "<NA>"]),
    (pandas.ArrowDtype(pa.struct([("a", pa.int64())])), [{"a": 1}, None], "str", ["{'a': 1}", "<NA>"]),
    (pandas.ArrowDtype(pa.map_(pa.string(), pa.int64())), [[("k", 1)], None], "str", ["[('k', 1)]", "<NA>"]),
    (pandas.ArrowDtype(pa.dictionary(pa.int32(), pa.string())), ["x", "y", "x"], "str", ["x", "y", "x"]),
    (pandas.ArrowDtype(pa.dictionary(pa.int8(), pa.int64())), [5, 6], "str", ["5", "6"]),
    ("interval[int64, right]", pandas.arrays.IntervalArray.from_breaks([0, 1, 2]), "str", ["(0, 1]", "(1, 2]"]),
    ("interval[float64, right]", pandas.arrays.IntervalArray.from_breaks([0.0, 0.5]), "str", ["(0.0, 0.5]"]),
    ("datetime64[us]", ["2020-01-02"], "str", ["2020-01-02 00:00:00"]),
    # The default text dtype of pandas 3 reads a missing text as NaN.
    ("str", ["a", None], "str", ["a", "nan"]),
    ("Sparse[int64, 0]", [3, 0], "int64", [3, 0]),
]


@pytest.mark.parametrize("dtype, values, kind, stored", DTYPES)
def test_from_pandas_by_dtype(db, dtype, values, kind, stored):
    source = frame(c=(values, dtype), k=(list(range(len(values))), "int64"))
    text = vovovivi.from_pandas(source, "s", "t")
    assert text == f"Created table s.t with {len(values)} rows from DataFrame"
    result = vovovivi.select_as_dict("s", "t")
    by_position = dict(zip(result["k"], result["c"]))
    same_cells([by_position[k] for k in range(len(values))], stored)
    array = vovovivi.to_numpy("s", "t", "c")
    if kind == "str":
        assert array.dtype.kind == "U"
    else:
        assert str(array.dtype) == kind


def test_from_pandas_keeps_large_integers_beside_floats_exactly(db):
    source = frame(
        big=([2**53 + 1, -(2**63), 2**63 - 1, 2**62 + 3], "int64"),
        x=([0.1, float("nan"), 2.5, -1e300], "float64"),
        huge=([2**64 - 1, 2**63 + 1, 2**53 + 1, 0], "uint64"),
        k=([0, 1, 2, 3], "int64"),
    )
    # No object column: DataFrame.values would turn every cell into a float.
    assert source.values.dtype == numpy.float64
    assert vovovivi.from_pandas(source, "s", "mixed") == "Created table s.mixed with 4 rows from DataFrame"
    back = vovovivi.to_pandas("s", "mixed").sort_values("k", ignore_index=True)
    pandas.testing.assert_frame_equal(back, source, check_exact=True)


def test_from_pandas_matches_row_by_row_insertion(db):
    rng = numpy.random.default_rng(5)
    n = 3000
    source = frame(
        i=(rng.integers(-(2**63), 2**63 - 1, n, dtype="int64", endpoint=True), "int64"),
        f=(numpy.where(rng.random(n) < 0.1, numpy.nan, rng.normal(size=n)), "float64"),
        u=(rng.integers(0, 2**64 - 1, n, dtype="uint64", endpoint=True), "uint64"),
        s=([None if k % 11 == 0 else f"text {k % 97}" for k in range(n)], object),
    )
    vovovivi.from_pandas(source, "s", "bulk")
    vovovivi.create_table("s", "single", COLUMNS)
    for row in source.itertuples(index=False):
        vovovivi.insert_row("s", "single", [(name, v) for name, v in zip("ifus", row) if v is not None])

    def rows(name):
        columns = vovovivi.select_as_dict("s", name)
        return sorted(zip(*(columns[c] for c in "ifus")), key=repr)

    bulk, single = rows("bulk"), rows("single")
    assert len(bulk) == n
    assert repr(bulk) == repr(single)
    assert vovovivi.count_rows("s", "bulk") == n


class Counting:
    """An object whose text changes at every str()."""

    def __init__(self):
        self.calls = 0

    def __str__(self):
        self.calls += 1
        return f"call {self.calls}"


class Text(str):
    pass


# An object column is read once per distinct str object: the same objects in
# many rows, equal texts in distinct objects, None, a str subclass, and an
# object whose text changes at every row it stands in (read anew each time).
# Past the number of objects known at once (about 260,000), a column whose
# first objects bring more new ones than repeats, and one whose repeats come
# first, still store every row's text.
@pytest.mark.parametrize("distinct, repeats_first", [(40, True), (300_000, False), (300_000, True)])
def test_from_pandas_of_repeated_objects_stores_each_rows_text(db, distinct, repeats_first):
    rng = numpy.random.default_rng(distinct)
    pool = [f"label {k}" for k in range(distinct)]
    counting = Counting()
    others = [None, Text("label 1"), "".join(["label ", "1"]), counting, 7, "日本語"]
    head = min(distinct, 200_000) if repeats_first else distinct
    first = numpy.concatenate([numpy.arange(head), rng.integers(0, head, head + head // 2)])
    rng.shuffle(first)
    keys = numpy.concatenate([first, numpy.arange(head, distinct), rng.integers(0, distinct, distinct)])
    values = [pool[k] for k in keys]
    n = len(values)
    for at in rng.integers(0, n, 3000):
        values[at] = others[at % len(others)]
    vovovivi.from_pandas(pandas.DataFrame({"s": pandas.Series(values, dtype=object), "k": range(n)}), "s", "t")
    calls = 0
    expected = []
    for value in values:
        if value is counting:
            calls += 1
            expected.append(f"call {calls}")
        else:
            expected.append(None if value is None else str(value))
    result = vovovivi.select_as_dict("s", "t")
    assert [s for _, s in sorted(zip(result["k"], result["s"]))] == expected
    assert counting.calls == calls > 1


# Texts held in Arrow arrays are read from the arrays' buffers: chunked,
# sliced, of either offset width, with missing rows anywhere (first row,
# runs, chunk ends). Each column must store exactly what the same values
# given as Python objects store.
@pytest.mark.parametrize("arrow_type", ["string", "large_string"])
def test_from_pandas_of_arrow_texts_matches_python_texts(db, arrow_type):
    pyarrow = pytest.importorskip("pyarrow")
    rng = numpy.random.default_rng(11)
    # Texts of up to 15 bytes and longer ones, among them texts that differ
    # only in a trailing NUL or in their last bytes.
    short = ["\x00", "a\x00", "a\x00\x00", "abcdefgh", "abcdefgh\x00", "abcdefghijklmno", "abcdefghijklmnp"]
    longer = ["abcdefghijklmnop", "abcdefghijklmnoq", "日本語日本", "日本語日本語"]
    pool = ["", "a", "é", "日本語", "long text " * 5] + short + longer + [f"t{k}" for k in range(400)]
    n = 5000
    values = [None if rng.random() < 0.15 else pool[rng.integers(len(pool))] for _ in range(n)]
    values[0] = None
    values[10:30] = [None] * 20
    cuts = [0, 1, 7, 8, 1500, 1509, 3333, n]
    kind = getattr(pyarrow, arrow_type)()
    # Each chunk a slice of a larger array, so that its offset is not 0.
    chunks = [pyarrow.array(["x"] * 3 + values[a:b], type=kind).slice(3) for a, b in zip(cuts, cuts[1:])]
    column = pandas.Series(pandas.arrays.ArrowExtensionArray(pyarrow.chunked_array(chunks, type=kind)))
    assert column.array.__arrow_array__().num_chunks == len(cuts) - 1
    keys = list(range(n))
    vovovivi.from_pandas(pandas.DataFrame({"c": column, "k": keys}), "s", "arrow")
    plain = pandas.Series(column.tolist(), dtype=object)
    vovovivi.from_pandas(pandas.DataFrame({"c": plain, "k": keys}), "s", "plain")

    def cells(name):
        result = vovovivi.select_as_dict("s", name)
        return [c for _, c in sorted(zip(result["k"], result["c"]))]

    stored = cells("arrow")
    assert stored == cells("plain")
    # A missing row reads as pandas' missing-value object, stored as its text.
    missing = str(column.tolist()[0])
    assert stored == [missing if v is None else v for v in values]


# Texts of few distinct values over many rows: the lookups and groupings
# that read the column's value index answer for the texts read from Arrow
# arrays as for the same values given as Python objects, and as pandas
# counts them.
def test_from_pandas_of_few_arrow_texts_answers_lookups(db):
    pyarrow = pytest.importorskip("pyarrow")
    rng = numpy.random.default_rng(5)
    pool = [f"t{k}" for k in range(30)] + ["", "日本語"]
    n = 4000
    values = [None if rng.random() < 0.1 else pool[rng.integers(len(pool))] for _ in range(n)]
    values[0] = values[-1] = None
    column = pandas.Series(pandas.arrays.ArrowExtensionArray(pyarrow.chunked_array([values], type=pyarrow.large_string())))
    keys = list(range(n))
    vovovivi.from_pandas(pandas.DataFrame({"c": column, "k": keys}), "s", "arrow")
    plain = pandas.Series(column.tolist(), dtype=object)
    vovovivi.from_pandas(pandas.DataFrame({"c": plain, "k": keys}), "s", "plain")
    stored = [str(v) for v in plain]
    for text in ["t0", "t7", "t29", "", "日本語", "absent"]:
        counted = sum(1 for v in stored if v == text)
        for name in ["arrow", "plain"]:
            answer = vovovivi.execute_sql_to_pandas(f"SELECT COUNT(*) AS n, SUM(k) AS total FROM s.{name} WHERE c = '{text}'")
            assert int(answer["n"][0]) == counted, (name, text)
            if counted:
                assert int(answer["total"][0]) == sum(k for k, v in enumerate(stored) if v == text), (name, text)
    groups = {}
    for name in ["arrow", "plain"]:
        answer = vovovivi.execute_sql_to_pandas(f"SELECT c, COUNT(*) AS n FROM s.{name} GROUP BY c")
        groups[name] = dict(zip(answer["c"], (int(v) for v in answer["n"])))
    assert groups["arrow"] == groups["plain"] == pandas.Series(stored).value_counts().to_dict()


def test_from_pandas_errors(db):
    good = frame(a=([1, 2], "int64"))
    assert vovovivi.from_pandas(good, "s", "t").endswith("2 rows from DataFrame")
    cases = [
        (lambda: vovovivi.from_pandas(good, "nope", "t"), "Failed to create table: Schema 'nope' not found"),
        (lambda: vovovivi.from_pandas(good, "s", "t"), "Failed to create table: Table 's.t' already exists"),
    ]
    expect_value_errors(cases)
    # Labels that are not all text refuse the call before any table exists.
    with pytest.raises(TypeError):
        vovovivi.from_pandas(pandas.DataFrame({"a": [1], 2: [3]}), "s", "labels")
    with pytest.raises(ValueError) as raised:
        vovovivi.count_rows("s", "labels")
    assert str(raised.value) == "Table not found: Table 's.labels' not found"
    # Exceptions of reading the frame pass as raised.
    with pytest.raises(AttributeError):
        vovovivi.from_pandas(None, "s", "none")
    # No rows: an empty table.
    empty = frame(a=([], "int64"), b=([], object))
    assert vovovivi.from_pandas(empty, "s", "empty") == "Created table s.empty with 0 rows from DataFrame"
    assert vovovivi.select_as_dict("s", "empty") == {"a": [], "b": []}


class ClaimedDtypes(pandas.DataFrame):
    """A frame whose dtypes claim a number dtype for its object columns, so
    that their cells reach the conversion one by one."""

    claimed = {}

    @property
    def _constructor(self):
        return pandas.DataFrame

    @property
    def dtypes(self):
        return pandas.Series({name: self.claimed.get(name, dtype) for name, dtype in super().dtypes.items()})


def claiming(columns, claimed):
    source = ClaimedDtypes({name: pandas.Series(values, dtype=object) for name, values in columns.items()})
    source.claimed = claimed
    return source


def lying_shape(rows):
    source = LyingShape({"a": pandas.Series([1, 2], dtype="int64")})
    source.claimed = (rows, 1)
    return source


def data_dictionary_entries():
    info = vovovivi.get_database_info()
    return int(info.split("- Data dictionary: ")[1].split(" ")[0])


# Loads that fail part way (after rows before the failing one were read and
# converted) and what they raise. The texts of the rows before the failure
# are new to the database.
FAILING_LOADS = [
    (lambda: claiming({"t": ["new a", "new b", "new c"], "c": [1, 2, "x"]}, {"c": "int64"}),
     ValueError, "Cannot convert value for column 'c' to INT64"),
    (lambda: claiming({"t": ["new a", "new b"], "c": [2**64 - 1, -1]}, {"c": "uint64"}),
     ValueError, "Negative value for UINT64 column 'c'"),
    (lambda: claiming({"t": ["new a", "new b"], "c": [1.5, "x"]}, {"c": "float64"}),
     ValueError, "Cannot convert value for column 'c' to FLOAT64"),
    # The first refused cell in row order decides, whatever its column.
    (lambda: claiming({"a": [1, 1, 1, "x"], "b": [1, "x", 1, 1], "t": ["new a"] * 4}, {"a": "int64", "b": "int64"}),
     ValueError, "Cannot convert value for column 'b' to INT64"),
    (lambda: pandas.DataFrame(index=range(3)), ValueError, "Table 's.t' has no columns: a row cannot be inserted"),
    (lambda: lying_shape(3), ValueError, "DataFrame shape gives 3 rows but column 'a' holds 2 values"),
    (lambda: claiming({"t": ["new a", "new b"], "c": [1, Raises(SystemExit)]}, {"c": "int64"}),
     SystemExit, "raised by __index__"),
    (lambda: claiming({"t": ["new a", "new b"], "c": [1, Raises(KeyboardInterrupt)]}, {"c": "int64"}),
     KeyboardInterrupt, "raised by __index__"),
]


class Raises:
    """A number whose __index__ raises the exception given."""

    def __init__(self, kind):
        self.kind = kind

    def __index__(self):
        raise self.kind("raised by __index__")


@pytest.mark.parametrize("make, kind, text", FAILING_LOADS)
def test_a_failed_from_pandas_leaves_no_table_and_can_be_retried(db, make, kind, text):
    vovovivi.from_pandas(pandas.DataFrame({"x": [1]}), "s", "other")
    texts = data_dictionary_entries()
    with pytest.raises(kind) as raised:
        vovovivi.from_pandas(make(), "s", "t")
    assert str(raised.value) == text
    # Neither the catalog entry nor a row nor a text of the load is left.
    assert vovovivi.list_tables("s") == ["other"]
    assert data_dictionary_entries() == texts
    assert "Schema references table" not in " ".join(vovovivi.validate_database())
    # The same call with a mended frame loads under the same name.
    mended = pandas.DataFrame({"c": pandas.Series([1, None, 3], dtype="int64[pyarrow]"),
                               "t": pandas.Series(["x", "y", None], dtype=object)})
    assert vovovivi.from_pandas(mended, "s", "t") == "Created table s.t with 3 rows from DataFrame"
    assert sorted(vovovivi.select_all("s", "t")) == [["1", "x"], ["3", "NULL"], ["NULL", "y"]]
    assert vovovivi.list_tables("s") == ["other", "t"]


def test_replacing_the_database_inside_from_pandas_is_an_internal_stop(capfd):
    vovovivi.create_database(memory_cap_mb=500)
    vovovivi.create_schema("s")
    capfd.readouterr()

    class ReplacesOnStr:
        def __str__(self):
            vovovivi.create_database(memory_cap_mb=7)
            return "x"

    source = pandas.DataFrame({"a": pandas.Series(["ok", ReplacesOnStr()], dtype=object)})
    caught_as_exception = False
    with pytest.raises(vovovivi.InternalStop) as raised:
        try:
            vovovivi.from_pandas(source, "s", "t")
        except Exception:  # noqa: BLE001 - the stop must not land here
            caught_as_exception = True
    assert not caught_as_exception
    assert "CURRENT_DB" in str(raised.value)
    assert vovovivi.get_resource_stats() == (0, 500)
    # The stop ended the load: no table is left.
    assert vovovivi.list_tables("s") == []
    assert capfd.readouterr().out == ""


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def test_unprintable_cells_and_lone_surrogates(db, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_type))
    source = pandas.DataFrame({"a": pandas.Series([Unprintable(), "\udc80x"], dtype=object), "k": [0, 1]})
    vovovivi.from_pandas(source, "s", "t")
    result = vovovivi.select_as_dict("s", "t")
    assert dict(zip(result["k"], result["a"])) == {
        0: "<unprintable Unprintable object>",
        1: "\ufffd\ufffd\ufffdx",
    }
    assert seen == [RuntimeError]


# ---- what Python code hands back is checked before it is trusted ----


def test_a_replaced_numpy_empty_is_refused_before_anything_is_written(run_python):
    # Heap corruption kills the process (or worse, goes on silently), so the
    # calls run in a child.
    child = run_python(
        """
        import numpy, pandas, vovovivi
        vovovivi.create_database()
        vovovivi.create_schema("s")
        vovovivi.create_table("s", "t", [("i", "INT64", True), ("f", "FLOAT64", True), ("u", "UINT64", True)])
        for k in range(1000):
            vovovivi.insert_row("s", "t", [("i", k), ("f", k / 2), ("u", 2**63 + k)])
        real_empty = numpy.empty

        class Sub(numpy.ndarray):
            pass

        fakes = {
            "bytearray": lambda n, dtype: bytearray(8),
            "short": lambda n, dtype: real_empty(1, dtype),
            "narrow": lambda n, dtype: real_empty(n, "int32"),
            "other dtype": lambda n, dtype: real_empty(n, "complex64"),
            "two-dimensional": lambda n, dtype: real_empty((n, 1), dtype),
            "strided": lambda n, dtype: real_empty(2 * n, dtype)[::2],
            "read-only": lambda n, dtype: numpy.frombuffer(bytes(8 * n), dtype),
            "subclass": lambda n, dtype: real_empty(n, dtype).view(Sub),
            "list": lambda n, dtype: [0] * n,
        }
        for name, fake in fakes.items():
            numpy.empty = fake
            for column, dtype in (("i", "int64"), ("f", "float64"), ("u", "uint64")):
                try:
                    vovovivi.to_numpy("s", "t", column)
                    print(name, "to_numpy accepted")
                except ValueError as error:
                    print(error)
            try:
                vovovivi.to_pandas("s", "t")
                print(name, "to_pandas accepted")
            except ValueError as error:
                print(error)
        numpy.empty = real_empty
        array = vovovivi.to_numpy("s", "t", "i")
        print("real:", array.dtype, sorted(array.tolist()) == list(range(1000)))
        """
    )
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    refusal = "numpy.empty did not give a writable C-contiguous {} array of 1000 elements"
    per_fake = [refusal.format("int64"), refusal.format("float64"), refusal.format("uint64"), refusal.format("int64")]
    assert lines[-1] == "real: int64 True"
    assert lines[3:-1] == per_fake * 9  # after the three creation lines


class LyingShape(pandas.DataFrame):
    """A frame whose shape claims another number of rows than it holds."""

    claimed = (0, 0)

    @property
    def _constructor(self):
        return pandas.DataFrame

    @property
    def shape(self):
        return self.claimed


@pytest.mark.parametrize("rows", [0, 1, 3, 10**10, 2**62, 2**64 - 1])
@pytest.mark.parametrize("dtype", ["int64", "float64", "uint64", object])
def test_a_shape_that_disagrees_with_the_columns_is_refused_before_allocating(db, rows, dtype):
    source = LyingShape({"a": pandas.Series([1, 2], dtype=dtype)})
    source.claimed = (rows, 1)
    with pytest.raises(ValueError) as raised:
        vovovivi.from_pandas(source, "s", f"t{rows}")
    assert str(raised.value) == f"DataFrame shape gives {rows} rows but column 'a' holds 2 values"
    assert vovovivi.list_tables("s") == []


def test_a_frame_without_columns_holds_no_rows(db, run_python):
    # No columns: an empty frame makes an empty table, and rows are refused
    # as insert_row refuses them.
    assert vovovivi.from_pandas(pandas.DataFrame(), "s", "none") == "Created table s.none with 0 rows from DataFrame"
    with pytest.raises(ValueError) as raised:
        vovovivi.from_pandas(pandas.DataFrame(index=range(3)), "s", "bare")
    assert str(raised.value) == "Table 's.bare' has no columns: a row cannot be inserted"
    assert vovovivi.list_tables("s") == ["none"]
    # A shape that claims 2^64-1 rows of no columns would have no column to
    # disagree with it; it is refused at once rather than counted through.
    child = run_python(
        """
        import pandas, vovovivi

        class Lying(pandas.DataFrame):
            @property
            def shape(self):
                return (2**64 - 1, 0)

        vovovivi.create_database()
        vovovivi.create_schema("s")
        try:
            vovovivi.from_pandas(Lying(), "s", "t")
        except ValueError as error:
            print(error)
        """,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1] == "Table 's.t' has no columns: a row cannot be inserted"
