#pragma once
// CatalogType: the four column types the catalog records, by their texts
// "INT64", "FLOAT64", "UINT64" and "STRING" (the catalog stores the text;
// this is its one decoding). A "STRING" column is stored as a UInt64 column
// of text hashes whose texts live in the data dictionary.

#include <cstdint>
#include <optional>
#include <string_view>

#include "table/storage/column_type.h"

namespace vv {

// Other: a text the catalog holds that is none of the four.
enum class CatalogType : uint8_t { Int64, Float64, UInt64, String, Other };

constexpr CatalogType parse_catalog_type(std::string_view text) {
  if (text == "INT64") return CatalogType::Int64;
  if (text == "FLOAT64") return CatalogType::Float64;
  if (text == "UINT64") return CatalogType::UInt64;
  if (text == "STRING") return CatalogType::String;
  return CatalogType::Other;
}

constexpr std::string_view catalog_type_name(CatalogType type) {
  switch (type) {
    case CatalogType::Int64: return "INT64";
    case CatalogType::Float64: return "FLOAT64";
    case CatalogType::UInt64: return "UINT64";
    case CatalogType::String: return "STRING";
    case CatalogType::Other: break;
  }
  return {};
}

// The storage type of a column of the catalog type; none for Other.
constexpr std::optional<ColumnType> storage_type(CatalogType type) {
  switch (type) {
    case CatalogType::Int64: return ColumnType::Int64;
    case CatalogType::Float64: return ColumnType::Float64;
    case CatalogType::UInt64:
    case CatalogType::String: return ColumnType::UInt64;
    case CatalogType::Other: break;
  }
  return std::nullopt;
}

// The catalog type whose columns a column of the storage type stands for:
// the numeric types their own; a String column (a result's column of texts
// held as texts) is text like a "STRING" one.
constexpr CatalogType catalog_type_of(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return CatalogType::Int64;
    case ColumnType::Float64: return CatalogType::Float64;
    case ColumnType::UInt64: return CatalogType::UInt64;
    case ColumnType::String: return CatalogType::String;
  }
  return CatalogType::Other;
}

// Whether cells of the catalog type are texts (held as hashes).
constexpr bool holds_text(CatalogType type) { return type == CatalogType::String; }

}  // namespace vv
