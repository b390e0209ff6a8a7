// The executor's And and Or nodes taken pair by pair: two results of
// conditions over copies of one input combined as multisets of rows. The
// chain in connective_nodes.cpp narrows one row list instead where it can.

#include <algorithm>
#include <span>
#include <vector>

#include "manipulation/interface/database3.h"
#include "sql/execution/query_executor.h"
#include "table/utils/error_propagation.h"
#include "view/operations/unified_set_ops.h"
#include "view/utils/row_key_table.h"

namespace vv {
namespace {

// Input column id at position i -> result id i.
SourceToResult renumbering(const std::vector<node::OutputColumn>& columns) {
  SourceToResult mapping;
  for (size_t i = 0; i < columns.size(); ++i) mapping[columns[i].id] = i;
  return mapping;
}

// The columns under ids 0, 1, 2, ... by position.
std::vector<node::OutputColumn> numbered(std::vector<node::OutputColumn> columns) {
  for (size_t i = 0; i < columns.size(); ++i) columns[i].id = i;
  return columns;
}

// The rows of a result, in ascending row-id order of its first column, with
// each row's cells in output column order as keys by type and exact bits, so
// that two copies of one stored row always have equal keys. The texts are
// views into the result's columns.
struct RowKeys {
  std::vector<uint64_t> row_ids;
  size_t width = 0;
  std::vector<KeyCell> cells;  // row i: [i * width, (i + 1) * width)

  std::span<const KeyCell> row(size_t i) const { return {cells.data() + i * width, width}; }
};

// None when the work limits stop the read.
std::optional<RowKeys> row_keys(const node::ExecutionResult& result) {
  RowKeys out;
  out.row_ids = result.table.all_row_ids();
  out.width = result.columns.size();
  std::vector<const Column*> columns;
  for (const node::OutputColumn& output : result.columns) {
    auto column = result.table.get_column(output.id);
    columns.push_back(column ? column->get() : nullptr);
  }
  std::optional<std::vector<KeyCell>> cells = read_key_cells(columns, out.row_ids);
  if (!cells) return std::nullopt;
  out.cells = std::move(*cells);
  return out;
}

// How often each key of the rows occurs among them, by key number.
struct KeyCounts {
  RowKeyTable table;
  std::vector<uint64_t> counts;
};

KeyCounts counted(const RowKeys& keys) {
  KeyCounts out{RowKeyTable(keys.width, KeyEquality::ByBits), {}};
  for (size_t i = 0; i < keys.row_ids.size(); ++i) {
    const auto [number, added] = out.table.insert(keys.row(i));
    if (added) out.counts.push_back(0);
    ++out.counts[number];
  }
  return out;
}

// Takes one occurrence of the key from the counts; false when none is left.
bool take(KeyCounts& counts, std::span<const KeyCell> key) {
  const uint32_t number = counts.table.find(key);
  if (number == RowKeyTable::kNone || counts.counts[number] == 0) return false;
  --counts.counts[number];
  return true;
}

bool same_names(const node::ExecutionResult& left, const node::ExecutionResult& right) {
  return std::equal(left.columns.begin(), left.columns.end(), right.columns.begin(), right.columns.end(),
                    [](const node::OutputColumn& a, const node::OutputColumn& b) { return a.name == b.name; });
}

}  // namespace

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_and(node::ExecutionResult left,
                                                                          node::ExecutionResult right) const {
  if (!same_names(left, right))
    return std::unexpected(SqlError::database_error("Cannot AND results with different columns"));
  VV_ASSIGN(left, node::materialised(std::move(left)));
  VV_ASSIGN(right, node::materialised(std::move(right)));
  // Both sides filtered copies of one input: a row that satisfies both
  // conditions occurs equally often on each side, so each left row is kept
  // while an equal right row is left to pair it with.
  const std::optional<RowKeys> right_read = row_keys(right);
  if (!right_read) return std::unexpected(SqlError::work_stopped());
  const RowKeys& right_keys = *right_read;
  KeyCounts available = counted(right_keys);
  const std::optional<RowKeys> left_read = row_keys(left);
  if (!left_read) return std::unexpected(SqlError::work_stopped());
  const RowKeys& keys = *left_read;
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < keys.row_ids.size(); ++i)
    if (take(available, keys.row(i))) kept.push_back(keys.row_ids[i]);
  auto table = VirtualTable2::create_filtered_table(left.table, std::move(kept), renumbering(left.columns));
  if (!table) return std::unexpected(SqlError::database_error(std::move(table.error())));
  node::ExecutionResult result;
  result.table = std::move(*table);
  result.columns = numbered(std::move(left.columns));
  node::forget_asked_names(result);
  return result;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_or(node::ExecutionResult left,
                                                                         node::ExecutionResult right) const {
  if (!same_names(left, right))
    return std::unexpected(SqlError::database_error("Cannot OR results with different columns"));
  VV_ASSIGN(left, node::materialised(std::move(left)));
  VV_ASSIGN(right, node::materialised(std::move(right)));
  // Every left row, and each right row beyond the equal rows the left side
  // already holds: a row that satisfies both conditions is counted once.
  std::optional<RowKeys> left_read = row_keys(left);
  if (!left_read) return std::unexpected(SqlError::work_stopped());
  RowKeys& left_keys = *left_read;
  KeyCounts on_left = counted(left_keys);
  const std::optional<RowKeys> right_read = row_keys(right);
  if (!right_read) return std::unexpected(SqlError::work_stopped());
  const RowKeys& right_keys = *right_read;
  std::vector<uint64_t> extra;
  for (size_t i = 0; i < right_keys.row_ids.size(); ++i)
    if (!take(on_left, right_keys.row(i))) extra.push_back(right_keys.row_ids[i]);

  const size_t width = left.columns.size();
  auto left_table =
      VirtualTable2::create_filtered_table(left.table, std::move(left_keys.row_ids), renumbering(left.columns));
  if (!left_table) return std::unexpected(SqlError::database_error(std::move(left_table.error())));
  node::ExecutionResult result;
  result.columns = numbered(std::move(left.columns));
  node::forget_asked_names(result);
  if (extra.empty()) {
    result.table = std::move(*left_table);
    return result;
  }
  auto right_table = VirtualTable2::create_filtered_table(right.table, std::move(extra), renumbering(right.columns));
  if (!right_table) return std::unexpected(SqlError::database_error(std::move(right_table.error())));
  SetOpSpec spec;
  for (uint64_t i = 0; i < width; ++i) spec.column_map[{i, i}] = i;
  spec.operation = SetOpKind::UnionAll;
  auto combined = Database3::unified_set_op_vtable(*left_table, *right_table, std::move(spec));
  if (!combined)
    return std::unexpected(SqlError::database_error("OR operation failed: " + combined.error().variant_form()));
  result.table = std::move(combined->table);
  for (size_t i = 0; i < result.columns.size() && i < combined->column_ids.size(); ++i)
    result.columns[i].id = combined->column_ids[i];
  return result;
}

}  // namespace vv
