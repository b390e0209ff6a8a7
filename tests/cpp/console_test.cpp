#include "table/utils/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace vv {
namespace {

// Puts `replacement` (or nothing, when -1) in place of descriptor `fd` while
// it lives, and the original back afterwards.
class SwappedDescriptor {
 public:
  SwappedDescriptor(int fd, int replacement) : fd_(fd), saved_(::dup(fd)) {
    if (replacement >= 0) {
      ::dup2(replacement, fd);
    } else {
      ::close(fd);
    }
  }
  ~SwappedDescriptor() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST(ConsoleTest, LinesThatCannotBeWrittenAreDropped) {
  for (const int fd : {1, 2}) {
    const auto write_line = fd == 1 ? write_stdout_line : write_stderr_line;
    {
      const SwappedDescriptor closed(fd, -1);
      write_line("dropped: the descriptor is closed");
    }
    {
      const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(full, 0);
      const SwappedDescriptor swapped(fd, full);
      ::close(full);
      write_line("dropped: the device is full");
    }
    {
      // A pipe whose reader is gone: EPIPE (SIGPIPE ignored, as Python does).
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      ::close(ends[0]);
      const auto previous = std::signal(SIGPIPE, SIG_IGN);
      {
        const SwappedDescriptor swapped(fd, ends[1]);
        write_line("dropped: nobody reads");
      }
      std::signal(SIGPIPE, previous);
      ::close(ends[1]);
    }
    {
      // A full non-blocking pipe: what fits is written, the rest dropped.
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
      const std::string filler(1 << 20, 'x');
      while (::write(ends[1], filler.data(), filler.size()) > 0) {
      }
      {
        const SwappedDescriptor swapped(fd, ends[1]);
        write_line("dropped: the pipe is full");
      }
      ::close(ends[0]);
      ::close(ends[1]);
    }
  }
  // Still here: no stop, and a working descriptor takes the line.
  testing::internal::CaptureStdout();
  write_stdout_line("after");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "after\n");
}

}  // namespace
}  // namespace vv
