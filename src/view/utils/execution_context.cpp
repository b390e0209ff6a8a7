#include "view/utils/execution_context.h"

#include <utility>

#include "table/utils/internal_stop.h"
#include "table/utils/work_limits.h"
#include "view/utils/vrow_id.h"

namespace vv {
namespace {

// The slot's life on one thread. Kept in a trivially destructible variable,
// which stays readable while the thread's other thread-local objects are torn
// down; the slot object itself must not be touched once destroyed.
enum class SlotState : uint8_t { NotCreated, Live, Destroyed };
thread_local SlotState slot_state = SlotState::NotCreated;

struct Slot {
  std::shared_ptr<ExecutionContext> context;
  Slot() { slot_state = SlotState::Live; }
  ~Slot() { slot_state = SlotState::Destroyed; }
};

// The thread's slot, created on first access; null once destroyed.
Slot* current_slot() {
  if (slot_state == SlotState::Destroyed) return nullptr;
  thread_local Slot slot;
  return &slot;
}

// One id unique within the context; the caller holds the context's lock, so a
// stop here leaves it poisoned.
uint64_t draw_from_context(const ExecutionContext& context, FlatHashSet64& used) {
  for (int attempts = 0; attempts < 10000; ++attempts) {
    const uint64_t value = vrow_id::draw_id_value();
    const uint64_t candidate = context.virtual_flag == 1 ? (value | vrow_id::kVirtualBit) : value;
    if (used.insert(candidate)) return candidate;
  }
  internal_stop("Failed to generate unique ID after 10000 attempts in execution context");
}

}  // namespace

std::shared_ptr<ExecutionContext> ExecutionContext::new_context() { return std::make_shared<ExecutionContext>(); }

std::shared_ptr<ExecutionContext> current_execution_context() {
  Slot* slot = current_slot();
  return slot ? slot->context : nullptr;
}

std::optional<uint64_t> try_generate_row_id() {
  const std::shared_ptr<ExecutionContext> context = current_execution_context();
  if (!context) return std::nullopt;
  auto used = context->used_ids.lock();
  return draw_from_context(*context, *used);
}

std::vector<uint64_t> draw_virtual_row_ids(size_t n) {
  const std::shared_ptr<ExecutionContext> context = current_execution_context();
  if (!context) return VRowId::new_ids(n);
  std::vector<uint64_t> ids;
  ids.reserve(n);
  auto used = context->used_ids.lock();
  used->reserve(used->size() + n);
  for (size_t i = 0; i < n; ++i) ids.push_back(draw_from_context(*context, *used));
  return ids;
}

std::optional<std::vector<uint64_t>> draw_virtual_row_ids_in_batches(size_t n) {
  const std::shared_ptr<ExecutionContext> context = current_execution_context();
  std::vector<uint64_t> ids;
  ids.reserve(n);
  const bool drawn = for_each_batch(n, kVirtualDrawBatch, [&](uint64_t begin, uint64_t end) {
    const size_t batch = end - begin;
    if (!context) {
      const std::vector<uint64_t> block = VRowId::new_ids(batch);
      ids.insert(ids.end(), block.begin(), block.end());
      return;
    }
    auto used = context->used_ids.lock();
    used->reserve(used->size() + batch);
    for (size_t i = 0; i < batch; ++i) ids.push_back(draw_from_context(*context, *used));
  });
  if (!drawn) return std::nullopt;
  return ids;
}

uint64_t draw_virtual_row_id() {
  if (const std::optional<uint64_t> id = try_generate_row_id()) return *id;
  return VRowId::new_id();
}

ExecutionContextScope::ExecutionContextScope(std::shared_ptr<ExecutionContext> context) {
  Slot* slot = current_slot();
  if (!slot) internal_stop("execution context slot used after its thread ended");
  previous_ = std::exchange(slot->context, std::move(context));
}

ExecutionContextScope::~ExecutionContextScope() {
  if (Slot* slot = current_slot()) slot->context = std::move(previous_);
}

}  // namespace vv
