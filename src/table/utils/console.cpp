#include "table/utils/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vv {
namespace {

// Writes the text and a line feed with as few system calls as the
// descriptor allows. Any failure other than an interruption (EBADF,
// ENOSPC, EPIPE, EAGAIN on a full non-blocking pipe, ...) drops what is
// left of the line. Python ignores SIGPIPE, so a gone reader is EPIPE here.
void write_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

}  // namespace

void write_stdout_line(std::string_view text) { write_line(1, text); }
void write_stderr_line(std::string_view text) { write_line(2, text); }

}  // namespace vv
