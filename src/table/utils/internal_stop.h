#pragma once
// An internal stop: a broken invariant (a poisoned lock, an exhausted id
// search, a slot used after its thread tore it down). It is thrown, never
// returned, and reaches Python as the module's BaseException-derived type.
// It deliberately does not derive from std::exception, so that handlers for
// library failures cannot swallow it.

#include <string>
#include <utility>

namespace vv {

class InternalStop {
 public:
  explicit InternalStop(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] inline void internal_stop(std::string message) { throw InternalStop(std::move(message)); }

}  // namespace vv
