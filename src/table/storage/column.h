#pragma once
// Column: a typed, indexed, append-only column, the storage of every stored
// table (Table2) and every result table. It holds at most one cell per row id;
// a cell is a value of the column's type or Null. Cells are only ever added.
//
// Under one reader-writer lock (the cells lock):
//   - the cells: a CellRuns (see cell_runs.h) of (row id, cell bits), dense
//     arrays in ascending row-id order. The bits are the two's-complement
//     bits of an Int64, the IEEE bits of a Float64, the UInt64 itself, a
//     String's text id; a Null cell is stored as the type's null marker
//     (INT64_MIN, the NaN 0x7FF8000000000001, UINT64_MAX, text id
//     0xFFFFFFFF). The columns of a table that took their rows together
//     (Table2's rows and batches) share their row-id arrays: a row id is
//     stored once for all of them;
//   - the value index, beside each array of cells: the positions of its
//     non-null cells ordered by key, then row id. The key is the cell's
//     bits, except that an Int64's sign bit is flipped so that unsigned key
//     order is signed value order. Float64 keys are raw bit patterns:
//     lookups match exact bits (0.0 does not find -0.0), comparisons go by
//     numeric value;
//   - the null set: the rows whose cell is Null;
//   - once a column of many rows is asked whether it holds a row by an
//     insertion, a filter of its row ids (key_filter.h), kept complete from
//     then on, which answers most such questions for fresh row ids without
//     reading the cells.
// String columns also own the string id table's text list and text map (a
// reader-writer lock each; see string_id_table.h).
//
// Every insertion holds the cells lock exclusively and leaves the cells, the
// value index and the null set complete when it returns; readers share the
// lock, so a read sees every insertion that finished before it began and
// never pays for earlier ones.
//
// A cell is Null exactly when its row is in the null set: a value whose bits
// equal its type's marker is an ordinary value on every path, which asks the
// null set whenever it meets a marker (a String's text ids never reach its
// marker, so there the marker alone tells).
//
// Locks nest only in this order (outer first): the cells lock, the text map,
// the text list. Readers of String cells hold the cells lock and then the
// text list; an insertion of a text holds the cells lock (written), then the
// text map and then the text list (registering the text). check_row,
// store_row, insert_rows, scan_aligned and read_bits_across hold the cells
// locks of several columns, taken in ascending order of the columns'
// addresses before any other lock; store_row then registers texts column by
// column as insert does. A lock poisoned by an internal stop stops every
// later call that takes it.
//
// Columns are held by shared pointer; views of texts handed out stay valid
// while the column lives.

#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "table/index/range_split_sort_atom.h"
#include "table/storage/cell_runs.h"
#include "table/storage/column_error.h"
#include "table/storage/column_type.h"
#include "table/storage/key_filter.h"
#include "table/storage/row_id_run.h"
#include "table/storage/run_array.h"
#include "table/storage/string_id_table.h"
#include "table/utils/datatypes.h"
#include "table/utils/flat_hash.h"
#include "table/utils/inline_array.h"
#include "table/utils/key_pair.h"
#include "table/utils/sync.h"
#include "table/utils/work_limits.h"

namespace vv {

// A cell read in place: the variants of ColumnValue in the same order, with a
// text as a view of the column's own copy (valid while the column lives).
using CellView = std::variant<int64_t, double, std::string_view, Null, uint64_t>;

// The cell as a value (a text is copied).
ColumnValue to_value(const CellView& cell);
// The value a number column's cell bits that are not Null stand for: an
// Int64's two's complement, a Float64's IEEE bits, a UInt64 as it is.
ColumnValue number_value(ColumnType type, uint64_t bits);

// One cell of a row: (row id, value).
using RowCell = std::pair<uint64_t, ColumnValue>;

// Per column of an aligned scan (Column::scan_aligned): what tells a Null
// cell from a value whose bits equal the column's null marker. `rows` is the
// column's null set, valid for the length of the scan.
struct ScanNulls {
  uint64_t marker = 0;
  const FlatHashSet64* rows = nullptr;
  // A String column's text ids never reach its marker: the marker alone tells.
  bool marker_alone = false;

