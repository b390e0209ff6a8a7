#pragma once
// Passing a failure up unchanged: inside a function that returns
// std::expected<T, E>, VV_TRY, VV_ASSIGN and VV_CHECK evaluate a
// std::expected<U, E> (the error type must convert to E) and return its
// error when it holds one.
// Where the error must be translated on the way up, write it out instead.

#include <expected>
#include <utility>

// Binds `name` to the value inside the result (a reference: pass it on with
// std::move, and return it with std::move, or it is copied).
#define VV_TRY(name, expression)                                                \
  auto name##_result = (expression);                                            \
  if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
  auto& name = *name##_result

// Moves the value inside the result into `target`, an existing variable or
// any other place that can be assigned to; the expression is evaluated in
// full before the assignment, so it may read `target`.
#define VV_ASSIGN(target, expression)                                                   \
  do {                                                                                  \
    auto vv_assign_result = (expression);                                               \
    if (!vv_assign_result) return std::unexpected(std::move(vv_assign_result.error())); \
    target = std::move(*vv_assign_result);                                              \
  } while (0)

// For a result whose value is not needed (std::expected<void, E> or any other).
#define VV_CHECK(expression)                                                          \
  do {                                                                                \
    auto vv_check_result = (expression);                                              \
    if (!vv_check_result) return std::unexpected(std::move(vv_check_result.error())); \
  } while (0)
