/*
 * Tests the pieces of selectivity estimation: the standard normal quantile, the way cells are
 * turned into doubles, and the recasting of literals to a sample's type. They also test
 * estimate_selectivity_with_cube_root, which the cases show counting matching samples exactly
 * below kExactSampleLimit samples and otherwise using fixed shares or a PercentileEstimator fitted
 * to the samples. The estimate helper expects success, and failure returns the error text. The
 * last tests inspect the fitted model's statistics, its skewed variants and its percentile cache
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "sql/planner/selectivity.h"
#include "table/utils/name_hash.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;

// Every condition tests this one column c. Only the samples vary from case to case.
const ColumnRef kC = ColumnRef::name("c");
const ColumnValue kNull = Null{};

// Both ends are included, so integers(0, 449) yields 450 values and integers(1, 3) yields 1, 2 and
// 3.
std::vector<ColumnValue> integers(int64_t from, int64_t to) {
  std::vector<ColumnValue> values;
  for (int64_t v = from; v <= to; ++v) values.emplace_back(v);
  return values;
}

// A failed estimate is recorded and then returned as NaN. Because NaN is never near any number,
// the caller's EXPECT_NEAR also fails. The streamed error() is read only when the check fails,
// which is when there is an error to read.
double estimate(const Cond& condition, const std::vector<ColumnValue>& samples) {
  auto result = estimate_selectivity_with_cube_root(condition, samples);
  EXPECT_TRUE(result.has_value()) << condition.variant_form() << ": " << result.error().text();
  return result.value_or(std::numeric_limits<double>::quiet_NaN());
}

// A success is rendered as "estimate " plus std::to_string's six-decimal form, so an unexpected
// success still shows up as a visible mismatch with the expected error text.
std::string failure(const Cond& condition, const std::vector<ColumnValue>& samples) {
  auto result = estimate_selectivity_with_cube_root(condition, samples);
  return result ? "estimate " + std::to_string(*result) : result.error().text();
}

TEST(SelectivityTest, NormalQuantile) {
  const double inf = std::numeric_limits<double>::infinity();
  // The quantile returns exactly 0 at the median. Probabilities at or below 0 map to -infinity,
  // and those at or above 1 map to +infinity.
  EXPECT_EQ(standard_normal_quantile(0.5), 0.0);
  EXPECT_EQ(standard_normal_quantile(0.0), -inf);
  EXPECT_EQ(standard_normal_quantile(-1.0), -inf);
  EXPECT_EQ(standard_normal_quantile(1.0), inf);
  EXPECT_EQ(standard_normal_quantile(2.0), inf);
  // Published percentage points, from each branch of the approximation.
  const std::vector<std::pair<double, double>> points = {
      {0.975, 1.959963984540054},  {0.9, 1.2815515655446004},   {0.6, 0.2533471031357997},
      {0.001, -3.090232306167813}, {1e-10, -6.361340902404056},
  };
  // The direct points must agree to 1e-12 relative to max(1, |z|). The mirrored point uses 1e-6,
  // because 1 - p is rounded in double; for p = 1e-10 that rounding is large compared with p
  // itself.
  for (const auto& [p, z] : points) {
    EXPECT_NEAR(standard_normal_quantile(p), z, 1e-12 * std::max(1.0, std::fabs(z))) << p;
    EXPECT_NEAR(standard_normal_quantile(1 - p), -z, 1e-6 * std::max(1.0, std::fabs(z))) << p;
  }
  // Far below the smallest tabulated point, the result must stay finite and fall beyond -37.
  EXPECT_TRUE(std::isfinite(standard_normal_quantile(1e-300)));
  EXPECT_LT(standard_normal_quantile(1e-300), -37.0);
  // The bisection relies on a strictly rising model.
  double previous = -inf;
  // Checks 9999 evenly spaced probabilities, 0.0001 to 0.9999. Each quantile must be strictly
  // above the previous one.
  for (int step = 1; step < 10000; ++step) {
    const double z = standard_normal_quantile(step / 10000.0);
    EXPECT_GT(z, previous) << step;
    previous = z;
  }
}

TEST(SelectivityTest, ValuesAsNumbers) {
  EXPECT_EQ(column_value_to_f64(ColumnValue(int64_t{-3})), -3.0);
  // UINT64 max cannot be represented exactly as a double and rounds to 2^64, the value given here.
  EXPECT_EQ(column_value_to_f64(ColumnValue(uint64_t{18446744073709551615ULL})), 18446744073709551616.0);
  EXPECT_EQ(column_value_to_f64(ColumnValue(2.5)), 2.5);
  // Null converts to NaN. The test checks this with isnan because NaN never compares equal to
  // itself.
  EXPECT_TRUE(std::isnan(column_value_to_f64(kNull)));
  // Texts that read as decimal numbers.
  const std::vector<std::pair<std::string, double>> numbers = {
      {"1e3", 1000.0},
      {"-2.5", -2.5},
      {"+.5", 0.5},
      {"7.", 7.0},
      {"1E-2", 0.01},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
  };
  // Covers the decimal forms the conversion accepts: a leading + or -, a missing integer or
  // fraction digit, either exponent letter, infinities, and exponents that overflow to infinity or
  // underflow to 0.
  for (const auto& [text, number] : numbers) EXPECT_EQ(column_value_to_f64(ColumnValue(text)), number) << text;
  EXPECT_TRUE(std::isnan(column_value_to_f64(ColumnValue(std::string("NaN")))));
  // Any other text: SipHash-1-3 of its bytes and 0xFF, modulo 1,000,000;
  // "abc" hashes to 17224545590736200989.
  EXPECT_EQ(column_value_to_f64(ColumnValue(std::string("abc"))), 200989.0);
  // Texts that are not decimal numbers take the hash path. This includes surrounding spaces, hex,
  // a bare dot or exponent, the empty text and a comma. Each result must be a whole number in [0,
  // 1,000,000).
  for (const std::string text : {" 1", "1 ", "0x10", "e5", ".", "1e", "--1", "nan(1)", "", "1,5"}) {
    const double hashed = column_value_to_f64(ColumnValue(text));
    EXPECT_TRUE(hashed >= 0 && hashed < 1e6 && hashed == std::floor(hashed)) << text;
  }
  // Only inequality with "abc"'s result is checked for the neighbouring text, not a particular
  // value.
  EXPECT_NE(column_value_to_f64(ColumnValue(std::string("abd"))), 200989.0);
}

// Each tuple is a literal, a sample giving the target type, and the expected recast. Doubles
// become Int64 by truncating toward zero (2.9 gives 2, -2.9 gives -2), NaN gives 0, and ±1e30
// saturate at Int64's limits. A text becomes its name_hash against UINT64 but stays a text against
// Int64. A negative Int64 stays Int64 against UINT64, and Null stays Null.
TEST(SelectivityTest, RecastingTowardsTheSample) {
  const std::vector<std::tuple<ColumnValue, ColumnValue, ColumnValue>> cases = {
      {ColumnValue(2.9), ColumnValue(int64_t{0}), ColumnValue(int64_t{2})},
      {ColumnValue(-2.9), ColumnValue(int64_t{0}), ColumnValue(int64_t{-2})},
      {ColumnValue(std::nan("")), ColumnValue(int64_t{0}), ColumnValue(int64_t{0})},
      {ColumnValue(1e30), ColumnValue(int64_t{0}), ColumnValue(std::numeric_limits<int64_t>::max())},
      {ColumnValue(-1e30), ColumnValue(int64_t{0}), ColumnValue(std::numeric_limits<int64_t>::min())},
      {ColumnValue(std::string("x")), ColumnValue(uint64_t{0}), ColumnValue(name_hash("x"))},
      {ColumnValue(int64_t{5}), ColumnValue(0.0), ColumnValue(5.0)},
      {ColumnValue(int64_t{5}), ColumnValue(uint64_t{0}), ColumnValue(uint64_t{5})},
      {ColumnValue(int64_t{-5}), ColumnValue(uint64_t{0}), ColumnValue(int64_t{-5})},
      {ColumnValue(std::string("x")), ColumnValue(int64_t{0}), ColumnValue(std::string("x"))},
      {kNull, ColumnValue(int64_t{0}), kNull},
  };
  for (const auto& [literal, sample, expected] : cases) {
    const ColumnValue recast = coerce_value_to_match(literal, sample);
    // The index check requires the same variant alternative. The equality check also accepts two
    // Nulls through is_null, without relying on how == treats them.
    EXPECT_EQ(recast.index(), expected.index()) << literal.variant_form();
    EXPECT_TRUE(recast == expected || (recast.is_null() && expected.is_null())) << literal.variant_form();
  }
}

TEST(SelectivityTest, ExactCountBelowOneHundredSamples) {
  // Only 5.0 of the three floats equals 5. That gives 1 of 3 samples, 100/3 percent for = and
  // 200/3 for !=.
  const std::vector<ColumnValue> floats = {ColumnValue(5.0), ColumnValue(4.0), ColumnValue(5.0000001)};
  // Four samples, one of them Null, so each matching sample adds 25 percent. In the IN case only y
  // matches; the Null in the list adds nothing.
  const std::vector<ColumnValue> hashes = {ColumnValue(name_hash("x")), ColumnValue(name_hash("y")), kNull,
                                           ColumnValue(uint64_t{3})};
  const std::vector<ColumnValue> texts = {ColumnValue(std::string("abc")), ColumnValue(std::string("xabcx")),
                                          ColumnValue(std::string("ab")), kNull};
  const std::vector<ColumnValue> nulls = {kNull, kNull};
  const std::vector<ColumnValue> one_two_three = integers(1, 3);
  const std::vector<ColumnValue> with_null = {kNull, ColumnValue(int64_t{1}), ColumnValue(int64_t{2})};
  struct Case {
    Cond condition;
    const std::vector<ColumnValue>* samples;
    double expected;
  };
  // The cases point at the sample vectors declared above, which stay alive until the loop below
  // ends.
  const std::vector<Case> cases = {
      // An integer literal meets Float64 samples as a double, within the epsilon.
      {Cond::equal(kC, ColumnValue(int64_t{5})), &floats, 100.0 / 3},
      {Cond::not_equal(kC, ColumnValue(int64_t{5})), &floats, 200.0 / 3},
      // Over UInt64 samples a negative literal stays Int64 and meets nothing.
      {Cond::equal(kC, ColumnValue(int64_t{-3})), &hashes, 0.0},
      // Name hashes are large numbers: x and y hash far above 3.
      {Cond::greater_equal(kC, ColumnValue(int64_t{3})), &hashes, 75.0},
      // A text meets a "STRING" column's samples as its name hash.
      {Cond::equal(kC, ColumnValue(std::string("x"))), &hashes, 25.0},
      {Cond::in(kC, {ColumnValue(std::string("y")), ColumnValue(std::string("zz")), kNull}), &hashes, 25.0},
      {Cond::is_null(kC), &hashes, 25.0},
      {Cond::is_not_null(kC), &hashes, 75.0},
      // Only Null samples: literals are used as they are.
      {Cond::is_null(kC), &nulls, 100.0},
      {Cond::equal(kC, ColumnValue(int64_t{1})), &nulls, 0.0},
      {Cond::equal(kC, kNull), &nulls, 100.0},
      {Cond::not_equal(kC, ColumnValue(int64_t{1})), &nulls, 0.0},
      // The count leaves the upper bound out.
      {Cond::range(kC, ColumnValue(int64_t{1}), ColumnValue(int64_t{3})), &one_two_three, 200.0 / 3},
      {Cond::less(kC, ColumnValue(2.5)), &one_two_three, 100.0 / 3},  // 2.5 truncates to 2
      {Cond::in(kC, {kNull, ColumnValue(int64_t{1})}), &with_null, 100.0 / 3},
      {Cond::in(kC, {}), &with_null, 0.0},
      {Cond::all(), &with_null, 100.0},
      // Patterns: '%' only at either end; '_' is an ordinary character.
      {Cond::like(kC, "%"), &texts, 75.0},
      {Cond::like(kC, "%%"), &texts, 75.0},
      {Cond::like(kC, "%bc%"), &texts, 50.0},
      {Cond::like(kC, "ab%"), &texts, 50.0},
      {Cond::like(kC, "%bc"), &texts, 25.0},
      {Cond::like(kC, "ab"), &texts, 25.0},
      {Cond::like(kC, "a_c"), &texts, 0.0},
      {Cond::like(kC, "a%c"), &texts, 0.0},
      {Cond::like(kC, ""), &texts, 0.0},
      {Cond::less(kC, ColumnValue(std::string("abd"))), &texts, 50.0},
  };
  // The exact counts are compared to 1e-9, enough to tell apart neighbouring thirds and quarters.
  for (const Case& c : cases)
    EXPECT_NEAR(estimate(c.condition, *c.samples), c.expected, 1e-9) << c.condition.variant_form();

  // In the counting mode, ILike and NotIn are refused as unsupported, and the message quotes the
  // condition's variant form. Not and And are refused as composite, even with an empty And.
  EXPECT_EQ(failure(Cond::ilike(kC, "x"), one_two_three),
            "Parse error: Unsupported condition type in selectivity calculation: ILike(Name(\"c\"), \"x\")");
  EXPECT_EQ(failure(Cond::not_in(kC, {ColumnValue(int64_t{1})}), one_two_three),
            "Parse error: Unsupported condition type in selectivity calculation: NotIn(Name(\"c\"), [Int64(1)])");
  EXPECT_EQ(failure(Cond::not_of(Cond::is_null(kC)), one_two_three),
            "Parse error: Composite conditions not supported in exact selectivity calculation");
  EXPECT_EQ(failure(Cond::and_of({}), one_two_three),
            "Parse error: Composite conditions not supported in exact selectivity calculation");
}

TEST(SelectivityTest, NinetyNineSamplesAreCountedOneHundredModelled) {
  // The expected values switch on kExactSampleLimit, so 99 and 100 fall on opposite sides only
  // while the limit lies above 99 and at or below 100.
  for (const size_t n : {size_t{99}, size_t{100}}) {
    const std::vector<ColumnValue> samples(n, ColumnValue(std::string("abc")));
    // Counting finds every sample; the model gives an exact pattern 5.
    EXPECT_EQ(estimate(Cond::like(kC, "abc"), samples), n < kExactSampleLimit ? 100.0 : 5.0) << n;
    // The composite refusal is the count's; the model gives 50.
    auto composite = estimate_selectivity_with_cube_root(Cond::or_of({}), samples);
    // The empty Or gives an error where the samples are counted and a value where they are
    // modelled.
    EXPECT_EQ(composite.has_value(), n >= kExactSampleLimit) << n;
  }
}

// 450 samples, 0 to 449, lie beyond the exact-count limit, so these shares come from the fitted
// model or from fixed shares. They are checked to within 0.01 percent.
TEST(SelectivityTest, StatisticalEstimate) {
  const std::vector<ColumnValue> samples = integers(0, 449);
  struct Case {
    Cond condition;
    double expected;
  };
  const std::vector<Case> cases = {
      {Cond::less(kC, ColumnValue(int64_t{225})), 50.1495},
      {Cond::equal(kC, ColumnValue(int64_t{100})), 0.1770},
      {Cond::range(kC, ColumnValue(int64_t{100}), ColumnValue(int64_t{110})), 2.0081},
      // At or below the minimum: every row, plus the inclusive 0.1.
      {Cond::greater_equal(kC, ColumnValue(int64_t{0})), 100.1},
      {Cond::greater_equal(kC, ColumnValue(int64_t{-7})), 100.1},
      {Cond::greater(kC, ColumnValue(int64_t{449})), 0.0},
      {Cond::less_equal(kC, ColumnValue(int64_t{449})), 100.1},
      // Only NotEqual and In are clamped.
      {Cond::not_equal(kC, ColumnValue(int64_t{100})), 100 - 0.1770},
      {Cond::in(kC, {ColumnValue(int64_t{100}), ColumnValue(int64_t{100})}), 2 * 0.1770},
      {Cond::in(kC, {}), 0.0},
      // Texts have fixed shares whatever the samples.
      {Cond::like(kC, "%abc%"), 25.0},
      {Cond::like(kC, "%"), 25.0},
      {Cond::like(kC, "abc%"), 10.0},
      {Cond::like(kC, "%abc"), 10.0},
      {Cond::like(kC, "abc"), 5.0},
      {Cond::like(kC, ""), 5.0},
      {Cond::is_null(kC), 50.0},
      {Cond::not_in(kC, {ColumnValue(int64_t{1})}), 50.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(estimate(c.condition, samples), c.expected, 0.01) << c.condition.variant_form();

  // A range whose lower bound equals or exceeds its upper bound is refused as "Invalid range".
  EXPECT_EQ(failure(Cond::range(kC, ColumnValue(int64_t{5}), ColumnValue(int64_t{5})), samples),
            "Parse error: Invalid range");
  EXPECT_EQ(failure(Cond::range(kC, ColumnValue(int64_t{6}), ColumnValue(int64_t{5})), samples),
            "Parse error: Invalid range");
  // A band around infinity is no range either.
  EXPECT_EQ(failure(Cond::equal(kC, ColumnValue(std::string("inf"))), samples), "Parse error: Invalid range");

  // IS NULL stays at 50 however many samples are null.
  std::vector<ColumnValue> mostly_null(400, kNull);
  // With 400 Nulls and a single 1, a count would give about 99.75 percent for IS NULL. The
  // expected 50 shows the share is fixed.
  mostly_null.emplace_back(int64_t{1});
  EXPECT_EQ(estimate(Cond::is_null(kC), mostly_null), 50.0);
}

TEST(SelectivityTest, ModelFit) {
  // Zero variance: skewness 0 and the normal model.
  const std::vector<double> constant(100, 7.0);
  // One hundred equal values give variance 0, and the fit reports skewness 0 instead of dividing
  // by a zero deviation.
  PercentileEstimator flat = PercentileEstimator::fit(constant);
  EXPECT_EQ(flat.stats->variance, 0.0);
  EXPECT_EQ(flat.stats->skewness, 0.0);
  EXPECT_FALSE(flat.is_skewed);
  EXPECT_EQ(estimate(Cond::equal(kC, ColumnValue(int64_t{7})), std::vector<ColumnValue>(100, ColumnValue(int64_t{7}))),
            100.0);

  // NaN values: the median sorts them last, min and max skip them, the sums
  // carry them, and every percentile still comes out.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> some_nan = {3, nan, 1, nan, 2};
  PercentileEstimator mixed = PercentileEstimator::fit(some_nan);
  // The sorted order is 1, 2, 3, NaN, NaN. The middle of five values is index 2, which gives the
  // median 3.
  EXPECT_EQ(mixed.stats->median, 3.0);
  EXPECT_EQ(mixed.stats->min, 1.0);
  EXPECT_EQ(mixed.stats->max, 3.0);
  EXPECT_TRUE(std::isnan(mixed.stats->mean));
  EXPECT_FALSE(mixed.is_skewed);
  auto percentile = mixed.get_percentile_for_value(2.0);
  ASSERT_TRUE(percentile.has_value());
  EXPECT_TRUE(*percentile >= 0 && *percentile <= 100);
  // Even indices are nulled and a NaN double is appended, giving 101 samples. The estimate is only
  // required to stay within [0, 100].
  std::vector<ColumnValue> half_null = integers(0, 99);
  for (size_t i = 0; i < 100; i += 2) half_null[i] = kNull;
  half_null.emplace_back(std::nan(""));
  const double share = estimate(Cond::less(kC, ColumnValue(int64_t{50})), half_null);
  EXPECT_TRUE(share >= 0 && share <= 100);
  PercentileEstimator only_nan = PercentileEstimator::fit(std::vector<double>(100, nan));
  // With no number to compare, min and max keep their starting values, +infinity and -infinity,
  // and the percentile for 5 still comes out as 0.
  EXPECT_EQ(only_nan.stats->min, std::numeric_limits<double>::infinity());
  EXPECT_EQ(only_nan.stats->max, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(only_nan.get_percentile_for_value(5.0).value(), 0.0);

  // Skewed positive values take the cube-root model, rising with the
  // percentile and held between the minimum and 1.5 x the maximum.
  std::vector<double> right_tail, left_tail;
  // The squares 1 to 40000 have a long right tail, so they skew positive. Subtracting them from
  // 40000 mirrors them into a negative skew.
  for (int i = 1; i <= 200; ++i) {
    right_tail.push_back(static_cast<double>(i) * i);
    left_tail.push_back(40000.0 - static_cast<double>(i) * i);
  }
  PercentileEstimator right = PercentileEstimator::fit(right_tail);
  EXPECT_GT(right.stats->skewness, 0.1);
  EXPECT_TRUE(right.is_skewed);
  EXPECT_EQ(right.cube_root_center, std::cbrt(right.stats->median));
  EXPECT_EQ(right.skew_factor, 1 + right.stats->skewness / 18);
  double previous = -std::numeric_limits<double>::infinity();
  // Percentiles 1 to 99 must not fall and must stay within [min, 1.5 × max].
  for (int p = 1; p < 100; ++p) {
    const double value = right.value_at_percentile(p);
    EXPECT_GE(value, previous) << p;
    EXPECT_GE(value, right.stats->min) << p;
    EXPECT_LE(value, 1.5 * right.stats->max) << p;
    previous = value;
  }
  // Negative skew reflects the values at three deviations above the median.
  PercentileEstimator left = PercentileEstimator::fit(left_tail);
  EXPECT_LT(left.stats->skewness, -0.1);
  EXPECT_TRUE(left.is_skewed);
  EXPECT_EQ(left.reflection_point, left.stats->median + 3 * left.stats->std);
  EXPECT_EQ(left.cube_root_center, std::cbrt(3 * left.stats->std));
  // For the reflected model the band is [0.5 × min, max], and monotony is not checked.
  for (int p = 1; p < 100; ++p) {
    const double value = left.value_at_percentile(p);
    EXPECT_GE(value, 0.5 * left.stats->min) << p;
    EXPECT_LE(value, left.stats->max) << p;
  }

  // A default-constructed estimator has no statistics, so value and range lookups both return an
  // error.
  PercentileEstimator empty;
  EXPECT_EQ(empty.get_percentile_for_value(1.0).error().text(), "Parse error: No statistics available");
  EXPECT_EQ(empty.get_percentile_for_range(1.0, 2.0).error().text(), "Parse error: No statistics available");
}

TEST(SelectivityTest, MidpointsShareTheCacheAcrossCalls) {
  std::vector<double> values;
  for (int i = 0; i < 450; ++i) values.push_back(i);
  // 450 values from 0 to 449. A single lookup may add at most 14 entries to percentile_cache.
  PercentileEstimator estimator = PercentileEstimator::fit(values);
  ASSERT_TRUE(estimator.get_percentile_for_value(100.0).has_value());
  const size_t after_one = estimator.percentile_cache.size();
  EXPECT_LE(after_one, 14u);
  // The same value again walks the same midpoints: nothing new is modelled.
  ASSERT_TRUE(estimator.get_percentile_for_value(100.0).has_value());
  EXPECT_EQ(estimator.percentile_cache.size(), after_one);
  // Every cached key must lie within [0, 10000].
  for (const auto& [key, value] : estimator.percentile_cache) {
    EXPECT_GE(key, 0);
    EXPECT_LE(key, 10000);
  }
}

}  // namespace
}  // namespace vv
