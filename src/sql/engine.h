#pragma once
// SqlEngine: the one entry through which SQL text reaches a database. It
// parses one statement and dispatches on its kind: CREATE TABLE and INSERT
// run directly against the catalog (sql/execution/catalog_statements.h), queries are
// planned (sql/planner/planner.h) and executed (sql/execution/query_executor.h) into
// a ResultSet, and every other kind is refused with its fixed text.
// engine::ExecutionResult is the outcome of one statement.
//
// Execution context: a query, an INSERT with a source, an UPDATE and a
// DELETE run under a fresh ExecutionContext installed in the thread's
// CURRENT_CONTEXT slot (view/utils/execution_context.h); the previous value
// is put back when the statement ends, whether it succeeded, failed or
// stopped, and before the result reaches the caller.
//
// INSERT of plain literals: a statement that insert_values_scan.h recognises
// is not parsed into a tree; after the insert check its rows go to the
// catalog as one batch (insert_values_batch.h), and only when the batch
// cannot take all of them does the statement run the full way, with the
// same outcome and errors as if the batch had not been tried.
//
// Insert check: whoever builds the engine may give it a check that every
// INSERT statement runs once, after parsing and before the statement looks
// at the catalog or stores a row; a refusal ends the statement with
// SqlError::resource_limit(text) and nothing is stored. The Python module
// installs its memory-cap check here (src/lib), so that the SQL layers need
// not know the resource monitor. Without a check, INSERT runs unchecked.
//
// Stopped work: when the work limits installed on the thread
// (table/utils/work_limits.h) stop a statement's work (the memory cap, an
// interrupt), the statement ends with SqlError::resource_limit and the
// recorded stop's text, whatever error or answer its steps made of the
// stop. A query changes nothing in the database, so a stopped one leaves it
// as it was, and what it built is freed on the way out.
//
// Ownership: the engine, its planner and its executor hold shared references
// to one database; the engine keeps no state between statements; a run
// changes nothing in the engine, so it may be shared by reference. It runs on
// the calling thread and takes no lock of its own (the catalog takes the
// database's locks).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "manipulation/interface/database3.h"
#include "sql/error.h"
#include "sql/execution/query_executor.h"
#include "sql/parser/ast.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/result/result.h"
#include "sql/result/result_arrow.h"

namespace vv {

namespace engine {

// The outcomes, in this order. The engine produces Select, Insert and
// CreateTable; Update, Delete and Drop belong to the type and its text only.
struct Select {
  ResultSet result_set;
};
struct Insert {
  uint64_t rows_affected = 0;
};
struct Update {
  uint64_t rows_affected = 0;
};
struct Delete {
  uint64_t rows_affected = 0;
};
struct CreateTable {};
struct Drop {};

struct ExecutionResult {
  std::variant<Select, Insert, Update, Delete, CreateTable, Drop> outcome;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&outcome);
  }

  // Select: the result set's text table; Insert, Update, Delete: "INSERT: {n}
  // rows affected" (UPDATE, DELETE alike); "CREATE TABLE: success";
  // "DROP: success".
  std::string text() const;
};

}  // namespace engine

class SqlEngine {
 public:
  // Success, or the refusal's text. Called on the thread that runs the
  // statement; it must not need Python's interpreter lock.
  using InsertCheck = std::function<std::expected<void, std::string>()>;

  explicit SqlEngine(std::shared_ptr<Database3> db, InsertCheck insert_check = {});

