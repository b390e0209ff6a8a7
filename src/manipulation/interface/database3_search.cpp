// Searches over the data tables of user tables.

#include <vector>

#include "manipulation/interface/database3.h"
#include "table/utils/error_propagation.h"
#include "view/operations/condition_walk.h"

namespace vv {

// Replaces each string literal in the condition with the value hash_and_register_data gives for
// its text, so the condition compares hashed values. Literals of other types are left unchanged.
UnifiedSearchCondition Database3::normalize_search_condition(UnifiedSearchCondition condition) {
  for_each_literal(condition, [this](ColumnValue& value) {
    if (const std::string* text = std::get_if<std::string>(&value)) value = hash_and_register_data(*text);
  });
  return condition;
}

}  // namespace vv

namespace vv {

// An empty column list means every column of the table, in the order its columns map iterates
// them. A missing condition matches every row.
std::expected<Database3::PreparedSearch, Database3Error> Database3::prepare_search(
    uint64_t table_id, std::vector<uint64_t> column_ids, std::optional<UnifiedSearchCondition> condition) {
  VV_TRY(table, data_table(table_id));
  if (column_ids.empty()) {
    table->columns().for_each([&](uint64_t id, const std::shared_ptr<Column>&) { column_ids.push_back(id); });
  }
  UnifiedSearchCondition bound =
      condition ? normalize_search_condition(std::move(*condition)) : UnifiedSearchCondition::all();
  return PreparedSearch{std::move(table), std::move(bound), generate_column_mapping(std::move(column_ids))};
}

// Fails with the error from prepare_search when the table lookup fails. Search errors are wrapped
// as internal errors prefixed "Search failed: ".
std::expected<SearchResultWithTable, Database3Error> Database3::select_advanced(
    uint64_t table_id, std::vector<uint64_t> column_ids, std::optional<UnifiedSearchCondition> condition) {
  VV_TRY(prepared, prepare_search(table_id, std::move(column_ids), std::move(condition)));
  SearchConfig config;
  config.column_mapping = std::move(prepared.mapping);
  auto result = unified_search_direct_with_table_config_rss(*prepared.table, prepared.condition, std::move(config));
  if (!result)
    return std::unexpected(Database3Error::internal_error("Search failed: " + result.error().variant_form()));
  return std::move(*result);
}

// Returns only the matching rows as a RangeSplitSortAtom, without a column mapping. The condition
// is required here and is normalized the same way as in prepare_search.
std::expected<RangeSplitSortAtom, Database3Error> Database3::select_rows(uint64_t table_id,
                                                                         UnifiedSearchCondition condition) {
  VV_TRY(table, data_table(table_id));
  auto rows = evaluate_unified_condition_rss(*table, normalize_search_condition(std::move(condition)));
  if (!rows) return std::unexpected(Database3Error::internal_error("Search failed: " + rows.error().variant_form()));
  return std::move(*rows);
}

// The limit and ordering are passed to the search config exactly as given.
std::expected<SearchResultWithTable, Database3Error> Database3::select_advanced_orderby(
    uint64_t table_id, std::vector<uint64_t> column_ids, std::optional<UnifiedSearchCondition> condition,
    std::vector<OrderByPair> order_by, uint64_t limit) {
  VV_TRY(prepared, prepare_search(table_id, std::move(column_ids), std::move(condition)));
  SearchConfig config;
  config.limit = limit;
  config.column_mapping = std::move(prepared.mapping);
  config.order_by = std::move(order_by);
  auto result =
      unified_search_direct_with_table_config_rss_orderby(*prepared.table, prepared.condition, std::move(config));
  if (!result)
    return std::unexpected(Database3Error::internal_error("Search failed: " + result.error().variant_form()));
  return std::move(*result);
}

// Works directly on two virtual tables, so no table id is looked up and no condition is
// normalized.
std::expected<SearchResultWithTable, Database3Error> Database3::unified_set_op_vtable(const VirtualTable2& left,
                                                                                      const VirtualTable2& right,
                                                                                      SetOpSpec spec) {
  auto result = unified_set_op(left, right, std::move(spec));
  if (!result)
    return std::unexpected(Database3Error::internal_error("Set operation failed: " + result.error().variant_form()));
  return std::move(*result);
}

}  // namespace vv
