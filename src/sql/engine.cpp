/*
 * SqlEngine turns SQL text into an outcome. A plain INSERT ... VALUES text is first tried on a
 * scanning fast path that inserts a batch without parsing. Any other text, or one the batch
 * declines, is parsed and dispatched by statement kind. Queries are planned, executed and run
 * inside a fresh execution context, and their output becomes a text result set, an Arrow result
 * set or an Arrow stream. The `checked` flag threaded from the fast path into execute_statement
 * keeps the insert check to one run per statement.
 */
#include "sql/engine.h"

#include <utility>

#include "sql/execution/catalog_statements.h"
#include "sql/execution/insert_values_batch.h"
#include "sql/execution/insert_values_scan.h"
#include "sql/result/result_rows.h"
#include "table/utils/error_propagation.h"
#include "table/utils/name_hash.h"
#include "table/utils/work_limits.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

// Merges the lambdas' call operators into one visitor, so each std::visit below gives one lambda
// per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Runs `work` with a fresh execution context installed in the thread's slot;
// the scope puts the previous value back however `work` ends.
template <class Work>
auto in_fresh_context(Work&& work) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  // The scope lives until the returned value is built, so everything `work` produces, including
  // its result object, comes from the fresh context.
  return std::forward<Work>(work)();
}

// What the Arrow writer needs of an executed query's output columns, one
// entry per column in output order: its id, the name hash of its output
// name (the name the scan or projection was asked for, else its own), its
// type, and the output and display names.
struct WriterColumns {
  std::vector<uint64_t> ids;
  FlatHashMap64<uint64_t> name_hashes;
  std::vector<ArrowType> types;
  std::vector<std::string> output_names;
  // Empty unless some column has a display name.
  std::vector<std::string> display_names;
};

// A column's Arrow type from its catalog type: a "STRING" column is text
// whatever its cells hold, also with no rows or only nulls.
ArrowType arrow_type_of(CatalogType type) {
  switch (type) {
    case CatalogType::Int64: return ArrowType::Int64;
    case CatalogType::Float64: return ArrowType::Float64;
    case CatalogType::UInt64: return ArrowType::UInt64;
    case CatalogType::String: return ArrowType::Utf8;
    // Other leaves the switch and ends in Null, which also covers any value outside the listed
    // enumerators.
    case CatalogType::Other: break;
  }
  return ArrowType::Null;
}

WriterColumns writer_columns(const node::ExecutionResult& result) {
  WriterColumns out;
  bool displayed = false;
  for (const node::OutputColumn& column : result.columns) {
    // A column the scan or projection asked for as "price" gets the output name "price" even when
    // its own name differs; an empty source_name falls back to the column's own name.
    const std::string& output = column.source_name.empty() ? column.name : column.source_name;
    out.ids.push_back(column.id);
    // Keyed by column id, so a repeated id keeps the hash of its last column, while ids, types and
    // names get one entry per column.
    out.name_hashes[column.id] = name_hash(output);
    out.types.push_back(arrow_type_of(column.type));
    out.output_names.push_back(output);
    displayed = displayed || !column.display_name.empty();
  }
  // The second pass keeps display_names either empty or aligned one per column: three columns
  // where only the second has a display name "x" give {"", "x", ""}.
  if (displayed)
    for (const node::OutputColumn& column : result.columns) out.display_names.push_back(column.display_name);
  return out;
}

// The result set of an executed query: from rows read in place, in the
// table's row order, from the whole table, or from the selected rows.
std::expected<ResultSetArrow, SqlError> build_arrow(const node::ExecutionResult& result, const WriterColumns& columns,
                                                    const Database3& db) {
  // Binds in WriterColumns' field order: names are the output names and display the display names.
  const auto& [ids, name_hashes, types, names, display] = columns;
  return std::visit(Overloaded{
                        [&](const node::InPlaceRows& in_place) {
                          return ResultSetArrow::from_rows_in_place(*in_place.rows, db, ids, name_hashes, types, names,
                                                                    display);
                        },
                        [&](const node::OrderedRows&) {
                          return ResultSetArrow::from_rows(result.table, result.table.row_order, db, ids, name_hashes,
                                                           types, names, display);
                        },
                        [&](const node::TableRows&) {
                          // With no selection the whole table goes to the sorted-with-mapping
                          // reader; with one, the selected row ids are copied into a vector and
                          // read as rows.
                          if (!result.selection)
                            return ResultSetArrow::from_virtual_table2_sorted_with_mapping_typed(
                                result.table, db, ids, name_hashes, types, names, display);
                          return ResultSetArrow::from_rows(result.table, result.selection->to_vec(), db, ids,
                                                           name_hashes, types, names, display);
                        },
                    },
                    result.form);
}

