#include "lib/interrupt_watch.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "table/utils/work_limits.h"

namespace vv::py {
namespace {

// The action our handler stands in front of. Written (under the interpreter
// lock) only while our handler is not installed, read by it while it is.
struct sigaction replaced {};
// Whether our handler has been installed once.
bool installed = false;

// Set while our handler runs. A handler that it calls and that calls it
// back (one installed in front of ours, which ours was then put in front
// of) finds it set and returns at once, so the chain ends. A second SIGINT
// that meets it on another thread is dropped: its first one is still being
// passed on, and pending SIGINTs are merged into one anyway.
std::atomic<bool> running{false};
static_assert(std::atomic<bool>::is_always_lock_free, "our handler reads it in a signal handler");

void on_interrupt(int signal, siginfo_t* info, void* context) {
  if (running.exchange(true, std::memory_order_acquire)) return;
  if (replaced.sa_flags & SA_SIGINFO) {
    replaced.sa_sigaction(signal, info, context);
  } else if (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN) {
    replaced.sa_handler(signal);
  }
  // Counted after the handler passed on marked the signal for Python, so
  // that a poll which notices the count finds the mark.
  note_interrupt();
  running.store(false, std::memory_order_release);
}

bool ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_interrupt;
}

// A handler function, not the default action or "ignore".
bool real_handler(const struct sigaction& action) {
  if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Whether both actions run the same function.
bool same_function(const struct sigaction& a, const struct sigaction& b) {
  if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
  return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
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
  if (installed && !same_function(current, replaced)) {
    // Another handler was installed in front of ours. Ours still counts
    // the signals that one passes on to it.
    active_ = true;
    return;
  }
  replaced = current;
  struct sigaction action = current;
  action.sa_flags |= SA_SIGINFO;
  action.sa_sigaction = on_interrupt;
  active_ = ::sigaction(SIGINT, &action, nullptr) == 0;
  installed = installed || active_;
}

}  // namespace vv::py
