// The executor's Aggregate node: the plan's column names turned into the
// input's column ids, the grouping handed to the view layer's hash
// aggregation, its table wrapped as a new result. Over a plain table scan
// the aggregation reads the stored table itself instead of a copy of it.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "manipulation/interface/database3.h"
#include "sql/execution/query_executor.h"
#include "table/utils/internal_stop.h"
#include "view/operations/condition_count.h"
#include "view/operations/unified_aggregation.h"
#include "view/utils/execution_context.h"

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

// The input of an aggregation as the plan names it: per column its name,
// its id in the table and whether it holds "STRING" values.
struct Described {
  const std::vector<std::string>& names;
  const std::vector<uint64_t>& ids;
  const std::vector<bool>& text;
  // Empty, or where each column was read from.
  const std::vector<node::ColumnOrigin>& origins;

  // The first position of that name, when it has an id; else, for a name
  // "x.c", the first column read from column c of table or alias x.
  std::optional<size_t> position_of(const std::string& name) const {
    for (size_t j = 0; j < names.size(); ++j)
      if (names[j] == name) return j < ids.size() ? std::optional<size_t>(j) : std::nullopt;
    const size_t point = name.find('.');
    if (point == std::string::npos) return std::nullopt;
    const std::string_view table = std::string_view(name).substr(0, point);
    const std::string_view column = std::string_view(name).substr(point + 1);
    for (size_t j = 0; j < origins.size() && j < ids.size(); ++j)
      if ((origins[j].alias == table || origins[j].table == table) && origins[j].column == column) return j;
    return std::nullopt;
  }
  // The name a grouping column is shown under: its own, or for a column
  // found through its origin the origin's column name.
  std::string shown(const std::string& name, size_t position) const {
    if (position < names.size() && names[position] == name) return name;
    return position < origins.size() ? origins[position].column : name;
  }
  bool is_text(size_t position) const { return position < text.size() && text[position]; }
};

template <UnifiedTable2 T>
Result aggregate(const T& table, std::optional<std::vector<uint64_t>> rows, const Described& input,
                 const std::vector<std::string>& group_by, const std::vector<AggregateSpec>& aggregates,
                 const Database3& db) {
  AggregationConfig config;
  config.rows = std::move(rows);
  node::ExecutionResult result;
  for (const std::string& name : group_by) {
    const std::optional<size_t> position = input.position_of(name);
    // A grouping column the input lacks would group by nothing.
    if (!position) return std::unexpected(SqlError::column_not_found(name));
    config.group_by_output_ids[input.ids[*position]] = kAggregateOutputBase + config.group_by.size();
    config.group_by.push_back(input.ids[*position]);
    result.column_names.push_back(input.shown(name, *position));
    result.text_columns.push_back(input.is_text(*position));
  }
  const uint64_t first_aggregate_id = kAggregateOutputBase + config.group_by.size();
  for (size_t k = 0; k < aggregates.size(); ++k) {
    const AggregateSpec& spec = aggregates[k];
    AggregateEntry entry;
    entry.kind = kind_of(spec.function);
    bool text = false;
    if (!spec.column) {
      if (spec.function != AggregateFunction::Count)
        return std::unexpected(SqlError::unsupported(function_name(spec.function) + " requires a column"));
    } else {
      const std::optional<size_t> position = input.position_of(*spec.column);
      if (!position) return std::unexpected(SqlError::column_not_found(*spec.column));
      entry.input = input.ids[*position];
      if (input.is_text(*position)) {
        if (spec.function == AggregateFunction::Sum || spec.function == AggregateFunction::Avg)
          return std::unexpected(
              SqlError::unsupported(function_name(spec.function) + " over a text column is not supported"));
        if (spec.function == AggregateFunction::Min || spec.function == AggregateFunction::Max) {
          entry.text_of = texts_of(db);
          text = true;
        }
      }
    }
    config.aggregates.push_back(std::move(entry));
    config.aggregate_output_ids[k] = first_aggregate_id + k;
    result.column_names.push_back(spec.name);
    result.text_columns.push_back(text);
  }

  const bool grouped = !config.group_by.empty();
  auto aggregated = unified_aggregate(table, std::move(config));
  if (!aggregated) {
    const Database3Error wrapped = Database3Error::internal_error(
        (grouped ? "Aggregation failed: " : "Aggregate all failed: ") + aggregated.error().variant_form());
    return std::unexpected(SqlError::database_error("Aggregation failed: " + wrapped.variant_form()));
  }
  result.table = std::move(aggregated->table);
  result.column_ids = std::move(aggregated->column_ids);
  return result;
}

}  // namespace

Result QueryExecutor::execute_aggregate(node::ExecutionResult input, const std::vector<std::string>& group_by,
                                        const std::vector<AggregateSpec>& aggregates) const {
  std::optional<std::vector<uint64_t>> rows;
  if (input.selection) rows = input.selection->to_vec();
  return aggregate(input.table, std::move(rows), Described{input.column_names, input.column_ids, input.text_columns, input.origins}, group_by,
                   aggregates, *db);
}

std::optional<Result> QueryExecutor::aggregate_stored_table(const PlanNode::TableScan& scan,
                                                            const std::vector<std::string>& group_by,
                                                            const std::vector<AggregateSpec>& aggregates) const {
  auto resolved = resolve_stored_scan(scan);
  if (!resolved) return std::nullopt;
  return aggregate(*resolved->table, std::nullopt, Described{resolved->names, resolved->ids, resolved->text, {}}, group_by, aggregates,
                   *db);
}

std::optional<Result> QueryExecutor::count_rows_alone(const PlanNode& input, const std::vector<std::string>& group_by,
                                                      const std::vector<AggregateSpec>& aggregates) const {
  if (!group_by.empty() || aggregates.empty()) return std::nullopt;
  for (const AggregateSpec& spec : aggregates)
    if (spec.function != AggregateFunction::Count || spec.column) return std::nullopt;
  const auto* filter = input.as<PlanNode::Filter>();
  const auto* scan = filter ? filter->input->as<PlanNode::TableScan>() : nullptr;
  std::optional<node::ExecutionResult> shared = scan ? scan_in_place(*scan) : std::nullopt;
  if (!shared) return std::nullopt;
  // The condition bound to the scan's columns as the filter binds it; a
  // failure is the filter's to report.
  std::optional<UnifiedSearchCondition> bound;
  if (const auto* simple = std::get_if<FilterCondition::Simple>(&filter->condition.form)) {
    bound = bound_simple_condition(*shared, simple->column, simple->op, simple->value);
  } else {
    auto converted =
        convert_column_names_in_condition(std::get<FilterCondition::Unified>(filter->condition.form).condition, *shared);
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
    result.column_ids.push_back(id);
    result.column_names.push_back(aggregates[k].name);
    result.text_columns.push_back(false);
  }
  return result;
}

}  // namespace vv
