/*
 * Estimates what percentage of rows a one-column condition keeps, judged from sampled cells.
 * estimate_selectivity_with_cube_root sends small samples to exact_count. exact_count recasts the
 * literals towards the first non-null sample's variant and counts matches using its own equality,
 * order and pattern rules. Larger samples go to statistical_estimate, which turns every cell into
 * a double with column_value_to_f64 and fits a PercentileEstimator. That model is normal, or
 * cube-root when the values are skewed and the median is positive, and percentages are read off it
 * by bisecting over value_at_percentile, which caches each midpoint's value inside the estimator.
 */
#include "sql/planner/selectivity.h"

#include <locale.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "table/utils/error_propagation.h"
#include "table/utils/name_hash.h"

namespace vv {
namespace {

using Kind = UnifiedSearchCondition::Kind;

// The double's machine epsilon: Float64 samples this close count as equal.
constexpr double kEpsilon = 2.220446049250313e-16;
// The exponent 2/3 of the cube-root model's scale, as the double it is.
constexpr double kTwoThirds = 0.6666666666666666;

// ---- Texts as numbers ----

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  // Only the first argument is folded, and only ASCII capitals, so `lower` must already be lower
  // case: "INF" matches "inf", but "inf" does not match "INF".
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the text is a decimal number: an optional sign, then inf, infinity
// or nan in any case, or digits with an optional fraction (at least one digit
// in all) and an optional exponent. No spaces, no hexadecimal.
bool is_decimal_number(std::string_view text) {
  // A single sign is dropped first, so "-inf" and "+NaN" reach the word checks, while "--1" then
  // fails on the digit scan.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity") || equals_ignoring_case(text, "nan"))
    return true;
  // `digits` counts digits on both sides of the point, so ".5" and "5." pass while a lone "." is
  // refused.
  size_t i = 0, digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  // An exponent marker needs at least one digit after its optional sign: "1e" and "1e+" fail,
  // "1e-3" passes.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t exponent_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == exponent_start) return false;
  }
  // Any leftover character, such as a trailing space or an 'x' from a hex prefix, stops the scan
  // short of the end and rejects the text.
  return i == text.size();
}

// Reads a text that is_decimal_number accepted: nearest double, overflow to
// infinity and underflow to zero, whatever the process's locale.
double read_decimal(std::string_view text) {
  // The C locale is created on the first call and reused, so the decimal point read does not
  // follow the process's setlocale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a NUL-terminated buffer, which a string_view does not provide.
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// SipHash-1-3 with an all-zero key over the text's bytes followed by one
// byte 0xFF, the terminator that keeps "ab"+"c" and "a"+"bc" apart.
uint64_t text_hash(std::string_view text) {
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xFF));
  return sip_hash_1_3(bytes);
}

// ---- Exact count ----

// The count's own equality: one variant on both sides; doubles within the
// epsilon; Null equal to Null.
bool same(const ColumnValue& s, const ColumnValue& v) {
  // Differing variants are never equal, so a literal that could not be recast to the samples'
  // variant matches nothing.
  if (s.index() != v.index()) return false;
  switch (s.kind()) {
    case ColumnValue::Kind::Int64: return std::get<int64_t>(s) == std::get<int64_t>(v);
    case ColumnValue::Kind::UInt64: return std::get<uint64_t>(s) == std::get<uint64_t>(v);
    // The tolerance is absolute: 0.1 + 0.2 and 0.3 differ by about 5.6e-17, below kEpsilon, and so
    // count as equal.
    case ColumnValue::Kind::Float64: return std::fabs(std::get<double>(s) - std::get<double>(v)) < kEpsilon;
    case ColumnValue::Kind::String: return std::get<std::string>(s) == std::get<std::string>(v);
    // Two nulls are equal here, so Equal with a null literal counts the null samples.
    case ColumnValue::Kind::Null: return true;
  }
  return false;
}