  // Parses `sql` (SqlParser::parse_sql: "Empty query", "Multiple statements
  // not supported" and parse errors come back unchanged) and runs its one
  // statement:
  //   query         -> Select, under a fresh execution context: the plan's
  //                    result as rows (run_query)
  //   INSERT        -> the insert check (if any), then Insert with the rows
  //                    inserted (insert_values)
  //   CREATE TABLE  -> CreateTable (create_table)
  //   UPDATE        -> "UPDATE not implemented yet", under a fresh context
  //   DELETE        -> "DELETE not implemented yet", under a fresh context
  //   DROP          -> "DROP not implemented yet"
  //   anything else -> "Statement type not supported yet"
  // The refusals are UnsupportedOperation and look at nothing else in the
  // statement (a DROP of a missing table gives the same text).
  std::expected<engine::ExecutionResult, SqlError> execute_sql(std::string_view sql) const;

  // What execute_sql_arrow answers: a query's batch, or the outcome of any
  // other statement, which it has run.
  using ArrowRun = std::variant<ResultSetArrow, engine::ExecutionResult>;
  // Parses `sql` as execute_sql does. A query is planned and executed under a
  // fresh execution context and its final table becomes a ResultSetArrow
  // (result_arrow.h): the output names are the result's source names (else
  // its column names), each output column id paired with the name hash of
  // the name at its position, the display names passed on. Every other
  // statement runs exactly as in execute_sql and its outcome comes back, so
  // that a caller learns it without running the statement twice.
  std::expected<ArrowRun, SqlError> execute_sql_arrow(std::string_view sql) const;

  // What execute_sql_stream answers: a query's answer headed for a stream
  // (a whole table's planned stream, or the result set), or the outcome of
  // any other statement, which it has run.
  using StreamRun = std::variant<ResultSetArrow, ResultSetArrow::Stream, engine::ExecutionResult>;
  // The same as execute_sql_arrow, for a caller that writes the answer as
  // an Arrow stream: a query whose final table is read whole comes back as
  // ResultSetArrow::stream_of_table gives it.
  std::expected<StreamRun, SqlError> execute_sql_stream(std::string_view sql) const;

 private:
  // `insert_checked`: the insert check has already passed for this
  // statement, which runs it at most once.
  std::expected<engine::ExecutionResult, SqlError> execute_statement(const sql::Statement& statement,
                                                                     bool insert_checked = false) const;
  // The statement stored as one batch, or its insert check's refusal; none
  // when the text is not a plain INSERT or the batch does not take it
  // (`checked` then tells whether the insert check ran).
  std::optional<std::expected<engine::ExecutionResult, SqlError>> insert_plain_values(std::string_view sql,
                                                                                      bool& checked) const;
  // Runs inside the query's execution context: plans the query, executes the
  // plan (QueryExecutor::execute_node) and reads
  // its final result into a ResultSet (sql/result/result_rows.h). The columns are
  // the result's column names; the rows come in the table's row order when
  // it has one, else by ascending row id; each cell is read from the column
  // of the matching column id (Null for a missing column or cell), and in a
  // "STRING" column a value that is a key of the data dictionary becomes its
  // text.
  std::expected<engine::ExecutionResult, SqlError> run_query(const sql::Query& query) const;
  // Runs inside the query's execution context: plans the query, executes
  // the plan and builds the Arrow batch straight from the final rows, each
  // field of its column's catalog type (a "STRING" column as text).
  std::expected<ResultSetArrow, SqlError> run_query_arrow(const sql::Query& query) const;
  // The same, answering a whole-table read through stream_of_table.
  std::expected<std::variant<ResultSetArrow, ResultSetArrow::Stream>, SqlError> run_query_stream(
      const sql::Query& query) const;
  // The query's answer in the form `build` makes of the executed result.
  template <class Answer, class Build>
  std::expected<Answer, SqlError> run_query_as(const sql::Query& query, Build&& build) const;
  // The statement's outcome, with a query answered by `answer`.
  template <class Run, class Answer>
  std::expected<Run, SqlError> execute_sql_as(std::string_view sql, Answer&& answer) const;

  QueryExecutor executor_;
  std::shared_ptr<Database3> db_;
  QueryPlanner planner_;
  SqlParser parser_;
  InsertCheck insert_check_;
};

}  // namespace vv
