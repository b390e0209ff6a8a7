#pragma once
// Progress lines and warnings go straight to file descriptors 1 and 2, not
// through any buffer of ours or of Python's. They are never worth stopping
// the work for: a line that cannot be written (the descriptor closed, a full
// disk or pipe, a reader gone) is dropped, in whole or in the part that did
// not fit, and the caller carries on.

#include <string_view>

namespace vv {

void write_stdout_line(std::string_view text);
void write_stderr_line(std::string_view text);

}  // namespace vv