// The count's own order: only two values of one variant other than Null are
// ordered (texts by bytes); NaN is unordered.
std::partial_ordering ordered(const ColumnValue& s, const ColumnValue& v) {
  // Mixed variants give unordered, and every comparison exact_count makes on an unordered result
  // is false.
  if (s.index() != v.index()) return std::partial_ordering::unordered;
  switch (s.kind()) {
    case ColumnValue::Kind::Int64: return std::get<int64_t>(s) <=> std::get<int64_t>(v);
    case ColumnValue::Kind::UInt64: return std::get<uint64_t>(s) <=> std::get<uint64_t>(v);
    // Doubles are ordered without the epsilon that same() uses, and a NaN on either side gives
    // unordered.
    case ColumnValue::Kind::Float64: return std::get<double>(s) <=> std::get<double>(v);
    case ColumnValue::Kind::String: return std::get<std::string>(s) <=> std::get<std::string>(v);
    // Null is never ordered, so the comparison and Range kinds never count null samples.
    case ColumnValue::Kind::Null: return std::partial_ordering::unordered;
  }
  return std::partial_ordering::unordered;
}

bool differs(const ColumnValue& s, const ColumnValue& v) {
  // NotEqual never counts a null on either side, but always counts non-null values of differing
  // variants, e.g. Int64 5 against a text literal.
  if (s.is_null() || v.is_null()) return false;
  if (s.index() != v.index()) return true;
  if (s.kind() == ColumnValue::Kind::Float64) return std::fabs(std::get<double>(s) - std::get<double>(v)) >= kEpsilon;
  return !same(s, v);
}

// The count's pattern rules: '%' means "any text" only at either end; '_'
// and an inner '%' are ordinary characters.
bool pattern_matches(std::string_view text, std::string_view pattern) {
  // A lone "%" matches every text, the empty one included.
  if (pattern == "%") return true;
  const bool leading = !pattern.empty() && pattern.front() == '%';
  // Requiring two characters keeps a lone "%" from being both the leading and the trailing
  // wildcard.
  const bool trailing = pattern.size() >= 2 && pattern.back() == '%';
  // With both ends wild the inner part is searched as a substring: "%ab%" matches "xaby", and "%%"
  // leaves an empty inner part that every text contains.
  if (leading && trailing) return text.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
  if (leading) return text.ends_with(pattern.substr(1));
  if (trailing) return text.starts_with(pattern.substr(0, pattern.size() - 1));
  // Without an end wildcard the pattern must equal the text, so "a_c" matches only "a_c" itself.
  return text == pattern;
}

// Counts the samples the condition keeps as a percentage of all samples, with null samples in the
// denominator: 3 matches out of 40 samples give 7.5.
std::expected<double, SqlError> exact_count(const UnifiedSearchCondition& condition,
                                            std::span<const ColumnValue> samples) {
  // Kinds that `counts` has no rule for are refused before any sample is read.
  switch (condition.kind) {
    case Kind::ILike:
    case Kind::StartsWith:
    case Kind::EndsWith:
    case Kind::Contains:
    case Kind::NotIn:
      return std::unexpected(
          SqlError::parse_error("Unsupported condition type in selectivity calculation: " + condition.variant_form()));
    case Kind::And:
    case Kind::Or:
    case Kind::Not:
      return std::unexpected(
          SqlError::parse_error("Composite conditions not supported in exact selectivity calculation"));
    default: break;
  }

  // Literals meet the samples in the variant of the first non-null one.
  const auto target = std::find_if(samples.begin(), samples.end(), [](const ColumnValue& s) { return !s.is_null(); });
  // When every sample is null, the literals stay as they are; otherwise a Float64 literal 2.7
  // against Int64 samples becomes 2.
  const auto recast = [&](const ColumnValue& value) {
    return target == samples.end() ? value : coerce_value_to_match(value, *target);
  };
  const ColumnValue value = recast(condition.value);
  // `high` matters only for Range; the other kinds get a null placeholder that `counts` does not
  // read.
  const ColumnValue high = condition.kind == Kind::Range ? recast(condition.high) : ColumnValue(Null{});
  // IN entries are recast once here rather than once per sample.
  std::vector<ColumnValue> list;
  if (condition.kind == Kind::In)
    for (const ColumnValue& entry : condition.values) list.push_back(recast(entry));

  const auto counts = [&](const ColumnValue& s) {
    switch (condition.kind) {
      case Kind::All: return true;
      case Kind::Equal: return same(s, value);
      case Kind::NotEqual: return differs(s, value);
      // The comparisons go through ordered(), so they count nothing across variants or against
      // nulls.
      case Kind::Greater: return ordered(s, value) > 0;
      case Kind::Less: return ordered(s, value) < 0;
      case Kind::GreaterEqual: return ordered(s, value) >= 0;
      case Kind::LessEqual: return ordered(s, value) <= 0;
      // The search includes the upper bound; the count leaves it out.
      case Kind::Range: return ordered(s, value) >= 0 && ordered(s, high) < 0;
      case Kind::IsNull: return s.is_null();
      case Kind::IsNotNull: return !s.is_null();
      case Kind::Like: {
        // Only String samples can satisfy LIKE, and the pattern text is used as written, without
        // recasting.
        const auto* text = std::get_if<std::string>(&s);
        return text && pattern_matches(*text, condition.text);
      }
      case Kind::In:
        // A null sample never satisfies IN, even though same() would pair it with a null entry.
        return !s.is_null() && std::any_of(list.begin(), list.end(), [&s](const ColumnValue& x) { return same(s, x); });
      default: return false;
    }
  };
  const auto count = std::count_if(samples.begin(), samples.end(), counts);
  return static_cast<double>(count) / static_cast<double>(samples.size()) * 100.0;
}

