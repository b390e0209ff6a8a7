// A SIGINT handler as another library would install one, for the Python
// tests (loaded with ctypes): install() puts it in front of the action in
// place, which it calls after counting the signal. Installed again, it
// replaces what it called before with what is in place then (unless that
// is itself).

#include <signal.h>

#include <atomic>

namespace {

struct sigaction previous {};
std::atomic<int> handled{0};

void on_sigint(int signal, siginfo_t* info, void* context) {
  handled.fetch_add(1, std::memory_order_relaxed);
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  }
}

}  // namespace

// 0 when installed, -1 when sigaction failed.
extern "C" int install() {
  struct sigaction action {};
  action.sa_sigaction = on_sigint;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  struct sigaction current {};
  if (::sigaction(SIGINT, &action, &current) != 0) return -1;
  if (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != on_sigint) previous = current;
  return 0;
}

// How many signals the handler has had.
extern "C" int handled_signals() { return handled.load(std::memory_order_relaxed); }