  // The number of Null cells of the column.
  size_t count() const { return rows->size(); }
  bool is_null(uint64_t row_id, uint64_t bits) const {
    return bits == marker && (marker_alone || rows->contains(row_id));
  }
};

// A stretch of an aligned scan: `count` rows, the same in every column, in
// dense arrays: their row ids, and per column the cell bits of each row.
struct AlignedCells;  // aligned_cells.h

struct AlignedSegment {
  size_t total = 0;  // rows of the whole scan: every segment's count together
  size_t count = 0;
  const uint64_t* row_ids = nullptr;
  std::span<const uint64_t* const> bits;
  std::span<const ScanNulls> nulls;
};

// The cells of several columns that each hold them in one array, laid out
// alike, with one column's value index (Column::read_indexed): `count` rows,
// their row ids, and per column the cell bits of each row; `order` lists the
// positions (in every column's array) of the key column's non-null cells by
// key, then position, which is row-id order, and a cell's key is its bits
// XOR `flip` (see Column above).
struct IndexedCells {
  size_t count = 0;
  const uint64_t* row_ids = nullptr;
  std::span<const uint64_t* const> bits;
  std::span<const ScanNulls> nulls;
  const ValueOrder* order = nullptr;
  uint64_t flip = 0;
};

// The cells of one column in a batch of rows that enter several columns at
// once (Column::insert_rows): bits[i] the bit pattern of the batch's i-th
// row's number (as insert_many_numbers takes it), and the positions of the
// rows whose cell is Null instead, strictly ascending (their bits are not
// looked at). Cells drawn from a short list of bit patterns may come with
// it: then bits[i] == code_bits[codes[i]] for every row i that is not Null,
// and the value index is counted into place by code (ValueOrder::build_coded).
struct BatchCells {
  RunArray<uint64_t> bits;
  std::vector<uint32_t> null_positions;
  std::vector<uint32_t> codes;
  std::vector<uint64_t> code_bits;
};

// Why a list of columns refuses a row: the position in the list of the first
// column that refuses it, and that column's error.
struct RowRefusal {
  size_t column = 0;
  ColumnError error;
};

class Column {
 public:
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
  // up to the first refusal: that column's position and refusal, or nothing
  // when every column accepts. The columns are read together: their cells
  // locks are held at once (read), taken in ascending order of the columns'
  // addresses. A poisoned lock stops the
  // call when its column's turn comes, as check_insert's would.
  static std::expected<void, RowRefusal> check_row(std::span<Column* const> columns, uint64_t row_id,
                                                   std::span<const ColumnValue* const> values);
  // Stores a row across at most kRowColumns columns: check_row, then
  // insert(row_id, *values[i]) into each columns[i] in turn (a null pointer
  // stands for Null; values are moved out), up to the first refusal, whose
  // position and error come back. The cells locks stay write-locked together
  // from the checks to the last cell (taken in ascending order of the
  // columns' addresses), so that no other insertion comes between. With
  // `fresh_id`, the row id was just drawn by RowId::new_id, which hands out
  // no id twice while every stored id is registered, so no column can hold
  // it: the duplicate probe of every column is skipped.
  static constexpr size_t kRowColumns = 16;
  static std::expected<void, RowRefusal> store_row(std::span<Column* const> columns, uint64_t row_id,
                                                   std::span<ColumnValue* const> values, bool fresh_id = false);
  // Adds many cells at once, with exactly the result of inserting them one
  // by one in input order, or, when one of them would be refused, the error
  // of the first refused cell in input order (TypeMismatch, or
  // DuplicateRowId for a row id held by the column or by an earlier cell of
  // the batch) and nothing stored. The batch enters the cells as one run,
  // its value index sorted once. With `fresh_ids`, every row id was just
  // drawn by RowId::new_id(s), which hands out no id twice while every
  // stored id is registered, so the column cannot hold one: the probe of
  // the column for each row id is skipped (repeats within the batch are
  // still refused). A given `poll` (work_limits.h) is asked between the
  // stretches of a large batch, the column's locks held: pass one only for
  // a column no other thread can reach yet (a result being built). When it
  // stops the insertion: InvalidOperation with the stop's text, and the
  // column may keep texts it registered, but no cell.
  std::expected<void, ColumnError> insert_many(std::span<const RowCell> cells, bool fresh_ids = false,
                                               WorkPoll poll = nullptr);
  // The same for a numeric column given its cells in compact form: the row
  // ids strictly ascending (checked: a violation stops the call), bits[i]
  // the bit pattern of row_ids[i]'s number (the two's-complement bits of an
  // Int64, the IEEE bits of a Float64, the UInt64 itself), and the rows
  // whose cell is Null instead, strictly ascending, each one of row_ids
  // (their bits are not looked at). A row id the column holds gives
  // DuplicateRowId, a String column TypeMismatch; either stores nothing.
  // `fresh_ids` skips the probe for held row ids, as for insert_many.
  std::expected<void, ColumnError> insert_many_numbers(std::span<const uint64_t> row_ids,
                                                       std::span<const uint64_t> bits,
                                                       std::span<const uint64_t> null_rows, bool fresh_ids = false);
  // Rows entering several numeric columns at once: the batch's row ids
  // (strictly ascending, checked: a violation stops the call) and cells[i]
  // for columns[i] (as many bits as row ids), with exactly the result of
  // insert_many_numbers into each column in turn when every column accepts
  // them; else the first refusal (a String column: TypeMismatch; a row id a
  // column holds: DuplicateRowId, unless `fresh_ids`, as for insert_many)
  // and nothing stored. The columns, distinct, are locked together (write,
  // in ascending order of their addresses) once their value indexes are
  // built; columns that took their rows together keep sharing their row
  // ids. The cells' arrays are taken over. The thread's work limits
  // (work_limits.h), polled before each column's value index is sorted,
  // stop it with nothing stored: InvalidOperation with the stop's text.
  static std::expected<void, RowRefusal> insert_rows(std::span<Column* const> columns, RunArray<uint64_t> row_ids,
                                                     std::span<BatchCells> cells, bool fresh_ids);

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
  // Starts loading the cells lock and the head of the cells, for a caller
  // about to read several columns: between queries they leave the caches,
  // and the locks, taken one after another, would wait on them one by one.
  void prefetch() const {
    const char* head = reinterpret_cast<const char*>(&cells_);
    __builtin_prefetch(head, 1);
    __builtin_prefetch(head + 64);
  }
  // The text list of a String column, in id order (empty for the others).
  std::vector<std::string_view> texts() const;

