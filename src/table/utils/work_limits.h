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
// The cap counts what the work itself asks for (memory_refuses): a process
// that already sits at its cap still answers small work, and refuses a step
// whose announced block would carry it past, or work that has grown by
// kMeasureBytes while over it. The growth is counted from the resident size
// of the scope's first measurement: reading it when the scope begins would
// cost every short call a read of the process's figures, and before its
// first measurement the work has produced fewer than kMeasureRows rows and
// announced no block of kMeasureBytes.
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

// What a measurement asks of the cap: the bytes the step is about to take,
// and the resident size the work's growth counts from (none at the scope's
// first measurement, which sets it).
struct MemoryAsk {
  uint64_t planned = 0;
  std::optional<uint64_t> reference;
};

// What a measurement found: the resident size in bytes, and the refusal's
// text when the step must not go on.
struct MemoryVerdict {
  uint64_t resident = 0;
  std::optional<std::string> refusal;
};

// Whether a step measured at `resident` bytes must stop under a cap of
// `cap` bytes: the resident size and the planned bytes together pass the
// cap, and what the work asks for (its growth from the reference, none
// without one, plus the planned bytes) reaches kMeasureBytes.
bool memory_refuses(uint64_t resident, uint64_t cap, const MemoryAsk& ask);

struct WorkLimits {
  // Measures memory for a step (memory_refuses tells when it refuses).
  // Empty: memory is not watched. Called on the working thread, with
  // whatever the caller holds.
  std::function<MemoryVerdict(const MemoryAsk& ask)> measure;
  // Whether an interrupt (note_interrupt) stops the work.
  bool interruptible = false;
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
  void record(WorkStop stop, std::string text);

  WorkLimits limits_;
  // The resident size of the first measurement, which the work's growth
  // counts from.
  std::optional<uint64_t> reference_;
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
