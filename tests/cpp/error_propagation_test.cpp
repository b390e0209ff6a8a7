#include "table/utils/error_propagation.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vv {
namespace {

// An error that can only be moved: the macros must pass it up without a copy,
// and the same object (the same owned text) must arrive at the caller.
struct Failure {
  std::unique_ptr<std::string> text;
};

// An error type that a Failure converts to, as a layer's error wraps the one
// below it implicitly.
struct Wider {
  Wider(Failure failure) : text(std::move(failure.text)) {}
  std::unique_ptr<std::string> text;
};

std::expected<std::unique_ptr<int>, Failure> boxed(int value, int* calls) {
  ++*calls;
  if (value < 0) return std::unexpected(Failure{std::make_unique<std::string>("negative")});
  return std::make_unique<int>(value);
}

std::expected<int, Wider> plus_one(int value, int* calls) {
  VV_TRY(box, boxed(value, calls));
  std::unique_ptr<int> taken = std::move(box);
  return *taken + 1;
}

TEST(ErrorPropagationTest, TryBindsTheValueAndPassesTheErrorUpConverted) {
  int calls = 0;
  const auto passed = plus_one(41, &calls);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, 42);
  EXPECT_EQ(calls, 1);

  const auto failed = plus_one(-1, &calls);
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().text, nullptr);
  EXPECT_EQ(*failed.error().text, "negative");
  EXPECT_EQ(calls, 2);
}

TEST(ErrorPropagationTest, TryInsideALambdaReturnsFromTheLambda) {
  int calls = 0;
  const auto doubled = [&](int value) -> std::expected<int, Failure> {
    VV_TRY(box, boxed(value, &calls));
    return *box * 2;
  };
  std::vector<int> results;
  for (const int value : {3, -3, 5}) {
    const auto result = doubled(value);
    results.push_back(result ? *result : -1);
  }
  EXPECT_EQ(results, (std::vector<int>{6, -1, 10}));
  EXPECT_EQ(calls, 3);
}

std::expected<int, Failure> checked_half(int value) {
  if (value % 2 != 0) return std::unexpected(Failure{std::make_unique<std::string>("odd " + std::to_string(value))});
  return value / 2;
}

// Halves `value` in place and then `other` at `at`; stops at the first odd
// number, leaving the rest as it was.
std::expected<void, Failure> halve_both(int& value, std::vector<int>& other, size_t at) {
  VV_ASSIGN(value, checked_half(value));
  VV_ASSIGN(other[at], checked_half(other[at]));
  return {};
}

TEST(ErrorPropagationTest, AssignReadsTheTargetAndLeavesItOnFailure) {
  int value = 8;
  std::vector<int> other{0, 6};
  ASSERT_TRUE(halve_both(value, other, 1).has_value());
  EXPECT_EQ(value, 4);
  EXPECT_EQ(other[1], 3);

  const auto failed = halve_both(value, other, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(*failed.error().text, "odd 3");
  EXPECT_EQ(value, 2);     // the first step ran
  EXPECT_EQ(other[1], 3);  // the failed step assigned nothing

  value = 5;
  const auto first_failed = halve_both(value, other, 0);
  ASSERT_FALSE(first_failed.has_value());
  EXPECT_EQ(*first_failed.error().text, "odd 5");
  EXPECT_EQ(value, 5);
  EXPECT_EQ(other[0], 0);  // never reached
}

std::expected<void, Failure> step(bool fail, std::vector<std::string>& log, const std::string& name) {
  log.push_back(name);
  if (fail) return std::unexpected(Failure{std::make_unique<std::string>(name)});
  return {};
}

// Runs the steps in order; the value of the last is read and dropped.
std::expected<void, Wider> run(const std::vector<bool>& fails, std::vector<std::string>& log, bool guarded) {
  if (guarded)
    VV_CHECK(step(fails[0], log, "first"));
  else
    log.push_back("unguarded");
  VV_CHECK(step(fails[1], log, "second"));
  int calls = 0;
  VV_CHECK(boxed(fails[2] ? -1 : 1, &calls));
  log.push_back("done");
  return {};
}

TEST(ErrorPropagationTest, CheckStopsAtTheFirstFailureAndIsOneStatement) {
  std::vector<std::string> log;
  EXPECT_TRUE(run({false, false, false}, log, true).has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "done"}));

  log.clear();
  const auto second = run({false, true, false}, log, true);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(*second.error().text, "second");
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));

  log.clear();
  const auto valued = run({false, false, true}, log, false);
  ASSERT_FALSE(valued.has_value());
  EXPECT_EQ(*valued.error().text, "negative");
  EXPECT_EQ(log, (std::vector<std::string>{"unguarded", "second"}));
}

}  // namespace
}  // namespace vv
