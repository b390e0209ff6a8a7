/*
 * Builds and reads materialised result tables: add_column keeps first_ pointing at the first
 * column in map order, and row counts and row id lists are read from that column alone. insert_row
 * stores a row in two passes over the columns, so a refused value leaves no cell behind. The
 * lookups find the column and pass the query to it, reducing a column's error to its variant form.
 * create_filtered_table and from_row_ids_rss copy selected rows into a new table in three steps:
 * add the columns, sort and dedupe the ids, then draw fresh virtual ids.
 */
#include "view/virtual_table/virtual_table2.h"

#include <algorithm>
#include <optional>

#include "table/utils/error_propagation.h"
#include "table/utils/radix_sort.h"
#include "table/utils/work_limits.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/row_copy.h"

namespace vv {
namespace {

// find_column and create_filtered_table both use this unprefixed text, while get_column puts
// "VirtualTable2" in front of its own.
std::string column_not_found(uint64_t column_id) { return "Column " + std::to_string(column_id) + " not found"; }

// A find on a column: its result, or the column error's variant form alone.
std::expected<RangeSplitSortAtom, std::string> without_prefix(std::expected<RangeSplitSortAtom, ColumnError> found) {
  // The column id is lost here, so the caller sees only e.g. "TypeMismatch".
  if (!found) return std::unexpected(found.error().variant_form());
  return std::move(*found);
}

}  // namespace

std::expected<void, std::string> VirtualTable2::add_column(uint64_t column_id, std::shared_ptr<Column> column) {
  // try_emplace leaves the map unchanged on a taken id, and the rejected column is released when
  // the parameter goes out of scope.
  if (!columns_.try_emplace(column_id, std::move(column)).second)
    return std::unexpected("Column " + std::to_string(column_id) + " already exists");
  // Growing the map may reorder it.
  first_ = columns_.first_value()->get();
  return {};
}

std::expected<uint64_t, std::string> VirtualTable2::insert_row(RowValues values) {
  // One static Null lets the check pass hand a reference for every missing value without building
  // a value per column.
  static const ColumnValue kNull = Null{};
  // The id is drawn before any check, so a refused row still uses one up.
  const uint64_t row_id = draw_virtual_row_id();
  std::optional<std::string> refused;
  // for_each cannot break, so once `refused` is set the remaining columns return at once and the
  // first refusal in map order wins.
  columns_.for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
    if (refused) return;
    const ColumnValue* value = values.find(column_id);
    if (auto accepted = column->check_insert(row_id, value ? *value : kNull); !accepted)
      refused = insert_failure_text(column_id, accepted.error());
  });
  if (refused) return std::unexpected(std::move(*refused));
  // Every column accepted its value, so this pass stores them. Values under ids that are not
  // columns are never looked at.
  columns_.for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
    if (refused) return;
    // A non-const find lets the value be moved into the column. Column ids are unique keys, so
    // each value is moved at most once.
    ColumnValue* value = values.find(column_id);
    if (auto stored = column->insert(row_id, value ? std::move(*value) : ColumnValue(Null{})); !stored)
      refused = insert_failure_text(column_id, stored.error());
  });
  if (refused) return std::unexpected(std::move(*refused));
  return row_id;
}

// Every row gives a cell to every column, so the first column's count stands for the table.
uint64_t VirtualTable2::row_count() const { return first_ ? first_->row_count() : 0; }

std::expected<std::shared_ptr<Column>, std::string> VirtualTable2::get_column(uint64_t column_id) const {
  const std::shared_ptr<Column>* column = columns_.find(column_id);
  if (!column) return std::unexpected("VirtualTable2 column " + std::to_string(column_id) + " not found");
  return *column;
}

std::vector<uint64_t> VirtualTable2::all_row_ids() const {
  return first_ ? first_->row_ids() : std::vector<uint64_t>{};
}

RangeSplitSortAtom VirtualTable2::all_row_ids_rss() const {
  return first_ ? first_->row_ids_rss() : RangeSplitSortAtom{};
}

std::optional<ColumnValue> VirtualTable2::get_value(uint64_t row_id, uint64_t column_id) const {
  const std::shared_ptr<Column>* column = columns_.find(column_id);
  if (!column) return std::nullopt;
  return (*column)->get(row_id);
}

std::expected<const Column*, std::string> VirtualTable2::find_column(uint64_t column_id) const {
  const std::shared_ptr<Column>* column = columns_.find(column_id);
  if (!column) return std::unexpected(column_not_found(column_id));
  return column->get();
}

std::expected<RangeSplitSortAtom, std::string> VirtualTable2::find_rows_rss(uint64_t column_id,
                                                                            const ColumnValue& value) const {
  VV_TRY(column, find_column(column_id));
  return without_prefix(column->find_rows_rss(value));
}

std::expected<RangeSplitSortAtom, std::string> VirtualTable2::find_equal_or_greater_rss(
    uint64_t column_id, const ColumnValue& bound) const {
  VV_TRY(column, find_column(column_id));
  return without_prefix(column->find_equal_or_greater_rss(bound));
}

std::expected<RangeSplitSortAtom, std::string> VirtualTable2::find_equal_or_less_rss(uint64_t column_id,
                                                                                     const ColumnValue& bound) const {
  VV_TRY(column, find_column(column_id));
  return without_prefix(column->find_equal_or_less_rss(bound));
}

std::expected<RangeSplitSortAtom, std::string> VirtualTable2::find_greater_rss(uint64_t column_id,
                                                                               const ColumnValue& bound) const {
  VV_TRY(column, find_column(column_id));
  return without_prefix(column->find_greater_rss(bound));
}