// ---- Statistical estimate ----

std::expected<double, SqlError> statistical_estimate(const UnifiedSearchCondition& condition,
                                                     std::span<const ColumnValue> samples) {
  // LIKE never reads the samples; it gets a fixed guess by wildcard placement. Unlike
  // pattern_matches, a lone "%" here counts as both ends and gives 25. Kinds not listed below get
  // 50.
  switch (condition.kind) {
    case Kind::Like: {
      const std::string& p = condition.text;
      const bool leading = !p.empty() && p.front() == '%';
      const bool trailing = !p.empty() && p.back() == '%';
      if (leading && trailing) return 25.0;
      if (leading || trailing) return 10.0;
      return 5.0;
    }
    case Kind::Equal:
    case Kind::NotEqual:
    case Kind::Greater:
    case Kind::Less:
    case Kind::GreaterEqual:
    case Kind::LessEqual:
    case Kind::Range:
    case Kind::In: break;
    default: return 50.0;
  }

  std::vector<double> values;
  values.reserve(samples.size());
  // Null samples become NaN here and carry into the mean and variance that fit computes.
  for (const ColumnValue& sample : samples) values.push_back(column_value_to_f64(sample));
  PercentileEstimator estimator = PercentileEstimator::fit(values);
  const SampleStatistics& stats = *estimator.stats;
  // Equality reads the model's share of a band around the value: a thousandth of the observed
  // span, but at least 0.001. For example, a span from 0 to 500 gives plus or minus 0.5.
  const double band = std::max((stats.max - stats.min) * 0.001, 0.001);
  const double v = column_value_to_f64(condition.value);
  const auto around = [&](double x) { return estimator.get_percentile_for_range(x - band, x + band); };

  switch (condition.kind) {
    case Kind::Equal: return around(v);
    case Kind::NotEqual: {
      // NotEqual is the complement of the Equal band, floored at zero.
      VV_TRY(inside, around(v));
      return std::max(100.0 - inside, 0.0);
    }
    case Kind::Greater:
    case Kind::GreaterEqual: {
      VV_TRY(below, estimator.get_percentile_for_value(v));
      // The 0.1 point added for the boundary can take the result past 100: x at the sample minimum
      // gives 100 - 0 + 0.1 = 100.1 for >=.
      return 100.0 - below + (condition.kind == Kind::GreaterEqual ? 0.1 : 0.0);
    }
    case Kind::Less:
    case Kind::LessEqual: {
      VV_TRY(below, estimator.get_percentile_for_value(v));
      return below + (condition.kind == Kind::LessEqual ? 0.1 : 0.0);
    }
    // The bounds are passed unchanged, so a high not above the value fails with "Invalid range".
    case Kind::Range: return estimator.get_percentile_for_range(v, column_value_to_f64(condition.high));
    // Only In reaches this branch: each entry's equality band is added, and the total is capped at
    // 100.
    default: {
      double total = 0;
      for (const ColumnValue& entry : condition.values) {
        VV_TRY(inside, around(column_value_to_f64(entry)));
        total += inside;
      }
      return std::min(total, 100.0);
    }
  }
}

}  // namespace

