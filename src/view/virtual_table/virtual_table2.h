#pragma once
// VirtualTable2: a materialised table of result rows, the currency between
// searches, joins, aggregation, set operations, plan nodes and result sets.
// Its cells are copies of the values it was built from, in typed Columns of
// its own; its rows carry virtual row ids (bit 63 set, vrow_id.h), so they
// never equal a stored row id.
//
// A producer makes an empty table, adds all its columns, then inserts rows.
// Every row added gives a cell (a value or Null) to every column, so all
// columns hold the same row ids; the operations that need the table's rows
// take them from the first column of the column map's iteration order (an
// arbitrary order that differs between tables and stays fixed while no
// column is added). A table without columns has no rows.
//
// column_order and row_order are the output orders a producer may fix; empty
// means none is fixed. A reader that lists rows in output order takes
// row_order when it is non-empty, otherwise the first column's row ids
// ascending; a reader that needs the columns takes column_order when it is
// non-empty, otherwise the column map's keys in map order.
//
// Ownership and locks: the table holds its columns by shared pointer
// (get_column hands out further references); the columns lock themselves,
// so readers may share a table. Adding a column or a row needs the table
// exclusively. Columns only grow, so a table only grows. Move-only: a copy
// would share its columns with the original. The virtual ids the table
// recorded in the process-wide tracker (its bulk copies) are forgotten there
// when the table is destroyed.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/index/range_split_sort_atom.h"
#include "table/storage/column.h"
#include "table/utils/datatypes.h"
#include "table/utils/flat_hash.h"
#include "view/utils/view_error.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/row_copy.h"

namespace vv {

// From the id of a source column to the id its copy gets in a result table.
using SourceToResult = FlatHashMap64<uint64_t>;

class VirtualTable2 {
 public:
  using Columns = FlatHashMap64<std::shared_ptr<Column>>;
  // The cells of one row by column id.
  using RowValues = FlatHashMap64<ColumnValue>;

  std::vector<uint64_t> column_order;
  std::vector<uint64_t> row_order;

  // An empty table: no columns, both order lists empty.
  VirtualTable2() = default;
  VirtualTable2(VirtualTable2&& other) noexcept
      : column_order(std::move(other.column_order)),
        row_order(std::move(other.row_order)),
        columns_(std::move(other.columns_)),
        first_(std::exchange(other.first_, nullptr)),
        tracked_ids_(std::move(other.tracked_ids_)) {}
  VirtualTable2& operator=(VirtualTable2&& other) noexcept {
    column_order = std::move(other.column_order);
    row_order = std::move(other.row_order);
    columns_ = std::move(other.columns_);
    first_ = std::exchange(other.first_, nullptr);
    tracked_ids_ = std::move(other.tracked_ids_);
    return *this;
  }
  VirtualTable2(const VirtualTable2&) = delete;
  VirtualTable2& operator=(const VirtualTable2&) = delete;

  // Enters the column under the id; "Column {} already exists" when the id
  // is taken (the table is unchanged and the given column released). The
  // column order list is not touched.
  std::expected<void, std::string> add_column(uint64_t column_id, std::shared_ptr<Column> column);
  // Makes room for `count` columns in all, so that adding a wide table's
  // columns one by one does not regrow the map again and again.
  void reserve_columns(size_t count) { columns_.reserve(count); }

  // Draws the row's id (the thread's execution context first, else the
  // process-wide tracker; consumed even when the row is refused) and stores
  // the row: each column receives the value given under its id, or Null;
  // values for ids that are not columns are ignored. Every value is checked
  // against its column before any is stored, so a refused row leaves no cell:
  // the first refusing column in map order gives "Failed to insert into
  // column {}: {:?}" (column id, ColumnError variant form). A table without
  // columns stores nothing and returns the id. The order lists are not
  // touched.
  std::expected<uint64_t, std::string> insert_row(RowValues values);

  // n fresh virtual ids drawn in batches of at most kDrawBlock
  // (VRowId::bulk_generate), recorded on the table's behalf and forgotten
  // when it goes, for a producer that stores its rows column by column. The
  // thread's work limits are polled between batches (table/utils/work_limits.h):
  // when they stop the draw, the stop's text.
  static constexpr size_t kDrawBlock = size_t{1} << 16;
  std::expected<std::vector<uint64_t>, std::string> draw_row_ids(size_t n);

