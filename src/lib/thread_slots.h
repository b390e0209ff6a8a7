#pragma once
// The calling thread's current database, SQL engine and resource monitor.
//
// Each slot is a thread-local cell: an optional shared reference, a count of
// the thread's readers, and a life state (not set up, alive, destroyed). A
// function that uses a slot keeps a Reader for its whole call, also while it
// runs Python code; a creating call replaces the reference. Asking to replace
// a slot that the same thread is reading (Python code started by a function
// calls a creating function) is an internal stop, and so is any access once
// the thread has torn the slot down (code run during the thread's teardown).
// The slots take no lock: only their own thread ever sees them.
//
// The first access in a thread sets the slot up; the thread's end marks it
// destroyed and releases its reference.
//
// While a SlotsClosed lives on the thread (Python's signal handlers run
// inside a call's work, which may hold locks of the thread's database that
// a call from them would wait for without end), every access stops.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "table/utils/internal_stop.h"

namespace vv {

class Database3;
class SqlEngine;
class ResourceMonitor;

struct CurrentDbSlot {
  using Value = Database3;
  static constexpr const char* name = "CURRENT_DB";
};
struct CurrentSqlEngineSlot {
  using Value = SqlEngine;
  static constexpr const char* name = "CURRENT_SQL_ENGINE";
};
struct ResourceMonitorSlot {
  using Value = ResourceMonitor;
  static constexpr const char* name = "RESOURCE_MONITOR";
};

class SlotsClosed {
 public:
  SlotsClosed() { ++depth(); }
  SlotsClosed(const SlotsClosed&) = delete;
  SlotsClosed& operator=(const SlotsClosed&) = delete;
  ~SlotsClosed() { --depth(); }

  static bool any() { return depth() > 0; }

 private:
  static uint32_t& depth() {
    thread_local uint32_t closed = 0;
    return closed;
  }
};

template <class Tag>
class ThreadSlot {
  using Value = typename Tag::Value;
  enum class Life : uint8_t { NotSetUp, Alive, Destroyed };

  struct Cell {
    std::shared_ptr<Value> value;
    uint64_t readers = 0;
    Cell() { life() = Life::Alive; }
    ~Cell() {
      life() = Life::Destroyed;
      value.reset();
    }
  };

  // Trivially destructible, so it stays readable while the thread's other
  // thread-local objects are torn down.
  static Life& life() {
    thread_local Life state = Life::NotSetUp;
    return state;
  }

  static Cell& cell() {
    if (life() == Life::Destroyed) internal_stop(std::string(Tag::name) + " used after its thread tore it down");
    if (SlotsClosed::any())
      internal_stop(std::string(Tag::name) + " is in use by this thread's work, which a signal handler paused");
    thread_local Cell slot;
    return slot;
  }

 public:
  // Read access for the reader's lifetime; get() is null when the slot is
  // empty.
  class Reader {
   public:
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { --cell_.readers; }
    const std::shared_ptr<Value>& get() const { return cell_.value; }

   private:
    friend class ThreadSlot;
    explicit Reader(Cell& cell) : cell_(cell) { ++cell_.readers; }
    Cell& cell_;
  };

  static Reader read() { return Reader(cell()); }

  // Stops unless the slot could be replaced now.
  static void check_replaceable() {
    if (cell().readers > 0) internal_stop(std::string(Tag::name) + " is in use by this thread and cannot be replaced");
  }

  // Stores the reference and hands back the one the slot held, so that the
  // caller decides when the old object goes.
  static std::shared_ptr<Value> replace(std::shared_ptr<Value> value) {
    check_replaceable();
    return std::exchange(cell().value, std::move(value));
  }
};

using CurrentDb = ThreadSlot<CurrentDbSlot>;
using CurrentSqlEngine = ThreadSlot<CurrentSqlEngineSlot>;
using CurrentResourceMonitor = ThreadSlot<ResourceMonitorSlot>;

}  // namespace vv