// Outside (0, 1) the result is infinite. Inside, one rational function of q = p - 0.5 covers the
// central region |q| <= 0.425. The tails use r = sqrt(-log(tail probability)), with one fit up to
// r = 5 and another beyond.
double standard_normal_quantile(double p) {
  if (p <= 0) return -std::numeric_limits<double>::infinity();
  if (p >= 1) return std::numeric_limits<double>::infinity();
  const double q = p - 0.5;
  if (std::fabs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q *
           (((((((2.5090809287301226727e+3 * r + 3.3430575583588128105e+4) * r + 6.7265770927008700853e+4) * r +
                4.5921953931549871457e+4) *
                   r +
               1.3731693765509461125e+4) *
                  r +
              1.9715909503065514427e+3) *
                 r +
             1.3314166789178437745e+2) *
                r +
            3.3871328727963666080e+0) /
           (((((((5.2264952788528545610e+3 * r + 2.8729085735721942674e+4) * r + 3.9307895800092710610e+4) * r +
                2.1213794301586595867e+4) *
                   r +
               5.3941960214247511077e+3) *
                  r +
              6.8718700749205790830e+2) *
                 r +
             4.2313330701600911252e+1) *
                r +
            1.0);
  }
  // The tail probability is the smaller of p and 1 - p, so one fit serves both tails and the sign
  // is restored from q at the end.
  double r = std::sqrt(-std::log(q < 0 ? p : 1.0 - p));
  double z;
  if (r <= 5.0) {
    r -= 1.6;
    z = (((((((7.74545014278341407640e-4 * r + 2.27238449892691845833e-2) * r + 2.41780725177450611770e-1) * r +
             1.27045825245236838258e+0) *
                r +
            3.64784832476320460504e+0) *
               r +
           5.76949722146069140550e+0) *
              r +
          4.63033784615654529590e+0) *
             r +
         1.42343711074968357734e+0) /
        (((((((1.05075007164441684324e-9 * r + 5.47593808499534494600e-4) * r + 1.51986665636164571966e-2) * r +
             1.48103976427480074590e-1) *
                r +
            6.89767334985100004550e-1) *
               r +
           1.67638483018380384940e+0) *
              r +
          2.05319162663775882187e+0) *
             r +
         1.0);
  } else {
    r -= 5.0;
    z = (((((((2.01033439929228813265e-7 * r + 2.71155556874348757815e-5) * r + 1.24266094738807843860e-3) * r +
             2.65321895265761230930e-2) *
                r +
            2.96560571828504891230e-1) *
               r +
           1.78482653991729133580e+0) *
              r +
          5.46378491116411436990e+0) *
             r +
         6.65790464350110377720e+0) /
        (((((((2.04426310338993978564e-15 * r + 1.42151175831644588870e-7) * r + 1.84631831751005468180e-5) * r +
             7.86869131145613259100e-4) *
                r +
            1.48753612908506148525e-2) *
               r +
           1.36929880922735805310e-1) *
              r +
          5.99832206555887937690e-1) *
             r +
         1.0);
  }
  return q < 0 ? -z : z;
}

