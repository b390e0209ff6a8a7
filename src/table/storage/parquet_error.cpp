/*
 * Renders the error as its variant form: the kind's name with its text or number as the argument,
 * or, for Table, the nested table error's own form.
 */
#include "table/storage/parquet_error.h"

#include "table/utils/debug_text.h"

namespace vv {

std::string ParquetError::variant_form() const {
  switch (kind) {
    case Kind::Parquet: return vv::variant_form("Parquet", std::string_view(text));
    case Kind::Io: return vv::variant_form("Io", std::string_view(text));
    // Built by hand so that the nested form appears unquoted, as in
    // Table(ColumnError(DuplicateRowId)).
    case Kind::Table: return "Table(" + table_error.variant_form() + ")";
    case Kind::ColumnNotFound: return vv::variant_form("ColumnNotFound", number);
    case Kind::TypeMismatch: return vv::variant_form("TypeMismatch", number);
    case Kind::InvalidMetadata: return vv::variant_form("InvalidMetadata", std::string_view(text));
  }
  return {};
}

}  // namespace vv
