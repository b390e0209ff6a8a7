#pragma once
// Column: a typed, indexed, append-only column, the storage of every stored
// table (Table2) and every result table. It holds at most one cell per row id;
// a cell is a value of the column's type or Null. Cells are only ever added.
//
// Parts, each behind its own lock:
//   - row index (reader-writer lock): RangeSplitSort from row id to the stored
//     cell: the two's-complement bits of an Int64, the IEEE bits of a
//     Float64, the UInt64 itself, a String's text id; a Null cell is stored
//     as the type's null sentinel (INT64_MIN, the NaN 0x7FF8000000000001,
//     UINT64_MAX, text id 0xFFFFFFFF);
//   - value index (its own two mutexes): RangeSplitSortMulti from each
//     distinct non-null key to its rows. The key is the stored cell, except
//     that an Int64's sign bit is flipped so that unsigned key order is
//     signed value order. Float64 keys are raw bit patterns: lookups match
//     exact bits (0.0 does not find -0.0), comparisons go by numeric value;
//   - pending keys (mutex): the (key, row id) pairs of cells inserted one at
//     a time that the value index has not taken yet. Every read of the value
//     index first merges them in, in one sorted pass under this mutex, so a
//     read sees every insertion that finished before it began (a trie
//     insertion per cell costs well over its share of a sorted merge);
//   - null set (reader-writer lock): the rows whose cell is Null;
//   - String columns only: the string id table's text list and text map
//     (a reader-writer lock each; see string_id_table.h).
//
// A cell is Null exactly when its row is in the null set: a value whose bits
// equal its type's sentinel is an ordinary value on every path, which asks
// the null set whenever it meets a sentinel.
//
// Locks are taken one at a time, except in these nestings (outer first): the
// text map, then the text list (registering a text); the row index, then the
// text list and then the null set (reading cells); the row index (written),
// then the null set (a Null cell enters both at once, so a reader that sees a
// sentinel always finds its row in the null set); the text list, then the
// value index (String scans); the pending keys, then the value index
// (merging); and inside the value index its key set, then its row sets. Only
// check_row and store_row hold locks of several columns: the row indexes'
// locks, taken in ascending order of the columns' addresses, before any
// other lock; store_row then takes, column by column, what insert takes
// after the row index (the text map and text list, the null set, the
// pending keys). A lock poisoned by an internal stop stops every later call
// that takes it.
//
// Columns are held by shared pointer; views of texts handed out stay valid
// while the column lives.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "table/index/range_split_sort.h"
#include "table/index/range_split_sort_atom.h"
#include "table/index/range_split_sort_multi.h"
#include "table/storage/column_error.h"
#include "table/storage/column_type.h"
#include "table/storage/string_id_table.h"
#include "table/utils/datatypes.h"
#include "table/utils/flat_hash.h"
#include "table/utils/sync.h"

namespace vv {

// A cell read in place: the variants of ColumnValue in the same order, with a
// text as a view of the column's own copy (valid while the column lives).
using CellView = std::variant<int64_t, double, std::string_view, Null, uint64_t>;

// The cell as a value (a text is copied).
ColumnValue to_value(const CellView& cell);

// One cell of a row: (row id, value).
using RowCell = std::pair<uint64_t, ColumnValue>;

class Column {
 public:
  using RowIndex = RangeSplitSort<uint64_t, uint64_t>;
  using ValueIndex = RangeSplitSortMulti<uint64_t>;
  // iter_by_value's listing: each value with its ascending row ids.
  using ValueRows = std::vector<std::pair<ColumnValue, std::vector<uint64_t>>>;

  // An empty column.
  explicit Column(ColumnType type);
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

  static std::shared_ptr<Column> new_int64() { return std::make_shared<Column>(ColumnType::Int64); }
  static std::shared_ptr<Column> new_float64() { return std::make_shared<Column>(ColumnType::Float64); }
  static std::shared_ptr<Column> new_string() { return std::make_shared<Column>(ColumnType::String); }
  static std::shared_ptr<Column> new_uint64() { return std::make_shared<Column>(ColumnType::UInt64); }

  ColumnType type() const { return type_; }
  // "Int64", "Float64", "String" or "UInt64".
  std::string_view type_name() const { return column_type_name(type_); }

  // ---- Insertion ----

