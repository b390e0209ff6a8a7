/*
 * Tests the ColumnValue operations of datatypes.h. partial_cmp compares across variants, parsing
 * text as a number when the other side is numeric. eq and contains_value compare only within one
 * variant. ColumnValueHash agrees with ColumnValueEq so values can key unordered sets.
 * variant_form renders a debug text. total_cmp gives the order every sort uses. Each case table is
 * checked entry by entry, and comparisons in both directions.
 */
#include "table/utils/datatypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <unordered_set>

namespace vv {
namespace {

using namespace std::string_literals;
using PO = std::partial_ordering;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Turns an ordering into text so a failed EXPECT_STREQ shows which ordering came out.
const char* name(PO order) {
  if (order == PO::less) return "Less";
  if (order == PO::greater) return "Greater";
  if (order == PO::equivalent) return "Equal";
  return "Unordered";
}

struct CmpCase {
  ColumnValue left;
  ColumnValue right;
  PO expected;
};

TEST(ColumnValueTest, PartialCmpFollowsTheValueOrderAndIsSymmetric) {
  // Text against an integer must be a whole decimal with an optional sign, no spaces, fraction or
  // exponent, and within the integer type's range. A minus sign never matches UInt64, not even
  // "-0". Text against a float also takes exponents, "1.", ".5" and infinities, while overflow
  // becomes infinity and underflow becomes zero. Null is below everything, even NaN. Int64 2^53+1
  // and double 2^53 count as equivalent here, though the total order below separates them.
  const std::vector<CmpCase> cases = {
      {int64_t{-1}, uint64_t{0}, PO::less},
      {int64_t{7}, uint64_t{7}, PO::equivalent},
      {int64_t{-9}, int64_t{3}, PO::less},
      {uint64_t{1} << 63, uint64_t{5}, PO::greater},
      {"42"s, int64_t{42}, PO::equivalent},
      {" 42"s, int64_t{42}, PO::unordered},
      {"42 "s, int64_t{42}, PO::unordered},
      {"+42"s, int64_t{41}, PO::greater},
      {"-3"s, uint64_t{1}, PO::unordered},
      {"-0"s, uint64_t{0}, PO::unordered},
      {"+3"s, uint64_t{3}, PO::equivalent},
      {"1.0"s, int64_t{1}, PO::unordered},
      {"1e3"s, int64_t{1000}, PO::unordered},
      {""s, int64_t{0}, PO::unordered},
      {"-"s, int64_t{0}, PO::unordered},
      {"9223372036854775808"s, int64_t{0}, PO::unordered},
      {"-9223372036854775808"s, int64_t{std::numeric_limits<int64_t>::min()}, PO::equivalent},
      {"18446744073709551615"s, uint64_t{std::numeric_limits<uint64_t>::max()}, PO::equivalent},
      {"18446744073709551616"s, uint64_t{0}, PO::unordered},
      {"abc"s, 1.0, PO::unordered},
      {"1e2"s, 100.0, PO::equivalent},
      {"1."s, 1.0, PO::equivalent},
      {".5"s, 0.5, PO::equivalent},
      {"."s, 0.5, PO::unordered},
      {"1e"s, 1.0, PO::unordered},
      {"INF"s, 1.0, PO::greater},
      {"-Infinity"s, -1e308, PO::less},
      {"nan"s, 1.0, PO::unordered},
      {"1e999"s, 1e308, PO::greater},
      {"-1e999"s, -1e308, PO::less},
      {"1e-999"s, 0.0, PO::equivalent},
      {"a"s, "ab"s, PO::less},
      {"b"s, "ab"s, PO::greater},
      {""s, ""s, PO::equivalent},
      {"\xc3\xa9"s, "z"s, PO::greater},  // bytes compare unsigned
      {Null{}, Null{}, PO::equivalent},
      {Null{}, kNaN, PO::less},
      {Null{}, ""s, PO::less},
      {kNaN, kNaN, PO::unordered},
      {-0.0, 0.0, PO::equivalent},
      {int64_t{(1LL << 53) + 1}, std::ldexp(1.0, 53), PO::equivalent},
      {uint64_t{3}, 2.5, PO::greater},
      {int64_t{1}, kNaN, PO::unordered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.variant_form() + " vs " + c.right.variant_form());
    EXPECT_STREQ(name(partial_cmp(c.left, c.right)), name(c.expected));
    // 0 <=> c.expected swaps less and greater and leaves equivalent and unordered as they are, so
    // this checks symmetry.
    EXPECT_STREQ(name(partial_cmp(c.right, c.left)), name(0 <=> c.expected));
  }
}

TEST(ColumnValueTest, EqualityIsPerVariant) {
  // Unlike partial_cmp, which finds Int64 7 and UInt64 7 equivalent, eq is false across variants.
  EXPECT_FALSE(eq(int64_t{1}, uint64_t{1}));
  EXPECT_FALSE(eq(int64_t{1}, 1.0));
  EXPECT_FALSE(eq(int64_t{1}, "1"s));
  EXPECT_TRUE(eq(int64_t{1}, int64_t{1}));
  EXPECT_TRUE(eq(Null{}, Null{}));
  EXPECT_TRUE(eq(0.0, -0.0));
  EXPECT_FALSE(eq(kNaN, kNaN));
  EXPECT_TRUE(eq("a\0b"s, "a\0b"s));
  EXPECT_FALSE(eq("a\0b"s, "a\0c"s));

  // contains_value follows eq, so Null is found and NaN is not.
  const std::vector<ColumnValue> with_null = {int64_t{1}, Null{}};
  const std::vector<ColumnValue> without_null = {int64_t{1}, "x"s};
  EXPECT_TRUE(contains_value(with_null, Null{}));
  EXPECT_FALSE(contains_value(without_null, Null{}));
  EXPECT_FALSE(contains_value({kNaN}, kNaN));
  EXPECT_TRUE(values_eq(with_null, {int64_t{1}, Null{}}));
  EXPECT_FALSE(values_eq(with_null, {int64_t{1}}));
}

TEST(ColumnValueTest, EqualValuesHashAlike) {
  const ColumnValueHash hash;
  // Hashes must agree with eq, so 0.0 and -0.0 hash alike. Equal numbers of different variants
  // hash apart here.
  EXPECT_EQ(hash(ColumnValue(0.0)), hash(ColumnValue(-0.0)));
  EXPECT_EQ(hash(ColumnValue("abc"s)), hash(ColumnValue("abc"s)));
  EXPECT_EQ(hash(ColumnValue(Null{})), hash(ColumnValue(Null{})));
  EXPECT_NE(hash(ColumnValue(int64_t{1})), hash(ColumnValue(uint64_t{1})));
  EXPECT_NE(hash(ColumnValue("ab"s)), hash(ColumnValue("ab\0"s)));
  // A list feeds its length, so ["a", "b"] and ["ab"] differ.
  EXPECT_NE(hash(std::vector<ColumnValue>{"a"s, "b"s}), hash(std::vector<ColumnValue>{"ab"s}));
  // -0.0 inside a list hashes like 0.0, just as it does alone.
  EXPECT_EQ(hash(std::vector<ColumnValue>{0.0, int64_t{3}}), hash(std::vector<ColumnValue>{-0.0, int64_t{3}}));

  // The set uses ColumnValueEq. -0.0 duplicates 0.0, each NaN is a new key, and Int64 0 differs
  // from Float64 0.0 by variant.
  std::unordered_set<ColumnValue, ColumnValueHash, ColumnValueEq> set;
  EXPECT_TRUE(set.insert(0.0).second);
  EXPECT_FALSE(set.insert(-0.0).second);
  EXPECT_TRUE(set.insert(kNaN).second);
  EXPECT_TRUE(set.insert(kNaN).second);  // NaN equals nothing
  EXPECT_TRUE(set.insert(int64_t{0}).second);
}

TEST(ColumnValueTest, VariantForms) {
  const std::vector<std::pair<ColumnValue, std::string>> cases = {
      {int64_t{-5}, "Int64(-5)"},
      {uint64_t{18446744073709551615ULL}, "UInt64(18446744073709551615)"},
      {Null{}, "Null"},
      {1.0, "Float64(1.0)"},
      {100000000.0, "Float64(100000000.0)"},
      {0.00001, "Float64(1e-5)"},
      {0.0001, "Float64(0.0001)"},
      {1e16, "Float64(1e16)"},
      {9999999999999998.0, "Float64(9999999999999998.0)"},
      {123.456, "Float64(123.456)"},
      {-2.5e20, "Float64(-2.5e20)"},
      {1.5e-5, "Float64(1.5e-5)"},
      {1e-7, "Float64(1e-7)"},
      {0.1 + 0.2, "Float64(0.30000000000000004)"},
      {-0.0, "Float64(-0.0)"},
      {0.0, "Float64(0.0)"},
      {kNaN, "Float64(NaN)"},
      {kInf, "Float64(inf)"},
      {-kInf, "Float64(-inf)"},
      {std::numeric_limits<double>::denorm_min(), "Float64(5e-324)"},
      {"abc"s, "String(\"abc\")"},
      {"a\tb"s, "String(\"a\\tb\")"},
      {"q\"b\\s"s, "String(\"q\\\"b\\\\s\")"},
      {"n\0l\r\n"s, "String(\"n\\0l\\r\\n\")"},
      {"del\x7f"s, "String(\"del\\u{7f}\")"},
      {"it's"s, "String(\"it's\")"},
      {"\xc3\xa9t\xc3\xa9"s, "String(\"\xc3\xa9t\xc3\xa9\")"},  // é stands as it is
      {"e\xcc\x81"s, "String(\"e\\u{301}\")"},                  // combining acute accent
      {"a\xc2\xa0"
       "b"s,
       "String(\"a\\u{a0}b\")"},                              // no-break space
      {"\xe2\x80\x8b"s, "String(\"\\u{200b}\")"},             // zero width space (Cf)
      {"\xe2\x80\xa8"s, "String(\"\\u{2028}\")"},             // line separator
      {"\xef\xbf\xbf"s, "String(\"\\u{ffff}\")"},             // noncharacter, unassigned
      {"\xf0\x9f\x98\x80"s, "String(\"\xf0\x9f\x98\x80\")"},  // emoji stands
      {"\xff"s, "String(\"\\x{ff}\")"},                       // not UTF-8
  };
  for (const auto& [value, form] : cases) EXPECT_EQ(value.variant_form(), form);
}

// The total order of every sort: Null, numbers by exact value, NaN, texts;
// ties by variant rank (Int64, UInt64, Float64) and bit pattern.
TEST(ColumnValueTest, TotalOrderSortsMixedValues) {
  const double two53 = std::ldexp(1.0, 53);
  // A quiet NaN with a nonzero payload bit sorts after the plain NaN by bit pattern.
  const double nan_payload = std::bit_cast<double>(0x7FF8000000000001ULL);
  // "10" precedes "9" because texts compare byte by byte. Int64 1, UInt64 1 and 1.0 tie on value
  // and follow variant rank. Int64 max (2^63-1) lies below the double 2^63, which lies below
  // UInt64 max.
  const std::vector<ColumnValue> expected = {
      Null{},
      Null{},
      -kInf,
      int64_t{std::numeric_limits<int64_t>::min()},
      int64_t{-1},
      -0.0,
      0.0,
      int64_t{1},
      uint64_t{1},
      1.0,
      1.5,
      two53,                     // 2^53 as a double...
      int64_t{(1LL << 53) + 1},  // ...is below 2^53 + 1, which no double holds
      uint64_t{(1ULL << 53) + 1},
      int64_t{std::numeric_limits<int64_t>::max()},
      0x1p63,
      uint64_t{std::numeric_limits<uint64_t>::max()},
      kInf,
      kNaN,
      nan_payload,
      ""s,
      "10"s,
      "9"s,
      "a"s,
      "ab"s,
  };
  std::vector<ColumnValue> shuffled = expected;
  // A fixed seed makes the twenty shuffles repeat from run to run.
  std::mt19937_64 shuffle_rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), shuffle_rng);
    std::sort(shuffled.begin(), shuffled.end(),
              [](const ColumnValue& a, const ColumnValue& b) { return total_cmp(a, b) < 0; });
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(shuffled[i].variant_form(), expected[i].variant_form()) << "position " << i;
      if (shuffled[i].kind() == ColumnValue::Kind::Float64) {
        ASSERT_EQ(std::signbit(std::get<double>(shuffled[i])), std::signbit(std::get<double>(expected[i])));
      }
    }
  }
  // A strict weak order: irreflexive and consistent in both directions.
  for (const auto& a : expected)
    for (const auto& b : expected) EXPECT_EQ(total_cmp(a, b), 0 <=> total_cmp(b, a));
}

}  // namespace
}  // namespace vv
