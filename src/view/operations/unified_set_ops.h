#pragma once
// Set operations over two virtual tables, column pair by column pair: UNION
// (distinct), UNION ALL, INTERSECT and EXCEPT (both distinct). Rows are
// compared by their values, never by row id: a row's key is the list of its
// values in ascending result-column-id order, equal under ColumnValue's eq
// (Null equals Null; a Float64 NaN equals nothing, so a NaN row is never a
// duplicate and never matches). Paired columns must have the same type
// unless type coercion is switched on (the SQL layer leaves it off).
//
// The call runs on the caller's thread and only reads its inputs; the result
// rows draw their virtual ids as rows added one at a time do (the thread's
// execution context first).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/utils/datatypes.h"
#include "table/utils/work_limits.h"
#include "view/operations/search_result.h"
#include "view/utils/packed_key_table.h"
#include "view/utils/row_key_table.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv {

enum class SetOpKind : uint8_t {
  Union = 0,      // left rows, then right rows, each distinct key once
  UnionAll = 1,   // left rows, then right rows, all of them
  Intersect = 2,  // distinct left rows whose key occurs among the right rows
  Except = 3,     // distinct left rows whose key occurs among no right row
};

struct SetOpSpec {
  // (left column id, right column id) -> result column id: one entry per
  // result column. Its iteration order decides which of several faults is
  // reported first and the order in which result columns are added.
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> column_map;
  SetOpKind operation = SetOpKind::Union;
  // Whether paired columns of different types are allowed (then converted
  // to a common type, see convert_value_to_type).
  bool type_coercion = false;
};

struct SetOpError {
  // The declaration order is the variant index.
  enum class Kind : uint8_t {
    SchemaMismatch,        // text
    ColumnNotFound,        // column id
    InvalidOperation,      // text
    TableError,            // text
    MissingColumnMapping,  // text
    TypeConversionError,   // text
  };

  Kind kind;
  std::string text;
  uint64_t column_id = 0;

  static SetOpError schema_mismatch(std::string text) { return {Kind::SchemaMismatch, std::move(text), 0}; }
  static SetOpError column_not_found(uint64_t id) { return {Kind::ColumnNotFound, {}, id}; }
  static SetOpError invalid_operation(std::string text) { return {Kind::InvalidOperation, std::move(text), 0}; }
  static SetOpError table_error(std::string text) { return {Kind::TableError, std::move(text), 0}; }
  // Work its limits stopped (work_limits.h): the stop's text.
  static SetOpError work_stopped() { return table_error(stopped_work_text()); }
  static SetOpError missing_column_mapping(std::string text) {
    return {Kind::MissingColumnMapping, std::move(text), 0};
  }
  static SetOpError type_conversion_error(std::string text) { return {Kind::TypeConversionError, std::move(text), 0}; }

  // ColumnNotFound(7), SchemaMismatch("..."), ...
  std::string variant_form() const;

  friend bool operator==(const SetOpError&, const SetOpError&) = default;
};

// Runs the operation. Checks, in order: an empty column_map
// (MissingColumnMapping "No column mapping specified"); for each entry in map
// order, the left then the right column (ColumnNotFound with the id) and the
// pair's type (SchemaMismatch "Type mismatch between columns {} and {}: {} vs
// {} (enable type_coercion to allow conversion)", or with coercion
// "Incompatible types between columns {} and {}: {} vs {} (no coercion
// available)"); then a result id used twice (InvalidOperation "Duplicate
// result column ID: {}"). The result table has one column per entry, of the
// pair's result type, added in map order; its rows are, in order, the left
// input's rows then (UNION) the right input's, each input in ascending row
// id order of its first column. Result: row_ids the positions 0..k-1 of the
// k rows inserted; column_ids the result ids ascending, without repeats;
// count the table's row count; elapsed_ms the call's time. Conversion
// failures are TypeConversionError; a failed insertion TableError.
std::expected<SearchResultWithTable, SetOpError> unified_set_op(const VirtualTable2& left, const VirtualTable2& right,
                                                                SetOpSpec spec);

