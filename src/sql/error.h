#pragma once
// SqlError: the one error of the SQL layers (parser front, planner, engine,
// executor, result sets). Each kind shows a fixed English text with its
// payload filled in, unquoted and unescaped; that text is the only rendering
// a user sees. The value owns its texts and is moved up the call chain.

#include <cstdint>
#include <string>
#include <vector>

#include "manipulation/interface/database3_error.h"
#include "table/utils/work_limits.h"

namespace vv {

struct SqlError {
  // In this order; the order is the kind's number.
  enum class Kind : uint8_t {
    ParseError,             // "Parse error: {message}"
    EmptyQuery,             // "Empty query"
    MultipleStatements,     // "Multiple statements not supported"
    SchemaNotFound,         // "Schema '{message}' not found"
    TableNotFound,          // "Table '{message}' not found"
    ColumnNotFound,         // "Column '{message}' not found"
    TypeMismatch,           // "Type mismatch: expected {message}, got {got}"
    DatabaseError,          // "Database error: {message}"
    UnsupportedOperation,   // "Unsupported operation: {message}"
    InvalidOperation,       // "Invalid operation: {message}"
    AmbiguousColumn,        // "Column '{message}' is ambiguous. It exists in tables: {tables joined by ", "}"
    TableAliasNotFound,     // "Table alias '{message}' not found"
    InvalidTableReference,  // "Invalid table reference: {message}"
    ResourceLimit,          // "{message}": a resource check's own refusal text
  };

  Kind kind;
  std::string message;              // the first text payload of every kind that has one
  std::string got;                  // TypeMismatch only: the type found
  std::vector<std::string> tables;  // AmbiguousColumn only

  static SqlError parse_error(std::string message) { return {Kind::ParseError, std::move(message), {}, {}}; }
  static SqlError empty_query() { return {Kind::EmptyQuery, {}, {}, {}}; }
  static SqlError multiple_statements() { return {Kind::MultipleStatements, {}, {}, {}}; }
  static SqlError schema_not_found(std::string schema) { return {Kind::SchemaNotFound, std::move(schema), {}, {}}; }
  static SqlError table_not_found(std::string table) { return {Kind::TableNotFound, std::move(table), {}, {}}; }
  static SqlError column_not_found(std::string column) { return {Kind::ColumnNotFound, std::move(column), {}, {}}; }
  static SqlError type_mismatch(std::string expected, std::string got) {
    return {Kind::TypeMismatch, std::move(expected), std::move(got), {}};
  }
  // A catalog failure, carrying the catalog error's own display text.
  static SqlError database_error(std::string text) { return {Kind::DatabaseError, std::move(text), {}, {}}; }
  // A catalog error as the SQL layers report it: DatabaseError with the
  // error's display text, unchanged ("Database error: Table 's.t' not found").
  static SqlError from(const Database3Error& error) { return database_error(error.display()); }
  static SqlError unsupported(std::string message) { return {Kind::UnsupportedOperation, std::move(message), {}, {}}; }
  static SqlError invalid_operation(std::string message) {
    return {Kind::InvalidOperation, std::move(message), {}, {}};
  }
  static SqlError ambiguous_column(std::string column, std::vector<std::string> tables) {
    return {Kind::AmbiguousColumn, std::move(column), {}, std::move(tables)};
  }
  static SqlError table_alias_not_found(std::string alias) {
    return {Kind::TableAliasNotFound, std::move(alias), {}, {}};
  }
  static SqlError invalid_table_reference(std::string message) {
    return {Kind::InvalidTableReference, std::move(message), {}, {}};
  }
  // A statement refused by a resource check (SqlEngine::InsertCheck), or
  // stopped by the thread's work limits (table/utils/work_limits.h): its
  // text is the check's or the stop's text unchanged, such as the memory
  // cap's "Memory limit exceeded: Memory limit exceeded: using {}MB of {}MB
  // cap".
  static SqlError resource_limit(std::string message) { return {Kind::ResourceLimit, std::move(message), {}, {}}; }
  // Work its limits stopped (work_limits.h): the stop's text.
  static SqlError work_stopped() { return resource_limit(stopped_work_text()); }

  // The display text of the table above.
  std::string text() const;
  // The variant form: ParseError("..."), EmptyQuery,
  // TypeMismatch { expected: "...", got: "..." },
  // AmbiguousColumn { column: "...", tables: ["...", ...] }.
  std::string variant_form() const;

  friend bool operator==(const SqlError&, const SqlError&) = default;
};

}  // namespace vv