// The statement's outcome, or the recorded stop when the thread's work
// limits stopped its work.
template <class T>
std::expected<T, SqlError> unless_stopped(std::expected<T, SqlError> outcome) {
  // Checked after the outcome exists, so a recorded stop replaces even a successful outcome;
  // otherwise the outcome passes through unchanged.
  if (const WorkLimitsScope* stopped = stopped_work())
    return std::unexpected(SqlError::resource_limit(stopped->stop_text()));
  return outcome;
}

}  // namespace

std::string engine::ExecutionResult::text() const {
  return std::visit(
      Overloaded{
          [](const Select& select) { return select.result_set.text(); },
          [](const Insert& insert) { return "INSERT: " + std::to_string(insert.rows_affected) + " rows affected"; },
          [](const Update& update) { return "UPDATE: " + std::to_string(update.rows_affected) + " rows affected"; },
          [](const Delete& deleted) { return "DELETE: " + std::to_string(deleted.rows_affected) + " rows affected"; },
          [](const CreateTable&) { return std::string("CREATE TABLE: success"); },
          [](const Drop&) { return std::string("DROP: success"); },
      },
      outcome);
}

SqlEngine::SqlEngine(std::shared_ptr<Database3> db, InsertCheck insert_check)
    : executor_{db}, db_(db), planner_(db), insert_check_(std::move(insert_check)) {}

std::expected<engine::ExecutionResult, SqlError> SqlEngine::execute_sql(std::string_view sql) const {
  // Set by the fast path once the insert check has passed, so the parsed path does not run the
  // check a second time.
  bool checked = false;
  if (auto inserted = insert_plain_values(sql, checked)) return std::move(*inserted);
  VV_TRY(statement, parser_.parse_sql(sql));
  // A parse error returns before the stop check; only an executed statement's outcome is passed
  // through unless_stopped.
  return unless_stopped(execute_statement(statement, checked));
}

std::optional<std::expected<engine::ExecutionResult, SqlError>> SqlEngine::insert_plain_values(std::string_view sql,
                                                                                               bool& checked) const {
  using Result = std::expected<engine::ExecutionResult, SqlError>;
  const std::optional<ScannedInsert> scanned = scan_insert_values(sql);
  // Text that does not scan as a plain VALUES insert goes to the parser without the check having
  // run.
  if (!scanned) return std::nullopt;
  if (insert_check_) {
    // The check runs before any row is inserted, and its failure text becomes a resource-limit
    // error.
    if (auto passed = insert_check_(); !passed)
      return Result(std::unexpected(SqlError::resource_limit(std::move(passed.error()))));
    checked = true;
  }
  const std::optional<uint64_t> inserted = insert_values_batch(*db_, *scanned);
  // A declined batch falls back to the parsed path, with `checked` possibly already true.
  if (!inserted) return std::nullopt;
  return Result(std::in_place, engine::Insert{*inserted});
}

std::expected<engine::ExecutionResult, SqlError> SqlEngine::execute_statement(const sql::Statement& statement,
                                                                              bool insert_checked) const {
  using Result = std::expected<engine::ExecutionResult, SqlError>;
  return std::visit(
      Overloaded{
          [&](const sql::Query& query) -> Result { return in_fresh_context([&] { return run_query(query); }); },
          [&](const sql::Insert& insert) -> Result {
            // Runs the check only when no check has passed on the fast path for this text.
            if (insert_check_ && !insert_checked) {
              if (auto checked = insert_check_(); !checked)
                return std::unexpected(SqlError::resource_limit(std::move(checked.error())));
            }
            VV_TRY(inserted, insert_values(*db_, insert));
            return Result(std::in_place, engine::Insert{inserted});
          },
          [&](const sql::CreateTable& create) -> Result {
            // A failure from create_table returns from the lambda as this statement's error.
            VV_CHECK(create_table(*db_, create));
            return Result(std::in_place, engine::CreateTable{});
          },
          [](const sql::Update&) -> Result {
            // Only UPDATE and DELETE build their refusal inside a fresh context; DROP and other
            // statements return theirs directly.
            return in_fresh_context(
                [] { return Result(std::unexpected(SqlError::unsupported("UPDATE not implemented yet"))); });
          },
          [](const sql::Delete&) -> Result {
            return in_fresh_context(
                [] { return Result(std::unexpected(SqlError::unsupported("DELETE not implemented yet"))); });
          },
          [](const sql::Drop&) -> Result { return std::unexpected(SqlError::unsupported("DROP not implemented yet")); },
          [](const sql::OtherStatement&) -> Result {
            return std::unexpected(SqlError::unsupported("Statement type not supported yet"));
          },
      },
      statement.node);
}

