#pragma once
// ColumnError: the error of column operations.

#include <string>

#include "table/utils/work_limits.h"

namespace vv {

struct ColumnError {
  enum class Kind { TypeMismatch, DuplicateRowId, InvalidOperation, RowNotFound };

  Kind kind;
  std::string text;  // InvalidOperation only

  static ColumnError type_mismatch() { return {Kind::TypeMismatch, {}}; }
  static ColumnError duplicate_row_id() { return {Kind::DuplicateRowId, {}}; }
  static ColumnError invalid_operation(std::string text) { return {Kind::InvalidOperation, std::move(text)}; }
  // Work its limits stopped (work_limits.h): the stop's text.
  static ColumnError work_stopped() { return invalid_operation(stopped_work_text()); }

  // TypeMismatch, DuplicateRowId, InvalidOperation("..."), RowNotFound.
  std::string variant_form() const;

  friend bool operator==(const ColumnError&, const ColumnError&) = default;
};

}  // namespace vv
