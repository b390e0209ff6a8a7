#pragma once
// VirtualRowTable: the row buffer behind ORDER BY and LIMIT. Operations that
// produce rows one at a time offer each row once; the buffer keeps them sorted
// by their sort keys and, with a limit, only the best `limit` rows (a top-K
// that evicts its worst row). Nothing else sorts rows, so this comparison is
// the engine's ORDER BY.
//
// Order of rows: for each usable sort key, most significant first, the values
// at the key's position compare by the one total order of cell values
// (total_cmp: Null first, numbers by exact value, NaN, then texts by bytes);
// a row lacking the position sorts below every row that has a value there; a
// descending key reverses the result. Rows whose keys all tie come in
// ascending order of their buffer row ids, which are random draws: ties keep
// neither arrival order nor the same order between runs.
//
// A buffer belongs to one operation on the caller's thread and takes no lock
// of its own; drawing buffer row ids takes the execution context's lock or the
// process-wide virtual-id tracker's.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "table/utils/datatypes.h"
#include "view/utils/execution_context.h"
#include "view/virtual_table/virtual_row.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv {

// One ORDER BY key: the position of the ordered value in every buffered row.
// A key with a negative position takes no part in comparisons.
struct SortKey {
  int32_t position = 0;
  bool descending = false;
};

// One buffered row.
struct ComparableRow {
  VirtualRow row;
  // Empty, or one value per sort key of the buffer, in key order: the key's
  // value for this row, compared in place of the row's value at the key's
  // position. This lets a caller order by a value it derives itself (a text
  // for a hashed text cell, a column that is not among the row's values).
  std::vector<ColumnValue> sort_values;
  uint64_t row_id = 0;  // the buffer row id drawn for the row
};

// The buffer's order, described above; the row id decides last and ignores
// the direction.
std::strong_ordering compare_rows(const ComparableRow& a, const ComparableRow& b, const std::vector<SortKey>& keys);

// The buffer's sort keys, shared with its copies.
struct ComparableRowLess {
  std::shared_ptr<const std::vector<SortKey>> keys;
  bool operator()(const ComparableRow& a, const ComparableRow& b) const { return compare_rows(a, b, *keys) < 0; }
};

using ComparableRowSet = std::multiset<ComparableRow, ComparableRowLess>;

// Walks a buffer in table order (ascending), yielding each row's VirtualRow.
class VirtualRowTableIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = VirtualRow;
  using difference_type = std::ptrdiff_t;
  using pointer = const VirtualRow*;
  using reference = const VirtualRow&;

  VirtualRowTableIter() = default;
  explicit VirtualRowTableIter(ComparableRowSet::const_iterator at) : at_(at) {}

  reference operator*() const { return at_->row; }
  pointer operator->() const { return &at_->row; }
  // The buffer row id of the row under the iterator.
  uint64_t row_id() const { return at_->row_id; }
  VirtualRowTableIter& operator++() {
    ++at_;
    return *this;
  }
  VirtualRowTableIter operator++(int) {
    VirtualRowTableIter before = *this;
    ++at_;
    return before;
  }
  friend bool operator==(const VirtualRowTableIter&, const VirtualRowTableIter&) = default;

 private:
  ComparableRowSet::const_iterator at_;
};

// A column of the table a buffer turns into: its id and the type decided from
// the first non-Null value in table order (String when every value is Null).
struct BufferColumn {
  uint64_t column_id;
  ColumnValue::Kind type;
};

class VirtualRowTable {
 public:
  // An empty buffer. The sort keys (most significant first) and the limit
  // never change. A caller that wants every row kept passes a limit no smaller
  // than the number of rows it can offer.
  VirtualRowTable(std::vector<SortKey> order_by, uint64_t limit);

  // Offers a row. A buffer row id is drawn for every offer (the thread's
  // execution context first, else the process-wide tracker), kept or not.
  // Returns the id when the row was kept, none when it was refused because
  // the buffer is full and the row is not better than its worst row. With a
  // limit of 0 every row is taken in and evicted at once, and reported with
  // its id. The second form carries the row's own sort values, one per sort
  // key (any other count is an internal stop).
  std::optional<uint64_t> try_insert_new_row(VirtualRow row);
  std::optional<uint64_t> try_insert_new_row(VirtualRow row, std::vector<ColumnValue> sort_values);
  // The second form for a caller that knows a row's sort values before the
  // row itself: the id is drawn as for every offer, and make_row() (giving a
  // VirtualRow) is called only when the buffer keeps the row, so a row that
  // is refused is never built. Same answer as the second form.
  template <class MakeRow>
  std::optional<uint64_t> try_insert_new_row_lazily(std::span<const ColumnValue> sort_values, MakeRow&& make_row) {
    check_sort_values(sort_values.size());
    const uint64_t row_id = draw_virtual_row_id();
    if (!admits(sort_values, row_id)) return std::nullopt;
    keep(ComparableRow{make_row(), std::vector<ColumnValue>(sort_values.begin(), sort_values.end()), row_id});
    return row_id;
  }

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  uint64_t limit() const { return limit_; }
  const std::vector<SortKey>& order_by() const { return *keys_; }

  VirtualRowTableIter begin() const { return VirtualRowTableIter(rows_.begin()); }
  VirtualRowTableIter end() const { return VirtualRowTableIter(rows_.end()); }

  // The columns of the result table: the column ids of the first row in table
  // order, in its insertion order (columns that only later rows hold are
  // dropped), each typed by the first row in table order holding a non-Null
  // value for it. Empty for an empty buffer.
  std::vector<BufferColumn> result_columns() const;

  // The kept rows as a new table: the result_columns(), each an empty column
  // of its type (String for Null) added in that order, which becomes the
  // column_order; then each row in table order, a missing value as Null,
  // under a fresh virtual id (the thread's execution context first, as one
  // VirtualTable2::insert_row per row would draw it), which row_order lists
  // in table order. The buffer row ids do not reach the table. Rows are
  // stored in bulk, with the outcome of inserting them one by one: the first
  // row that a column refuses (a value of another type than the column's)
  // ends the call with VirtualTable2::insert_row's text. An empty buffer
  // gives an empty table.
  std::expected<VirtualTable2, std::string> to_virtual_table2() const;

 private:
  void check_sort_values(size_t count) const;
  // Whether a row with these sort values and this id would be kept.
  bool admits(std::span<const ColumnValue> sort_values, uint64_t row_id) const;
  // Inserts a row that admits() accepted, evicting the worst row past the limit.
  void keep(ComparableRow row);

  std::shared_ptr<const std::vector<SortKey>> keys_;
  ComparableRowSet rows_;
  uint64_t limit_;
};

}  // namespace vv