  // Calls f(row id, const CellView&) for every row in ascending row-id order,
  // holding the cells lock (read; for String also the text list's) for the
  // whole scan. f may return bool: false ends the scan. f must not call into
  // this column.
  template <class F>
  void for_each_cell(F&& f) const;

  // ---- Bulk reads of cell bits ----
  // The cell bits are the stored form above: the two's-complement bits of an
  // Int64, the IEEE bits of a Float64, the UInt64 itself, a String's text id
  // (its text is texts()[id]). A Null cell's bits are its type's null marker
  // and mean nothing.

  // Calls f(uint64_t row_id, uint64_t bits, bool is_null) for every row in
  // ascending row-id order, holding the cells lock (read) for the whole scan.
  // f may return bool: false ends the scan. f must not call into this column.
  template <class F>
  void for_each_bits(F&& f) const;
  // For each row_ids[i], bits[i] and state[i]: 0 when the column holds a
  // value (bits[i] its bits), 1 when it holds Null (bits[i] the marker), 2
  // when it lacks the row (bits[i] 0). bits and state have room for as many
  // entries as there are ids. Any order of ids gives the same answers;
  // ascending ids (as a scan of another column yields them) walk the
  // column's arrays forward and are the fast case; many ids in another
  // order are put in ascending order first by a polled sort, read the same
  // way, and handed back in place. The cells are read in stretches of
  // kReadStretch ids, each under one hold of the cells lock (read), and the
  // thread's work limits are polled between stretches (never under the
  // lock): when they stop the read, InvalidOperation with the stop's text
  // (ColumnError::work_stopped), the cells partly read.
  [[nodiscard]] std::expected<void, ColumnError> read_bits(std::span<const uint64_t> row_ids, uint64_t* bits,
                                                           uint8_t* state) const;
  // Lists shorter than this are read by one lookup per row.
  static constexpr size_t kFewRows = 32;
  // Ids read under one hold of the cells lock by read_bits.
  static constexpr size_t kReadStretch = size_t{1} << 18;
  // read_bits of the same rows from several columns: bits[c] and state[c]
  // receive what columns[c]->read_bits would give, and a stop of the work
  // limits is its error. For a few rows, such as
  // a point query's: each row is searched for in the first column only,
  // and read in every other column at the same place of its arrays when the
  // row id there is the row's (columns that took the same rows through the
  // same sequence of insertions, as a table's columns do, lay their cells
  // out alike), else searched for in that column too. Lists of kFewRows
  // rows or more are read column by column. The cells locks of up to
  // kRowColumns columns at a time are held together (read), taken in
  // ascending order of the columns' addresses (a column listed twice is
  // locked once).
  [[nodiscard]] static std::expected<void, ColumnError> read_bits_across(std::span<const Column* const> columns,
                                                                         std::span<const uint64_t> row_ids,
                                                                         std::span<uint64_t* const> bits,
                                                                         std::span<uint8_t* const> state);

