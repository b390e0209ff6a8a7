#pragma once
// CallLimits: the limits of one Python call's work in the engine. For the
// call's length it installs on the calling thread a WorkLimitsScope
// (table/utils/work_limits.h) that measures memory through the thread's
// resource monitor, when the call watches memory and the thread has a
// monitor (one warning line at most per call), and that stops the work on
// SIGINT while the call's InterruptWatch is active (the main thread).
//
// Make it with the interpreter lock held, before the work, and look at the
// outcome with the lock held again, after each stretch of work run without
// it: raise_if_interrupted first, then memory_stop for the caller's own
// refusal. The limits keep the monitor they measure through alive.

#include <memory>
#include <optional>
#include <string>

#include "lib/interrupt_watch.h"
#include "lib/resource_monitor.h"
#include "table/utils/work_limits.h"

namespace vv::py {

class CallLimits {
 public:
  enum class Memory : bool { Ignored, Watched };

  explicit CallLimits(Memory memory);
  CallLimits(const CallLimits&) = delete;
  CallLimits& operator=(const CallLimits&) = delete;

  // When the work was interrupted: runs Python's own SIGINT handler and
  // propagates what it raises, or raises KeyboardInterrupt when it raised
  // nothing (a Python exception already pending propagates as it is).
  void raise_if_interrupted() const;
  // The refusal text when the memory cap stopped the work.
  std::optional<std::string> memory_stop() const;

 private:
  std::shared_ptr<ResourceMonitor> monitor_;
  WarningAllowance allowance_;
  InterruptWatch watch_;
  WorkLimitsScope scope_;
};

}  // namespace vv::py