// Expects at least three values: the variance divides by m - 1 and the skewness by (m - 1)(m - 2).
PercentileEstimator PercentileEstimator::fit(std::span<const double> values) {
  const double m = static_cast<double>(values.size());
  SampleStatistics s;
  double sum = 0;
  for (double x : values) sum += x;
  s.mean = sum / m;

  // NaN after every number, so that the sort has a strict weak order.
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
  // The median is the middle value for an odd count, else the mean of the two middle ones: {1, 2,
  // 9, 10} gives 5.5.
  const size_t half = sorted.size() / 2;
  s.median = sorted.size() % 2 == 1 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;

  double squares = 0;
  for (double x : values) squares += (x - s.mean) * (x - s.mean);
  s.variance = squares / (m - 1);
  s.std = std::sqrt(s.variance);
  // With an exactly zero variance, std is zero and the skewness stays 0 rather than dividing by
  // it.
  if (s.variance != 0) {
    double cubes = 0;
    for (double x : values) {
      const double d = (x - s.mean) / s.std;
      cubes += d * d * d;
    }
    // Adjusted sample skewness: m / ((m - 1)(m - 2)) times the sum of cubed standardised
    // deviations.
    s.skewness = m / ((m - 1) * (m - 2)) * cubes;
  }
  s.min = std::numeric_limits<double>::infinity();
  s.max = -std::numeric_limits<double>::infinity();
  for (double x : values) {
    if (std::isnan(x)) continue;
    s.min = std::min(s.min, x);
    s.max = std::max(s.max, x);
  }

  PercentileEstimator estimator;
  estimator.sample_count = values.size();
  // The cube-root model is used only for a positive median with |skewness| of at least 0.1.
  // Otherwise is_skewed stays false and the plain normal model median + z·std applies.
  if (s.median > 0 && std::fabs(s.skewness) >= 0.1) {
    if (s.skewness > 0) {
      // In cube-root space the model is centred on the median's cube root, with the scale std /
      // (3·median^(2/3)) from the derivative of x^(1/3), widened by 1 + skewness/18. For example,
      // median 8 and std 12 give centre 2 and scale 12 / (3·4) = 1.
      estimator.cube_root_center = std::cbrt(s.median);
      estimator.cube_root_scale = s.std / (3 * std::pow(s.median, kTwoThirds));
      estimator.skew_factor = 1 + s.skewness / 18;
      estimator.is_skewed = true;
    } else {
      // Negative skew: the model reflects the values at three deviations
      // above the median.
      estimator.reflection_point = s.median + 3 * s.std;
      // The distance from the reflection point down to the median is 3·std, and its cube root
      // becomes the centre.
      const double base = estimator.reflection_point - s.median;
      if (base > 0) {
        estimator.cube_root_center = std::cbrt(base);
        estimator.cube_root_scale = s.std / (3 * std::pow(base, kTwoThirds));
        estimator.skew_factor = 1 + s.skewness / 18;
        estimator.is_skewed = true;
      }
    }
  }
  estimator.stats = s;
  return estimator;
}

double PercentileEstimator::value_at_percentile(double p) const {
  const SampleStatistics& s = *stats;
  // The percentile becomes a standard normal z; without skew, p = 50 gives z = 0 and so the
  // median.
  const double z = standard_normal_quantile(p / 100);
  if (!is_skewed) return s.median + z * s.std;
  // In the skewed models z moves through cube-root space and is cubed back. Positive skew clamps
  // the value to [min, 1.5·max]; negative skew reflects it and clamps it to [0.5·min, max].
  const double t = cube_root_center + z * cube_root_scale * skew_factor;
  // fmin and fmax give the other operand for a NaN one.
  if (s.skewness > 0) return std::fmin(1.5 * s.max, std::fmax(s.min, t * t * t));
  return std::fmin(s.max, std::fmax(0.5 * s.min, reflection_point - t * t * t));
}

