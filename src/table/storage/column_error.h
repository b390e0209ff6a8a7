#pragma once
// ColumnError: the error of column operations.

#include <string>

namespace vv {

struct ColumnError {
  enum class Kind { TypeMismatch, DuplicateRowId, InvalidOperation, RowNotFound };

  Kind kind;
  std::string text;  // InvalidOperation only

  static ColumnError type_mismatch() { return {Kind::TypeMismatch, {}}; }
  static ColumnError duplicate_row_id() { return {Kind::DuplicateRowId, {}}; }
  static ColumnError invalid_operation(std::string text) { return {Kind::InvalidOperation, std::move(text)}; }

  // TypeMismatch, DuplicateRowId, InvalidOperation("..."), RowNotFound.
  std::string variant_form() const;

  friend bool operator==(const ColumnError&, const ColumnError&) = default;
};

}  // namespace vv