std::expected<engine::ExecutionResult, SqlError> SqlEngine::run_query(const sql::Query& query) const {
  VV_TRY(plan, planner_.plan_query(query));
  VV_TRY(executed, executor_.execute_for_output(plan));
  // The executed output is read into a result set through the database, giving the Select outcome
  // that text() renders.
  return engine::ExecutionResult{engine::Select{read_result_set(executed, *db_)}};
}

template <class Run, class Answer>
std::expected<Run, SqlError> SqlEngine::execute_sql_as(std::string_view sql, Answer&& answer) const {
  bool checked = false;
  // The fast path's error returns as is; its success becomes the ExecutionResult alternative of
  // Run.
  if (auto inserted = insert_plain_values(sql, checked)) {
    VV_TRY(done, std::move(*inserted));
    return Run(std::in_place_type<engine::ExecutionResult>, std::move(done));
  }
  VV_TRY(statement, parser_.parse_sql(sql));
  // Queries go to `answer` inside a fresh context and pass the stop check; other statements go
  // through execute_statement, whose outcome here is returned without unless_stopped.
  if (const auto* query = std::get_if<sql::Query>(&statement.node))
    return unless_stopped(in_fresh_context([&] { return answer(*query); }));
  VV_TRY(outcome, execute_statement(statement, checked));
  return Run(std::in_place_type<engine::ExecutionResult>, std::move(outcome));
}

std::expected<SqlEngine::ArrowRun, SqlError> SqlEngine::execute_sql_arrow(std::string_view sql) const {
  return execute_sql_as<ArrowRun>(sql, [&](const sql::Query& query) -> std::expected<ArrowRun, SqlError> {
    VV_TRY(result, run_query_arrow(query));
    return ArrowRun(std::in_place_type<ResultSetArrow>, std::move(result));
  });
}

std::expected<SqlEngine::StreamRun, SqlError> SqlEngine::execute_sql_stream(std::string_view sql) const {
  return execute_sql_as<StreamRun>(sql, [&](const sql::Query& query) -> std::expected<StreamRun, SqlError> {
    VV_TRY(answer, run_query_stream(query));
    // Moves whichever alternative the answer holds, a whole result set or a stream, into the
    // matching StreamRun alternative.
    return std::visit([](auto& form) { return StreamRun(std::move(form)); }, answer);
  });
}

template <class Answer, class Build>
std::expected<Answer, SqlError> SqlEngine::run_query_as(const sql::Query& query, Build&& build) const {
  VV_TRY(plan, planner_.plan_query(query));
  VV_TRY(executed, executor_.execute_for_output(plan));
  // The writer's column lists are derived once from the executed output and handed to `build` with
  // it.
  return build(executed, writer_columns(executed));
}

std::expected<ResultSetArrow, SqlError> SqlEngine::run_query_arrow(const sql::Query& query) const {
  return run_query_as<ResultSetArrow>(query, [&](const node::ExecutionResult& result, const WriterColumns& columns) {
    return build_arrow(result, columns, *db_);
  });
}

std::expected<std::variant<ResultSetArrow, ResultSetArrow::Stream>, SqlError> SqlEngine::run_query_stream(
    const sql::Query& query) const {
  using Answer = std::variant<ResultSetArrow, ResultSetArrow::Stream>;
  return run_query_as<Answer>(
      query, [&](const node::ExecutionResult& result, const WriterColumns& columns) -> std::expected<Answer, SqlError> {
        // Only a whole table with no selection is streamed; every other form is built in full by
        // build_arrow and answered as a complete ResultSetArrow.
        if (std::holds_alternative<node::TableRows>(result.form) && !result.selection)
          return ResultSetArrow::stream_of_table(result.table, *db_, columns.ids, columns.name_hashes, columns.types,
                                                 columns.output_names, columns.display_names);
        VV_TRY(built, build_arrow(result, columns, *db_));
        return Answer(std::in_place_type<ResultSetArrow>, std::move(built));
      });
}

}  // namespace vv