  // Reads the cells of several columns side by side, without listing their
  // rows: the dense read of whole tables. When the columns hold the same
  // rows laid out alike (columns that took the same rows through the same
  // sequence of insertions, as a table's columns do), calls f with segments
  // that together hold every row once, each giving its rows' ids once and
  // every column's cell bits as dense arrays side by side (ascending row
  // ids within a segment, no defined order across segments), and returns
  // true. Arrays that share their row ids (a table's columns) are known
  // alike without a look at them; others are compared segment by segment.
  // Columns laid out differently return false: before any call when their
  // arrays differ in number or size, else as soon as a segment's row ids
  // disagree, after f has seen the segments before it; the caller then
  // reads the cells another way and drops what f was given. Every column's
  // cells lock is held (read) for the whole scan, taken in ascending order
  // of the columns' addresses (a column listed twice is locked once). f must
  // not call into the columns.
  static bool scan_aligned(std::span<const Column* const> columns, const std::function<void(const AlignedSegment&)>& f);

  // The dense read of a whole table in one column's value order: when every
  // column holds its cells in one run of the same row ids (the columns of a
  // table that took all its rows in one batch, as a bulk load leaves them;
  // row ids a run does not share with the first column's are compared),
  // calls f once with their cells and the value index of columns[key], and
  // returns true; else returns false without calling f. Every column's cells
  // lock is held (read) for the call, taken as scan_aligned takes them. f
  // must not call into the columns.
  static bool read_indexed(std::span<const Column* const> columns, size_t key,
                           const std::function<void(const IndexedCells&)>& f);

  // ---- Row-id set queries ----
  // A bound must be of the column's own variant, else TypeMismatch (Null
  // included). Comparisons: Int64 signed, UInt64 unsigned, Float64 numeric
  // (-0.0 equals 0.0, a NaN cell satisfies none, a NaN bound selects
  // nothing), String by bytes. Every result is a new set. A large set is
  // read a part at a time, each under its own hold of the cells lock, and
  // sorted by row id; the thread's work limits (table/utils/work_limits.h)
  // are polled between the holds and during the sort: WorkStopped when they
  // stop it.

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

  // ---- Counts ----

  // A range of values: each end that is there (an absent end leaves that
  // side open) is a bound as the row-id set queries take it, in or out.
  struct ValueRange {
    std::optional<ColumnValue> low;
    bool low_inclusive = true;
    std::optional<ColumnValue> high;
    bool high_inclusive = true;
  };
  // How many cells lie in every one of the ranges (no range: as one range
  // open at both ends): the number of rows in the intersection of the sets
  // find_range_rss and its kin give for them, so a Null or NaN cell never
  // counts and a NaN bound admits nothing. TypeMismatch for an end of
  // another variant. Read from the value index's sorted keys under one
  // hold of the cells lock (read), without listing a row: a few binary
  // searches per array of cells (per admitted text for a String column).
  std::expected<uint64_t, ColumnError> count_in_ranges(std::span<const ValueRange> ranges) const;

  // ---- Tests of cells by key ----

