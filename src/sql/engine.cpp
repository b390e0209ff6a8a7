#include "sql/engine.h"

#include <utility>

#include "sql/catalog_statements.h"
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

SqlEngine::SqlEngine(std::shared_ptr<Database3> db) : executor_{db}, db_(db), planner_(db) {}

std::expected<engine::ExecutionResult, SqlError> SqlEngine::execute_sql(std::string_view sql) const {
  auto statement = parser_.parse_sql(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return execute_statement(*statement);
}

std::expected<engine::ExecutionResult, SqlError> SqlEngine::execute_statement(const sql::Statement& statement) const {
  using Result = std::expected<engine::ExecutionResult, SqlError>;
  return std::visit(
      Overloaded{
          [&](const sql::Query& query) -> Result { return in_fresh_context([&] { return run_query(query); }); },
          [&](const sql::Insert& insert) -> Result {
            auto inserted = insert_values(*db_, insert);
            if (!inserted) return std::unexpected(std::move(inserted.error()));
            return Result(std::in_place, engine::Insert{*inserted});
          },
          [&](const sql::CreateTable& create) -> Result {
            if (auto created = create_table(*db_, create); !created) return std::unexpected(std::move(created.error()));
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
  auto plan = planner_.plan_query(query);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto executed = executor_.execute_node(*plan);
  if (!executed) return std::unexpected(std::move(executed.error()));
  const node::ExecutionResult& result = *executed;
  const VirtualTable2& table = result.table;

  // The cells column by column: in one in-order scan of each column when the
  // rows come by ascending row id, else one lookup per cell.
  const bool ordered = !table.row_order.empty();
  const std::vector<uint64_t> row_ids = ordered ? table.row_order : table.all_row_ids();
  const size_t width = result.column_ids.size();
  std::vector<std::vector<ColumnValue>> cells(width, std::vector<ColumnValue>(row_ids.size(), ColumnValue(Null{})));
  for (size_t c = 0; c < width; ++c) {
    auto column = table.get_column(result.column_ids[c]);
    if (!column) continue;
    std::vector<ColumnValue>& out = cells[c];
    if (ordered) {
      for (size_t r = 0; r < row_ids.size(); ++r)
        if (auto value = (*column)->get(row_ids[r])) out[r] = std::move(*value);
      continue;
    }
    size_t r = 0;
    (*column)->for_each_cell([&](uint64_t row_id, const CellView& cell) {
      while (r < row_ids.size() && row_ids[r] < row_id) ++r;
      if (r < row_ids.size() && row_ids[r] == row_id) out[r++] = to_value(cell);
    });
  }

  ResultSet result_set(result.column_names);
  for (size_t r = 0; r < row_ids.size(); ++r) {
    Row row;
    row.reserve(width);
    for (size_t c = 0; c < width; ++c) {
      ColumnValue& cell = cells[c][r];
      if (const auto* hash = std::get_if<uint64_t>(&cell)) {
        if (std::optional<std::string> text = db_->get_data_string(*hash)) cell = ColumnValue(std::move(*text));
      }
      row.push_back(std::move(cell));
    }
    result_set.add_row(std::move(row));
  }
  return engine::ExecutionResult{engine::Select{std::move(result_set)}};
}

}  // namespace vv
