#pragma once
// Progress lines and warnings go straight to file descriptors 1 and 2, not
// through any buffer of ours or of Python's. A failed write is an internal stop.

#include <string_view>

namespace vv {

void write_stdout_line(std::string_view text);
void write_stderr_line(std::string_view text);

}  // namespace vv
