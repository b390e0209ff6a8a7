#pragma once
// Poisonable lock wrappers. Each owns the value it guards and hands it out only
// through a guard. When an exception (an internal stop) unwinds through a guard
// the lock is marked poisoned: a mutex by any guard, a reader-writer lock only
// by a write guard. Taking a poisoned lock stops again with kPoisonedMessage;
// the *_checked forms report the poisoning as an error value instead.

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

#include "table/utils/internal_stop.h"
#include "table/utils/rw_word.h"

namespace vv {

inline constexpr const char* kPoisonedMessage = "poisoned lock: another task failed inside";

// The error value of a checked acquisition of a poisoned lock.
struct PoisonError {};

// The stop of a taken poisoned lock, out of line: taking a lock stays a few
// instructions wherever it is inlined.
[[noreturn, gnu::cold, gnu::noinline]] inline void stop_poisoned() { internal_stop(kPoisonedMessage); }

enum class Poisoning { Poisons, Never };

template <class T, Poisoning P = Poisoning::Poisons>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if constexpr (P == Poisoning::Poisons) {
        if (std::uncaught_exceptions() > entry_) owner_->poisoned_.store(true, std::memory_order_release);
      }
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner), entry_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    int entry_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() {
    auto guard = lock_checked();
    if (!guard) stop_poisoned();
    return std::move(*guard);
  }

  std::expected<Guard, PoisonError> lock_checked() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::unexpected(PoisonError{});
    }
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Readers share the lock and a writer holds it alone (an RwWord: readers are
// preferred, so a thread may read while it already reads).
template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    [[gnu::always_inline]] ~ReadGuard() {
      if (owner_) owner_->word_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(const RwLock* owner) : owner_(owner) {}
    const RwLock* owner_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > entry_) owner_->word_.poison();
      owner_->word_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* owner) : owner_(owner), entry_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    int entry_;
  };

  // Up to N locks of this type held for writing together, taken one by one
  // and released together, in reverse order, when the group ends; an
  // exception unwinding through the group poisons every lock it holds, as
  // a write guard of each would. One look at the exceptions in flight at
  // each end of the group serves all its locks, where guards would take two
  // per lock.
  template <size_t N>
  class WriteGroup {
   public:
    WriteGroup() : entry_(std::uncaught_exceptions()) {}
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;
    ~WriteGroup() {
      if (count_ == 0) return;
      const bool unwinding = std::uncaught_exceptions() > entry_;
      while (count_ > 0) {
        RwLock* lock = held_[--count_];
        if (unwinding) lock->word_.poison();
        lock->word_.unlock();
      }
    }
    // Takes the lock for writing and holds it until the group ends; null,
    // without taking it, when it is poisoned. At most N locks, each taken
    // once.
    T* take(RwLock& lock) {
      if (!lock.word_.lock()) return nullptr;
      held_[count_++] = &lock;
      return &lock.value_;
    }

   private:
    RwLock* held_[N];
    size_t count_ = 0;
    int entry_;
  };

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard read() const {
    if (!word_.lock_shared()) [[unlikely]]
      stop_poisoned();
    return ReadGuard(this);
  }

  WriteGuard write() {
    if (!word_.lock()) [[unlikely]]
      stop_poisoned();
    return WriteGuard(this);
  }

  std::expected<ReadGuard, PoisonError> read_checked() const {
    if (!word_.lock_shared()) return std::unexpected(PoisonError{});
    return ReadGuard(this);
  }

  bool is_poisoned() const { return word_.is_poisoned(); }

 private:
  // A cache line of its own: every reader writes the word, and the value's
  // own fields, which every reader reads, stay clean in the other cores' caches.
  alignas(64) mutable RwWord word_;
  alignas(64) T value_;
};

}  // namespace vv
