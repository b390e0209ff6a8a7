// The executor's Aggregate node: the plan's column names turned into the
// input's column ids, the grouping handed to the view layer's hash
// aggregation, its table wrapped as a new result. Over a plain table scan
// the aggregation reads the stored table itself instead of a copy of it.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "manipulation/interface/database3.h"
#include "sql/execution/query_executor.h"
#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"
#include "view/operations/condition_count.h"
#include "view/operations/unified_aggregation.h"
#include "view/utils/execution_context.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

using Result = std::expected<node::ExecutionResult, SqlError>;

// Aggregation output ids start here: grouping columns first, then the
// aggregates, in plan order.
constexpr uint64_t kAggregateOutputBase = 10000;

AggregateKind kind_of(AggregateFunction function) {
  switch (function) {
    case AggregateFunction::Count: return AggregateKind::Count;
    case AggregateFunction::Sum: return AggregateKind::Sum;
    case AggregateFunction::Avg: return AggregateKind::Avg;
    case AggregateFunction::Min: return AggregateKind::Min;
    case AggregateFunction::Max: return AggregateKind::Max;
  }
  return AggregateKind::Count;
}

std::string function_name(AggregateFunction function) {
  switch (function) {
    case AggregateFunction::Count: return "COUNT";
    case AggregateFunction::Sum: return "SUM";
    case AggregateFunction::Avg: return "AVG";
    case AggregateFunction::Min: return "MIN";
    case AggregateFunction::Max: return "MAX";
  }
  return {};
}

// The texts of a "STRING" column's values, each looked up in the data
// dictionary when first asked and copied out for the rest of the
// aggregation, which asks while it holds no column lock.
TextOf texts_of(const Database3& db) {
  struct Texts {
    FlatHashMap64<const std::string*> found;  // null: a hash without text
    std::deque<std::string> copies;           // never move, so views stay valid
  };
  auto texts = std::make_shared<Texts>();
  return [texts, &db](uint64_t hash) -> std::optional<std::string_view> {
    const std::string* const* known = texts->found.find(hash);
    if (known == nullptr) {
      const std::string* copy = nullptr;
      {
        const DataTexts dictionary = db.read_data_texts();
        if (const auto text = dictionary.find(hash)) copy = &texts->copies.emplace_back(*text);
      }
      known = texts->found.try_emplace(hash, copy).first;
    }
    if (*known == nullptr) return std::nullopt;
    return std::string_view(**known);
  };
}

// The texts of many hashes under one hold of the data dictionary, each
// lookup started a few hashes ahead so that their cache misses overlap.
TextBatch text_batch(const Database3& db) {
  return [&db](std::span<const uint64_t> hashes,
               const std::function<void(size_t, std::optional<std::string_view>)>& each) {
    constexpr size_t kAhead = 16;
    const DataTexts dictionary = db.read_data_texts();
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (i + kAhead < hashes.size()) dictionary.prefetch(hashes[i + kAhead]);
      each(i, dictionary.find(hashes[i]));
    }
  };
}

// The name a grouping column is shown under: the name asked for, or for a
// column found through its origin ("x.c") the origin's column name.
const std::string& shown(const node::OutputColumn& input, const std::string& asked) {
  return input.name == asked ? asked : input.origin.column;
}

// An aggregate's output type: MIN and MAX of a text column are texts, every
// other type the aggregation's own for the input's storage type.
CatalogType aggregate_type(AggregateKind kind, const node::OutputColumn* input) {
  if (input && input->is_text() && (kind == AggregateKind::Min || kind == AggregateKind::Max))
    return CatalogType::String;
  return catalog_type_of(aggregate_column_type(kind, input ? storage_type(input->type) : std::nullopt));
}

// The aggregation's configuration over input columns, and its output
// columns; the plan's refusals in their order.
struct Prepared {
  AggregationConfig config;
  node::ExecutionResult result;
};

