#include "sql/engine.h"

#include <utility>

#include "sql/catalog_statements.h"
#include "sql/insert_values_batch.h"
#include "sql/insert_values_scan.h"
#include "sql/result_rows.h"
#include "sql/statement_catalog.h"
#include "table/utils/error_propagation.h"
#include "table/utils/name_hash.h"
#include "table/utils/work_limits.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Runs `work` with a fresh execution context installed in the thread's slot;
// the scope puts the previous value back however `work` ends.
template <class Work>
auto in_fresh_context(Work&& work) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  return std::forward<Work>(work)();
}

// The result set of an executed query: from rows read in place, in the
// table's row order, from the whole table, or from the selected rows.
std::expected<ResultSetArrow, SqlError> build_arrow(const node::ExecutionResult& result,
                                                    const std::vector<std::string>& names,
                                                    const FlatHashMap64<uint64_t>& name_hashes,
                                                    const FlatHashMap64<ArrowType>& types, const Database3& db) {
  if (result.in_place)
    return ResultSetArrow::from_rows_in_place(*result.in_place, db, result.column_ids, name_hashes, names,
                                              result.display_names);
  if (result.ordered)
    return ResultSetArrow::from_rows(result.table, result.table.row_order, db, result.column_ids, name_hashes, types,
                                     names, result.display_names);
  if (!result.selection)
    return ResultSetArrow::from_virtual_table2_sorted_with_mapping_typed(result.table, db, result.column_ids,
                                                                        name_hashes, std::nullopt, names,
                                                                        result.display_names);
  return ResultSetArrow::from_rows(result.table, result.selection->to_vec(), db, result.column_ids, name_hashes,
                                   std::nullopt, names, result.display_names);
}

// The statement's outcome, or the recorded stop when the thread's work
// limits stopped its work.
template <class T>
std::expected<T, SqlError> unless_stopped(std::expected<T, SqlError> outcome) {
  if (const WorkLimitsScope* stopped = stopped_work())
    return std::unexpected(SqlError::resource_limit(stopped->stop_text()));
  return outcome;
}

}  // namespace

std::string engine::ExecutionResult::text() const {
  return std::visit(Overloaded{
                        [](const Select& select) { return select.result_set.text(); },
                        [](const Insert& insert) {
                          return "INSERT: " + std::to_string(insert.rows_affected) + " rows affected";
                        },
                        [](const Update& update) {
                          return "UPDATE: " + std::to_string(update.rows_affected) + " rows affected";
                        },
                        [](const Delete& deleted) {
                          return "DELETE: " + std::to_string(deleted.rows_affected) + " rows affected";
                        },
                        [](const CreateTable&) { return std::string("CREATE TABLE: success"); },
                        [](const Drop&) { return std::string("DROP: success"); },
                    },
                    outcome);
}

SqlEngine::SqlEngine(std::shared_ptr<Database3> db, InsertCheck insert_check)
    : executor_{db}, db_(db), planner_(db), insert_check_(std::move(insert_check)) {}

std::expected<engine::ExecutionResult, SqlError> SqlEngine::execute_sql(std::string_view sql) const {
  bool checked = false;
  if (auto inserted = insert_plain_values(sql, checked)) return std::move(*inserted);
  VV_TRY(statement, parser_.parse_sql(sql));
  return unless_stopped(execute_statement(statement, checked));
}