// A chain of set operations folded left to right into one running result:
// each step's left input is the previous step's result, as in a left-deep
// tree of unified_set_op calls, but the running rows are kept as numbers of
// row-key tables instead of being stored in a table after every step. A
// step costs about the size of its right input and of the running result;
// the table is built once, by finish_set_op_chain.
//
// Rows and keys are unified_set_op's: a row's key is its values by
// position, equal under ColumnValue's eq; a key holding a NaN equals no key.
// UNION keeps the first row of each key (running rows before right rows),
// UNION ALL keeps every row, INTERSECT and EXCEPT keep the first running row
// of each key that occurs (does not occur) among the right rows. Type
// coercion is off.
//
// Plain data; its fields are kept by the functions below, whose invariants
// they state.
struct SetOpChain {
  // The left column id of each position for the next step: the first
  // input's ids, then 0, 1, ... (a step's result ids).
  std::vector<uint64_t> column_ids;
  // Each position's column type name.
  std::vector<std::string> type_names;
  // Every row entered so far, by type and bits (so each reads back as it
  // came, -0.0 as -0.0): a running row is a number of this table.
  RowKeyTable cells;
  // The rows' value classes: rows equal under eq share one number here.
  // Empty when no position holds Float64s: then equal bits are equal values
  // (only a float has two zeros and NaNs), and a row's class is its number
  // in `cells`.
  RowKeyTable classes;
  // By number in `cells`: its class, or RowKeyTable::kNone for a row whose
  // key holds a NaN (equal to no row).
  std::vector<uint32_t> class_of;
  // The running result, in order: each row's number in `cells`.
  std::vector<uint32_t> rows;
  // Whether no two running rows share a class.
  bool distinct = false;
  // Whether the classes are the numbers in `cells` (no Float64 position).
  bool classes_are_cells = false;
  // Set while every position is an Int64 or UInt64 one and the rows' keys
  // fit one word each: then it holds every row entered instead of `cells`
  // (which stays empty), numbered alike, and classes are its numbers. A
  // step whose rows do not fit hands its rows over to `cells` first.
  std::optional<PackedKeyTable> packed;
};

// The chain's start: the rows `rows` of `table` (ascending; as
// unified_set_op reads a table: its first column's row ids) read at the
// columns `column_ids`, by position. None when the table cannot start a
// chain as unified_set_op would read a copy of those rows: no column, a
// column id twice or absent, or a column lacking one of the rows. The
// thread's work limits (table/utils/work_limits.h) are polled as the rows
// are entered; when they stop the start, a TableError with their stop's text.
std::expected<std::optional<SetOpChain>, SetOpError> start_set_op_chain(const VirtualTable2& table,
                                                                        std::span<const uint64_t> rows,
                                                                        std::span<const uint64_t> column_ids);

// One step with the rows `right_rows` of `right` (ascending) as right input,
// its columns `right_ids` by position,
// with the errors of unified_set_op over the running result and `right`
// with the column map (left id of position i, right_ids[i]) -> i, checked in
// the same order. False, with the chain unchanged, when the step is one the
// chain does not take (right_ids not as many as the chain's columns, a right
// column lacking one of the right rows): run it by unified_set_op instead.
// The work limits are polled per stretch of rows; a stop gives a TableError
// with their stop's text and leaves the chain half stepped, fit only to be
// dropped.
std::expected<bool, SetOpError> apply_set_op_step(SetOpChain& chain, const VirtualTable2& right,
                                                  std::span<const uint64_t> right_rows,
                                                  std::span<const uint64_t> right_ids, SetOpKind operation);

// The running result as unified_set_op's result of the last step: one
// column per position under ids 0, 1, ..., the live rows in chain order
// under virtual ids drawn as one insertion per row would draw them. With
// `as_cells` (for a reader that reads no table, the writer of an answer)
// the rows are handed over as cells instead (SearchResultWithTable::cells;
// the table's columns stay empty and give the types), so that no id is
// drawn and no index built; a chain with a String column, whose texts only
// a table keeps, is built as a table all the same.
std::expected<SearchResultWithTable, SetOpError> finish_set_op_chain(SetOpChain chain, bool as_cells);

// A row's key: the values of its result ids in ascending id order.
std::vector<ColumnValue> create_row_key(const VirtualTable2::RowValues& row);

// A value converted to the type named "Int64", "Float64", "UInt64" or
// "String" (exact names): integers between each other bit for bit, to
// Float64 as the nearest double, to String in decimal; Float64 to integers
// truncated toward zero and saturated (NaN gives 0; negative values give 0
// as UInt64), to String as its shortest plain decimal text ("1", "0.0000001",
// "-0", "NaN", "inf", "-inf"). Null stays Null for any name. Anything else
// (a String to a number, any value to another name) is TypeConversionError
// "Cannot convert {:?} to {}".
std::expected<ColumnValue, SetOpError> convert_value_to_type(const ColumnValue& value, std::string_view type_name);

}  // namespace vv
