#pragma once
// TableError: the error of table operations. Its variant form nests the
// column error's: ColumnError(TypeMismatch), ColumnNotFound(42), ...

#include <cstdint>
#include <string>

#include "table/storage/column_error.h"

namespace vv {

struct TableError {
  enum class Kind { ColumnError, InvalidColumn, RowNotFound, InvalidOperation, ColumnAlreadyExists, ColumnNotFound };

  Kind kind;
  vv::ColumnError column_error{};  // ColumnError only
  std::string text;                // InvalidColumn, RowNotFound, InvalidOperation
  uint64_t column_id = 0;          // ColumnAlreadyExists, ColumnNotFound

  static TableError from_column(vv::ColumnError error) { return {Kind::ColumnError, std::move(error), {}, 0}; }
  static TableError column_already_exists(uint64_t id) { return {Kind::ColumnAlreadyExists, {}, {}, id}; }
  static TableError column_not_found(uint64_t id) { return {Kind::ColumnNotFound, {}, {}, id}; }

  std::string variant_form() const;

  friend bool operator==(const TableError&, const TableError&) = default;
};

}  // namespace vv
