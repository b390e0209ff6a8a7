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
// caller's guarded() reports it with the lock held. Engine locks are all
// released before the work returns, so the interpreter lock is never waited
// for while one of them is held.

#include "lib/py_ref.h"

#include <utility>

namespace vv::py {

template <class Work>
decltype(auto) without_interpreter_lock(Work&& work) {
  struct Retake {
    PyThreadState* state;
    ~Retake() { PyEval_RestoreThread(state); }
  } retake{PyEval_SaveThread()};
  return std::forward<Work>(work)();
}

}  // namespace vv::py