  // The first column's row count; 0 without columns.
  uint64_t row_count() const;
  const Columns& columns() const { return columns_; }
  // The first column, or null without columns.
  const Column* first_column() const { return first_; }

  // ---- The unified read interface (unified_table2.h) ----

  // The column (a new reference), or "VirtualTable2 column {} not found".
  std::expected<std::shared_ptr<Column>, std::string> get_column(uint64_t column_id) const;
  // The first column's row ids, ascending; empty without columns.
  std::vector<uint64_t> all_row_ids() const;
  RangeSplitSortAtom all_row_ids_rss() const;
  // The cell: none for a missing column or row, Null for a null cell.
  std::optional<ColumnValue> get_value(uint64_t row_id, uint64_t column_id) const;

  // The column's row-id queries (column.h). A missing column gives
  // "Column {} not found"; a column's refusal gives its ColumnError variant
  // form alone, e.g. "TypeMismatch".
  std::expected<RangeSplitSortAtom, std::string> find_rows_rss(uint64_t column_id, const ColumnValue& value) const;
  std::expected<RangeSplitSortAtom, std::string> find_equal_or_greater_rss(uint64_t column_id,
                                                                           const ColumnValue& bound) const;
  std::expected<RangeSplitSortAtom, std::string> find_equal_or_less_rss(uint64_t column_id,
                                                                        const ColumnValue& bound) const;
  std::expected<RangeSplitSortAtom, std::string> find_greater_rss(uint64_t column_id, const ColumnValue& bound) const;
  std::expected<RangeSplitSortAtom, std::string> find_less_rss(uint64_t column_id, const ColumnValue& bound) const;
  std::expected<RangeSplitSortAtom, std::string> find_between_rss(uint64_t column_id, const ColumnValue& low,
                                                                  const ColumnValue& high) const;

  // ---- Copies of selected rows ----

  // A new table with, for each (source id, result id) of the map, an empty
  // column of the source column's type under the result id, holding the
  // listed rows (sorted ascending, repeats removed) under fresh virtual ids
  // from one VRowId::bulk_generate: the k-th smallest row gets the k-th id
  // drawn. A listed row the source lacks becomes a row of Nulls. Both order
  // lists stay empty. No id is drawn when no row is listed. Errors: "Column
  // {} not found" (a mapped source id the source lacks), "Column {} already
  // exists" (two entries with one result id), "Failed to insert into column
  // {}: {:?}", and the stop's text when the thread's work limits stop the
  // copy (table/utils/work_limits.h).
  static std::expected<VirtualTable2, std::string> create_filtered_table(const VirtualTable2& source,
                                                                         std::vector<uint64_t> row_ids,
                                                                         const SourceToResult& source_to_result);
  // create_filtered_table with the set's ids.
  static std::expected<VirtualTable2, std::string> from_row_ids_rss(const VirtualTable2& source,
                                                                    const RangeSplitSortAtom& row_ids,
                                                                    const SourceToResult& source_to_result);

 private:
  // The column under the id, or "Column {} not found".
  std::expected<const Column*, std::string> find_column(uint64_t column_id) const;

  Columns columns_;
  Column* first_ = nullptr;  // the first column, recomputed when one is added
  TrackedIds tracked_ids_;
};

// An empty column of the type named "Int64", "Float64", "String" or "UInt64"
// (exact, case-sensitive); any other name gives
// ExecutionError("Unknown column type: {}").
std::expected<std::shared_ptr<Column>, ViewError> create_empty_column(std::string_view type_name);

// Adds to `result`, under `result_id`, an empty column of the source's type,
// and notes the pair in `copied` for copy_rows; else the refusal's text (an
// unknown type, a column id already taken). The source must outlive the copy.
std::optional<std::string> add_copy_column(VirtualTable2& result, uint64_t result_id, const Column& source,
                                           std::vector<CopiedColumn>& copied);

}  // namespace vv
