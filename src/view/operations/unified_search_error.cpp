/*
 * Renders a UnifiedSearchError as its variant form: the kind's name around the error's text, or,
 * for TableError, around the nested table error's own variant form.
 */
#include "view/operations/unified_search_error.h"

#include "table/utils/debug_text.h"

namespace vv {

std::string UnifiedSearchError::variant_form() const {
  switch (kind) {
    case Kind::ColumnNotFound: return vv::variant_form("ColumnNotFound", std::string_view(text));
    case Kind::InvalidOperation: return vv::variant_form("InvalidOperation", std::string_view(text));
    case Kind::TypeMismatch: return vv::variant_form("TypeMismatch", std::string_view(text));
    case Kind::PatternError: return vv::variant_form("PatternError", std::string_view(text));
    // The text field plays no part for this kind.
    case Kind::TableError: return "TableError(" + table_error.variant_form() + ")";
    case Kind::VirtualTableError: return vv::variant_form("VirtualTableError", std::string_view(text));
  }
  // Reached only for a kind value outside the declared enumerators; gives an empty string.
  return {};
}

}  // namespace vv
