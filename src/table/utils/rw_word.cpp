#include "table/utils/rw_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace vv {

bool RwWord::lock_shared_slow() noexcept {
  // The fast path counted this reader in although a writer holds the word or
  // it is poisoned: back out first (waking a writer that waits on that count).
  unlock_shared();
  return take_slow(kWriter, kReader);
}

bool RwWord::lock_slow() noexcept { return take_slow(kWriter | ~(kReader - 1), kWriter); }

bool RwWord::take_slow(uint32_t blocked_by, uint32_t taking) noexcept {
  for (;;) {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    if ((seen & kPoisoned) != 0) return false;
    if ((seen & blocked_by) == 0) {
      // kWaiters stays: whoever else sleeps is woken when this holder leaves.
      if (state_.compare_exchange_weak(seen, seen + taking, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
      continue;
    }
    if ((seen & kWaiters) == 0 &&
        !state_.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed))
      continue;
    sleep(seen | kWaiters);
  }
}

void RwWord::wake_waiters() noexcept {
  state_.fetch_and(~kWaiters, std::memory_order_relaxed);
  wake_all();
}

// A sleeper sets kWaiters before it sleeps on the word holding it; whoever
// clears kWaiters changes the word first and wakes every sleeper after, so
// a sleeper either finds the word changed and does not sleep, or is woken.
void RwWord::wake_all() noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void RwWord::sleep(uint32_t seen) noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

}  // namespace vv
