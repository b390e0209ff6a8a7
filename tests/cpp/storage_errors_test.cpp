/*
 * Checks the text that TableError::variant_form produces for each kind. A wrapped ColumnError
 * prints nested inside ColumnError(...), and a column id prints as a plain unsigned number up to
 * the 64-bit maximum. Message payloads print in double quotes, with inner quotes and newlines
 * backslash-escaped.
 */
#include <gtest/gtest.h>

#include "table/storage/table_error.h"

namespace vv {
namespace {

TEST(StorageErrorsTest, VariantFormsNest) {
  const std::vector<std::pair<TableError, std::string>> cases = {
      {TableError::from_column(ColumnError::type_mismatch()), "ColumnError(TypeMismatch)"},
      {TableError::from_column(ColumnError::duplicate_row_id()), "ColumnError(DuplicateRowId)"},
      {TableError::from_column(ColumnError::invalid_operation("Failed to insert into index")),
       "ColumnError(InvalidOperation(\"Failed to insert into index\"))"},
      {TableError::from_column(ColumnError{ColumnError::Kind::RowNotFound, {}}), "ColumnError(RowNotFound)"},
      {TableError::column_already_exists(42), "ColumnAlreadyExists(42)"},
      {TableError::column_not_found(18446744073709551615ULL), "ColumnNotFound(18446744073709551615)"},
      {TableError{TableError::Kind::InvalidColumn, {}, "bad \"c\"", 0}, "InvalidColumn(\"bad \\\"c\\\"\")"},
      {TableError{TableError::Kind::RowNotFound, {}, "r", 0}, "RowNotFound(\"r\")"},
      {TableError{TableError::Kind::InvalidOperation, {}, "x\ny", 0}, "InvalidOperation(\"x\\ny\")"},
  };
  for (const auto& [error, form] : cases) EXPECT_EQ(error.variant_form(), form);
}

}  // namespace
}  // namespace vv