  // Adds one cell. Null is accepted by every column; any other value must be
  // of the column's own variant (no conversion), else TypeMismatch, which is
  // tested before the row id. A row id already held gives DuplicateRowId. A
  // refusal leaves the column unchanged.
  std::expected<void, ColumnError> insert(uint64_t row_id, ColumnValue value);
  // The refusal insert would give now, without storing anything.
  std::expected<void, ColumnError> check_insert(uint64_t row_id, const ColumnValue& value) const;
  // check_insert(row_id, *values[i]) of columns[i] for each column in turn,
  // up to the first refusal: that column's position and refusal, or none
  // when every column accepts. The row indexes are read together, so that
  // their lookups overlap: their read locks are held at once, taken in
  // ascending order of the columns' addresses. A poisoned lock stops the
  // call when its column's turn comes, as check_insert's would.
  static std::optional<std::pair<size_t, ColumnError>> check_row(std::span<Column* const> columns, uint64_t row_id,
                                                                  std::span<const ColumnValue* const> values);
  // Stores a row across at most kRowColumns columns: check_row, then
  // insert(row_id, *values[i]) into each columns[i] in turn (a null pointer
  // stands for Null; values are moved out), up to the first refusal, whose
  // position and error come back. The row indexes stay write-locked together
  // from the checks to the last cell (taken in ascending order of the
  // columns' addresses), so that no other insertion comes between.
  static constexpr size_t kRowColumns = 16;
  static std::optional<std::pair<size_t, ColumnError>> store_row(std::span<Column* const> columns, uint64_t row_id,
                                                                  std::span<ColumnValue* const> values);
  // Adds many cells at once, with exactly the result of inserting them one
  // by one in input order, or, when one of them would be refused, the error
  // of the first refused cell in input order (TypeMismatch, or
  // DuplicateRowId for a row id held by the column or by an earlier cell of
  // the batch) and nothing stored. The indexes are built from sorted runs.
  std::expected<void, ColumnError> insert_many(std::span<const RowCell> cells);
  // The same for a numeric column given its cells in compact form: the row
  // ids strictly ascending (checked: a violation stops the call), bits[i]
  // the bit pattern of row_ids[i]'s number (the two's-complement bits of an
  // Int64, the IEEE bits of a Float64, the UInt64 itself), and the rows
  // whose cell is Null instead, strictly ascending, each one of row_ids
  // (their bits are not looked at). A row id the column holds gives
  // DuplicateRowId, a String column TypeMismatch; either stores nothing.
  std::expected<void, ColumnError> insert_many_numbers(std::span<const uint64_t> row_ids,
                                                       std::span<const uint64_t> bits,
                                                       std::span<const uint64_t> null_rows);

  // ---- Point lookups ----

  // The cell of a row: none when the column lacks the row, Null for a null cell.
  std::optional<ColumnValue> get(uint64_t row_id) const;
  // The same without copying a text.
  std::optional<CellView> get_view(uint64_t row_id) const;
  // The rows holding the value, ascending (exact bits for Float64); for Null
  // the null rows; a text the column never held gives none. TypeMismatch for
  // another variant.
  std::expected<std::vector<uint64_t>, ColumnError> find_rows(const ColumnValue& value) const;
  // The null rows, ascending.
  std::vector<uint64_t> find_nulls() const;
  // Every row id, null cells included, ascending.
  std::vector<uint64_t> row_ids() const;
  // The number of rows, null cells included, in constant time.
  uint64_t row_count() const;
  // The text list of a String column, in id order (empty for the others).
  std::vector<std::string_view> texts() const;

  // Calls f(row id, const CellView&) for every row in ascending row-id order,
  // holding the row index's read lock (for String also the text list's) for
  // the whole scan. f may return bool: false ends the scan. f must not call
  // into this column.
  template <class F>
  void for_each_cell(F&& f) const;

  // ---- Row-id set queries ----
  // A bound must be of the column's own variant, else TypeMismatch (Null
  // included). Comparisons: Int64 signed, UInt64 unsigned, Float64 numeric
  // (-0.0 equals 0.0, a NaN cell satisfies none, a NaN bound selects
  // nothing), String by bytes. Every result is a new set.

  // Cells equal to the value (exact bits for Float64); for Null the null cells.
  std::expected<RangeSplitSortAtom, ColumnError> find_rows_rss(const ColumnValue& value) const;
  std::expected<RangeSplitSortAtom, ColumnError> find_equal_or_greater_rss(const ColumnValue& bound) const;
  std::expected<RangeSplitSortAtom, ColumnError> find_equal_or_less_rss(const ColumnValue& bound) const;
  std::expected<RangeSplitSortAtom, ColumnError> find_greater_rss(const ColumnValue& bound) const;
  std::expected<RangeSplitSortAtom, ColumnError> find_less_rss(const ColumnValue& bound) const;
  // low <= value < high.
  std::expected<RangeSplitSortAtom, ColumnError> find_range_rss(const ColumnValue& low, const ColumnValue& high) const;
  // low <= value <= high. The variant of low picks the rule: Int64 and UInt64
  // bounds become [low, high + 1) or, at the type's largest value, >= low;
  // Float64 bounds (a NaN in either selects nothing, whatever the column)
  // become [low, next double above high) or, for +inf, >= low; String bounds
  // become [low, high + "\0"). A high of another variant: TypeMismatch.
  std::expected<RangeSplitSortAtom, ColumnError> find_between_rss(const ColumnValue& low,
                                                                  const ColumnValue& high) const;
  // Every row, null cells included.
  RangeSplitSortAtom row_ids_rss() const;