  // Inclusive intervals [first, last] of value-index keys, ascending and
  // disjoint.
  using KeyIntervals = std::vector<std::pair<uint64_t, uint64_t>>;
  // The keys of the values that lie in every one of the ranges (as
  // count_in_ranges takes them): a cell lies in them all exactly when it is
  // not Null and its key is in one of the intervals. TypeMismatch as
  // count_in_ranges gives it.
  std::expected<KeyIntervals, ColumnError> keys_in_ranges(std::span<const ValueRange> ranges) const;
  // A test of one column's cells: it holds on a cell that is not Null and
  // whose key lies in one of `keys`. The caller keeps the column alive.
  struct KeyTest {
    const Column* column = nullptr;
    KeyIntervals keys;
  };
  // The rows on which every test holds (a row a column lacks fails its
  // test), each once, in no defined order: the cells of tests[0] listed from
  // its value index, and each other test read on the same row, at the same
  // place of its column when the columns lie alike (a table's columns do),
  // else found by row id. The cells locks of all the columns are held (read)
  // for the whole read, taken as scan_aligned takes them. The thread's work
  // limits are polled as candidates are read: when they stop the read,
  // InvalidOperation with the stop's text (ColumnError::work_stopped).
  static std::expected<std::vector<uint64_t>, ColumnError> rows_passing(std::span<const KeyTest> tests);
  // The cells of the `shown` columns at the rows on which every test holds,
  // as read_aligned_cells gives them (row i the same row in every shown
  // column, in the columns' array order), read by one walk of every row of
  // the tested and the shown columns side by side, with no row list built.
  // None when that walk does not pay (tests[0] holds on too few cells: the
  // value index lists them sooner) or cannot be made (the columns do not
  // all lie alike); rows_passing then finds the rows. Locks as
  // rows_passing; the work limits are polled in stretches of cells, so a
  // wide list of shown columns polls within a block: a stop is
  // ColumnError::work_stopped.
  static std::expected<std::optional<AlignedCells>, ColumnError> cells_passing(std::span<const KeyTest> tests,
                                                                               std::span<const Column* const> shown);

  // ---- Ordered listing and sampling ----

  // Calls f(uint64_t row_id, uint64_t key) for every non-null cell of a
  // numeric column in value order, ascending or (with `descending`)
  // descending, until f returns false, holding the cells lock (read) for the
  // whole walk. Value order is the one total order of cell values: numbers
  // by value, -0.0 before 0.0, then the NaNs by bit pattern. Equal cells
  // have equal keys and come one after another; the key is the value
  // index's (see above). A String column is walked in text-id order, which
  // is not text order. f must not call into this column.
  template <class F>
  void for_each_in_value_order(bool descending, F&& f) const;

  // Every row grouped by value, ascending under partial_cmp: the null rows
  // first (when any), then the values: Int64 and UInt64 numerically; Float64
  // from -inf up through -0.0, 0.0 to +inf, then the NaNs by bit pattern;
  // String by bytes.
  ValueRows iter_by_value() const;
  // Calls f(key, row id) for every non-null cell in the value index's order:
  // ascending key, then ascending row id. The key is the cell's bits, an
  // Int64's with its sign bit flipped, so Int64 and UInt64 keys ascend with
  // their values (Float64 keys are raw bit patterns, String keys text ids).
  // Walks stretches of about kReadStretch cells, each under one hold of the
  // cells lock (read), and polls the thread's work limits between them
  // (never under the lock): when they stop the walk, InvalidOperation with
  // the stop's text (ColumnError::work_stopped). f must not call into this
  // column.
  template <class F>
  [[nodiscard]] std::expected<void, ColumnError> for_each_value_key(F&& f) const;
  // The distinct keys of the non-null cells (the value index's, as
  // for_each_value_key gives them), ascending, read without their rows.
  std::vector<uint64_t> distinct_keys() const;
  // n independent draws with replacement, in draw order, each one the row
  // of rank random::below(row count) in ascending row-id order, under its own
  // hold of the cells lock (so columns of the same rows draw alike, however
  // they were filled). Empty for n = 0 and for an empty column.
  std::vector<RowCell> random_sample(uint64_t n) const;

