// The Python functions of the resource monitor: statistics, the alert
// threshold and the explicit check.

#include <string>

#include "lib/binding.h"
#include "lib/decimal_text.h"
#include "lib/functions.h"
#include "lib/resource_monitor.h"
#include "lib/thread_slots.h"

namespace vv::py {
namespace {

// The threshold in bytes: the double converted with saturation (NaN and
// negative values give 0).
uint64_t saturating_bytes(double value) {
  // `!(value > 0.0)` also catches NaN, so NaN, zero and negatives all give 0; 2^64 bytes or more
  // give UINT64_MAX.
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

PyObject* get_resource_stats(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto slot = CurrentResourceMonitor::read();
    // With no monitor the result is (0, 0), not an error as in the other two functions.
    if (!slot.get()) return Py_BuildValue("(KK)", 0ULL, 0ULL);
    const ResourceMonitor& monitor = *slot.get();
    // Both figures are in whole megabytes, rounded down; the current figure is the one left by the
    // last measurement, since nothing is measured here.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(to_megabytes(monitor.last_measured_bytes())),
                         static_cast<unsigned long long>(to_megabytes(monitor.memory_cap_bytes())));
  });
}

PyObject* set_resource_alerts(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"memory_percent", nullptr};
    PyObject* percent_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_resource_alerts", const_cast<char**>(keywords),
                                     &percent_object)) {
      propagate();
    }
    const double percent = float_arg(percent_object, "memory_percent");
    const auto slot = CurrentResourceMonitor::read();
    if (!slot.get()) raise_value_error("No database created");
    ResourceMonitor& monitor = *slot.get();
    // The percent is of the monitor's cap: 75 with a 32768 MB cap gives 0.75 × 34359738368 =
    // 25769803776 bytes, and a percent above 100 puts the threshold above the cap.
    monitor.set_threshold_bytes(saturating_bytes(percent * static_cast<double>(monitor.memory_cap_bytes()) / 100.0));
    return make_str("Alert thresholds set: Memory at " + shortest_decimal(percent) + "%%").release();
  });
}

PyObject* check_resources_now(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto slot = CurrentResourceMonitor::read();
    if (!slot.get()) raise_value_error("No resource monitor active");
    ResourceMonitor& monitor = *slot.get();
    // A real measurement with nothing planned and no allowance, so it may print a warning line and
    // raises when the process is above its cap.
    const auto measured = monitor.update_memory_usage();
    if (!measured) raise_value_error("Memory check failed: " + measured.error());
    const uint64_t current = to_megabytes(monitor.last_measured_bytes());
    const uint64_t cap = to_megabytes(monitor.memory_cap_bytes());
    // Both figures are rounded down to megabytes first, and a cap of 0 MB gives 0 %; e.g. 1024 MB
    // of 4096 MB gives 25.
    const uint64_t percent = cap == 0 ? 0 : memory_percentage(static_cast<double>(current), static_cast<double>(cap));
    return make_str("Memory: " + std::to_string(current) + "MB/" + std::to_string(cap) + "MB (" +
                    std::to_string(percent) + "%)")
        .release();
  });
}

}  // namespace vv::py
