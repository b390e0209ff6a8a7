#include "table/utils/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "table/utils/internal_stop.h"

namespace vv {
namespace {

void write_line(int fd, std::string_view text, const char* stream_name) {
  std::string line(text);
  line += '\n';
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) internal_stop(std::string("failed printing to ") + stream_name + ": " + std::strerror(errno));
    written += static_cast<size_t>(n);
  }
}

}  // namespace

void write_stdout_line(std::string_view text) { write_line(1, text, "stdout"); }
void write_stderr_line(std::string_view text) { write_line(2, text, "stderr"); }

}  // namespace vv
