#pragma once
// Selectivity estimation: which percentage (0 to 100) of a table's rows a
// simple condition on one column is expected to keep, judged from a random
// sample of that column's cells. The optimiser reads it only to decide which
// join conditions are worth evaluating inside a table scan, so an estimate
// steers the work done, never the rows returned.
//
// Fewer than kExactSampleLimit samples are counted one by one. From that size
// on the samples are turned into numbers and summarised, a value model is
// fitted (normal, or cube-root when the values are clearly skewed and the
// median is positive) and percentages are read off the model by bisection.
//
// Pure computation on the caller's thread: an estimator and its cache belong
// to one estimate and are dropped with it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "sql/error.h"
#include "table/utils/datatypes.h"
#include "view/operations/search_condition.h"

namespace vv {

// Below this many samples the estimate is an exact count over the samples.
inline constexpr size_t kExactSampleLimit = 100;

// The quantile of the standard normal distribution (Wichura's algorithm
// AS 241, about 16 correct digits): -infinity for p <= 0, +infinity for
// p >= 1, exactly 0 at 0.5, rising with p.
double standard_normal_quantile(double p);

// The summary of the sampled values. NaN values (null cells, stored NaN)
// carry through the sums; min and max skip them (+inf and -inf when every
// value is NaN); the median sorts them after every number.
struct SampleStatistics {
  double mean = 0;
  double median = 0;
  double variance = 0;  // sample variance, divided by count - 1
  double std = 0;
  double skewness = 0;  // 0 when the variance is exactly 0
  double min = 0;
  double max = 0;
};

// The fitted value model and its bisecting percentile reader. The cache maps
// a bisection midpoint, in hundredths of a percentile point, to the modelled
// value there; midpoints with the same key share the first one's value for
// the life of the estimator.
struct PercentileEstimator {
  std::optional<SampleStatistics> stats;  // none: nothing to read percentiles from
  std::unordered_map<int32_t, double> percentile_cache;
  uint64_t sample_count = 0;
  double cube_root_center = 0;
  double cube_root_scale = 0;
  double skew_factor = 0;
  double reflection_point = 0;
  bool is_skewed = false;

  // Summarises the values (at least three of them) and runs the skew test.
  static PercentileEstimator fit(std::span<const double> values);

  // The modelled value at percentile p, 0 < p < 100.
  double value_at_percentile(double p) const;
  // The percentile at which the model reaches x: 0 at or below the minimum,
  // 100 at or above the maximum, else bisected to a width below 0.01.
  // ParseError "No statistics available" without statistics.
  std::expected<double, SqlError> get_percentile_for_value(double x);
  // P(high) - P(low), low first; ParseError "Invalid range" when low >= high.
  std::expected<double, SqlError> get_percentile_for_range(double low, double high);
};

// A cell value as a number: numbers as doubles, Null as NaN, a text read as a
// decimal number (inf, infinity and nan in any case included), else its
// SipHash-1-3 (zero key, the bytes then 0xFF) modulo 1,000,000.
double column_value_to_f64(const ColumnValue& value);

// A literal recast towards the variant of a sampled cell, for the exact
// count: Float64 towards Int64 truncates (NaN gives 0, saturating); a text
// towards UInt64 becomes its name hash (how a "STRING" column holds it);
// Int64 towards Float64 becomes a double; a non-negative Int64 towards
// UInt64 becomes unsigned. Every other pair is left as it is.
ColumnValue coerce_value_to_match(const ColumnValue& value, const ColumnValue& sample);

// The estimated percentage of rows satisfying the condition, from a
// non-empty sample. The exact count refuses ILike, StartsWith, EndsWith,
// Contains and NotIn ("Unsupported condition type in selectivity
// calculation: {variant form}") and And, Or and Not ("Composite conditions
// not supported in exact selectivity calculation"); the statistical estimate
// gives 50 for every kind it does not model, and fails only where a range is
// empty ("Invalid range").
std::expected<double, SqlError> estimate_selectivity_with_cube_root(const UnifiedSearchCondition& condition,
                                                                    std::span<const ColumnValue> samples);

}  // namespace vv
