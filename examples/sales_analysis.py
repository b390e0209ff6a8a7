"""An analyst's task with vovovivi: a CSV of sales read with pandas, loaded
into a database, questioned with SQL (filters, GROUP BY, a join, ORDER BY
... LIMIT), saved as a directory and restored in a new process.

    python examples/sales_analysis.py [--rows N] [--save-to DIR]

The CSV files are generated first, into a temporary directory. Every answer
is checked against the same question put to pandas. The saved directory is
DIR when given (an empty or missing directory, or an earlier save, which is
replaced), otherwise a folder of the temporary directory.
"""

import argparse
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

import vovovivi

PRODUCTS = ["apples", "bread", "cheese", "coffee", "eggs", "milk", "olive oil", "rice", "tea", "tomatoes"]
CITIES = ["Aberdeen", "Bristol", "Cardiff", "Dover", "Exeter", "Falmouth", "Glasgow", "Hull"]
REGIONS = ["north", "west", "west", "south", "south", "west", "north", "north"]
STORES_PER_CITY = 5

REVENUE_BY_REGION = (
    "SELECT region, COUNT(*) AS orders, SUM(amount) AS revenue FROM sales JOIN stores USING (store_id) GROUP BY region"
)


@contextlib.contextmanager
def progress_lines_silenced():
    """create_database writes its progress lines straight to file descriptor 1,
    past sys.stdout, so contextlib.redirect_stdout does not catch them: point
    the descriptor itself at the null device while the block runs."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def write_csv_files(directory: Path, rows: int) -> None:
    rng = np.random.default_rng(7)
    store_count = len(CITIES) * STORES_PER_CITY
    stores = pd.DataFrame(
        {
            "store_id": np.arange(1, store_count + 1),
            "city": np.repeat(CITIES, STORES_PER_CITY),
            "region": np.repeat(REGIONS, STORES_PER_CITY),
        }
    )
    days = pd.date_range("2024-01-01", "2024-12-31").strftime("%Y-%m-%d").to_numpy()
    sales = pd.DataFrame(
        {
            "order_id": np.arange(1, rows + 1),
            "day": days[rng.integers(0, len(days), rows)],
            "store_id": rng.integers(1, store_count + 1, rows),
            "product": np.array(PRODUCTS)[rng.integers(0, len(PRODUCTS), rows)],
            "quantity": rng.integers(1, 10, rows),
            "unit_price": rng.integers(50, 2000, rows) / 100,
        }
    )
    sales.to_csv(directory / "sales.csv", index=False)
    stores.to_csv(directory / "stores.csv", index=False)


def same(answer: pd.DataFrame, expected: pd.DataFrame, order_by: list[str] | None = None) -> None:
    """The engine's answer equals pandas' (sums to a relative 1e-9, since the
    two add in different orders); rows compared in order, or after sorting
    both by order_by."""
    if order_by:
        answer = answer.sort_values(order_by)
        expected = expected.sort_values(order_by)
    pd.testing.assert_frame_equal(
        answer.reset_index(drop=True), expected.reset_index(drop=True), check_dtype=False, rtol=1e-9
    )


def ask(title: str, sql: str) -> pd.DataFrame:
    started = time.perf_counter()
    answer = vovovivi.execute_sql_to_pandas(sql)
    print(f"\n{title} ({time.perf_counter() - started:.3f} s)\n{sql}")
    print(answer.to_string(index=False))
    return answer


def analyse(work: Path, rows: int, save_to: Path) -> None:
    write_csv_files(work, rows)
    sales = pd.read_csv(work / "sales.csv")
    stores = pd.read_csv(work / "stores.csv")
    # The engine's aggregates take plain columns, so the order value is
    # worked out in pandas before loading.
    sales["amount"] = sales["quantity"] * sales["unit_price"]
    print(f"read {len(sales)} sales and {len(stores)} stores from CSV")

    with progress_lines_silenced():
        vovovivi.create_database()
    # SQL finds its tables in the schema "default".
    vovovivi.create_schema("default")
    started = time.perf_counter()
    print(vovovivi.from_pandas(sales, "default", "sales"))
    print(vovovivi.from_pandas(stores, "default", "stores"))
    print(f"loaded in {time.perf_counter() - started:.2f} s")

    answer = ask(
        "Large orders of cheap goods",
        "SELECT COUNT(*) AS orders, SUM(amount) AS revenue FROM sales WHERE quantity >= 8 AND unit_price < 5.0",
    )
    picked = sales[(sales.quantity >= 8) & (sales.unit_price < 5.0)]
    same(answer, pd.DataFrame({"orders": [len(picked)], "revenue": [picked.amount.sum()]}))

    answer = ask(
        "March by product",
        "SELECT product, COUNT(*) AS orders, SUM(quantity) AS units, SUM(amount) AS revenue FROM sales "
        "WHERE day BETWEEN '2024-03-01' AND '2024-03-31' GROUP BY product",
    )
    march = sales[sales.day.between("2024-03-01", "2024-03-31")].groupby("product")
    expected = march.agg(orders=("order_id", "size"), units=("quantity", "sum"), revenue=("amount", "sum"))
    same(answer, expected.reset_index(), order_by=["product"])
    # A GROUP BY answers in no defined order; its few rows are ranked here.
    print("best seller in March:", answer.sort_values("revenue", ascending=False).iloc[0]["product"])

    by_region = ask("Revenue by region", REVENUE_BY_REGION)
    joined = sales.merge(stores, on="store_id")
    expected = joined.groupby("region").agg(orders=("order_id", "size"), revenue=("amount", "sum"))
    same(by_region, expected.reset_index(), order_by=["region"])

    answer = ask(
        "Ten largest orders in the north",
        "SELECT s.order_id, s.day, st.city, s.amount FROM sales s JOIN stores st ON s.store_id = st.store_id "
        "WHERE st.region = 'north' ORDER BY s.amount DESC, s.order_id LIMIT 10",
    )
    north = joined[joined.region == "north"].sort_values(["amount", "order_id"], ascending=[False, True])
    same(answer, north[["order_id", "day", "city", "amount"]].head(10))
    print("\nevery answer matches pandas")

    started = time.perf_counter()
    print(vovovivi.save_database(str(save_to)))
    print(f"saved in {time.perf_counter() - started:.2f} s")

    # A new process knows nothing of this one's database: it restores the
    # directory and answers from it.
    child = subprocess.run(
        [sys.executable, __file__, "--restore", str(save_to)], capture_output=True, text=True, check=True
    )
    restored = pd.read_csv(io.StringIO(child.stdout))
    same(restored, by_region, order_by=["region"])
    print("restored in a new process: revenue by region matches")


def answer_from_save(directory: str) -> None:
    """The child's part: restore the saved directory and print the revenue
    by region as CSV."""
    vovovivi.restore_database(directory)
    print(vovovivi.execute_sql_to_pandas(REVENUE_BY_REGION).to_csv(index=False), end="")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="sales rows to generate (default 1,000,000)")
    parser.add_argument("--save-to", type=Path, help="directory to save the database into")
    parser.add_argument("--restore", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.restore:
        answer_from_save(args.restore)
        return
    with tempfile.TemporaryDirectory() as work:
        analyse(Path(work), args.rows, args.save_to or Path(work) / "shop")


if __name__ == "__main__":
    main()
