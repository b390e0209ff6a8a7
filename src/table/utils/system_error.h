#pragma once
// The text of an operating-system error as messages quote it:
// "No such file or directory (os error 2)".

#include <string>

namespace vv {

std::string system_error_text(int error_number);

}  // namespace vv