std::expected<double, SqlError> PercentileEstimator::get_percentile_for_value(double x) {
  if (!stats) return std::unexpected(SqlError::parse_error("No statistics available"));
  // Because the minimum is tested first, a sample where every value is equal gives 0 for x at that
  // value.
  if (stats->min >= x) return 0.0;
  if (x >= stats->max) return 100.0;
  // Bisection halves [0, 100] while it is at least 0.01 wide, which takes 14 steps (100 / 2^14 is
  // about 0.006), and returns the midpoint of the last interval.
  double lo = 0, hi = 100;
  while (hi - lo >= 0.01) {
    const double mid = (lo + hi) * 0.5;
    // The key is the midpoint in hundredths, truncated: the first step's mid 50 gives key 5000,
    // and mid 37.5 gives 3750.
    const auto key = static_cast<int32_t>(mid * 100);
    auto [entry, fresh] = percentile_cache.try_emplace(key, 0.0);
    if (fresh) entry->second = value_at_percentile(mid);
    // A target above the modelled value moves the lower end up; otherwise the upper end comes
    // down.
    if (x > entry->second)
      lo = mid;
    else
      hi = mid;
  }
  return (lo + hi) / 2;
}

std::expected<double, SqlError> PercentileEstimator::get_percentile_for_range(double low, double high) {
  if (low >= high) return std::unexpected(SqlError::parse_error("Invalid range"));
  // Each bound is bisected separately, and the two share the cache.
  VV_TRY(from, get_percentile_for_value(low));
  VV_TRY(to, get_percentile_for_value(high));
  return to - from;
}

double column_value_to_f64(const ColumnValue& value) {
  switch (value.kind()) {
    case ColumnValue::Kind::Int64: return static_cast<double>(std::get<int64_t>(value));
    // UInt64 values above 2^53 round to the nearest double.
    case ColumnValue::Kind::UInt64: return static_cast<double>(std::get<uint64_t>(value));
    case ColumnValue::Kind::Float64: return std::get<double>(value);
    case ColumnValue::Kind::Null: return std::numeric_limits<double>::quiet_NaN();
    case ColumnValue::Kind::String: {
      const std::string& text = std::get<std::string>(value);
      if (is_decimal_number(text)) return read_decimal(text);
      // A non-numeric text lands on a hash in [0, 999999], so its place among numbers has nothing
      // to do with its text order.
      return static_cast<double>(text_hash(text) % 1'000'000);
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

ColumnValue coerce_value_to_match(const ColumnValue& value, const ColumnValue& sample) {
  // Only the four pairs tested below change the value; for example, Float64 -3.9 towards Int64
  // gives -3, since the cast truncates towards zero.
  if (value.kind() == ColumnValue::Kind::Float64 && sample.kind() == ColumnValue::Kind::Int64) {
    const double f = std::get<double>(value);
    if (std::isnan(f)) return ColumnValue(int64_t{0});
    // 2^63 is the first double past the signed range.
    if (f >= 9223372036854775808.0) return ColumnValue(std::numeric_limits<int64_t>::max());
    // -2^63 itself fits in the signed range and goes through the cast.
    if (f < -9223372036854775808.0) return ColumnValue(std::numeric_limits<int64_t>::min());
    return ColumnValue(static_cast<int64_t>(f));
  }
  if (value.kind() == ColumnValue::Kind::String && sample.kind() == ColumnValue::Kind::UInt64)
    return ColumnValue(name_hash(std::get<std::string>(value)));
  if (value.kind() == ColumnValue::Kind::Int64 && sample.kind() == ColumnValue::Kind::Float64)
    return ColumnValue(static_cast<double>(std::get<int64_t>(value)));
  // A negative Int64 stays Int64 against a UInt64 sample, so same() matches it to nothing and
  // ordered() finds it unordered.
  if (value.kind() == ColumnValue::Kind::Int64 && sample.kind() == ColumnValue::Kind::UInt64 &&
      std::get<int64_t>(value) >= 0)
    return ColumnValue(static_cast<uint64_t>(std::get<int64_t>(value)));
  return value;
}

std::expected<double, SqlError> estimate_selectivity_with_cube_root(const UnifiedSearchCondition& condition,
                                                                    std::span<const ColumnValue> samples) {
  // The split falls at kExactSampleLimit: 99 samples are counted one by one, while 100 are
  // modelled.
  if (samples.size() < kExactSampleLimit) return exact_count(condition, samples);
  return statistical_estimate(condition, samples);
}

}  // namespace vv