std::expected<Prepared, SqlError> prepare(std::span<const node::OutputColumn> input,
                                          const std::vector<std::string>& group_by,
                                          const std::vector<AggregateSpec>& aggregates, const Database3& db) {
  Prepared prepared;
  AggregationConfig& config = prepared.config;
  node::ExecutionResult& result = prepared.result;
  for (const std::string& name : group_by) {
    const std::optional<size_t> position = node::find_column(input, name);
    // A grouping column the input lacks would group by nothing.
    if (!position) return std::unexpected(SqlError::column_not_found(name));
    const node::OutputColumn& grouped = input[*position];
    const uint64_t output_id = kAggregateOutputBase + config.group_by.size();
    config.group_by_output_ids[grouped.id] = output_id;
    config.group_by.push_back(grouped.id);
    node::OutputColumn& output = result.columns.emplace_back();
    output.name = shown(grouped, name);
    output.id = output_id;
    output.type = grouped.type;
  }
  const uint64_t first_aggregate_id = kAggregateOutputBase + config.group_by.size();
  for (size_t k = 0; k < aggregates.size(); ++k) {
    const AggregateSpec& spec = aggregates[k];
    AggregateEntry entry;
    entry.kind = kind_of(spec.function);
    const node::OutputColumn* aggregated = nullptr;
    if (!spec.column) {
      if (spec.function != AggregateFunction::Count)
        return std::unexpected(SqlError::unsupported(function_name(spec.function) + " requires a column"));
    } else {
      const std::optional<size_t> position = node::find_column(input, *spec.column);
      if (!position) return std::unexpected(SqlError::column_not_found(*spec.column));
      aggregated = &input[*position];
      entry.input = aggregated->id;
      if (aggregated->is_text()) {
        if (spec.function == AggregateFunction::Sum || spec.function == AggregateFunction::Avg)
          return std::unexpected(
              SqlError::unsupported(function_name(spec.function) + " over a text column is not supported"));
        if (spec.function == AggregateFunction::Min || spec.function == AggregateFunction::Max) {
          entry.text_of = texts_of(db);
          entry.texts = text_batch(db);
        }
      }
    }
    const CatalogType type = aggregate_type(entry.kind, aggregated);
    config.aggregates.push_back(std::move(entry));
    config.aggregate_output_ids[k] = first_aggregate_id + k;
    node::OutputColumn& output = result.columns.emplace_back();
    output.name = spec.name;
    output.id = first_aggregate_id + k;
    output.type = type;
  }
  return prepared;
}

// The aggregation's groups as the result's rows: in a table, or, handed
// over as cells, read in place by the writer with the empty result
// columns, which give their types.
Result aggregated_result(std::expected<SearchResultWithTable, AggregateError> aggregated, bool grouped,
                         node::ExecutionResult result) {
  if (!aggregated) {
    const Database3Error wrapped = Database3Error::internal_error(
        (grouped ? "Aggregation failed: " : "Aggregate all failed: ") + aggregated.error().variant_form());
    return std::unexpected(SqlError::database_error("Aggregation failed: " + wrapped.variant_form()));
  }
  if (!aggregated->cells.empty()) {
    result.form = node::InPlaceRows{node::cells_in_place(*aggregated)};
    return result;
  }
  result.table = std::move(aggregated->table);
  return result;
}

template <UnifiedTable2 T>
Result aggregate(const T& table, std::optional<std::vector<uint64_t>> rows, std::span<const node::OutputColumn> input,
                 const std::vector<std::string>& group_by, const std::vector<AggregateSpec>& aggregates,
                 const Database3& db, bool for_writer = false) {
  VV_TRY(prepared, prepare(input, group_by, aggregates, db));
  prepared.config.rows = std::move(rows);
  prepared.config.for_writer = for_writer;
  const bool grouped = !prepared.config.group_by.empty();
  return aggregated_result(unified_aggregate(table, std::move(prepared.config)), grouped, std::move(prepared.result));
}

}  // namespace

Result QueryExecutor::execute_aggregate(node::ExecutionResult input, const std::vector<std::string>& group_by,
                                        const std::vector<AggregateSpec>& aggregates, bool for_writer) const {
  std::optional<std::vector<uint64_t>> rows;
  if (input.selection) rows = input.selection->to_vec();
  return aggregate(input.table, std::move(rows), input.columns, group_by, aggregates, *db, for_writer);
}

std::optional<Result> QueryExecutor::aggregate_stored_table(const PlanNode::TableScan& scan,
                                                            const std::vector<std::string>& group_by,
                                                            const std::vector<AggregateSpec>& aggregates,
                                                            bool for_writer) const {
  auto resolved = resolve_stored_scan(scan);
  if (!resolved) return std::nullopt;
  return aggregate(*resolved->table, std::nullopt, resolved->outputs, group_by, aggregates, *db, for_writer);
}

