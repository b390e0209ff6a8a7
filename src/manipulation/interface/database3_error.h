#pragma once
// Database3Error: the error of the database object. Every variant carries one
// text. The SQL layers quote it by its display text, the Python functions
// that save, restore, validate and describe the database by its variant form:
// TableNotFound("default.t1").

#include <cstdint>
#include <string>

#include "table/storage/table_error.h"
#include "table/utils/work_limits.h"

namespace vv {

struct Database3Error {
  // The declaration order is the variant index.
  enum class Kind : uint8_t {
    SchemaAlreadyExists,
    SchemaNotFound,
    TableAlreadyExists,
    TableNotFound,
    ColumnNotFound,
    InvalidColumnType,
    InvalidOperation,
    InternalError,
    DictionaryError,
  };

  Kind kind;
  std::string text;

  static Database3Error schema_already_exists(std::string text) { return {Kind::SchemaAlreadyExists, std::move(text)}; }
  static Database3Error schema_not_found(std::string text) { return {Kind::SchemaNotFound, std::move(text)}; }
  static Database3Error table_already_exists(std::string text) { return {Kind::TableAlreadyExists, std::move(text)}; }
  static Database3Error table_not_found(std::string text) { return {Kind::TableNotFound, std::move(text)}; }
  static Database3Error column_not_found(std::string text) { return {Kind::ColumnNotFound, std::move(text)}; }
  static Database3Error invalid_column_type(std::string text) { return {Kind::InvalidColumnType, std::move(text)}; }
  static Database3Error invalid_operation(std::string text) { return {Kind::InvalidOperation, std::move(text)}; }
  static Database3Error internal_error(std::string text) { return {Kind::InternalError, std::move(text)}; }
  // Work its limits stopped (work_limits.h): the stop's text.
  static Database3Error work_stopped() { return internal_error(stopped_work_text()); }
  static Database3Error dictionary_error(std::string text) { return {Kind::DictionaryError, std::move(text)}; }
  // InternalError("Table operation failed: " + the table error's variant form).
  static Database3Error from_table(const TableError& error);

  // "Schema 's' already exists", "Table 'Column definitions table not found'
  // not found", "Internal error: ...", ...
  std::string display() const;
  // SchemaAlreadyExists("s"), InternalError("..."), ...
  std::string variant_form() const;

  friend bool operator==(const Database3Error&, const Database3Error&) = default;
};

}  // namespace vv
