"""One table filled by every road in turn (from_pandas, INSERT statements of
literals stored as one batch, the same statements row by row, insert_row),
saved, restored and filled further, against a plain Python list of its rows.
After every round the lookups, scans, counts, groups, orders and joins must
give what the list gives."""

import collections
import random

import pandas
import pyarrow.ipc
import pytest

import vovovivi
from helpers import sql_literal

TEXTS = [f"t{i:03d}" for i in range(60)] + ["", "a b", "it's"]
KEYS = 40  # the values of t.a and u.k


def rows_of(sql):
    table = pyarrow.ipc.open_stream(vovovivi.execute_sql_to_arrow_bytes(sql)).read_all()
    return [tuple(row.values()) for row in table.to_pylist()]


def new_row(rng, row_id, negative):
    """id unique; a may be NULL; b never NULL (a NULL compares as a value
    here, unlike the model's plain floats); s may be NULL."""
    low = -KEYS // 2 if negative else 0
    return {
        "id": row_id,
        "a": None if rng.random() < 0.1 else rng.randrange(low, KEYS),
        "b": rng.randrange(-4000 if negative else 0, 4000) / 4,
        "s": None if rng.random() < 0.1 else rng.choice(TEXTS),
    }


def values_text(rows):
    return ", ".join("(" + ", ".join(sql_literal(row[c]) for c in ("id", "a", "b", "s")) + ")" for row in rows)


def load(rng, road, rows, model):
    if road == "batch":
        for start in range(0, len(rows), 250):
            vovovivi.execute_sql(f"INSERT INTO t (id, a, b, s) VALUES {values_text(rows[start : start + 250])}")
    elif road == "row by row":
        # A trailing comment sends the statement through the full parser,
        # which stores its rows one at a time.
        for start in range(0, len(rows), 50):
            vovovivi.execute_sql(f"INSERT INTO t (id, a, b, s) VALUES {values_text(rows[start : start + 50])} -- x")
    else:
        for row in rows:
            # A column left out is NULL.
            vovovivi.insert_row("default", "t", [(c, v) for c, v in row.items() if v is not None])
    model.extend(rows)


def check_answers(rng, model):
    by_id = {row["id"]: row for row in model}
    everything = [tuple(row.values()) for row in model]
    assert sorted(rows_of("SELECT id, a, b, s FROM t"), key=repr) == sorted(everything, key=repr)

    # The newest rows too, which may not have left the tail of recent cells.
    for key in rng.sample(sorted(by_id), 5) + [row["id"] for row in model[-3:]] + [max(by_id) + 1]:
        expected = [tuple(by_id[key].values())] if key in by_id else []
        assert rows_of(f"SELECT id, a, b, s FROM t WHERE id = {key}") == expected

    low = rng.randrange(max(by_id))
    high = low + rng.randrange(300)
    assert sorted(rows_of(f"SELECT id, b FROM t WHERE id BETWEEN {low} AND {high}")) == sorted(
        (row["id"], row["b"]) for row in model if low <= row["id"] <= high
    )

    limit = rng.randrange(0, 1000) / 4
    assert rows_of(f"SELECT COUNT(*) FROM t WHERE b < {limit}") == [(sum(row["b"] < limit for row in model),)]
    text = rng.choice(TEXTS[:60])
    assert rows_of(f"SELECT COUNT(*) FROM t WHERE s = '{text}'") == [(sum(row["s"] == text for row in model),)]

    groups = collections.defaultdict(lambda: [0, 0, 0])
    for row in model:
        group = groups[row["a"]]
        group[0] += 1
        group[1] += row["id"]
        group[2] += row["s"] is not None
    assert sorted(rows_of("SELECT a, COUNT(*), SUM(id), COUNT(s) FROM t GROUP BY a"), key=repr) == sorted(
        ((a, *group) for a, group in groups.items()), key=repr
    )

    assert rows_of("SELECT id, b FROM t ORDER BY b, id") == sorted(
        ((row["id"], row["b"]) for row in model), key=lambda pair: (pair[1], pair[0])
    )
    # Null texts come first ascending, last descending.
    ordered = sorted(model, key=lambda row: (row["s"] is not None, row["s"] or "", -row["id"]), reverse=True)
    assert rows_of("SELECT s, id FROM t ORDER BY s DESC, id LIMIT 100") == [(row["s"], row["id"]) for row in ordered][
        :100
    ]

    partners = collections.defaultdict(list)
    for k, v in rows_of("SELECT k, v FROM u"):
        partners[k].append(v)
    assert sorted(rows_of("SELECT t.id, u.v FROM t JOIN u ON t.a = u.k")) == sorted(
        (row["id"], v) for row in model if row["a"] is not None for v in partners[row["a"]]
    )


@pytest.mark.parametrize("seed", range(3))
def test_every_road_and_a_restore_agree_with_the_rows_stored(seed, tmp_path, capfd):
    rng = random.Random(seed)
    vovovivi.create_memory_database()
    vovovivi.create_schema("default")
    vovovivi.execute_sql("CREATE TABLE u (k BIGINT, v BIGINT)")
    # Two partners for some keys, none for others.
    partners = [(k, rng.randrange(1000)) for k in range(0, KEYS, 2)] + [(k, 5000 + k) for k in range(0, KEYS, 6)]
    vovovivi.execute_sql("INSERT INTO u (k, v) VALUES " + ", ".join(f"({k}, {v})" for k, v in partners))

    ids = list(range(12_000))
    rng.shuffle(ids)
    ids = iter(ids)
    model = []
    first = [new_row(rng, next(ids), negative=True) for _ in range(3000)]
    for row in first:
        # A frame's int64 column holds no NULL, and its object column takes
        # None as NULL.
        if row["a"] is None:
            row["a"] = 0
    frame = pandas.DataFrame({c: [row[c] for row in first] for c in ("id", "a", "b")})
    frame["s"] = pandas.Series([row["s"] for row in first], dtype=object)
    vovovivi.from_pandas(frame, "default", "t")
    model.extend(first)
    check_answers(rng, model)

    roads = ["batch", "row by row", "insert_row"]
    for road in roads + rng.sample(roads, 3):
        # SQL VALUES refuse negative literals: only insert_row loads them.
        rows = [new_row(rng, next(ids), negative=road == "insert_row") for _ in range(rng.choice([31, 700, 1200]))]
        load(rng, road, rows, model)
        check_answers(rng, model)

    vovovivi.save_database(str(tmp_path / "saved"))
    vovovivi.create_memory_database()
    vovovivi.restore_database(str(tmp_path / "saved"))
    check_answers(rng, model)

    for road in roads:
        load(rng, road, [new_row(rng, next(ids), negative=road == "insert_row") for _ in range(300)], model)
    check_answers(rng, model)
    capfd.readouterr()
