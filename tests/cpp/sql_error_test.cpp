/*
 * Checks the three outward forms of SqlError: the user-facing text(), the escaped variant_form(),
 * and the error built by SqlError::from out of a catalog Database3Error. Each test is a table of
 * (error, expected string) pairs run through EXPECT_EQ in a loop, so every failing case is
 * reported on its own rather than stopping the test. One test fixes the numeric values of several
 * Kind enumerators.
 */
#include <gtest/gtest.h>

#include "sql/error.h"

namespace vv {
namespace {

TEST(SqlErrorTest, EveryKindShowsItsTextWithThePayloadUnquoted) {
  // The payload lands verbatim between fixed words. For example, ambiguous_column joins the table
  // names with ", ", so an empty list leaves the text ending in ": " with nothing after it.
  const std::vector<std::pair<SqlError, std::string>> cases = {
      {SqlError::parse_error("sql parser error: x"), "Parse error: sql parser error: x"},
      {SqlError::empty_query(), "Empty query"},
      {SqlError::multiple_statements(), "Multiple statements not supported"},
      {SqlError::schema_not_found("s"), "Schema 's' not found"},
      {SqlError::table_not_found("t"), "Table 't' not found"},
      {SqlError::column_not_found("c"), "Column 'c' not found"},
      {SqlError::type_mismatch("INT64", "STRING"), "Type mismatch: expected INT64, got STRING"},
      {SqlError::database_error("Table 'x' already exists"), "Database error: Table 'x' already exists"},
      {SqlError::unsupported("JOIN type not supported"), "Unsupported operation: JOIN type not supported"},
      {SqlError::invalid_operation("bad"), "Invalid operation: bad"},
      {SqlError::ambiguous_column("id", {"a", "b"}), "Column 'id' is ambiguous. It exists in tables: a, b"},
      {SqlError::ambiguous_column("id", {}), "Column 'id' is ambiguous. It exists in tables: "},
      {SqlError::table_alias_not_found("x"), "Table alias 'x' not found"},
      {SqlError::invalid_table_reference("r"), "Invalid table reference: r"},
      // A resource check's refusal keeps its own text.
      {SqlError::resource_limit("Memory limit exceeded: Memory limit exceeded: using 9MB of 0MB cap"),
       "Memory limit exceeded: Memory limit exceeded: using 9MB of 0MB cap"},
      // Payloads are copied as they are: no quoting, no escaping.
      {SqlError::column_not_found("a\"b\nc"), "Column 'a\"b\nc' not found"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// Inserting or reordering a kind ahead of any checked one shifts its value and fails here. Kinds 1
// to 6 and 9 to 11 are only bounded by their checked neighbours.
TEST(SqlErrorTest, KindsAreNumberedInOrder) {
  EXPECT_EQ(static_cast<int>(SqlError::Kind::ParseError), 0);
  EXPECT_EQ(static_cast<int>(SqlError::Kind::DatabaseError), 7);
  EXPECT_EQ(static_cast<int>(SqlError::Kind::UnsupportedOperation), 8);
  EXPECT_EQ(static_cast<int>(SqlError::Kind::InvalidTableReference), 12);
  EXPECT_EQ(static_cast<int>(SqlError::Kind::ResourceLimit), 13);
}

TEST(SqlErrorTest, VariantForms) {
  // Unlike text(), variant_form quotes and escapes payloads: the embedded quote prints as \" and a
  // newline as \n. Kinds without a payload print their bare name, and two-field kinds print named
  // fields.
  const std::vector<std::pair<SqlError, std::string>> cases = {
      {SqlError::parse_error("a \"q\""), "ParseError(\"a \\\"q\\\"\")"},
      {SqlError::empty_query(), "EmptyQuery"},
      {SqlError::multiple_statements(), "MultipleStatements"},
      {SqlError::type_mismatch("x", "y"), "TypeMismatch { expected: \"x\", got: \"y\" }"},
      {SqlError::ambiguous_column("c", {"a", "b"}), "AmbiguousColumn { column: \"c\", tables: [\"a\", \"b\"] }"},
      {SqlError::unsupported("line\nbreak"), "UnsupportedOperation(\"line\\nbreak\")"},
      {SqlError::resource_limit("m"), "ResourceLimit(\"m\")"},
  };
  for (const auto& [error, form] : cases) EXPECT_EQ(error.variant_form(), form);
}

TEST(SqlErrorTest, ACatalogErrorBecomesDatabaseErrorWithItsDisplayText) {
  // Every catalog error lands in DatabaseError whatever its own kind, with the catalog's display
  // text after "Database error: ". So a catalog table_not_found does not become SqlError's own
  // table-not-found kind.
  const std::vector<std::pair<Database3Error, std::string>> cases = {
      {Database3Error::table_not_found("s.t"), "Database error: Table 's.t' not found"},
      {Database3Error::table_already_exists("default.t"), "Database error: Table 'default.t' already exists"},
      {Database3Error::schema_not_found("x"), "Database error: Schema 'x' not found"},
      {Database3Error::internal_error("Table operation failed: ColumnError(TypeMismatch)"),
       "Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)"},
      {Database3Error::column_not_found("a \"b\"\n"), "Database error: Column 'a \"b\"\n' not found"},
  };
  for (const auto& [catalog_error, text] : cases) {
    const SqlError error = SqlError::from(catalog_error);
    EXPECT_EQ(error.kind, SqlError::Kind::DatabaseError);
    EXPECT_EQ(error.text(), text);
  }
}

}  // namespace
}  // namespace vv
