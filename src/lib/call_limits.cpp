#include "lib/call_limits.h"

#include "lib/binding.h"
#include "lib/thread_slots.h"

namespace vv::py {
namespace {

std::shared_ptr<ResourceMonitor> watched_monitor(CallLimits::Memory memory) {
  if (memory == CallLimits::Memory::Ignored) return nullptr;
  return CurrentResourceMonitor::read().get();
}

}  // namespace

CallLimits::CallLimits(Memory memory)
    : monitor_(watched_monitor(memory)), scope_([this] {
        WorkLimits limits;
        limits.interruptible = watch_.active();
        if (monitor_) {
          limits.measure = [this](const MemoryAsk& ask) {
            MemoryVerdict verdict = monitor_->measure_work(ask, &allowance_);
            if (verdict.refusal) verdict.refusal = "Memory limit exceeded: " + *verdict.refusal;
            return verdict;
          };
        }
        return limits;
      }()) {}

void CallLimits::raise_if_interrupted() const {
  if (scope_.stop() != WorkStop::Interrupt) return;
  if (PyErr_Occurred() || PyErr_CheckSignals() < 0) propagate();
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  propagate();
}

std::optional<std::string> CallLimits::memory_stop() const {
  if (scope_.stop() != WorkStop::Memory) return std::nullopt;
  return scope_.stop_text();
}

}  // namespace vv::py
