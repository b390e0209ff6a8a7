/*
 * Formats an error number as its generic-category message followed by the number itself.
 */
#include "table/utils/system_error.h"

#include <system_error>

namespace vv {

std::string system_error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message() + " (os error " +
         std::to_string(error_number) + ")";
}

}  // namespace vv
