#pragma once
// Work limits: how a long piece of work (a query, a restore, a save, a
// DataFrame load) learns that it must stop before it is done, because it
// would pass the memory cap or because the user interrupted it.
//
// The engine does not know who called it, so the caller installs the limits
// on the working thread for the length of a call (WorkLimitsScope), and the
// loops that build what grows with their input or output poll them as they
// go (work_continues). A poll counts the rows produced and compares the
// process's interrupt count with the one the scope began with. Memory is
// measured only once kMeasureRows rows have passed since the last
// measurement, or when the caller is about to fill kMeasureBytes or more at
// once; the bytes announced count as used, so that one large block cannot
// carry the work far past the cap between two measurements.
//
// A stop is sticky: once a poll has said no, every later poll under the
// same scope says no, and the scope keeps why (its stop). Work told to stop
// returns its own error value and lets its callers unwind: never an
// exception, which would poison the lock guards it passes (sync.h). The
// boundary that installed the scope reports the recorded stop instead of
// whatever error reached it, and also when the work claims success (a
// caller may have taken the stopped step's error for an ordinary miss).
// A scope that ends stopped gives the scratch blocks its thread keeps back
// to the system (scratch_blocks.h).
//
// Without a scope every poll says yes. Scopes belong to their thread and
// nest: an inner scope hides the outer one until it ends.
//
// The poll seam: a loop polls through a PollEvery, which owns its rhythm
// (one poll every so many items) and its byte estimate (what the items up
// to the next poll will take), or hands its batches to for_each_batch,
// which polls between them; a step that is about to fill a known amount at
// once calls work_continues itself. Each layer's error type has one stop
// value, work_stopped(), carrying stopped_work_text(). Generic algorithms
// (sorts, index builds) take a WorkPoll, usually poll_work.
//
// Tests can make every poll measure (WorkLimits::every_poll_measures), and
// so stop the work at any poll they choose.
//
// Interrupts: note_interrupt() adds one to a process-wide count and is safe
// to call from a signal handler. A scope that watches interrupts stops its
// work once the count has moved since the scope began.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vv {

// Rows between two memory measurements of a scope that watches memory.
inline constexpr uint64_t kMeasureRows = uint64_t{1} << 16;
// A block of at least this many bytes, announced before it is filled, is
// measured for at once.
inline constexpr uint64_t kMeasureBytes = uint64_t{16} << 20;

// Why the work of a scope stopped.
enum class WorkStop : uint8_t { None, Memory, Interrupt };

// The text an interrupted scope records.
inline constexpr const char* kInterruptedText = "Interrupted";

struct WorkLimits {
  // Measures memory as if `planned` more bytes were in use: the refusal's
  // text when that passes the cap, else none. Empty: memory is not watched.
  // Called on the working thread, with whatever the caller holds.
  std::function<std::optional<std::string>(uint64_t planned)> measure;
  // Whether an interrupt (note_interrupt) stops the work.
  bool interruptible = false;
  // Test-only (no caller outside the tests sets it): every poll measures,
  // and a PollEvery polls at every item, so that a test that refuses its
  // k-th measurement stops the work at its k-th poll.
  bool every_poll_measures = false;
};

// Called by a loop that has produced `rows` more rows (or cells; any unit
// of work that costs memory), or is about to fill `bytes` of memory at once:
// false when the work must stop. A call, a few instructions and one
// thread-local look-up while nothing is measured: a loop that makes rows a
// few at a time counts them up and polls every few thousand rows.
bool work_continues(uint64_t rows, uint64_t bytes = 0);
// Whether a step that takes a poll goes on (false: stop now, its output
// unfinished); null: it always does.
using WorkPoll = bool (*)();
// work_continues(0) as a WorkPoll.
inline bool poll_work() { return work_continues(0); }

// Items between two polls of a PollEvery by default.
inline constexpr uint64_t kItemsPerPoll = 4096;

// The items between two polls of a loop that polls every `every` items:
// `every`, or 1 while the calling thread's scope makes every poll measure.
uint64_t poll_rhythm(uint64_t every);

// The rhythm of one loop's polls: the loop counts its items with step() or
// steps(n), and every `every` items (every item when the scope's polls all
// measure) the scope is polled for those items and for `bytes_per_item`
// each of the items up to the next poll. Plain counting between polls: a
// decrement and a compare. Belongs to one loop on one thread.
class PollEvery {
 public:
  explicit PollEvery(uint64_t every = kItemsPerPoll, uint64_t bytes_per_item = 0);

  // One more item: false when the work must stop.
  bool step() { return --left_ != 0 || poll(every_); }
  // `n` more items at once: false when the work must stop.
  bool steps(uint64_t n) {
    if (n < left_) {
      left_ -= n;
      return true;
    }
    return poll(every_ - left_ + n);
  }

 private:
  // Polls for `counted` items and starts a new stretch.
  bool poll(uint64_t counted);

  uint64_t every_;
  uint64_t bytes_per_item_;
  uint64_t left_;
};

// Calls fn(begin, end) on [0, n) in batches of `batch` items (the last may
// be shorter), polling between two batches for the batch just done and
// `bytes_per_item` each of the next one's: false when the work stopped, fn
// not called again.
template <typename Fn>
bool for_each_batch(uint64_t n, uint64_t batch, Fn&& fn, uint64_t bytes_per_item = 0) {
  for (uint64_t begin = 0; begin < n; begin += batch) {
    const uint64_t end = n - begin < batch ? n : begin + batch;
    if (begin > 0 && !work_continues(batch, (end - begin) * bytes_per_item)) return false;
    fn(begin, end);
  }
  return true;
}

// Installs the limits on the calling thread until it ends; must end on the
// thread that made it, scopes ending in the reverse order of their making.
class WorkLimitsScope {
 public:
  explicit WorkLimitsScope(WorkLimits limits);
  WorkLimitsScope(const WorkLimitsScope&) = delete;
  WorkLimitsScope& operator=(const WorkLimitsScope&) = delete;
  ~WorkLimitsScope();

  WorkStop stop() const { return stop_; }
  // The refusal text of a memory stop, kInterruptedText for an interrupt,
  // empty while the work goes on.
  const std::string& stop_text() const { return stop_text_; }

 private:
  friend bool work_continues(uint64_t rows, uint64_t bytes);
  friend uint64_t poll_rhythm(uint64_t every);
  void record(WorkStop stop, std::string text);

  WorkLimits limits_;
  uint64_t interrupts_seen_;
  WorkStop stop_ = WorkStop::None;
  std::string stop_text_;
  WorkLimitsScope* outer_;
  // The poll state of the outer scope, put back when this one ends.
  uint64_t outer_rows_left_;
  uint64_t outer_interrupts_seen_;
  const std::atomic<uint64_t>* outer_interrupts_;
};

// The innermost scope of the calling thread when its work was stopped, else
// null.
const WorkLimitsScope* stopped_work();
// The text for the error value a stopped step returns: its scope's stop
// text ("Work stopped" without a recorded stop).
std::string stopped_work_text();

// Counts an interrupt; async-signal-safe.
void note_interrupt() noexcept;

}  // namespace vv
