#pragma once
// CallLimits: the limits of one Python call's work in the engine. For the
// call's length it installs on the calling thread a WorkLimitsScope
// (table/utils/work_limits.h) that measures memory through the thread's
// resource monitor, when the call watches memory and the thread has a
// monitor (one warning line at most per call), and that lets Python's
// signal handlers decide on SIGINT while the call's InterruptWatch is active
// (the main thread): at the first poll after the signal, with the
// interpreter lock taken back when the work runs without it, Python's
// pending handlers run; the work stops when one raises, and goes on
// otherwise. While they run the thread's slots refuse every use
// (thread_slots.h), since the paused work may hold its database's locks.
//
// Make it with the interpreter lock held, before the work, and look at the
// outcome with the lock held again, after each stretch of work run without
// it: raise_if_interrupted first, then memory_stop for the caller's own
// refusal. The limits keep the monitor they measure through alive.

#include <memory>
#include <optional>
#include <string>

#include "lib/interrupt_watch.h"
#include "lib/py_ref.h"
#include "lib/resource_monitor.h"
#include "table/utils/work_limits.h"

namespace vv::py {

class CallLimits {
 public:
  enum class Memory : bool { Ignored, Watched };

  explicit CallLimits(Memory memory);
  // When the limits stopped the work, hands the memory it freed on its way
  // out back to the system (see the .cpp).
  ~CallLimits();
  CallLimits(const CallLimits&) = delete;
  CallLimits& operator=(const CallLimits&) = delete;

  // When a signal handler stopped the work: raises what it raised.
  void raise_if_interrupted() const;
  // The refusal text when the memory cap stopped the work.
  std::optional<std::string> memory_stop() const;

 private:
  std::shared_ptr<ResourceMonitor> monitor_;
  WarningAllowance allowance_;
  // Runs Python's pending signal handlers; true when one raised, its
  // exception kept for raise_if_interrupted.
  bool handler_raised();

  InterruptWatch watch_;
  // The exception of the handler that stopped the work.
  PyRef raised_type_, raised_value_, raised_traceback_;
  WorkLimitsScope scope_;
};

}  // namespace vv::py