 private:
  struct Bound;
  struct Bounds;
  // The cells locks of several columns held (read) together, as
  // scan_aligned and read_indexed hold them.
  class CellsReadLocks;
  // What the cells lock guards.
  struct Cells {
    explicit Cells(uint64_t flip) : rows(flip) {}
    CellRuns rows;  // (row id, cell bits), with the value index
    FlatHashSet64 nulls;
    KeyFilter held;  // the row ids of rows; unused until first needed
  };
  // What tells this column's Null cells among `cells` (its own, read-locked)
  // for an aligned or indexed read.
  ScanNulls scan_nulls(const Cells& cells) const {
    return ScanNulls{sentinel_, &cells.nulls, type_ == ColumnType::String};
  }
  // The key intervals cut where needed so that each holds kReadStretch
  // cells at most (one while every poll measures) or a single key,
  // ascending; read under one hold of the cells lock.
  KeyIntervals key_stretches(const KeyIntervals& intervals) const;
  // read_bits of ids (`ascending` when they are) under one hold of the
  // cells lock, without a poll: a forward walk for many ascending ids, one
  // lookup per id otherwise.
  void read_held(std::span<const uint64_t> row_ids, bool ascending, uint64_t* bits, uint8_t* state) const;
  // The row count from which an insertion's duplicate probe builds the
  // filter of held rows: below it the cells are few enough to stay in cache.
  static constexpr size_t kFilterRows = size_t{1} << 15;

  // Whether the column holds the row (the filter first, when there is one).
  static bool holds_row(const Cells& cells, uint64_t row_id) {
    return cells.held.may_hold(row_id) && cells.rows.contains(row_id);
  }
  // Builds the filter of held rows from the cells, with room to grow.
  static void build_filter(Cells& cells);
  // Enters `count` row ids that are about to join the cells, through
  // each(f), which calls f(row id) for each, into the filter (when there is
  // one); true when it is full instead and must be rebuilt once they joined.
  template <class Each>
  static bool note_rows(Cells& cells, size_t count, Each&& each) {
    if (cells.held.unused()) return false;
    if (!cells.held.has_room(count)) return true;
    each([&](uint64_t row_id) { cells.held.add(row_id); });
    return false;
  }

  // How a walk of every row (walk_admitted) ended.
  enum class Walk : uint8_t { Unaligned, Stopped, Done };
  // The walk of every row shared by rows_passing and cells_passing, under
  // the caller's `locks` of the tested and the shown columns: when all of
  // them hold the same row ids at the same places, calls
  // f(ids, shown_bits, n, keep) for each block of n rows, with their row ids,
  // each shown column's cells at them and keep[j] set when every test holds
  // on row j. Blocks are shorter the more columns they read, and the work
  // limits are polled before each, for `bytes_per_row` per row.
  template <class F>
  static Walk walk_admitted(const CellsReadLocks& locks, std::span<const KeyTest> tests,
                            std::span<const Column* const> shown, uint64_t bytes_per_row, F&& f);
  // rows_passing's test of a block of one column's cells (its own, read-locked).
  static void keep_admitted(const Column& column, const Cells& cells, const KeyIntervals& keys, const uint64_t* ids,
                            const uint64_t* bits, size_t n, uint8_t* keep);

  bool is_null(const Cells& cells, uint64_t row_id, uint64_t bits) const {
    return bits == sentinel_ && (type_ == ColumnType::String || cells.nulls.contains(row_id));
  }
  // The cell of stored bits, read in place; none for a text id beyond the
  // list (a broken column).
  std::optional<CellView> view_of(const Cells& cells, uint64_t row_id, uint64_t bits, const TextList* texts) const;
  // view_of a String cell under the text list's lock, which it takes; out of
  // line, so that get_view of a number keeps to a few registers.
  [[gnu::noinline]] std::optional<CellView> text_view_of(const Cells& cells, uint64_t row_id, uint64_t bits) const;
  bool holds_own_type(const ColumnValue& value) const;

  // Type checks of the values (a null pointer stands for Null) up to the
  // first of another type, whose position comes back (the count when none);
  // then the cells locks of the columns before it taken through take, in
  // ascending order of the columns' addresses, a column listed twice once,
  // with cells_of[i] the cells of columns[i] (null when its lock is
  // poisoned). take(lock) returns the cells it holds until the caller is
  // done, or null for a poisoned lock.
  template <class CellsPtr, class Take>
  static size_t lock_cells(std::span<Column* const> group, std::span<const ColumnValue* const> values,
                           CellsPtr* cells_of, Take take);
  // insert's work under the caller's exclusive hold of the cells lock, for a
  // value of the column's own type or Null; checked: the caller has made sure
  // under that hold that the column lacks the row.
  std::expected<void, ColumnError> store_locked(Cells& cells, uint64_t row_id, ColumnValue& value, bool checked);
  // store_locked's work on the value index and the null set (a text
  // registered first): the cell bits of the value, which the caller then
  // adds to the cells.
  uint64_t index_cell(Cells& cells, uint64_t row_id, ColumnValue& value);
  uint32_t register_text(std::string_view text);

