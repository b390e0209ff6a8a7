/*
 * Renders a ViewError as its kind's name wrapped around its text through vv::variant_form, each of
 * the four kinds by its own name.
 */
#include "view/utils/view_error.h"

#include "table/utils/debug_text.h"

namespace vv {

std::string ViewError::variant_form() const {
  switch (kind) {
    case Kind::SchemaError: return vv::variant_form("SchemaError", std::string_view(text));
    case Kind::ExecutionError: return vv::variant_form("ExecutionError", std::string_view(text));
    case Kind::IoError: return vv::variant_form("IoError", std::string_view(text));
    case Kind::InvalidOperation: return vv::variant_form("InvalidOperation", std::string_view(text));
  }
  // Reached only for a kind value outside the four enumerators, which gives an empty string.
  return {};
}

}  // namespace vv
