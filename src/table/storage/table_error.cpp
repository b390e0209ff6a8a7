/*
 * Renders a TableError as its kind's name around its one payload: the nested column error's own
 * form, the text, or the column id.
 */
#include "table/storage/table_error.h"

#include "table/utils/debug_text.h"

namespace vv {

std::string TableError::variant_form() const {
  switch (kind) {
    case Kind::ColumnError: return "ColumnError(" + column_error.variant_form() + ")";
    case Kind::InvalidColumn: return vv::variant_form("InvalidColumn", std::string_view(text));
    case Kind::RowNotFound: return vv::variant_form("RowNotFound", std::string_view(text));
    case Kind::InvalidOperation: return vv::variant_form("InvalidOperation", std::string_view(text));
    case Kind::ColumnAlreadyExists: return vv::variant_form("ColumnAlreadyExists", column_id);
    case Kind::ColumnNotFound: return vv::variant_form("ColumnNotFound", column_id);
  }
  // Only a kind value outside the listed enumerators falls through here, giving an empty string.
  return {};
}

}  // namespace vv
