#include "table/utils/work_limits.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "table/utils/scratch_blocks.h"

namespace vv {
namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

std::atomic<uint64_t> interrupt_count{0};
// The count a scope that ignores interrupts watches.
constinit const std::atomic<uint64_t> never_interrupted{0};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the interrupt count is bumped in a signal handler");

constinit thread_local WorkLimitsScope* innermost = nullptr;

// The calling thread's poll state: plain data, constant-initialised, so
// that a poll finds it with one thread-local look-up. rows_left counts down
// to the next measurement (0 once stopped, so that every poll takes the
// slow road); `interrupts` points at the process-wide count for a scope
// that watches interrupts, else at a count that never moves.
struct Poll {
  uint64_t rows_left;
  uint64_t interrupts_seen;
  const std::atomic<uint64_t>* interrupts;
};
constinit thread_local Poll poll{kUnlimited, 0, &never_interrupted};

// Rows until the next measurement of a scope: none when every poll measures.
uint64_t measure_rows(const WorkLimits& limits) {
  if (!limits.measure) return kUnlimited;
  return limits.every_poll_measures ? 0 : kMeasureRows;
}

}  // namespace

uint64_t poll_rhythm(uint64_t every) {
  return innermost && innermost->limits_.every_poll_measures ? 1 : std::max<uint64_t>(every, 1);
}

PollEvery::PollEvery(uint64_t every, uint64_t bytes_per_item)
    : every_(poll_rhythm(every)), bytes_per_item_(bytes_per_item), left_(every_) {}

bool PollEvery::poll(uint64_t counted) {
  left_ = every_;
  return work_continues(counted, every_ * bytes_per_item_);
}

WorkLimitsScope::WorkLimitsScope(WorkLimits limits)
    : limits_(std::move(limits)),
      interrupts_seen_(interrupt_count.load(std::memory_order_relaxed)),
      outer_(innermost),
      outer_rows_left_(poll.rows_left),
      outer_interrupts_seen_(poll.interrupts_seen),
      outer_interrupts_(poll.interrupts) {
  innermost = this;
  poll.rows_left = measure_rows(limits_);
  poll.interrupts_seen = interrupts_seen_;
  poll.interrupts = limits_.interruptible ? &interrupt_count : &never_interrupted;
}

WorkLimitsScope::~WorkLimitsScope() {
  // Stopped work leaves no memory behind: not even blocks kept for reuse.
  if (stop_ != WorkStop::None) release_kept_scratch(false);
  innermost = outer_;
  poll.rows_left = outer_rows_left_;
  poll.interrupts_seen = outer_interrupts_seen_;
  poll.interrupts = outer_interrupts_;
}

void WorkLimitsScope::record(WorkStop stop, std::string text) {
  stop_ = stop;
  stop_text_ = std::move(text);
  poll.rows_left = 0;
}

bool work_continues(uint64_t rows, uint64_t bytes) {
  Poll& own = poll;
  if (rows < own.rows_left && bytes < kMeasureBytes &&
      own.interrupts->load(std::memory_order_relaxed) == own.interrupts_seen) [[likely]] {
    own.rows_left -= rows;
    return true;
  }
  WorkLimitsScope* scope = innermost;
  if (!scope) {
    poll.rows_left = kUnlimited;
    return true;
  }
  if (scope->stop_ != WorkStop::None) return false;
  if (scope->limits_.interruptible && interrupt_count.load(std::memory_order_relaxed) != scope->interrupts_seen_) {
    scope->record(WorkStop::Interrupt, kInterruptedText);
    return false;
  }
  if (!scope->limits_.measure) return true;
  if (rows >= poll.rows_left || bytes >= kMeasureBytes) {
    if (std::optional<std::string> refused = scope->limits_.measure(bytes)) {
      scope->record(WorkStop::Memory, std::move(*refused));
      return false;
    }
    poll.rows_left = measure_rows(scope->limits_);
    return true;
  }
  poll.rows_left -= rows;
  return true;
}

const WorkLimitsScope* stopped_work() {
  const WorkLimitsScope* scope = innermost;
  return scope && scope->stop() != WorkStop::None ? scope : nullptr;
}

std::string stopped_work_text() {
  const WorkLimitsScope* scope = stopped_work();
  return scope ? scope->stop_text() : "Work stopped";
}

void note_interrupt() noexcept { interrupt_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vv