std::optional<Result> QueryExecutor::aggregate_over_join(const PlanNode::Aggregate& aggregate, Reader reader) const {
  // The joins build only what the grouping and the aggregates name.
  std::vector<std::string> needed = aggregate.group_by;
  for (const AggregateSpec& spec : aggregate.aggregates)
    if (spec.column) needed.push_back(*spec.column);
  std::optional<Result> star = star_join_in_place(*aggregate.input);
  VV_TRY(joined, star ? std::move(*star) : execute_with_needed_columns(*aggregate.input, needed, true));
  const RowsInPlace* rows = joined.in_place();
  if (!rows) return execute_aggregate(std::move(joined), aggregate.group_by, aggregate.aggregates);
  VV_TRY(prepared, prepare(joined.columns, aggregate.group_by, aggregate.aggregates, *db));
  prepared.config.for_writer = reader == Reader::Writer;
  const bool grouped = !prepared.config.group_by.empty();
  auto aggregated = aggregate_rows_in_place(*rows, std::move(prepared.config));
  if (!aggregated) return std::nullopt;
  return aggregated_result(std::move(*aggregated), grouped, std::move(prepared.result));
}

std::optional<Result> QueryExecutor::aggregate_over_semi_join(const PlanNode::Aggregate& aggregate,
                                                              const PlanNode::InSubquery& in,
                                                              const PlanNode::TableScan& scan, Reader reader) const {
  auto resolved = resolve_stored_scan(scan);
  if (!resolved) return std::nullopt;
  const bool for_writer = reader == Reader::Writer;
  // The sub-query runs where the sub-query node runs it: after the scan,
  // which reads nothing here and cannot fail.
  VV_TRY(subquery, execute_node(*in.subquery));
  VV_TRY(test, in_subquery_cell_test(resolved->outputs, resolved->columns, in.column, subquery));
  if (test) {
    // The columns as the sub-query node shows them to the aggregation.
    node::ExecutionResult shown;
    shown.columns = resolved->outputs;
    node::forget_asked_names(shown);
    VV_TRY(prepared, prepare(shown.columns, aggregate.group_by, aggregate.aggregates, *db));
    prepared.config.for_writer = for_writer;
    const bool grouped = !prepared.config.group_by.empty();
    const size_t tested = *node::find_column(resolved->outputs, in.column);
    const RowTest row_test{resolved->columns[tested].get(), &*test};
    if (auto aggregated = aggregate_tested_rows(*resolved->table, std::move(prepared.config), row_test))
      return aggregated_result(std::move(*aggregated), grouped, std::move(prepared.result));
  }
  // Not served in place: the kept rows listed and aggregated, as the
  // sub-query node and the aggregation do.
  VV_TRY(input, execute_node(*in.input));
  VV_TRY(kept, execute_in_subquery(std::move(input), in.column, std::move(subquery)));
  return execute_aggregate(std::move(kept), aggregate.group_by, aggregate.aggregates, for_writer);
}

std::optional<Result> QueryExecutor::count_rows_alone(const PlanNode::Filter& filter, const PlanNode::TableScan& scan,
                                                      const std::vector<AggregateSpec>& aggregates) const {
  std::optional<node::ExecutionResult> shared = scan_in_place(scan);
  if (!shared) return std::nullopt;
  // The condition bound to the scan's columns as the filter binds it; a
  // failure is the filter's to report.
  std::optional<UnifiedSearchCondition> bound;
  if (const auto* simple = std::get_if<FilterCondition::Simple>(&filter.condition.form)) {
    bound = bound_simple_condition(*shared, simple->column, simple->op, simple->value);
  } else {
    auto converted =
        convert_column_names_in_condition(std::get<FilterCondition::Unified>(filter.condition.form).condition, *shared);
    if (converted) bound = std::move(*converted);
  }
  const std::optional<uint64_t> counted = bound ? count_by_value_index(shared->table, *bound) : std::nullopt;
  if (!counted) return std::nullopt;

  // The one row the aggregation gives without grouping: each COUNT(*) an
  // Int64 under the aggregation's output ids.
  node::ExecutionResult result;
  const uint64_t row = draw_virtual_row_ids(1).front();
  for (size_t k = 0; k < aggregates.size(); ++k) {
    auto column = Column::new_int64();
    if (!column->insert(row, ColumnValue(static_cast<int64_t>(*counted))))
      internal_stop("a fresh column refused its one cell");
    const uint64_t id = kAggregateOutputBase + k;
    if (!result.table.add_column(id, std::move(column))) internal_stop("aggregate output ids coincide");
    node::OutputColumn& output = result.columns.emplace_back();
    output.name = aggregates[k].name;
    output.id = id;
    output.type = aggregate_type(AggregateKind::Count, nullptr);
  }
  return result;
}

}  // namespace vv
