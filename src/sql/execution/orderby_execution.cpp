// ORDER BY, LIMIT and OFFSET: the ordered table scan, the ordered search
// over a filtered scan, the resolution of ORDER BY names through a select
// list, the projection of an ordered result, OFFSET, and the shapes that
// cannot be ordered where their rows are produced.
//
// An ordered result keeps the table its rows were found in (a scan's table
// shares the stored columns): its selection holds the ordered rows and the
// table's row order lists them in ORDER BY order, so no row is copied and
// every column keeps its stored type.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manipulation/interface/database3.h"
#include "sql/execution/query_executor.h"
#include "sql/planner/bound_table.h"
#include "sql/planner/road.h"
#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"
#include "table/utils/name_hash.h"
#include "table/utils/radix_sort.h"
#include "view/operations/row_ordering.h"
#include "view/operations/search_result.h"
#include "view/operations/text_order.h"
#include "view/operations/unified_search.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

using Result = std::expected<node::ExecutionResult, SqlError>;

constexpr std::string_view kInMemoryRefusal =
    "apply_orderby_limit_in_memory ORDER BY could not be pushed to storage layer and in-memory sorting is not yet "
    "implemented.";

std::unexpected<SqlError> unsupported_query() { return std::unexpected(SqlError::unsupported("Unsuported query.")); }

// Nulls come first ascending and last descending; a NULLS clause that asks
// for the other placement is refused rather than ignored.
std::optional<SqlError> contradicting_nulls(const std::vector<OrderByItem>& items) {
  for (const OrderByItem& item : items) {
    if (!item.nulls_first || *item.nulls_first == item.ascending) continue;
    return SqlError::unsupported(item.ascending ? "NULLS LAST not supported" : "NULLS FIRST not supported");
  }
  return std::nullopt;
}

// The rows an ordered operation must deliver for LIMIT and OFFSET: limit +
// offset, saturating; none without a limit. A limit of 0 keeps no row, but
// the operation still runs with a bound of 1 so that its columns, types and
// errors are those of the query.
std::optional<uint64_t> row_bound(std::optional<uint64_t> limit, std::optional<uint64_t> offset) {
  if (!limit) return std::nullopt;
  if (*limit == 0) return 1;
  const uint64_t skip = offset.value_or(0);
  return skip > std::numeric_limits<uint64_t>::max() - *limit ? std::numeric_limits<uint64_t>::max() : *limit + skip;
}

// The result's rows in output order.
std::vector<uint64_t> ordered_rows_of(const node::ExecutionResult& result) {
  if (result.ordered() || !result.table.row_order.empty()) return result.table.row_order;
  return node::rows_of(result);
}

// Makes `rows` (in output order) the result's rows.
void keep_rows(node::ExecutionResult& result, std::vector<uint64_t> rows) {
  std::vector<uint64_t> ascending = rows;
  radix_sort_by(ascending, [](uint64_t row_id) { return row_id; });
  result.selection = RangeSplitSortAtom::from_sorted(ascending);
  result.table.row_order = std::move(rows);
  result.form = node::OrderedRows{};
}

// Drops the first `offset` rows of an ordered result and keeps at most
// `limit` of the rest, in order.
void cut(node::ExecutionResult& result, std::optional<uint64_t> limit, std::optional<uint64_t> offset) {
  if (!limit && !offset) return;
  std::vector<uint64_t> rows = ordered_rows_of(result);
  const size_t skip = static_cast<size_t>(std::min<uint64_t>(offset.value_or(0), rows.size()));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  if (limit && *limit < rows.size()) rows.resize(static_cast<size_t>(*limit));
  keep_rows(result, std::move(rows));
}

// Sort values of hashed texts: each hash's place in text order.
RankValues text_order(const Database3& db) {
  return [&db](const std::vector<uint64_t>& hashes) { return QueryExecutor::text_ranks(hashes, db); };
}

}  // namespace

std::vector<uint64_t> QueryExecutor::text_ranks(const std::vector<uint64_t>& hashes, const Database3& db) {
  const DataTexts dictionary = db.read_data_texts();
  std::vector<std::optional<std::string_view>> texts(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) texts[i] = dictionary.find(hashes[i]);
  return text_cell_ranks(hashes, texts);
}

Result QueryExecutor::apply_orderby_limit_in_memory(node::ExecutionResult result) {
  const node::ExecutionResult consumed = std::move(result);
  return std::unexpected(SqlError::unsupported(std::string(kInMemoryRefusal)));
}

