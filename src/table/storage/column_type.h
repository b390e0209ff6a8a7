#pragma once
// ColumnType: the four storage types of a column. Other layers learn a
// column's type by its type name ("Int64", "Float64", "String", "UInt64"),
// which is not the catalog's type name.

#include <cstdint>
#include <string_view>

#include "table/utils/datatypes.h"

namespace vv {

enum class ColumnType : uint8_t { Int64 = 0, Float64 = 1, String = 2, UInt64 = 3 };

constexpr std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return "Int64";
    case ColumnType::Float64: return "Float64";
    case ColumnType::String: return "String";
    case ColumnType::UInt64: return "UInt64";
  }
  return {};
}

// The value variant a column of the type stores.
constexpr ColumnValue::Kind value_kind(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return ColumnValue::Kind::Int64;
    case ColumnType::Float64: return ColumnValue::Kind::Float64;
    case ColumnType::String: return ColumnValue::Kind::String;
    case ColumnType::UInt64: return ColumnValue::Kind::UInt64;
  }
  return ColumnValue::Kind::Null;
}

}  // namespace vv
