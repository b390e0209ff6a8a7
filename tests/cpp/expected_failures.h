#pragma once
// What a call that must fail gave, for the tests: the error of a result
// that must hold one, the message of an internal stop that must be thrown.

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "manipulation/interface/database3_error.h"
#include "table/utils/internal_stop.h"

namespace vv::testing {

// The error; a result that holds a value fails the test and gives an
// InternalError "<no error>".
template <class T>
Database3Error error_of(const std::expected<T, Database3Error>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? Database3Error{Database3Error::Kind::InternalError, "<no error>"} : result.error();
}

// The message of the InternalStop that f() throws; "<no stop>" when it
// returns.
template <class F>
std::string stop_message(F&& f) {
  try {
    f();
  } catch (const InternalStop& stop) {
    return stop.message();
  }
  return "<no stop>";
}

}  // namespace vv::testing
