#pragma once
// The per-query execution context and the thread's CURRENT_CONTEXT slot.
//
// While the SQL engine runs a query, the thread's slot holds a fresh context,
// and rows added one at a time draw their virtual ids from it: unique within
// the context, never tested against nor recorded in the process-wide tracker
// (two contexts may hand out the same id). Without a context, ids come from
// VRowId::new_id.
//
// Ownership: a context is held by shared pointer; the slot holds one
// reference and each draw takes another for its duration. The slot belongs to
// its thread; it is created empty on first access and released (marked
// destroyed) when the thread ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "table/utils/flat_hash.h"
#include "table/utils/sync.h"

namespace vv {

struct ExecutionContext {
  // The ids handed out by this context; only grows. A draw that exhausts its
  // attempts stops while holding this lock, so the context stays poisoned.
  Mutex<FlatHashSet64> used_ids;
  // When 1, drawn ids get bit 63 set (new_context always sets it).
  uint8_t virtual_flag = 1;

  // An empty context with virtual_flag 1.
  static std::shared_ptr<ExecutionContext> new_context();
};

// The context installed on the calling thread, or null: none installed, or the
// thread's slot already destroyed.
std::shared_ptr<ExecutionContext> current_execution_context();

// One id from the calling thread's current context, unique within it; none
// when no context is installed. Stops the call after 10000 draws that all hit
// the context's ids.
std::optional<uint64_t> try_generate_row_id();

// The id of a row added one at a time: from the thread's context when one is
// installed, otherwise VRowId::new_id.
uint64_t draw_virtual_row_id();

// The ids of n rows added one at a time but stored together, in order: each
// drawn exactly as draw_virtual_row_id would draw it, from the context (under
// one acquisition of its lock) when one is installed, otherwise by
// VRowId::new_ids.
std::vector<uint64_t> draw_virtual_row_ids(size_t n);

// Ids drawn per batch of the batched draw below.
inline constexpr size_t kVirtualDrawBatch = size_t{1} << 16;

// draw_virtual_row_ids for many rows: the same ids, drawn kVirtualDrawBatch
// at a time, the lock they are drawn under taken anew for each batch and the
// thread's work limits (table/utils/work_limits.h) polled between batches,
// with no lock held. None when the limits stop the draw; the ids drawn by
// then stay used, as drawn ids do.
std::optional<std::vector<uint64_t>> draw_virtual_row_ids_in_batches(size_t n);

// Installs a context (or null, for none) in the calling thread's slot for the
// guard's lifetime and puts the previous value back when the guard ends,
// however the scope is left (return or exception). Guards nest; they must end
// in reverse order of creation, on the thread that made them. Installing
// into a slot that its thread has already destroyed is an internal stop.
class ExecutionContextScope {
 public:
  explicit ExecutionContextScope(std::shared_ptr<ExecutionContext> context);
  ~ExecutionContextScope();
  ExecutionContextScope(const ExecutionContextScope&) = delete;
  ExecutionContextScope& operator=(const ExecutionContextScope&) = delete;

 private:
  std::shared_ptr<ExecutionContext> previous_;
};

}  // namespace vv
