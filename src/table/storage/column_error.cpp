/*
 * Renders a ColumnError's kind as a variant name; InvalidOperation also carries its text.
 */
#include "table/storage/column_error.h"

#include "table/utils/debug_text.h"

namespace vv {

std::string ColumnError::variant_form() const {
  switch (kind) {
    case Kind::TypeMismatch: return "TypeMismatch";
    case Kind::DuplicateRowId: return "DuplicateRowId";
    case Kind::InvalidOperation: return vv::variant_form("InvalidOperation", std::string_view(text));
    case Kind::RowNotFound: return "RowNotFound";
  }
  // Only for a kind outside the four listed: an empty string.
  return {};
}

}  // namespace vv