Result QueryExecutor::execute_ordered(const Road& road) const {
  const road::Order& order = std::visit(
      [](const auto& r) -> const road::Order& {
        if constexpr (requires { r.order; })
          return r.order;
        else
          internal_stop("an ordered operation was asked for a road that orders nothing");
      },
      road);
  if (std::optional<SqlError> refused = contradicting_nulls(order.node->items))
    return std::unexpected(std::move(*refused));
  const OutputCut output{order.limit, order.offset};
  const std::optional<uint64_t> bound = row_bound(order.limit, order.offset);
  const auto ordered_by = [&]() -> Result {
    if (const auto* r = std::get_if<road::OrderedScan>(&road))
      return execute_table_scan_with_orderby(*r->scan, order.items, bound,
                                             order.reader == Reader::Writer ? &output : nullptr);
    if (const auto* r = std::get_if<road::OrderedSearch>(&road))
      return ordered_filtered_scan(*r->filter, order.items, bound);
    if (const auto* r = std::get_if<road::OrderedJoin>(&road))
      return ordered_join(*r->join, r->where, order.items, bound, order.projection->columns);
    const auto& unordered = std::get<road::Unordered>(road);
    if (!unordered.evaluated) return unsupported_query();
    VV_TRY(evaluated, execute_node(*unordered.evaluated));
    return apply_orderby_limit_in_memory(std::move(evaluated));
  };
  VV_TRY(ordered, ordered_by());
  // Rows read in place come back cut.
  if (!ordered.in_place()) cut(ordered, order.limit, order.offset);
  if (order.projection) return project_ordered(std::move(ordered), *order.projection);
  return std::move(ordered);
}

Result QueryExecutor::execute_table_scan_with_orderby(const PlanNode& node, const std::vector<OrderByItem>& items,
                                                      std::optional<uint64_t> bound, const OutputCut* output) const {
  const auto* scan = node.as<PlanNode::TableScan>();
  if (!scan) return std::unexpected(SqlError::database_error("Expected TableScan node"));
  auto resolved = table_of(*scan, *db);
  if (!resolved) return std::unexpected(SqlError::from(resolved.error()));
  const BoundTable& catalog = **resolved;

  std::vector<node::OutputColumn> outputs = scan_outputs(scan->table, scan->alias, scan->columns, catalog);

  for (const OrderByItem& item : items)
    if (!catalog.find(item.column)) return std::unexpected(SqlError::column_not_found(item.column));

  auto stored = db->get_table(catalog.table_id);
  if (!stored) return std::unexpected(SqlError::from(stored.error()));
  const Table2& table = **stored;
  std::optional<UnifiedSearchCondition> condition;
  if (scan->pushed_condition) {
    VV_TRY(named, convert_column_refs_in_condition(*scan->pushed_condition, catalog));
    condition = db->normalize_search_condition(coerce_condition_types(named, catalog, table));
  }

  // Keys are read from the stored columns, whether or not they are among
  // the requested ones.
  std::vector<RowOrderKey> keys;
  keys.reserve(items.size());
  for (const OrderByItem& item : items) {
    auto column = table.get_column(name_hash(item.column));
    RowOrderKey key{column ? std::move(*column) : nullptr, item.ascending, {}};
    if (catalog.find(item.column)->text) key.ranks = text_order(*db);
    keys.push_back(std::move(key));
  }

  const Column* first = nullptr;
  table.columns().for_each([&first](uint64_t, const std::shared_ptr<Column>& column) {
    if (!first) first = column.get();
  });
  // The requested columns under fresh ids: a name given twice lists both
  // ids and its column stands under the one drawn last, as in the
  // unordered scan; a column the table lacks reads as Null.
  ColumnMapping mapping = generate_column_mapping(node::ids_of(outputs));
  // A whole table ordered for the writer alone (a small LIMIT is met
  // sooner by walking the first key's index): the shown cells gathered in
  // order, read in place with no row list.
  if (output && !condition && first && (!bound || *bound >= first->row_count() / 8)) {
    std::vector<std::pair<uint64_t, std::shared_ptr<Column>>> targets;
    std::vector<const Column*> shown;
    mapping.source_to_result.for_each([&](uint64_t source, uint64_t target) {
      auto column = table.get_column(source);
      if (!column) return;
      if (std::find(shown.begin(), shown.end(), column->get()) == shown.end()) shown.push_back(column->get());
      targets.emplace_back(target, std::move(*column));
    });
    if (std::optional<OrderedCells> ordered =
            order_table_cells(*first, shown, keys, output->offset.value_or(0), output->limit, false)) {
      auto in_place = std::make_shared<RowsInPlace>();
      in_place->read_count = ordered->count;
      for (auto& [target, column] : targets) {
        const size_t at = static_cast<size_t>(std::find(shown.begin(), shown.end(), column.get()) - shown.begin());
        in_place->columns.try_emplace(target, ColumnInPlace{0, std::move(column), ordered->cells[at]});
      }
      node::ExecutionResult result;
      result.form = node::InPlaceRows{std::move(in_place)};
      for (size_t i = 0; i < outputs.size(); ++i) outputs[i].id = mapping.result_ids[i];
      result.columns = std::move(outputs);
      return result;
    }
  }

  std::vector<uint64_t> rows;
  if (condition) {
    auto matched = evaluate_unified_condition_rss(table, *condition);
    if (!matched) {
      return std::unexpected(
          SqlError::from(Database3Error::internal_error("Search failed: " + matched.error().variant_form())));
    }
    rows = order_rows(matched->to_vec(), keys, bound);
  } else if (first) {
    rows = order_all_rows(*first, keys, bound);
  }

  // The requested columns, shared, under their fresh ids.
  node::ExecutionResult result;
  std::optional<std::string> refused;
  mapping.source_to_result.for_each([&](uint64_t source, uint64_t target) {
    auto column = table.get_column(source);
    if (!column || refused) return;
    if (auto added = result.table.add_column(target, std::move(*column)); !added) refused = std::move(added.error());
  });
  if (refused) return std::unexpected(SqlError::database_error(std::move(*refused)));
  keep_rows(result, std::move(rows));
  for (size_t i = 0; i < outputs.size(); ++i) outputs[i].id = mapping.result_ids[i];
  result.columns = std::move(outputs);
  return result;
}

