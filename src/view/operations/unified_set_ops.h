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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/utils/datatypes.h"
#include "view/operations/search_result.h"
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
