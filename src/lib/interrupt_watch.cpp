#include "lib/interrupt_watch.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "table/utils/work_limits.h"

namespace vv::py {
namespace {

// The action our handler stands in front of. Written (under the interpreter
// lock) only while our handler is not installed, read by it while it is.
struct sigaction replaced {};

void on_interrupt(int signal, siginfo_t* info, void* context) {
  note_interrupt();
  if (replaced.sa_flags & SA_SIGINFO) {
    replaced.sa_sigaction(signal, info, context);
  } else if (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN) {
    replaced.sa_handler(signal);
  }
}

bool ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_interrupt;
}

// A handler function, not the default action or "ignore".
bool real_handler(const struct sigaction& action) {
  if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Whether the calling thread is the process's main thread, found once per
// thread.
bool on_main_thread() {
  thread_local const bool main = ::syscall(SYS_gettid) == ::getpid();
  return main;
}

}  // namespace

InterruptWatch::InterruptWatch() {
  if (!on_main_thread()) return;
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0) return;
  if (ours(current)) {
    active_ = true;
    return;
  }
  if (!real_handler(current)) return;
  replaced = current;
  struct sigaction action = current;
  action.sa_flags |= SA_SIGINFO;
  action.sa_sigaction = on_interrupt;
  active_ = ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace vv::py
