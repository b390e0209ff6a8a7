"""The main road of vovovivi: create a database, define a table and fill it
with SQL, then query it and receive the answer as a text table and as a
pandas DataFrame."""

import vovovivi

print("vovovivi", vovovivi.__version__)
print(vovovivi.create_database())

print(vovovivi.execute_sql("CREATE TABLE people (id BIGINT, name VARCHAR, age BIGINT, score DOUBLE)"))
print(
    vovovivi.execute_sql(
        "INSERT INTO people (id, name, age, score) VALUES "
        "(1, 'alice', 34, 91.5), (2, 'bob', 27, 78.25), (3, 'carol', 45, 88.0), (4, 'dave', 31, 64.75)"
    )
)

query = "SELECT name, age, score FROM people WHERE age > 30"
print(vovovivi.execute_sql(query))
print(vovovivi.execute_sql_to_pandas(query))
