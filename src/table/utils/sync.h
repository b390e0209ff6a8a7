#pragma once
// Poisonable lock wrappers. Each owns the value it guards and hands it out only
// through a guard. When an exception (an internal stop) unwinds through a guard
// the lock is marked poisoned: a mutex by any guard, a reader-writer lock only
// by a write guard. Taking a poisoned lock stops again with kPoisonedMessage;
// the *_checked forms report the poisoning as an error value instead.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "table/utils/internal_stop.h"

namespace vv {

inline constexpr const char* kPoisonedMessage = "poisoned lock: another task failed inside";

// The error value of a checked acquisition of a poisoned lock.
struct PoisonError {};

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
    if (!guard) internal_stop(kPoisonedMessage);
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

template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() {
      if (owner_) owner_->mutex_.unlock_shared();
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
      if (std::uncaught_exceptions() > entry_) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* owner) : owner_(owner), entry_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    int entry_;
  };

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  ReadGuard read() const {
    auto guard = read_checked();
    if (!guard) internal_stop(kPoisonedMessage);
    return std::move(*guard);
  }

  WriteGuard write() {
    auto guard = write_checked();
    if (!guard) internal_stop(kPoisonedMessage);
    return std::move(*guard);
  }

  std::expected<WriteGuard, PoisonError> write_checked() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::unexpected(PoisonError{});
    }
    return WriteGuard(this);
  }

  std::expected<ReadGuard, PoisonError> read_checked() const {
    mutex_.lock_shared();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock_shared();
      return std::unexpected(PoisonError{});
    }
    return ReadGuard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vv