Result QueryExecutor::ordered_filtered_scan(const PlanNode::Filter& filter, const std::vector<OrderByItem>& items,
                                            std::optional<uint64_t> bound) const {
  VV_TRY(scanned, execute_node(*filter.input));
  if (const auto* simple = std::get_if<FilterCondition::Simple>(&filter.condition.form)) {
    VV_TRY(filtered, execute_simple_filter(std::move(scanned), simple->column, simple->op, simple->value));
    return apply_orderby_limit_in_memory(std::move(filtered));
  }
  VV_TRY(condition, convert_column_names_in_condition(
                        std::get<FilterCondition::Unified>(filter.condition.form).condition, scanned));

  std::vector<RowOrderKey> keys;
  keys.reserve(items.size());
  for (const OrderByItem& item : items) {
    const auto at = std::find_if(scanned.columns.begin(), scanned.columns.end(),
                                 [&](const node::OutputColumn& column) { return column.name == item.column; });
    if (at == scanned.columns.end()) return std::unexpected(SqlError::column_not_found(item.column));
    auto column = scanned.table.get_column(at->id);
    RowOrderKey key{column ? std::move(*column) : nullptr, item.ascending, {}};
    if (at->is_text()) key.ranks = text_order(*db);
    keys.push_back(std::move(key));
  }

  auto matched = evaluate_unified_condition_rss(scanned.table, condition);
  if (!matched) {
    return std::unexpected(
        SqlError::database_error("Unified filter with order by failed: " + matched.error().variant_form()));
  }
  if (scanned.selection) *matched = RangeSplitSortAtom::intersect(*matched, *scanned.selection);
  node::ExecutionResult result = std::move(scanned);
  keep_rows(result, order_rows(matched->to_vec(), keys, bound));
  node::forget_asked_names(result);
  return result;
}

Result QueryExecutor::project_ordered(node::ExecutionResult ordered, const PlanNode::Projection& projection) const {
  node::ExecutionResult result;
  result.columns.reserve(projection.columns.size());
  for (size_t i = 0; i < projection.columns.size(); ++i) {
    const std::string& name = projection.columns[i];
    const std::optional<size_t> at = node::find_column(ordered.columns, name);
    if (!at) return std::unexpected(SqlError::column_not_found(name));
    const std::optional<std::string>& alias = i < projection.aliases.size() ? projection.aliases[i] : std::nullopt;
    // Looked up again above by the name as written, shown as a projection
    // shows it.
    node::OutputColumn column = projected_column(ordered.columns[*at], name, alias);
    column.name = name;
    result.columns.push_back(std::move(column));
  }
  result.table = std::move(ordered.table);
  result.selection = std::move(ordered.selection);
  result.form = std::move(ordered.form);
  return result;
}

}  // namespace vv
