#pragma once
// UnifiedSearchError: the error of condition evaluation and searches. Users
// outside the search show it only in its variant form, inside their own
// messages: InvalidOperation("Find rows failed: ..."),
// TableError(ColumnNotFound(5)).

#include <cstdint>
#include <string>

#include "table/storage/table_error.h"

namespace vv {

struct UnifiedSearchError {
  // The declaration order is the variant index.
  enum class Kind : uint8_t {
    ColumnNotFound,
    InvalidOperation,
    TypeMismatch,
    PatternError,
    TableError,
    VirtualTableError,
  };

  Kind kind;
  std::string text;              // every kind but TableError
  vv::TableError table_error{};  // TableError only

  static UnifiedSearchError column_not_found(std::string text) { return {Kind::ColumnNotFound, std::move(text), {}}; }
  static UnifiedSearchError invalid_operation(std::string text) {
    return {Kind::InvalidOperation, std::move(text), {}};
  }
  static UnifiedSearchError type_mismatch(std::string text) { return {Kind::TypeMismatch, std::move(text), {}}; }
  static UnifiedSearchError pattern_error(std::string text) { return {Kind::PatternError, std::move(text), {}}; }
  static UnifiedSearchError from_table(vv::TableError error) { return {Kind::TableError, {}, std::move(error)}; }
  static UnifiedSearchError virtual_table_error(std::string text) {
    return {Kind::VirtualTableError, std::move(text), {}};
  }

  std::string variant_form() const;

  friend bool operator==(const UnifiedSearchError&, const UnifiedSearchError&) = default;
};

}  // namespace vv