  // ---- Ordered listing and sampling ----

  // Every row grouped by value, ascending under partial_cmp: the null rows
  // first (when any), then the values: Int64 and UInt64 numerically; Float64
  // from -inf up through -0.0, 0.0 to +inf, then the NaNs by bit pattern;
  // String by bytes.
  ValueRows iter_by_value() const;
  // n independent draws with replacement, in draw order, each one
  // RangeSplitSort::random_pick of the row index under its own read lock.
  // Empty for n = 0 and for an empty column.
  std::vector<RowCell> random_sample(uint64_t n) const;

 private:
  struct Bound;
  struct Bounds;
  class NullCheck;

  // The cell stored for a row, read in place; none for a text id beyond the
  // list (a broken column).
  std::optional<CellView> view_of(uint64_t row_id, uint64_t stored, const TextList* texts, NullCheck& nulls) const;
  bool holds_own_type(const ColumnValue& value) const;

  // Type checks of the values (a null pointer stands for Null) up to the
  // first of another type, whose position comes back (the count when none);
  // then the row indexes of the columns before it locked through take, in
  // ascending order of the columns' addresses, with trie_of[i] the index of
  // columns[i] (null when its lock is poisoned).
  template <class Guard, class Trie, class Take>
  static size_t lock_rows(std::span<Column* const> group, std::span<const ColumnValue* const> values,
                          std::optional<Guard>* guards, Trie** trie_of, Take take);
  // insert's work on a row index the caller holds write-locked, for a value
  // of the column's own type or Null.
  std::expected<void, ColumnError> store_locked(RowIndex& rows, uint64_t row_id, ColumnValue& value);
  std::expected<void, ColumnError> insert_null(uint64_t row_id);
  std::expected<void, ColumnError> insert_text(uint64_t row_id, std::string_view text);
  uint32_t register_text(std::string_view text);

  std::expected<RangeSplitSortAtom, ColumnError> find_in(const Bounds& bounds) const;
  void collect_numbers(const Bounds& bounds, std::vector<uint64_t>& ids) const;
  void collect_floats(const Bounds& bounds, std::vector<uint64_t>& ids) const;
  void collect_texts(const Bounds& bounds, std::vector<uint64_t>& ids) const;
  void collect_keys(uint64_t low_key, uint64_t high_key, std::vector<uint64_t>& ids) const;
  // Hands a cell's value-index entry to the pending keys.
  void add_pending(uint64_t key, uint64_t row_id);
  // Merges the pending keys into the value index; called before every read
  // of it.
  void merge_pending() const;

  const ColumnType type_;
  const uint64_t sentinel_;
  RwLock<RowIndex> rows_;
  mutable Mutex<std::vector<std::pair<uint64_t, uint64_t>>> pending_;
  // Set under the pending mutex whenever it holds pairs, so that reads skip
  // the mutex while nothing is pending.
  mutable std::atomic<bool> has_pending_{false};
  mutable ValueIndex values_;
  RwLock<FlatHashSet64> nulls_;
  RwLock<TextList> texts_;
  RwLock<TextMap> text_ids_;
};

// Answers whether a stored sentinel is a Null cell; takes the null set's read
// lock at the first sentinel it meets and holds it until it is dropped.
class Column::NullCheck {
 public:
  explicit NullCheck(const Column& column) : column_(column) {}
  bool is_null(uint64_t row_id) {
    if (!guard_) guard_.emplace(column_.nulls_.read());
    return (*guard_)->contains(row_id);
  }

 private:
  const Column& column_;
  std::optional<RwLock<FlatHashSet64>::ReadGuard> guard_;
};

template <class F>
void Column::for_each_cell(F&& f) const {
  auto rows = rows_.read();
  std::optional<RwLock<TextList>::ReadGuard> texts;
  if (type_ == ColumnType::String) texts.emplace(texts_.read());
  NullCheck nulls(*this);
  auto walk = rows->iter();
  while (const auto* entry = walk.next()) {
    const std::optional<CellView> cell = view_of(entry->key, entry->value, texts ? &**texts : nullptr, nulls);
    if (!cell) continue;
    if constexpr (std::is_same_v<std::invoke_result_t<F&, uint64_t, const CellView&>, bool>) {
      if (!f(entry->key, *cell)) return;
    } else {
      f(entry->key, *cell);
    }
  }
}

}  // namespace vv
