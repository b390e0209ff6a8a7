#include "lib/call_limits.h"

#include <malloc.h>

#include "lib/binding.h"
#include "lib/interpreter_lock.h"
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
        limits.interrupt_stops = [this] { return handler_raised(); };
        if (monitor_) {
          limits.measure = [this](const MemoryAsk& ask) {
            MemoryVerdict verdict = monitor_->measure_work(ask, &allowance_);
            if (verdict.refusal) verdict.refusal = "Memory limit exceeded: " + *verdict.refusal;
            return verdict;
          };
        }
        return limits;
      }()) {}

CallLimits::~CallLimits() {
  // A stopped query has freed everything it took by now, but the allocator
  // keeps the freed top of its heap (up to twice the largest block it ever
  // handed back by unmapping, tens of MB) for the next work instead of
  // returning it: after a stop the process would sit that much above where
  // it was. A stop is rare and already slow, so the heap is trimmed there.
  if (scope_.stop() != WorkStop::None) malloc_trim(0);
}

bool CallLimits::handler_raised() {
  return with_interpreter_lock([this] {
    const SlotsClosed closed;
    if (PyErr_CheckSignals() == 0) return false;
    // Kept aside rather than left set: the work may still call into Python
    // (with the lock held) on its way out.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    raised_type_ = PyRef::steal(type);
    raised_value_ = PyRef::steal(value);
    raised_traceback_ = PyRef::steal(traceback);
    return true;
  });
}

void CallLimits::raise_if_interrupted() const {
  if (scope_.stop() != WorkStop::Interrupt) return;
  PyErr_Restore(Py_XNewRef(raised_type_.get()), Py_XNewRef(raised_value_.get()), Py_XNewRef(raised_traceback_.get()));
  propagate();
}

std::optional<std::string> CallLimits::memory_stop() const {
  if (scope_.stop() != WorkStop::Memory) return std::nullopt;
  return scope_.stop_text();
}

}  // namespace vv::py
