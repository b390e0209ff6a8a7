/*
 * Gives a Database3Error its two texts. forms_of maps each kind to its variant name and to the
 * fixed text placed before and after the error's own text. display joins those pieces, and
 * variant_form passes the name and the text to vv::variant_form. from_table wraps a table error as
 * an InternalError that carries the table error's variant form.
 */
#include "manipulation/interface/database3_error.h"

#include <string_view>

#include "table/utils/debug_text.h"

namespace vv {
namespace {

struct Forms {
  std::string_view name;
  std::string_view before;  // the display text before the payload
  std::string_view after;   // and after it
};

Forms forms_of(Database3Error::Kind kind) {
  using Kind = Database3Error::Kind;
  switch (kind) {
    case Kind::SchemaAlreadyExists: return {"SchemaAlreadyExists", "Schema '", "' already exists"};
    case Kind::SchemaNotFound: return {"SchemaNotFound", "Schema '", "' not found"};
    case Kind::TableAlreadyExists: return {"TableAlreadyExists", "Table '", "' already exists"};
    case Kind::TableNotFound: return {"TableNotFound", "Table '", "' not found"};
    case Kind::ColumnNotFound: return {"ColumnNotFound", "Column '", "' not found"};
    case Kind::InvalidColumnType: return {"InvalidColumnType", "Invalid column type: ", ""};
    case Kind::InvalidOperation: return {"InvalidOperation", "Invalid operation: ", ""};
    case Kind::InternalError: return {"InternalError", "Internal error: ", ""};
    case Kind::DictionaryError: return {"DictionaryError", "Dictionary error: ", ""};
  }
  // This is reached only for a Kind value outside the enumerators; the empty Forms then gives an
  // empty name and the bare text.
  return {};
}

}  // namespace

Database3Error Database3Error::from_table(const TableError& error) {
  return internal_error("Table operation failed: " + error.variant_form());
}

std::string Database3Error::display() const {
  const Forms forms = forms_of(kind);
  // For example, TableNotFound with text "default.t1" gives "Table 'default.t1' not found"; kinds
  // with an empty after part, such as InternalError, end at the text.
  std::string out(forms.before);
  out += text;
  out += forms.after;
  return out;
}

std::string Database3Error::variant_form() const {
  return vv::variant_form(forms_of(kind).name, std::string_view(text));
}

}  // namespace vv
