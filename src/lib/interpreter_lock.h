#pragma once
// Work that runs with the interpreter lock released, so that other Python
// threads (each with its own database) run beside it. A call whose work may
// run long bounds it with CallLimits (call_limits.h): the memory cap, and
// SIGINT, which Python cannot deliver while the lock is away.
//
// The work must touch no Python object and call nothing that does: it gets
// plain C++ values (texts taken out of argument objects stay valid while the
// caller holds the arguments). A C++ exception thrown inside (an internal
// stop, an allocation failure) leaves after the lock is taken back, so the
// caller's guarded() reports it with the lock held.
//
// Deadlock rule: the interpreter lock is never waited for while a lock is
// held that another thread may wait for while it holds the interpreter lock
// (the process-wide id sets). Engine locks are all released before the work
// returns; inside the work, with_interpreter_lock is called only where no
// such lock is held (an interrupt decision, which polls defer under those
// locks: work_limits.h).

#include "lib/py_ref.h"

#include <utility>

namespace vv::py {

// The thread state that the calling thread's innermost running
// without_interpreter_lock saved (null outside one, and while
// with_interpreter_lock has the lock back).
inline constinit thread_local PyThreadState* released_thread_state = nullptr;

template <class Work>
decltype(auto) without_interpreter_lock(Work&& work) {
  struct Retake {
    PyThreadState* state;
    PyThreadState* outer;
    ~Retake() {
      released_thread_state = outer;
      PyEval_RestoreThread(state);
    }
  } retake{PyEval_SaveThread(), released_thread_state};
  released_thread_state = retake.state;
  return std::forward<Work>(work)();
}

// Runs the call holding the interpreter lock: inside the work of a
// without_interpreter_lock the lock is taken back for the call and released
// again after it; elsewhere the caller holds it already.
template <class Call>
decltype(auto) with_interpreter_lock(Call&& call) {
  PyThreadState* const state = released_thread_state;
  if (!state) return std::forward<Call>(call)();
  PyEval_RestoreThread(state);
  released_thread_state = nullptr;
  struct Release {
    ~Release() { released_thread_state = PyEval_SaveThread(); }
  } release;
  return std::forward<Call>(call)();
}

}  // namespace vv::py