std::optional<std::expected<engine::ExecutionResult, SqlError>> SqlEngine::insert_plain_values(std::string_view sql,
                                                                                              bool& checked) const {
  using Result = std::expected<engine::ExecutionResult, SqlError>;
  const std::optional<ScannedInsert> scanned = scan_insert_values(sql);
  if (!scanned) return std::nullopt;
  if (insert_check_) {
    if (auto passed = insert_check_(); !passed)
      return Result(std::unexpected(SqlError::resource_limit(std::move(passed.error()))));
    checked = true;
  }
  const std::optional<uint64_t> inserted = insert_values_batch(*db_, *scanned);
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
            if (insert_check_ && !insert_checked) {
              if (auto checked = insert_check_(); !checked)
                return std::unexpected(SqlError::resource_limit(std::move(checked.error())));
            }
            VV_TRY(inserted, insert_values(*db_, insert));
            return Result(std::in_place, engine::Insert{inserted});
          },
          [&](const sql::CreateTable& create) -> Result {
            VV_CHECK(create_table(*db_, create));
            return Result(std::in_place, engine::CreateTable{});
          },
          [](const sql::Update&) -> Result {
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
  const StatementCatalog catalog;
  VV_TRY(plan, planner_.plan_query(query));
  VV_TRY(executed, executor_.execute_for_output(plan));
  return engine::ExecutionResult{engine::Select{read_result_set(executed, *db_)}};
}

template <class Run, class Answer>
std::expected<Run, SqlError> SqlEngine::execute_sql_as(std::string_view sql, Answer&& answer) const {
  bool checked = false;
  if (auto inserted = insert_plain_values(sql, checked)) {
    VV_TRY(done, std::move(*inserted));
    return Run(std::in_place_type<engine::ExecutionResult>, std::move(done));
  }
  VV_TRY(statement, parser_.parse_sql(sql));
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
    return std::visit([](auto& form) { return StreamRun(std::move(form)); }, answer);
  });
}

template <class Answer, class Build>
std::expected<Answer, SqlError> SqlEngine::run_query_as(const sql::Query& query, Build&& build) const {
  const StatementCatalog catalog;
  VV_TRY(plan, planner_.plan_query(query));
  VV_TRY(executed, executor_.execute_for_output(plan));
  const node::ExecutionResult& result = executed;
  const std::vector<std::string>& names = result.source_names.empty() ? result.column_names : result.source_names;
  // Each output column id paired with the name hash of its output name.
  FlatHashMap64<uint64_t> name_hashes;
  // An ordered result's "STRING" columns are text even when no row shows
  // one of their texts.
  FlatHashMap64<ArrowType> types;
  for (size_t i = 0; i < result.column_ids.size() && i < names.size(); ++i) {
    name_hashes[result.column_ids[i]] = name_hash(names[i]);
    if (result.ordered && i < result.text_columns.size() && result.text_columns[i])
      types[name_hash(names[i])] = ArrowType::Utf8;
  }
  return build(result, names, name_hashes, types);
}

std::expected<ResultSetArrow, SqlError> SqlEngine::run_query_arrow(const sql::Query& query) const {
  return run_query_as<ResultSetArrow>(query, [&](const node::ExecutionResult& result,
                                                 const std::vector<std::string>& names,
                                                 const FlatHashMap64<uint64_t>& name_hashes,
                                                 const FlatHashMap64<ArrowType>& types) {
    return build_arrow(result, names, name_hashes, types, *db_);
  });
}

std::expected<std::variant<ResultSetArrow, ResultSetArrow::Stream>, SqlError> SqlEngine::run_query_stream(
    const sql::Query& query) const {
  using Answer = std::variant<ResultSetArrow, ResultSetArrow::Stream>;
  return run_query_as<Answer>(query, [&](const node::ExecutionResult& result, const std::vector<std::string>& names,
                                         const FlatHashMap64<uint64_t>& name_hashes,
                                         const FlatHashMap64<ArrowType>& types) -> std::expected<Answer, SqlError> {
    if (!result.in_place && !result.ordered && !result.selection)
      return ResultSetArrow::stream_of_table(result.table, *db_, result.column_ids, name_hashes, std::nullopt, names,
                                             result.display_names);
    VV_TRY(built, build_arrow(result, names, name_hashes, types, *db_));
    return Answer(std::in_place_type<ResultSetArrow>, std::move(built));
  });
}

}  // namespace vv
