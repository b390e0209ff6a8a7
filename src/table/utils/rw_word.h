#pragma once
// RwWord: a reader-writer lock in one 32-bit word, which also carries a
// poisoned flag. Readers share it, a writer holds it alone. A reader enters
// with one atomic add and leaves with one atomic subtract; a writer takes a
// free word with one compare-and-swap and leaves with one atomic and. These
// are the whole cost while nobody waits: a read of one cell is a few dozen
// nanoseconds, and a general-purpose lock's calls and checks would be a good
// share of it.
//
// Readers are preferred: a reader enters whenever no writer holds the word,
// even while a writer waits, so a thread that already reads never blocks on
// its own second read. Whoever must wait sleeps on the word (a futex) and
// is woken when the last holder it waits on leaves.
//
// Once poisoned (by a writer, while it holds the word) the word is never
// taken again: every later attempt reports the poisoning instead.

#include <atomic>
#include <cstdint>

namespace vv {

class RwWord {
 public:
  RwWord() = default;
  RwWord(const RwWord&) = delete;
  RwWord& operator=(const RwWord&) = delete;

  // Takes the word to read; false, without taking it, when it is poisoned.
  [[gnu::always_inline]] bool lock_shared() noexcept {
    const uint32_t old = state_.fetch_add(kReader, std::memory_order_acquire);
    if ((old & (kWriter | kPoisoned)) == 0) [[likely]]
      return true;
    return lock_shared_slow();
  }
  [[gnu::always_inline]] void unlock_shared() noexcept {
    const uint32_t old = state_.fetch_sub(kReader, std::memory_order_release);
    if ((old & kWaiters) != 0 && (old >> kReaderShift) == 1) [[unlikely]]
      wake_waiters();
  }

  // Takes the word to write; false, without taking it, when it is poisoned.
  bool lock() noexcept {
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]]
      return true;
    return lock_slow();
  }
  void unlock() noexcept {
    const uint32_t old = state_.fetch_and(~(kWriter | kWaiters), std::memory_order_release);
    if ((old & kWaiters) != 0) [[unlikely]]
      wake_all();
  }

  // Marks the word poisoned; only by the writer that holds it.
  void poison() noexcept { state_.fetch_or(kPoisoned, std::memory_order_relaxed); }
  bool is_poisoned() const noexcept { return (state_.load(std::memory_order_acquire) & kPoisoned) != 0; }

 private:
  // The low bits are flags, the rest the number of readers inside (and of
  // readers about to back out while a writer holds the word).
  static constexpr uint32_t kWriter = 1;   // a writer holds the word
  static constexpr uint32_t kWaiters = 2;  // someone sleeps on the word, or is about to
  static constexpr uint32_t kPoisoned = 4;
  static constexpr unsigned kReaderShift = 3;
  static constexpr uint32_t kReader = uint32_t{1} << kReaderShift;

  bool lock_shared_slow() noexcept;
  bool lock_slow() noexcept;
  // Waits until none of the bits `blocked_by` is set, then adds `taking` to
  // the word; false once the word is poisoned.
  bool take_slow(uint32_t blocked_by, uint32_t taking) noexcept;
  // Clears kWaiters and wakes every sleeper, each of which then looks again.
  void wake_waiters() noexcept;
  void wake_all() noexcept;
  // Sleeps while the word still holds `seen`.
  void sleep(uint32_t seen) noexcept;

  std::atomic<uint32_t> state_{0};
};

}  // namespace vv
