#pragma once
// What the benchmarks share: the process's resident memory and heap in use,
// a stopwatch, timings repeated in fresh execution contexts, and a check that
// ends the run when a result is not what it must be.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "view/utils/execution_context.h"

namespace vv::bench {

// Resident bytes of the process, from /proc/self/statm.
inline size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes the heap has handed out and not taken back.
inline size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  double ns_per(size_t count) const { return seconds() * 1e9 / static_cast<double>(count); }

 private:
  std::chrono::steady_clock::time_point start_;
};

inline double seconds_of(const std::function<void()>& run) {
  const Stopwatch watch;
  run();
  return watch.seconds();
}

// Runs `run` `runs` times, each in a fresh execution context; returns the
// sorted times in seconds.
inline std::vector<double> timed_in_fresh_contexts(int runs, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    ExecutionContextScope scope(ExecutionContext::new_context());
    times.push_back(seconds_of(run));
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Ends the benchmark, naming itself and `what`, unless `ok`.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    std::exit(1);
  }
}

}  // namespace vv::bench