  std::expected<RangeSplitSortAtom, ColumnError> find_in(const Bounds& bounds) const;
  // The keys of the values the bounds (of the column's own variant) admit,
  // as inclusive intervals [first, last], ascending and disjoint. A String
  // column's take the text list's lock: the caller holding the cells lock
  // keeps the lock order.
  KeyIntervals key_intervals(const Bounds& bounds) const;
  KeyIntervals number_intervals(const Bounds& bounds) const;
  KeyIntervals float_intervals(const Bounds& bounds) const;
  KeyIntervals text_intervals(const Bounds& bounds) const;

  const ColumnType type_;
  const uint64_t sentinel_;
  RwLock<Cells> cells_;
  RwLock<TextList> texts_;
  RwLock<TextMap> text_ids_;
};

template <class F>
void Column::for_each_cell(F&& f) const {
  auto cells = cells_.read();
  std::optional<RwLock<TextList>::ReadGuard> texts;
  if (type_ == ColumnType::String) texts.emplace(texts_.read());
  const TextList* list = texts ? &**texts : nullptr;
  cells->rows.for_each([&](uint64_t row_id, uint64_t bits) {
    const std::optional<CellView> cell = view_of(*cells, row_id, bits, list);
    if (!cell) return true;
    if constexpr (std::is_same_v<std::invoke_result_t<F&, uint64_t, const CellView&>, bool>) {
      return static_cast<bool>(f(row_id, *cell));
    } else {
      f(row_id, *cell);
      return true;
    }
  });
}

template <class F>
void Column::for_each_bits(F&& f) const {
  auto cells = cells_.read();
  cells->rows.for_each([&](uint64_t row_id, uint64_t bits) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, uint64_t, uint64_t, bool>, bool>) {
      return static_cast<bool>(f(row_id, bits, is_null(*cells, row_id, bits)));
    } else {
      f(row_id, bits, is_null(*cells, row_id, bits));
      return true;
    }
  });
}

template <class F>
std::expected<void, ColumnError> Column::for_each_value_key(F&& f) const {
  const KeyIntervals stretches = key_stretches({{0, ~uint64_t{0}}});
  for (size_t s = 0; s < stretches.size(); ++s) {
    if (s > 0 && !work_continues(kReadStretch)) return std::unexpected(ColumnError::work_stopped());
    auto cells = cells_.read();
    cells->rows.for_each_value_in_order(stretches[s].first, stretches[s].second, false,
                                        [&](uint64_t key, uint64_t row_id) {
                                          f(key, row_id);
                                          return true;
                                        });
  }
  return {};
}

template <class F>
void Column::for_each_in_value_order(bool descending, F&& f) const {
  auto cells = cells_.read();
  const auto visit = [&f](uint64_t key, uint64_t row_id) { return static_cast<bool>(f(row_id, key)); };
  if (type_ != ColumnType::Float64) {
    cells->rows.for_each_value_in_order(0, ~uint64_t{0}, descending, visit);
    return;
  }
  // Float64 keys are bit patterns: the negative numbers lie above the
  // positive ones in reverse, and the NaNs of either sign above each half.
  struct Segment {
    uint64_t low, high;
    bool reversed;  // walked against the key order
  };
  constexpr uint64_t kSign = uint64_t{1} << 63;
  constexpr uint64_t kInfinity = 0x7FF0000000000000;
  constexpr Segment kAscending[] = {{kSign, kSign | kInfinity, true},
                                    {0, kInfinity, false},
                                    {kInfinity + 1, kSign - 1, false},
                                    {kSign | (kInfinity + 1), ~uint64_t{0}, false}};
  if (!descending) {
    for (const Segment& segment : kAscending)
      if (!cells->rows.for_each_value_in_order(segment.low, segment.high, segment.reversed, visit)) return;
    return;
  }
  for (size_t s = std::size(kAscending); s-- > 0;)
    if (!cells->rows.for_each_value_in_order(kAscending[s].low, kAscending[s].high, !kAscending[s].reversed, visit))
      return;
}

}  // namespace vv
