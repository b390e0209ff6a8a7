#pragma once
// ResourceMonitor: the resident memory of this process measured against a
// cap. Each thread's monitor lives in its RESOURCE_MONITOR slot; measurements
// happen only on an explicit check, on a sample of the rows inserted by
// insert_row and from_pandas, once per SQL INSERT statement, and while a
// query or a restore builds what grows with its input or output (every
// 64k rows, table/utils/work_limits.h).
//
// A measurement above the cap is an error; one above the warning threshold
// (but within the cap) is a crossing, and the crossings numbered 1, 11, 21,
// ... print a warning line straight to file descriptor 2. Equality is on the
// quiet side of both comparisons. A call that measures many times (a query,
// a restore, a DataFrame load) passes its WarningAllowance, so that it
// prints one line at most whatever the number of its crossings.
//
// A warning that cannot be written (standard error closed or full) is
// dropped; the measurement goes on (table/utils/console.h).
//
// Locks: the snapshot (process id, last measured size, the open statm file)
// sits behind a mutex that an internal stop does not poison: a stop while it
// is held releases it and the monitor stays usable. The threshold is replaced
// by a plain atomic store, the crossing counter by fetch-and-add.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "table/utils/sync.h"
#include "table/utils/work_limits.h"

namespace vv {

// The warning line one call may still print.
struct WarningAllowance {
  bool spent = false;
};

class ResourceMonitor {
 public:
  // A monitor with the cap in megabytes (2^20 bytes). A cap too large for a
  // byte count saturates at 2^64-1 bytes. The threshold starts at 80 % of
  // the cap; nothing is measured yet.
  explicit ResourceMonitor(uint64_t memory_cap_mb);
  ResourceMonitor(const ResourceMonitor&) = delete;
  ResourceMonitor& operator=(const ResourceMonitor&) = delete;
  ~ResourceMonitor();

  // Measures the resident size once and returns it in bytes, or "Memory
  // limit exceeded: using {}MB of {}MB cap". When the process's figure cannot
  // be read, the last measured size comes back unchanged, without comparison.
  // A measurement that would refuse or pass the threshold first gives back
  // the scratch blocks that threads keep for reuse (scratch_blocks.h) and
  // measures again.
  // `planned`: bytes the caller is about to fill, compared with the cap as if
  // already in use (the size returned and kept is the measured one); when
  // only they carry the size past the cap, the error is "Memory limit
  // exceeded: using {}MB of {}MB cap, {}MB more needed". A crossing whose
  // line the allowance has spent is counted but not printed.
  std::expected<uint64_t, std::string> update_memory_usage(uint64_t planned = 0, WarningAllowance* allowance = nullptr);
  // The same measurement for work under limits (table/utils/work_limits.h):
  // it refuses, with the same texts, only what memory_refuses refuses, so
  // that small work still runs in a process that sits at its cap.
  MemoryVerdict measure_work(const MemoryAsk& ask, WarningAllowance* allowance = nullptr);

  uint64_t memory_cap_bytes() const { return cap_bytes_; }
  uint64_t last_measured_bytes() const;
  uint64_t threshold_bytes() const { return threshold_bytes_.load(std::memory_order_relaxed); }
  void set_threshold_bytes(uint64_t bytes) { threshold_bytes_.store(bytes, std::memory_order_relaxed); }

 private:
  struct Snapshot {
    int pid;
    uint64_t last_measured_bytes = 0;
    int statm_fd = -1;  // /proc/<pid>/statm, opened at the first measurement
  };

  // One measurement; `refuses(size)` tells whether the measured size
  // refuses the step.
  template <class Refuses>
  MemoryVerdict measure(uint64_t planned, WarningAllowance* allowance, Refuses&& refuses);

  mutable Mutex<Snapshot, Poisoning::Never> snapshot_;
  uint64_t cap_bytes_;
  std::atomic<uint64_t> threshold_bytes_;
  std::atomic<uint64_t> over_threshold_count_{0};
};

// Bytes shown as whole megabytes (rounded down).
inline uint64_t to_megabytes(uint64_t bytes) { return bytes >> 20; }

// part / whole × 100 in double precision, clamped to 0 .. 2^32-1 and
// truncated to a whole number.
uint64_t memory_percentage(double part, double whole);

// The check of a row inserted one at a time: about one call in a thousand
// (a uniform draw strictly between 0.1 and 0.101) measures through the
// calling thread's monitor, if it has one. The error is the text of the
// ValueError to raise: "Memory limit exceeded: " and the measurement's error.
// A call that checks many rows passes its allowance, and the bytes its rows
// not yet stored will take (`planned`, update_memory_usage).
std::expected<void, std::string> check_resources_sampled(WarningAllowance* allowance = nullptr, uint64_t planned = 0);

// check_resources_sampled for `rows` rows in turn, row r (from 0) planning
// base + r * row_bytes (`base`: what the rows' batch stores beside them):
// the first row whose check fails, with its error; none when every row
// passes. The draws are taken a stretch of rows at a time, so a failing row
// may leave a few draws of the rows after it taken.
struct SampledFailure {
  size_t row = 0;
  std::string error;
};
std::optional<SampledFailure> check_rows_sampled(WarningAllowance* allowance, size_t rows, uint64_t row_bytes,
                                                 uint64_t base);

// The check of a step that is about to take `planned` bytes at once (the
// conversion of a column of Python objects): unsampled, through the calling
// thread's monitor, if it has one, with check_resources_sampled's error text.
std::expected<void, std::string> check_resources_planned(WarningAllowance* allowance, uint64_t planned);

// The check of a SQL INSERT statement, once per statement and unsampled:
// measures through the calling thread's monitor, if it has one, with the
// same error text as check_resources_sampled. It touches no Python object,
// so it runs with or without the interpreter lock; the Python module gives
// it to every SQL engine it builds (SqlEngine::InsertCheck).
std::expected<void, std::string> check_resources_for_statement();

}  // namespace vv