std::expected<RangeSplitSortAtom, std::string> VirtualTable2::find_less_rss(uint64_t column_id,
                                                                            const ColumnValue& bound) const {
  VV_TRY(column, find_column(column_id));
  return without_prefix(column->find_less_rss(bound));
}

std::expected<RangeSplitSortAtom, std::string> VirtualTable2::find_between_rss(uint64_t column_id,
                                                                               const ColumnValue& low,
                                                                               const ColumnValue& high) const {
  VV_TRY(column, find_column(column_id));
  return without_prefix(column->find_between_rss(low, high));
}

std::expected<std::vector<uint64_t>, std::string> VirtualTable2::draw_row_ids(size_t n) {
  tracked_ids_.expect(n);
  // Up to kDrawBlock ids come from a single bulk_generate with no poll. For example, 200000 ids
  // are drawn in blocks of at most 65536, with a poll between blocks.
  if (n <= kDrawBlock) return VRowId::bulk_generate(n, tracked_ids_);
  std::vector<uint64_t> ids;
  ids.reserve(n);
  const bool drawn = for_each_batch(n, kDrawBlock, [&](size_t begin, size_t end) {
    const std::vector<uint64_t> block = VRowId::bulk_generate(end - begin, tracked_ids_);
    ids.insert(ids.end(), block.begin(), block.end());
  });
  // On a stop, the ids already gathered in `ids` are dropped along with the vector.
  if (!drawn) return std::unexpected(stopped_work_text());
  return ids;
}

std::expected<VirtualTable2, std::string> VirtualTable2::create_filtered_table(const VirtualTable2& source,
                                                                               std::vector<uint64_t> row_ids,
                                                                               const SourceToResult& source_to_result) {
  VirtualTable2 result;
  std::vector<CopiedColumn> copied;
  copied.reserve(source_to_result.size());
  std::optional<std::string> failed;
  // The columns are copied first, so a missing source or a repeated result id fails before any
  // sort or id draw.
  source_to_result.for_each([&](uint64_t source_id, uint64_t result_id) {
    if (failed) return;
    const std::shared_ptr<Column>* column = source.columns_.find(source_id);
    if (!column) {
      failed = column_not_found(source_id);
      return;
    }
    // `failed` is empty at this point because of the guard above, so a successful add keeps it
    // empty.
    failed = add_copy_column(result, result_id, **column, copied);
  });
  if (failed) return std::unexpected(std::move(*failed));

  // Selections mostly come in ascending order already: a sort that cannot
  // be polled runs only when they do not.
  if (!std::is_sorted(row_ids.begin(), row_ids.end())) {
    // The radix sort cannot be polled, so the limits are asked once up front, sized by the number
    // of ids.
    if (!work_continues(row_ids.size())) return std::unexpected(stopped_work_text());
    radix_sort_by(row_ids, [](uint64_t id) { return id; });
  }
  // std::unique drops only adjacent repeats, which is why the sort comes first: {9,3,9} sorts to
  // {3,9,9} and then becomes {3,9}.
  row_ids.erase(std::unique(row_ids.begin(), row_ids.end()), row_ids.end());
  // An empty selection returns the table with its columns and no rows, without drawing ids.
  if (row_ids.empty()) return result;
  // This second check also counts the memory the drawn ids will take.
  if (!work_continues(row_ids.size(), row_ids.size() * vrow_id::kDrawnIdBytes))
    return std::unexpected(stopped_work_text());
  // The k-th smallest selected row takes the k-th id of the draw, whose order
  // is random: the new ids' order says nothing about the source order.
  VV_TRY(new_ids, result.draw_row_ids(row_ids.size()));
  VV_CHECK(copy_rows(copied, row_ids, new_ids));
  return result;
}

std::expected<VirtualTable2, std::string> VirtualTable2::from_row_ids_rss(const VirtualTable2& source,
                                                                          const RangeSplitSortAtom& row_ids,
                                                                          const SourceToResult& source_to_result) {
  // to_vec materialises the set; create_filtered_table then sorts and dedupes the result like any
  // other list.
  return create_filtered_table(source, row_ids.to_vec(), source_to_result);
}

// Matching is exact, so "int64" or "Int32" gives the unknown-type error.
std::expected<std::shared_ptr<Column>, ViewError> create_empty_column(std::string_view type_name) {
  if (type_name == "Int64") return Column::new_int64();
  if (type_name == "Float64") return Column::new_float64();
  if (type_name == "String") return Column::new_string();
  if (type_name == "UInt64") return Column::new_uint64();
  return std::unexpected(ViewError::execution_error("Unknown column type: " + std::string(type_name)));
}

std::optional<std::string> add_copy_column(VirtualTable2& result, uint64_t result_id, const Column& source,
                                           std::vector<CopiedColumn>& copied) {
  // The copy takes the source's type_name, so a source column whose type is not one of the four
  // names fails the whole copy.
  auto empty = create_empty_column(source.type_name());
  if (!empty) return std::move(empty.error().text);
  // The raw pointer is taken before the shared pointer moves into the table, which then owns the
  // column and keeps `target` valid.
  Column* target = empty->get();
  if (auto added = result.add_column(result_id, std::move(*empty)); !added) return std::move(added.error());
  // `copied` keeps a pointer to the source column, so copy_rows must run while the source table
  // still exists.
  copied.push_back({result_id, &source, target});
  return std::nullopt;
}

}  // namespace vv
