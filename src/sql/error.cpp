/*
 * Renders a SqlError in two forms by switching on its kind alone: text() is the user-facing
 * English line with payloads inserted raw, and variant_form() is the variant form, where payloads
 * are quoted through the debug_text helpers. Only TypeMismatch reads `got`, and only
 * AmbiguousColumn reads `tables`.
 */
#include "sql/error.h"

#include "table/utils/debug_text.h"

namespace vv {

std::string SqlError::text() const {
  switch (kind) {
    case Kind::ParseError: return "Parse error: " + message;
    case Kind::EmptyQuery: return "Empty query";
    case Kind::MultipleStatements: return "Multiple statements not supported";
    case Kind::SchemaNotFound: return "Schema '" + message + "' not found";
    case Kind::TableNotFound: return "Table '" + message + "' not found";
    case Kind::ColumnNotFound: return "Column '" + message + "' not found";
    case Kind::TypeMismatch: return "Type mismatch: expected " + message + ", got " + got;
    case Kind::DatabaseError: return "Database error: " + message;
    case Kind::UnsupportedOperation: return "Unsupported operation: " + message;
    case Kind::InvalidOperation: return "Invalid operation: " + message;
    case Kind::AmbiguousColumn: {
      std::string out = "Column '" + message + "' is ambiguous. It exists in tables: ";
      // Tables are joined with ", "; an empty list leaves the text ending in "tables: ".
      for (size_t i = 0; i < tables.size(); ++i) {
        if (i > 0) out += ", ";
        out += tables[i];
      }
      return out;
    }
    case Kind::TableAliasNotFound: return "Table alias '" + message + "' not found";
    case Kind::InvalidTableReference: return "Invalid table reference: " + message;
    // No prefix is added, so a resource check's refusal reaches the user exactly as it was
    // written.
    case Kind::ResourceLimit: return message;
  }
  // Reached only when `kind` holds a value outside the enumerators; the result is then an empty
  // string.
  return {};
}

std::string SqlError::variant_form() const {
  switch (kind) {
    case Kind::ParseError: return vv::variant_form("ParseError", std::string_view(message));
    // Kinds without a payload show their bare name.
    case Kind::EmptyQuery: return "EmptyQuery";
    case Kind::MultipleStatements: return "MultipleStatements";
    case Kind::SchemaNotFound: return vv::variant_form("SchemaNotFound", std::string_view(message));
    case Kind::TableNotFound: return vv::variant_form("TableNotFound", std::string_view(message));
    case Kind::ColumnNotFound: return vv::variant_form("ColumnNotFound", std::string_view(message));
    // Built by hand because this kind has two named fields: expected "INT64" and got "STRING" give
    // TypeMismatch { expected: "INT64", got: "STRING" }.
    case Kind::TypeMismatch: return "TypeMismatch { expected: " + quoted(message) + ", got: " + quoted(got) + " }";
    case Kind::DatabaseError: return vv::variant_form("DatabaseError", std::string_view(message));
    case Kind::UnsupportedOperation: return vv::variant_form("UnsupportedOperation", std::string_view(message));
    case Kind::InvalidOperation: return vv::variant_form("InvalidOperation", std::string_view(message));
    case Kind::AmbiguousColumn: {
      std::string out = "AmbiguousColumn { column: " + quoted(message) + ", tables: [";
      for (size_t i = 0; i < tables.size(); ++i) {
        if (i > 0) out += ", ";
        append_quoted(out, tables[i]);
      }
      // An empty table list gives "tables: [] }".
      return out + "] }";
    }
    case Kind::TableAliasNotFound: return vv::variant_form("TableAliasNotFound", std::string_view(message));
    case Kind::InvalidTableReference: return vv::variant_form("InvalidTableReference", std::string_view(message));
    case Kind::ResourceLimit: return vv::variant_form("ResourceLimit", std::string_view(message));
  }
  return {};
}

}  // namespace vv
