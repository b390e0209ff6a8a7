/*
 * Exercises Column through its public calls: single, batch, compact numeric and multi-column
 * insertion with their refusals, plus point and range lookups, value-ordered listing, scans,
 * sampling, bulk bit reads and concurrent insertion. Many tests build the same cells by two roads,
 * such as one by one against a batch, or a multi-column call against per-column calls, and then
 * compare every read. The helpers shown and same turn results into comparable text and compare
 * values bit for bit, so one EXPECT_EQ covers both an answer and its error name. Randomised tests
 * fix the seeds of mt19937_64 and random::seed_for_tests, so every run repeats.
 */
#include "table/storage/column.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "table/utils/random.h"

namespace vv {
namespace {

using Ids = std::vector<uint64_t>;

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUInt64Max = std::numeric_limits<uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The tests use kMarkerNaN as the Float64 value whose bits equal the type's null sentinel. The
// other two serve as ordinary NaN cells that lookups must tell apart from it and from each other.
const double kMarkerNaN = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
const double kQuietNaN = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
const double kNegativeNaN = std::bit_cast<double>(uint64_t{0xFFF8000000000000});

// A set result as its ids, or the error's variant form.
std::string shown(const std::expected<RangeSplitSortAtom, ColumnError>& result) {
  if (!result) return result.error().variant_form();
  std::string out = "{";
  // A comma goes before every id but the first, e.g. {1,4}. Ids appear in the order to_vec gives
  // them.
  for (uint64_t id : result->to_vec()) out += (out.size() > 1 ? "," : "") + std::to_string(id);
  return out + "}";
}
std::string shown(const std::expected<std::vector<uint64_t>, ColumnError>& result) {
  if (!result) return result.error().variant_form();
  // Goes through from_vec so a vector answer and a set answer render alike.
  return shown(RangeSplitSortAtom::from_vec(*result));
}
std::string shown(const std::expected<void, ColumnError>& result) {
  return result ? "ok" : result.error().variant_form();
}

// Row i+1 holds values[i]. EXPECT is used instead of ASSERT because gtest's ASSERT cannot be used
// in a function that returns a value.
std::shared_ptr<Column> column_of(ColumnType type, const std::vector<ColumnValue>& values) {
  auto column = std::make_shared<Column>(type);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(column->insert(i + 1, values[i]).has_value());
  return column;
}

// Bit-exact equality, so that -0.0, 0.0 and NaN patterns are told apart.
bool same(const std::optional<ColumnValue>& a, const std::optional<ColumnValue>& b) {
  // Two absent values are equal and one absent value is not. Two Float64 values are compared by
  // bits, so -0.0 differs from 0.0 and a NaN equals only its own pattern; other kinds go through
  // eq.
  if (!a || !b) return !a && !b;
  if (a->kind() == ColumnValue::Kind::Float64 && b->kind() == ColumnValue::Kind::Float64)
    return std::bit_cast<uint64_t>(std::get<double>(*a)) == std::bit_cast<uint64_t>(std::get<double>(*b));
  return eq(*a, *b);
}

TEST(ColumnTest, TypeNames) {
  EXPECT_EQ(Column::new_int64()->type_name(), "Int64");
  EXPECT_EQ(Column::new_float64()->type_name(), "Float64");
  EXPECT_EQ(Column::new_string()->type_name(), "String");
  EXPECT_EQ(Column::new_uint64()->type_name(), "UInt64");
}

TEST(ColumnTest, InsertRefusesOtherVariantsAndAcceptsNull) {
  struct Case {
    ColumnType type;
    ColumnValue own;
    std::vector<ColumnValue> others;
  };
  // Each type is paired with the three other kinds holding the same number 5, so only the kind can
  // cause the refusal.
  const std::vector<Case> cases = {
      {ColumnType::Int64, int64_t{5}, {5.0, std::string("5"), uint64_t{5}}},
      {ColumnType::Float64, 5.0, {int64_t{5}, std::string("5"), uint64_t{5}}},
      {ColumnType::String, std::string("5"), {int64_t{5}, 5.0, uint64_t{5}}},
      {ColumnType::UInt64, uint64_t{5}, {int64_t{5}, 5.0, std::string("5")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(column_type_name(c.type)));
    Column column(c.type);
    for (const ColumnValue& other : c.others) {
      EXPECT_EQ(shown(column.insert(1, other)), "TypeMismatch");
      EXPECT_EQ(shown(column.check_insert(1, other)), "TypeMismatch");
    }
    // The refusals left no row and registered no text.
    EXPECT_EQ(column.row_count(), 0u);
    EXPECT_TRUE(column.texts().empty());
    EXPECT_EQ(shown(column.insert(1, c.own)), "ok");
    EXPECT_EQ(shown(column.insert(2, Null{})), "ok");
    EXPECT_TRUE(same(column.get(1), c.own));
    EXPECT_TRUE(same(column.get(2), ColumnValue(Null{})));
    // An absent row reads as an empty optional, unlike row 2, whose Null cell is a present value.
    EXPECT_FALSE(column.get(3).has_value());
    // A mismatch is reported before the row id is looked at.
    EXPECT_EQ(shown(column.insert(1, c.others[0])), "TypeMismatch");
  }
}

TEST(ColumnTest, DuplicateRowIdKeepsTheFirstCell) {
  // All four pairings of a value and Null, so a held Null must block a row as firmly as a held
  // value does.
  const std::vector<std::pair<ColumnValue, ColumnValue>> cases = {
      {int64_t{1}, int64_t{2}}, {int64_t{1}, Null{}}, {Null{}, int64_t{2}}, {Null{}, Null{}}};
  for (const auto& [first, second] : cases) {
    Column column(ColumnType::Int64);
    ASSERT_TRUE(column.insert(9, first).has_value());
    EXPECT_EQ(shown(column.insert(9, second)), "DuplicateRowId");
    EXPECT_EQ(shown(column.check_insert(9, second)), "DuplicateRowId");
    EXPECT_TRUE(same(column.get(9), first));
    EXPECT_EQ(column.row_count(), 1u);
    // Expects one null row only when the first cell was Null, which shows the refused second cell
    // left no trace.
    EXPECT_EQ(column.find_nulls().size(), first.is_null() ? 1u : 0u);
    // find_rows of Null matches the null rows, so {9} is expected for every pairing.
    EXPECT_EQ(shown(column.find_rows(first)), "{9}");
  }
  // A refused text registers nothing.
  Column texts(ColumnType::String);
  ASSERT_TRUE(texts.insert(1, std::string("a")).has_value());
  EXPECT_EQ(shown(texts.insert(1, std::string("new"))), "DuplicateRowId");
  EXPECT_EQ(texts.texts(), (std::vector<std::string_view>{"a"}));
}

TEST(ColumnTest, TextIdsFollowFirstRegistration) {
  // "b" appears twice but is registered once, at its first-seen position, so texts() is b then a.
  const auto column = column_of(ColumnType::String, {std::string("b"), std::string("a"), std::string("b")});
  EXPECT_EQ(column->texts(), (std::vector<std::string_view>{"b", "a"}));
  EXPECT_EQ(shown(column->find_rows(std::string("b"))), "{1,3}");
  // A text never registered answers an empty set, not an error.
  EXPECT_EQ(shown(column->find_rows(std::string("never"))), "{}");
  EXPECT_EQ(shown(column->find_rows_rss(std::string("never"))), "{}");
}

TEST(ColumnTest, PointLookupsByValue) {
  const auto ints = column_of(ColumnType::Int64, {int64_t{-5}, Null{}, int64_t{7}, int64_t{-5}});
  EXPECT_EQ(shown(ints->find_rows(int64_t{-5})), "{1,4}");
  // An Int64 column refuses a Float64 or a UInt64 probe even when the number is equal.
  EXPECT_EQ(shown(ints->find_rows(1.0)), "TypeMismatch");
  EXPECT_EQ(shown(ints->find_rows_rss(uint64_t{7})), "TypeMismatch");
  EXPECT_EQ(shown(ints->find_rows(Null{})), "{2}");
  EXPECT_EQ(ints->find_nulls(), (Ids{2}));
  EXPECT_EQ(shown(ints->find_rows_rss(Null{})), "{2}");
  EXPECT_EQ(ints->row_ids(), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(ints->row_ids_rss().to_vec(), (Ids{1, 2, 3, 4}));

  // Float64 lookups match exact bits.
  const auto floats = column_of(ColumnType::Float64, {0.0, -0.0, kQuietNaN, kNegativeNaN});
  // Lookups match exact bits: 0.0 finds only row 1 and -0.0 only row 2. kMarkerNaN finds nothing,
  // although the column holds two other NaN patterns.
  EXPECT_EQ(shown(floats->find_rows(0.0)), "{1}");
  EXPECT_EQ(shown(floats->find_rows_rss(-0.0)), "{2}");
  EXPECT_EQ(shown(floats->find_rows(kQuietNaN)), "{3}");
  EXPECT_EQ(shown(floats->find_rows_rss(kNegativeNaN)), "{4}");
  EXPECT_EQ(shown(floats->find_rows(kMarkerNaN)), "{}");

  // An empty column answers empty lists and sets, even for a Null probe.
  Column empty(ColumnType::UInt64);
  EXPECT_TRUE(empty.row_ids().empty());
  EXPECT_TRUE(empty.row_ids_rss().empty());
  EXPECT_EQ(shown(empty.find_rows_rss(Null{})), "{}");
  EXPECT_EQ(empty.row_count(), 0u);
}

// A value whose bits are its type's null sentinel is an ordinary value.
TEST(ColumnTest, NullMarkersRoundTripAsValues) {
  struct Case {
    ColumnType type;
    ColumnValue marker;
    ColumnValue other;
  };
  // Each numeric type is paired with its sentinel-valued value and an ordinary value; String has
  // no entry.
  const std::vector<Case> cases = {
      {ColumnType::Int64, kInt64Min, int64_t{0}},
      {ColumnType::Float64, kMarkerNaN, 0.0},
      {ColumnType::UInt64, kUInt64Max, uint64_t{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(column_type_name(c.type)));
    // Both roads, one by one and insert_many, must keep the marker cell a value and row 20 a Null.
    for (const bool bulk : {false, true}) {
      Column column(c.type);
      const std::vector<RowCell> cells = {{10, c.marker}, {20, Null{}}, {30, c.other}};
      if (bulk) {
        ASSERT_TRUE(column.insert_many(cells).has_value());
      } else {
        for (const auto& [row, value] : cells) ASSERT_TRUE(column.insert(row, value).has_value());
      }
      EXPECT_TRUE(same(column.get(10), c.marker));
      EXPECT_TRUE(same(column.get(20), ColumnValue(Null{})));
      // The view of a Null cell is expected to hold alternative 3 of the view's variant.
      EXPECT_EQ(column.get_view(20)->index(), 3u);
      EXPECT_EQ(column.find_nulls(), (Ids{20}));
      EXPECT_EQ(shown(column.find_rows(Null{})), "{20}");
      EXPECT_EQ(shown(column.find_rows_rss(Null{})), "{20}");
      EXPECT_EQ(shown(column.find_rows_rss(c.marker)), "{10}");

      std::vector<std::pair<uint64_t, ColumnValue>> scanned;
      column.for_each_cell([&](uint64_t row, const CellView& cell) { scanned.emplace_back(row, to_value(cell)); });
      ASSERT_EQ(scanned.size(), 3u);
      EXPECT_TRUE(same(scanned[0].second, c.marker));
      EXPECT_TRUE(scanned[1].second.is_null());

      const auto listing = column.iter_by_value();
      ASSERT_EQ(listing.size(), 3u);
      // The listing puts the Null group first.
      EXPECT_TRUE(listing[0].first.is_null());
      EXPECT_EQ(listing[0].second, (Ids{20}));
      // The marker is the type's smallest value, except the NaN, which comes last.
      const size_t marker_at = c.type == ColumnType::Float64 ? 2 : c.type == ColumnType::Int64 ? 1 : 2;
      // Int64's minimum sorts right after the Null group, at 1. UInt64's maximum and the Float64
      // NaN both sort after the ordinary value, at 2.
      EXPECT_TRUE(same(listing[marker_at].first, c.marker));
      EXPECT_EQ(listing[marker_at].second, (Ids{10}));
    }
  }

  // A one-row column whose only cell is the Int64 marker: every draw must return that row and
  // value, and ranges ending at the minimum must include it.
  Column column(ColumnType::Int64);
  ASSERT_TRUE(column.insert(5, kInt64Min).has_value());
  random::seed_for_tests(3);
  for (const auto& [row, value] : column.random_sample(4)) {
    EXPECT_EQ(row, 5u);
    EXPECT_TRUE(same(value, ColumnValue(kInt64Min)));
  }
  EXPECT_EQ(shown(column.find_equal_or_less_rss(kInt64Min)), "{5}");
  EXPECT_EQ(shown(column.find_between_rss(kInt64Min, kInt64Min)), "{5}");
}

TEST(ColumnTest, Float64ComparisonsGoByValue) {
  // Rows 1..5: -2.0, -0.0, 0.0, 1.5, NaN.
  const auto column = column_of(ColumnType::Float64, {-2.0, -0.0, 0.0, 1.5, kQuietNaN});
  struct Case {
    const char* what;
    std::expected<RangeSplitSortAtom, ColumnError> result;
    const char* expected;
  };
  // Signed zeros compare equal, so >= 0.0 and >= -0.0 both take rows 2, 3 and 4, and [-0.0, 0.0)
  // is empty. The NaN cell (row 5) appears in no result, and a NaN bound answers empty rather than
  // an error.
  const std::vector<Case> cases = {
      {">= 0.0", column->find_equal_or_greater_rss(0.0), "{2,3,4}"},
      {">= -0.0", column->find_equal_or_greater_rss(-0.0), "{2,3,4}"},
      {"> 0.0", column->find_greater_rss(0.0), "{4}"},
      {"< 0.0", column->find_less_rss(0.0), "{1}"},
      {"<= -0.0", column->find_equal_or_less_rss(-0.0), "{1,2,3}"},
      {"> -3.0", column->find_greater_rss(-3.0), "{1,2,3,4}"},
      {"< +inf", column->find_less_rss(kInf), "{1,2,3,4}"},
      {">= -inf", column->find_equal_or_greater_rss(-kInf), "{1,2,3,4}"},
      {"> NaN", column->find_greater_rss(kQuietNaN), "{}"},
      {"<= NaN", column->find_equal_or_less_rss(kQuietNaN), "{}"},
      {"= 0.0", column->find_rows_rss(0.0), "{3}"},
      {"[-0.0, 0.0)", column->find_range_rss(-0.0, 0.0), "{}"},
      {"[-2.0, 1.5)", column->find_range_rss(-2.0, 1.5), "{1,2,3}"},
      {"[NaN, 1.0)", column->find_range_rss(kQuietNaN, 1.0), "{}"},
      {"between -2.0, -0.0", column->find_between_rss(-2.0, -0.0), "{1,2,3}"},
      {"between 1.0, +inf", column->find_between_rss(1.0, kInf), "{4}"},
      {"between -inf, -inf", column->find_between_rss(-kInf, -kInf), "{}"},
      {"between 0.0, NaN", column->find_between_rss(0.0, kQuietNaN), "{}"},
      {"between 1.5, 1.5", column->find_between_rss(1.5, 1.5), "{4}"},
      {"> Int64", column->find_greater_rss(int64_t{0}), "TypeMismatch"},
      {">= Null", column->find_equal_or_greater_rss(Null{}), "TypeMismatch"},
      {"between Int64, Float64", column->find_between_rss(int64_t{0}, 1.0), "TypeMismatch"},
      {"between Float64, Int64", column->find_between_rss(0.0, int64_t{1}), "TypeMismatch"},
  };
  // Every query ran when the table was built; the label names the one that differs.
  for (const Case& c : cases) EXPECT_EQ(shown(c.result), c.expected) << c.what;

  // Infinities and the largest finite values at both ends.
  const double kMax = std::numeric_limits<double>::max();
  // between(-max, max) leaves out both infinities, while > max still finds +inf and < -max finds
  // -inf.
  const auto ends = column_of(ColumnType::Float64, {-kInf, -kMax, kMax, kInf});
  EXPECT_EQ(shown(ends->find_between_rss(-kMax, kMax)), "{2,3}");
  EXPECT_EQ(shown(ends->find_between_rss(-kInf, kInf)), "{1,2,3,4}");
  EXPECT_EQ(shown(ends->find_greater_rss(kMax)), "{4}");
  EXPECT_EQ(shown(ends->find_less_rss(-kMax)), "{1}");
}

TEST(ColumnTest, IntegerScansAtTheTypeLimits) {
  // Rows 1..5: INT64_MIN, -5, 0, 7, INT64_MAX.
  const auto ints = column_of(ColumnType::Int64, {kInt64Min, int64_t{-5}, int64_t{0}, int64_t{7}, kInt64Max});
  EXPECT_EQ(shown(ints->find_greater_rss(int64_t{0})), "{4,5}");
  EXPECT_EQ(shown(ints->find_greater_rss(uint64_t{0})), "TypeMismatch");
  // A between whose high end is the type's maximum must match >= low, e.g. both give rows 4 and 5
  // for low 1.
  EXPECT_EQ(shown(ints->find_between_rss(int64_t{1}, kInt64Max)), shown(ints->find_equal_or_greater_rss(int64_t{1})));
  EXPECT_EQ(shown(ints->find_between_rss(int64_t{1}, kInt64Max)), "{4,5}");
  EXPECT_EQ(shown(ints->find_between_rss(kInt64Min, kInt64Min)), "{1}");
  EXPECT_EQ(shown(ints->find_between_rss(kInt64Min, kInt64Max)), "{1,2,3,4,5}");
  EXPECT_EQ(shown(ints->find_greater_rss(kInt64Max)), "{}");
  EXPECT_EQ(shown(ints->find_less_rss(kInt64Min)), "{}");
  EXPECT_EQ(shown(ints->find_less_rss(int64_t{0})), "{1,2}");
  EXPECT_EQ(shown(ints->find_equal_or_less_rss(int64_t{-5})), "{1,2}");
  // A low above the high end matches nothing; the ends are not swapped.
  EXPECT_EQ(shown(ints->find_range_rss(int64_t{7}, int64_t{-5})), "{}");
  EXPECT_EQ(shown(ints->find_range_rss(int64_t{-5}, int64_t{7})), "{2,3}");
  EXPECT_EQ(shown(ints->find_between_rss(int64_t{1}, 2.0)), "TypeMismatch");
  EXPECT_EQ(shown(ints->find_between_rss(Null{}, int64_t{2})), "TypeMismatch");
  // A NaN bound answers nothing before the column's type is looked at; other
  // Float64 bounds meet the column's type.
  EXPECT_EQ(shown(ints->find_between_rss(kQuietNaN, 1.0)), "{}");
  EXPECT_EQ(shown(ints->find_between_rss(0.0, 1.0)), "TypeMismatch");
  // find_range checks the column's type before the NaN, so the same pair gives TypeMismatch here.
  EXPECT_EQ(shown(ints->find_range_rss(kQuietNaN, 1.0)), "TypeMismatch");

  // UInt64 compares as unsigned, so values at and above 2^63 lie above 1: between(1, max) takes
  // rows 2, 3 and 4.
  const auto uints = column_of(ColumnType::UInt64, {uint64_t{0}, uint64_t{1}, kUInt64Max - 1, kUInt64Max});
  EXPECT_EQ(shown(uints->find_between_rss(uint64_t{1}, kUInt64Max)), "{2,3,4}");
  EXPECT_EQ(shown(uints->find_between_rss(uint64_t{0}, uint64_t{0})), "{1}");
  EXPECT_EQ(shown(uints->find_greater_rss(kUInt64Max)), "{}");
  EXPECT_EQ(shown(uints->find_less_rss(uint64_t{0})), "{}");
  EXPECT_EQ(shown(uints->find_equal_or_greater_rss(kUInt64Max - 1)), "{3,4}");
  EXPECT_EQ(shown(uints->find_less_rss(int64_t{1})), "TypeMismatch");
}

TEST(ColumnTest, TextScansGoByBytes) {
  using namespace std::string_literals;
  // Rows 1..6: "a", "ab", "b", "ba", "b\0", "\xC3\xA9" (é, bytes above ASCII).
  const auto column = column_of(ColumnType::String, {"a"s, "ab"s, "b"s, "ba"s, "b\0"s, "\xC3\xA9"s});
  // Bytes compare in order, so "b" < "b\0" < "ba". between("a", "b") stops at "b" and leaves out
  // "b\0", while > "b" takes "ba", "b\0" and the é row.
  EXPECT_EQ(shown(column->find_between_rss("a"s, "b"s)), "{1,2,3}");
  EXPECT_EQ(shown(column->find_range_rss("a"s, "b"s)), "{1,2}");
  EXPECT_EQ(shown(column->find_greater_rss("b"s)), "{4,5,6}");
  EXPECT_EQ(shown(column->find_equal_or_less_rss("b"s)), "{1,2,3}");
  EXPECT_EQ(shown(column->find_less_rss("a"s)), "{}");
  // The é row starts with byte 0xC3, above 'z', so it alone is >= "z".
  EXPECT_EQ(shown(column->find_equal_or_greater_rss("z"s)), "{6}");
  EXPECT_EQ(shown(column->find_between_rss("b"s, "a"s)), "{}");
  EXPECT_EQ(shown(column->find_rows_rss("b\0"s)), "{5}");
  // A UInt64 high end on a String column is refused even when the low end matches.
  EXPECT_EQ(shown(column->find_between_rss("a"s, uint64_t{1})), "TypeMismatch");
  EXPECT_EQ(shown(column->find_greater_rss(int64_t{1})), "TypeMismatch");
}

TEST(ColumnTest, IterByValueOrders) {
  using namespace std::string_literals;
  // Renders only the values of a listing; the row lists are checked separately.
  auto values_of = [](const Column::ValueRows& listing) {
    std::vector<std::string> out;
    for (const auto& [value, rows] : listing) out.push_back(value.variant_form());
    return out;
  };
  const auto texts = column_of(ColumnType::String, {"b"s, "a"s, Null{}, "b"s});
  const auto listing = texts->iter_by_value();
  // Null first, then the texts ascending; "b" gathers rows 1 and 4.
  EXPECT_EQ(values_of(listing), (std::vector<std::string>{"Null", "String(\"a\")", "String(\"b\")"}));
  EXPECT_EQ(listing[0].second, (Ids{3}));
  EXPECT_EQ(listing[2].second, (Ids{1, 4}));

  const auto floats = column_of(ColumnType::Float64, {1.0, kNegativeNaN, -0.0, kInf, 0.0, -kInf, kQuietNaN, -1.0, 1.0});
  const auto by_value = floats->iter_by_value();
  std::vector<uint64_t> bits;
  for (const auto& [value, rows] : by_value) bits.push_back(std::bit_cast<uint64_t>(std::get<double>(value)));
  // Infinities at the ends of the numbers, -0.0 before 0.0, and the two NaNs last, kQuietNaN
  // before kNegativeNaN because its bits are smaller read as unsigned.
  const std::vector<double> order = {-kInf, -1.0, -0.0, 0.0, 1.0, kInf, kQuietNaN, kNegativeNaN};
  std::vector<uint64_t> expected;
  for (double value : order) expected.push_back(std::bit_cast<uint64_t>(value));
  EXPECT_EQ(bits, expected);
  // Index 4 holds 1.0, which rows 1 and 9 share.
  EXPECT_EQ(by_value[4].second, (Ids{1, 9}));

  // Int64 is sorted signed, so the minimum comes first. UInt64 is sorted unsigned, so 2^63 lies
  // between 0 and the maximum.
  const auto ints = column_of(ColumnType::Int64, {int64_t{3}, int64_t{-1}, kInt64Max, kInt64Min, int64_t{0}});
  EXPECT_EQ(values_of(ints->iter_by_value()),
            (std::vector<std::string>{"Int64(-9223372036854775808)", "Int64(-1)", "Int64(0)", "Int64(3)",
                                      "Int64(9223372036854775807)"}));
  const auto uints = column_of(ColumnType::UInt64, {kUInt64Max, uint64_t{1} << 63, uint64_t{0}});
  EXPECT_EQ(values_of(uints->iter_by_value()),
            (std::vector<std::string>{"UInt64(0)", "UInt64(9223372036854775808)", "UInt64(18446744073709551615)"}));
  EXPECT_TRUE(Column(ColumnType::Int64).iter_by_value().empty());
}

TEST(ColumnTest, RandomSample) {
  // Draws are made with replacement: a one-row column sampled 5 times gives that row 5 times.
  Column one(ColumnType::String);
  ASSERT_TRUE(one.insert(4, std::string("x")).has_value());
  const auto sample = one.random_sample(5);
  ASSERT_EQ(sample.size(), 5u);
  for (const auto& [row, value] : sample) {
    EXPECT_EQ(row, 4u);
    EXPECT_TRUE(eq(value, ColumnValue(std::string("x"))));
  }
  EXPECT_TRUE(one.random_sample(0).empty());
  EXPECT_TRUE(Column(ColumnType::Int64).random_sample(5).empty());

  // Draws follow the thread's generator and read every cell as get does.
  const auto column = column_of(ColumnType::UInt64, {uint64_t{10}, Null{}, uint64_t{30}, kUInt64Max});
  // Reseeding the thread's generator repeats the same rows. Each sampled value must equal what get
  // returns for its row, Null cells included.
  random::seed_for_tests(11);
  const auto first = column->random_sample(64);
  random::seed_for_tests(11);
  const auto again = column->random_sample(64);
  ASSERT_EQ(first.size(), 64u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].first, again[i].first);
    EXPECT_TRUE(same(first[i].second, column->get(first[i].first)));
  }
}

TEST(ColumnTest, ScanListsCellsInRowOrderWithoutCopies) {
  using namespace std::string_literals;
  // Rows are inserted out of order (30, 10, 20) and must be visited in ascending order.
  Column column(ColumnType::String);
  ASSERT_TRUE(column.insert(30, "c"s).has_value());
  ASSERT_TRUE(column.insert(10, Null{}).has_value());
  ASSERT_TRUE(column.insert(20, "a long text that does not fit inline in a string"s).has_value());
  std::vector<std::pair<uint64_t, std::string>> seen;
  column.for_each_cell(
      [&](uint64_t row, const CellView& cell) { seen.emplace_back(row, to_value(cell).variant_form()); });
  EXPECT_EQ(
      seen,
      (std::vector<std::pair<uint64_t, std::string>>{
          {10, "Null"}, {20, "String(\"a long text that does not fit inline in a string\")"}, {30, "String(\"c\")"}}));

  size_t visited = 0;
  // A callback returning bool stops the scan when it returns false. On the second cell ++visited <
  // 2 is false, so exactly two cells are visited.
  column.for_each_cell([&](uint64_t, const CellView&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2u);

  // A view stays valid while the column grows.
  const std::string_view view = std::get<std::string_view>(*column.get_view(20));
  // The pointer is kept to check that none of the 19900 later insertions moves the long text's
  // bytes.
  const char* before = view.data();
  for (uint64_t row = 100; row < 20000; ++row) ASSERT_TRUE(column.insert(row, std::to_string(row)).has_value());
  EXPECT_EQ(std::get<std::string_view>(*column.get_view(20)).data(), before);
  EXPECT_EQ(view, "a long text that does not fit inline in a string");
  // "c", the long text and the 19900 numbers for rows 100..19999, all distinct, make 19902 texts.
  EXPECT_EQ(column.texts().size(), 19902u);
}

// check_row answers what check_insert, asked of each column in turn, would
// answer first: the same refusal at the same position, or none. Random
// lists of up to 40 columns (so that they span several groups read
// together), some listed twice, some holding the row, some given a value of
// another type or Null.
TEST(ColumnTest, CheckRowAgreesWithCheckInsertInOrder) {
  std::mt19937_64 rng(17);
  constexpr uint64_t kRow = 12345;
  const ColumnType kTypes[] = {ColumnType::Int64, ColumnType::Float64, ColumnType::String, ColumnType::UInt64};
  const std::vector<ColumnValue> kValues = {int64_t{1}, 1.5, std::string("a"), uint64_t{1}, Null{}};
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::shared_ptr<Column>> owned;
    std::vector<Column*> columns;
    std::vector<const ColumnValue*> values;
    // Each round lists 1..40 columns, enough to span several groups read together.
    const size_t count = 1 + rng() % 40;
    for (size_t i = 0; i < count; ++i) {
      // One entry in eight repeats an earlier column, so the same column can be checked twice for
      // the same row.
      if (!columns.empty() && rng() % 8 == 0) {
        columns.push_back(columns[rng() % columns.size()]);
      } else {
        const ColumnType type = kTypes[rng() % 4];
        owned.push_back(std::make_shared<Column>(type));
        // Fifty null rows at multiples of 7919 give each column cells to search. One column in
        // sixteen also holds kRow, which is the source of DuplicateRowId.
        for (uint64_t row = 1; row <= 50; ++row) ASSERT_TRUE(owned.back()->insert(row * 7919, Null{}).has_value());
        if (rng() % 16 == 0) {
          ASSERT_TRUE(owned.back()->insert(kRow, Null{}).has_value());
        }
        columns.push_back(owned.back().get());
      }
      // Mostly the column's own type or Null, now and then another.
      const size_t own = static_cast<size_t>(columns.back()->type());
      // kValues is indexed by the column type's enumerator value, so its first four entries must
      // follow ColumnType's order. A pick of 0 (1 in 32) takes any of the five values, 1..3 take
      // Null, and the rest take the column's own value.
      const size_t pick = rng() % 32;
      values.push_back(&kValues[pick == 0 ? rng() % 5 : pick < 4 ? 4 : own]);
    }
    std::optional<std::pair<size_t, std::string>> expected;
    // The expected answer is the first column, in list order, whose check_insert refuses, with its
    // position and error.
    for (size_t i = 0; i < count && !expected; ++i)
      if (auto accepted = columns[i]->check_insert(kRow, *values[i]); !accepted)
        expected = std::pair{i, accepted.error().variant_form()};
    const auto accepted = Column::check_row(columns, kRow, values);
    ASSERT_EQ(accepted.has_value(), !expected.has_value()) << "round " << round;
    if (!accepted) {
      EXPECT_EQ(accepted.error().column, expected->first) << "round " << round;
      EXPECT_EQ(accepted.error().error.variant_form(), expected->second) << "round " << round;
    }
    ++outcomes[accepted ? "accepted" : accepted.error().error.variant_form()];
  }
  // Each outcome must occur more than 20 times in 400 rounds, so that every path is exercised.
  EXPECT_GT(outcomes["accepted"], 20);
  EXPECT_GT(outcomes["DuplicateRowId"], 20);
  EXPECT_GT(outcomes["TypeMismatch"], 20);
}

TEST(ColumnTest, BulkInsertMatchesOneByOne) {
  using namespace std::string_literals;
  const std::vector<RowCell> cells = {{50, "b"s}, {7, Null{}}, {9, "a"s}, {3, "b"s}, {70, ""s}, {1, "a"s}};
  Column bulk(ColumnType::String);
  Column single(ColumnType::String);
  ASSERT_TRUE(bulk.insert_many(cells).has_value());
  for (const auto& [row, value] : cells) ASSERT_TRUE(single.insert(row, value).has_value());
  EXPECT_EQ(bulk.texts(), single.texts());
  // Texts follow batch order (b, a, ""), not row-id order, and the repeated b and a register once.
  EXPECT_EQ(bulk.texts(), (std::vector<std::string_view>{"b", "a", ""}));
  EXPECT_EQ(bulk.row_ids(), single.row_ids());
  EXPECT_EQ(bulk.find_nulls(), (Ids{7}));
  for (const auto& [row, value] : cells) {
    EXPECT_TRUE(same(bulk.get(row), value));
    EXPECT_EQ(shown(bulk.find_rows(value)), shown(single.find_rows(value)));
  }
  // An empty batch succeeds.
  EXPECT_TRUE(bulk.insert_many({}).has_value());

  // Later batches meet the rows already held.
  ASSERT_TRUE(bulk.insert_many(std::vector<RowCell>{{2, "c"s}, {4, "a"s}}).has_value());
  // The second batch's "a" at row 4 joins rows 1 and 9, and the new "c" is appended to the texts.
  EXPECT_EQ(shown(bulk.find_rows("a"s)), "{1,4,9}");
  EXPECT_EQ(bulk.texts(), (std::vector<std::string_view>{"b", "a", "", "c"}));
}

// store_row does what check_row followed by one insert per column does: the
// same refusal at the same position, and the same cells stored (none after a
// check refuses; up to the second cell of a column listed twice).
TEST(ColumnTest, StoreRowAgreesWithCheckingThenInserting) {
  std::mt19937_64 rng(23);
  constexpr uint64_t kRow = 777;
  const ColumnType kTypes[] = {ColumnType::Int64, ColumnType::Float64, ColumnType::String, ColumnType::UInt64};
  const std::vector<ColumnValue> kValues = {int64_t{-4}, 2.5, std::string("text"), uint64_t{9}, Null{}};
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 300; ++round) {
    // Two identical lists of columns: one filled by store_row, one by hand.
    std::vector<std::shared_ptr<Column>> owned[2];
    std::vector<Column*> columns[2];
    std::vector<ColumnValue> values;
    // Up to kRowColumns columns, with repeats counted.
    const size_t count = 1 + rng() % Column::kRowColumns;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0 && rng() % 8 == 0) {
        const size_t again = rng() % i;
        for (int side = 0; side < 2; ++side) columns[side].push_back(columns[side][again]);
      } else {
        const ColumnType type = kTypes[rng() % 4];
        // One new column in 24 already holds kRow, on both sides alike.
        const bool holds = rng() % 24 == 0;
        for (int side = 0; side < 2; ++side) {
          owned[side].push_back(std::make_shared<Column>(type));
          if (holds) {
            ASSERT_TRUE(owned[side].back()->insert(kRow, Null{}).has_value());
          }
          columns[side].push_back(owned[side].back().get());
        }
      }
      const size_t own = static_cast<size_t>(columns[0].back()->type());
      const size_t pick = rng() % 40;
      // The same value rule as in the check_row test, with any value drawn 1 time in 40.
      values.push_back(kValues[pick == 0 ? rng() % 5 : pick < 4 ? 4 : own]);
    }
    // store_row gets pointers into a copy, so values stays intact for the hand-filled side. A
    // quarter of the Null values are passed as nullptr, which must then behave like Null.
    std::vector<ColumnValue> moved = values;
    std::vector<ColumnValue*> given;
    for (ColumnValue& value : moved) given.push_back(rng() % 4 == 0 && value.is_null() ? nullptr : &value);
    const auto stored = Column::store_row(columns[0], kRow, given);

    std::optional<std::pair<size_t, std::string>> expected;
    std::vector<const ColumnValue*> checked;
    for (const ColumnValue& value : values) checked.push_back(&value);
    // The hand-filled side runs check_row first and, only if it passes, inserts column by column.
    // A column listed twice then refuses its second insert with DuplicateRowId after the earlier
    // columns took their cells.
    if (auto check = Column::check_row(columns[1], kRow, checked); !check) {
      expected = std::pair{check.error().column, check.error().error.variant_form()};
    } else {
      for (size_t i = 0; i < count && !expected; ++i)
        if (auto stored = columns[1][i]->insert(kRow, values[i]); !stored)
          expected = std::pair{i, stored.error().variant_form()};
    }
    ASSERT_EQ(stored.has_value(), !expected.has_value()) << "round " << round;
    if (!stored) {
      EXPECT_EQ(stored.error().column, expected->first) << "round " << round;
      EXPECT_EQ(stored.error().error.variant_form(), expected->second) << "round " << round;
    }
    // Every owned column is compared across the two sides: the cell at kRow, texts, nulls and row
    // count.
    for (size_t i = 0; i < owned[0].size(); ++i) {
      EXPECT_TRUE(same(owned[0][i]->get(kRow), owned[1][i]->get(kRow))) << "round " << round;
      EXPECT_EQ(owned[0][i]->texts(), owned[1][i]->texts()) << "round " << round;
      EXPECT_EQ(owned[0][i]->find_nulls(), owned[1][i]->find_nulls()) << "round " << round;
      EXPECT_EQ(owned[0][i]->row_count(), owned[1][i]->row_count()) << "round " << round;
    }
    ++outcomes[stored ? "stored" : stored.error().error.variant_form()];
  }
  EXPECT_GT(outcomes["stored"], 20);
  EXPECT_GT(outcomes["DuplicateRowId"], 20);
  EXPECT_GT(outcomes["TypeMismatch"], 20);
}

// Many rows stored by store_row, which enters a row's cells into every
// column at once, against the same rows inserted column by column: the same
// cell for every row, the same rows for values and nulls, and the columns
// still read side by side. On the way one column takes a row of its own,
// after which the columns no longer hold the same rows, and later rows
// still go in whole.
TEST(ColumnTest, ManyRowsStoredTogetherMatchColumnByColumn) {
  std::mt19937_64 rng(31);
  const ColumnType kTypes[] = {ColumnType::Int64, ColumnType::Float64, ColumnType::String, ColumnType::UInt64};
  std::vector<std::shared_ptr<Column>> together;
  std::vector<std::shared_ptr<Column>> apart;
  std::vector<Column*> columns;
  for (ColumnType type : kTypes) {
    together.push_back(std::make_shared<Column>(type));
    apart.push_back(std::make_shared<Column>(type));
    columns.push_back(together.back().get());
  }
  // n % 11 == 0 gives Null. Each column gets n + c, so Nulls fall on different rows in different
  // columns.
  const auto value_of = [&](ColumnType type, uint64_t n) -> ColumnValue {
    if (n % 11 == 0) return Null{};
    switch (type) {
      case ColumnType::Int64: return static_cast<int64_t>(n % 300) - 150;
      case ColumnType::Float64: return static_cast<double>(n) / 8;
      case ColumnType::String: return "text " + std::to_string(n % 700);
      case ColumnType::UInt64: return n * 0x9E3779B97F4A7C15ull;
    }
    return Null{};
  };
  std::vector<uint64_t> rows;
  const auto store = [&](size_t count) {
    for (size_t r = 0; r < count; ++r) {
      // Random 63-bit row ids for each stored row.
      const uint64_t row_id = rng() >> 1;
      const uint64_t n = rng() % 100000;
      std::vector<ColumnValue> values;
      std::vector<ColumnValue*> given;
      for (size_t c = 0; c < columns.size(); ++c) {
        values.push_back(value_of(kTypes[c], n + c));
        // Each cell first enters its apart column by insert; only then does store_row store the
        // row in the together columns.
        ASSERT_EQ(shown(apart[c]->insert(row_id, values.back())), "ok");
      }
      for (ColumnValue& value : values) given.push_back(&value);
      ASSERT_TRUE(Column::store_row(columns, row_id, given).has_value());
      rows.push_back(row_id);
    }
  };
  const auto expect_same = [&](const char* when) {
    SCOPED_TRACE(when);
    for (size_t c = 0; c < columns.size(); ++c) {
      SCOPED_TRACE(c);
      ASSERT_EQ(together[c]->row_ids(), apart[c]->row_ids());
      for (int probe = 0; probe < 3000; ++probe) {
        const uint64_t row_id = rows[rng() % rows.size()];
        ASSERT_TRUE(same(together[c]->get(row_id), apart[c]->get(row_id))) << row_id;
      }
      EXPECT_EQ(together[c]->find_nulls(), apart[c]->find_nulls());
      for (uint64_t n = 0; n < 40; ++n) {
        const ColumnValue value = value_of(kTypes[c], n);
        EXPECT_EQ(shown(together[c]->find_rows(value)), shown(apart[c]->find_rows(value))) << n;
      }
    }
  };
  store(70000);
  expect_same("stored together");
  // After 70000 rows stored together, scan_aligned over the four columns is expected to succeed.
  EXPECT_TRUE(
      Column::scan_aligned(std::vector<const Column*>(columns.begin(), columns.end()), [](const AlignedSegment&) {}));
  // A row only column 1 holds, after which the columns no longer share their rows.
  const uint64_t own = rng() >> 1;
  ASSERT_EQ(shown(together[1]->insert(own, ColumnValue(1.5))), "ok");
  ASSERT_EQ(shown(apart[1]->insert(own, ColumnValue(1.5))), "ok");
  // 30000 more rows go in by store_row and must still match column by column.
  store(30000);
  expect_same("after a row of one column's own");
}

// Batches large enough for the sorting and bulk-building paths: unsorted and
// sorted row ids, values shared by hundreds of rows and values of one row
// each, Nulls, a second batch meeting the rows and values of the first.
TEST(ColumnTest, LargeBulkInsertsMatchOneByOne) {
  std::mt19937_64 rng(5);
  for (ColumnType type : {ColumnType::Int64, ColumnType::String}) {
    auto value_of = [&](uint64_t n) -> ColumnValue {
      if (n % 13 == 0) return Null{};
      if (type == ColumnType::String) return std::string("text ") + std::to_string(n);
      return static_cast<int64_t>(n * 0x9E3779B97F4A7C15ull);
    };
    std::vector<std::vector<RowCell>> batches(3);
    // In batch 0 the row ids are unsorted, and three cells in four take n in 0..4, so hundreds of
    // rows share a value. value_of(0) is Null, since 0 % 13 == 0.
    for (int i = 0; i < 3000; ++i) batches[0].emplace_back(rng() >> 1, value_of(rng() % 4 == 0 ? rng() : rng() % 5));
    // Batch 1 is sorted by row id below, with half its values distinct.
    for (int i = 0; i < 2000; ++i) batches[1].emplace_back(rng() >> 1, value_of(rng() % 2 ? rng() : rng() % 7));
    std::sort(batches[1].begin(), batches[1].end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Batch 2 uses only n 0..2, so it meets values the earlier batches already hold.
    for (int i = 0; i < 400; ++i) batches[2].emplace_back(rng() >> 1, value_of(rng() % 3));

    Column bulk(type);
    Column single(type);
    for (const auto& batch : batches) {
      ASSERT_TRUE(bulk.insert_many(batch).has_value());
      for (const auto& [row, value] : batch) ASSERT_TRUE(single.insert(row, value).has_value());
    }
    EXPECT_EQ(bulk.row_ids(), single.row_ids());
    EXPECT_EQ(bulk.find_nulls(), single.find_nulls());
    EXPECT_EQ(bulk.texts(), single.texts());
    const auto by_value = bulk.iter_by_value();
    const auto expected = single.iter_by_value();
    ASSERT_EQ(by_value.size(), expected.size());
    for (size_t i = 0; i < by_value.size(); ++i) {
      EXPECT_TRUE(same(by_value[i].first, expected[i].first));
      EXPECT_EQ(by_value[i].second, expected[i].second);
    }
    // Every seventh cell of each batch is read back.
    for (const auto& batch : batches)
      for (size_t i = 0; i < batch.size(); i += 7) EXPECT_TRUE(same(bulk.get(batch[i].first), batch[i].second));
    // The same row index, so the same draws pick the same cells.
    random::seed_for_tests(3);
    const auto bulk_sample = bulk.random_sample(200);
    random::seed_for_tests(3);
    const auto single_sample = single.random_sample(200);
    ASSERT_EQ(bulk_sample.size(), single_sample.size());
    for (size_t i = 0; i < bulk_sample.size(); ++i) {
      EXPECT_EQ(bulk_sample[i].first, single_sample[i].first);
      EXPECT_TRUE(same(bulk_sample[i].second, single_sample[i].second));
    }
  }
}

TEST(ColumnTest, BulkInsertReportsTheFirstRefusedCellAndStoresNothing) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::vector<RowCell> cells;
    const char* error;
  };
  // Each case runs against a column holding row 100. The first refused cell in batch order names
  // the error, and within one cell the type is checked before the row id.
  const std::vector<Case> cases = {
      {"wrong type", {{1, "a"s}, {2, int64_t{1}}}, "TypeMismatch"},
      {"repeat within the batch", {{1, "a"s}, {2, "b"s}, {1, "c"s}}, "DuplicateRowId"},
      {"repeat of a Null", {{1, Null{}}, {1, Null{}}}, "DuplicateRowId"},
      {"row already held", {{5, "x"s}, {100, "y"s}}, "DuplicateRowId"},
      {"type before a later repeat", {{1, "a"s}, {2, 1.0}, {1, "b"s}}, "TypeMismatch"},
      {"repeat before a later type", {{1, "a"s}, {1, "b"s}, {2, 1.0}}, "DuplicateRowId"},
      {"type checked before the row id", {{1, "a"s}, {1, uint64_t{3}}}, "TypeMismatch"},
      {"held row before a wrong type", {{100, "a"s}, {2, 1.0}}, "DuplicateRowId"},
  };
  for (const Case& c : cases) {
    Column column(ColumnType::String);
    ASSERT_TRUE(column.insert(100, "held"s).has_value());
    EXPECT_EQ(shown(column.insert_many(c.cells)), c.error) << c.what;
    // A refused batch stores no row, no text and no null.
    EXPECT_EQ(column.row_ids(), (Ids{100})) << c.what;
    EXPECT_EQ(column.texts(), (std::vector<std::string_view>{"held"})) << c.what;
    EXPECT_TRUE(column.find_nulls().empty()) << c.what;

    // The same error, one by one.
    Column single(ColumnType::String);
    ASSERT_TRUE(single.insert(100, "held"s).has_value());
    // Inserting the same cells one by one must stop at the same error.
    std::string error = "ok";
    for (const auto& [row, value] : c.cells)
      if (auto inserted = single.insert(row, value); !inserted) {
        error = inserted.error().variant_form();
        break;
      }
    EXPECT_EQ(error, c.error) << c.what;
  }

  Column numbers(ColumnType::Float64);
  ASSERT_TRUE(numbers.insert(8, 1.0).has_value());
  // A Null for the held row 8 is still a duplicate. The next batch has a wrong type. Neither call
  // stores row 1.
  EXPECT_EQ(shown(numbers.insert_many(std::vector<RowCell>{{1, 2.0}, {8, Null{}}})), "DuplicateRowId");
  EXPECT_EQ(shown(numbers.insert_many(std::vector<RowCell>{{1, 2.0}, {2, int64_t{2}}})), "TypeMismatch");
  EXPECT_EQ(numbers.row_ids(), (Ids{8}));
  EXPECT_EQ(shown(numbers.find_rows_rss(2.0)), "{}");
}

// A numeric column's cells through insert_many_numbers and through insert
// one by one: the same cells, null rows and value lookups, in a fresh
// column and in one that already holds rows (after a held row, between and
// beyond them). Values equal to the null sentinels stay values.
TEST(ColumnTest, CompactNumericBulkInsertMatchesOneByOne) {
  struct Case {
    ColumnType type;
    std::vector<ColumnValue> values;  // a null marks a Null cell
  };
  const std::vector<Case> cases = {
      {ColumnType::Int64, {int64_t{5}, Null{}, kInt64Min, int64_t{-3}, kInt64Max, int64_t{5}, Null{}}},
      {ColumnType::Float64, {0.5, -0.0, 0.0, kMarkerNaN, Null{}, -kInf, kNegativeNaN, 0.5}},
      {ColumnType::UInt64, {kUInt64Max, uint64_t{0}, Null{}, uint64_t{7}, uint64_t{7}}},
  };
  for (const Case& c : cases) {
    for (const bool held : {false, true}) {
      Column single(c.type), bulk(c.type);
      if (held) {
        const ColumnValue first = c.values.front();
        ASSERT_TRUE(single.insert(2, first).has_value());
        ASSERT_TRUE(bulk.insert(2, first).has_value());
      }
      // Row ids 3, 6, 9, ...: the bulk rows fall around row 2.
      Ids rows, bits, nulls;
      // bits runs parallel to rows. A Null row gets placeholder bits 12345 and is also listed in
      // nulls, so the nulls list, not the bits, decides nullness.
      for (size_t i = 0; i < c.values.size(); ++i) {
        const uint64_t row = 3 * (i + 1);
        rows.push_back(row);
        const ColumnValue& value = c.values[i];
        ASSERT_TRUE(single.insert(row, value).has_value());
        if (value.is_null()) {
          nulls.push_back(row);
          bits.push_back(12345);
        } else if (const int64_t* n = std::get_if<int64_t>(&value)) {
          bits.push_back(std::bit_cast<uint64_t>(*n));
        } else if (const double* d = std::get_if<double>(&value)) {
          bits.push_back(std::bit_cast<uint64_t>(*d));
        } else {
          bits.push_back(std::get<uint64_t>(value));
        }
      }
      ASSERT_EQ(shown(bulk.insert_many_numbers(rows, bits, nulls)), "ok");
      const std::string what = std::string(column_type_name(c.type)) + (held ? " after a held row" : "");
      EXPECT_EQ(bulk.row_ids(), single.row_ids()) << what;
      EXPECT_EQ(bulk.find_nulls(), single.find_nulls()) << what;
      for (const uint64_t row : single.row_ids()) EXPECT_TRUE(same(bulk.get(row), single.get(row))) << what;
      for (const ColumnValue& value : c.values)
        EXPECT_EQ(shown(bulk.find_rows(value)), shown(single.find_rows(value))) << what;
      // Renders each value group with its rows, so whole listings can be compared as text.
      const auto listing = [](const Column& column) {
        std::string text;
        for (const auto& [value, ids] : column.iter_by_value())
          text += value.variant_form() + ":" + shown(RangeSplitSortAtom::from_vec(ids)) + " ";
        return text;
      };
      EXPECT_EQ(listing(bulk), listing(single)) << what;
    }
  }

  // A held row refuses the batch and nothing is stored; a String column
  // takes no numbers.
  Column numbers(ColumnType::Int64);
  ASSERT_TRUE(numbers.insert(8, int64_t{1}).has_value());
  // Row 8 is held, so the whole batch is refused and row 1 is not stored; row 1 appears later only
  // through the next call.
  EXPECT_EQ(shown(numbers.insert_many_numbers(Ids{1, 8}, Ids{2, 3}, Ids{})), "DuplicateRowId");
  // Row 9 is listed in nulls and stored as Null, so its bits 3 are no value: find_rows(3) is
  // empty.
  EXPECT_EQ(shown(numbers.insert_many_numbers(Ids{1, 9}, Ids{2, 3}, Ids{9})), "ok");
  EXPECT_EQ(numbers.row_ids(), (Ids{1, 8, 9}));
  EXPECT_EQ(numbers.find_nulls(), (Ids{9}));
  EXPECT_EQ(shown(numbers.find_rows(int64_t{2})), "{1}");
  EXPECT_EQ(shown(numbers.find_rows(int64_t{3})), "{}");
  Column texts(ColumnType::String);
  // A String column refuses compact numbers and stays empty.
  EXPECT_EQ(shown(texts.insert_many_numbers(Ids{1}, Ids{2}, Ids{})), "TypeMismatch");
  EXPECT_EQ(texts.row_count(), 0u);
}

// The bulk reads against get, on random cells of every type: nulls, values
// equal to the null markers, rows of all sorts of ids (small, random, with
// the top bit set), filled one by one and in batches, and rows the column
// lacks.
TEST(ColumnTest, BulkBitReadsAgreeWithGet) {
  std::mt19937_64 rng(29);
  for (ColumnType type : {ColumnType::Int64, ColumnType::Float64, ColumnType::String, ColumnType::UInt64}) {
    SCOPED_TRACE(std::string(column_type_name(type)));
    // One draw in ten gives Null, and one in ten gives the type's marker value (Float64 also gets
    // -0.0 once in ten). The rest are small values, so values repeat across rows.
    auto draw_value = [&]() -> ColumnValue {
      const uint64_t pick = rng() % 10;
      if (pick == 0) return Null{};
      switch (type) {
        case ColumnType::Int64: return pick == 1 ? kInt64Min : static_cast<int64_t>(rng() % 1000) - 500;
        case ColumnType::Float64:
          return pick == 1 ? kMarkerNaN : pick == 2 ? -0.0 : static_cast<double>(rng() % 100) / 4;
        case ColumnType::String: return std::string("t") + std::to_string(rng() % 300);
        case ColumnType::UInt64: return pick == 1 ? kUInt64Max : rng() % 1000;
      }
      return Null{};
    };
    // Row ids of three sorts: below 5000, random 63-bit, and with the top bit set.
    auto draw_row = [&]() -> uint64_t {
      switch (rng() % 3) {
        case 0: return rng() % 5000;
        case 1: return rng() >> 1;
        default: return rng() | (uint64_t{1} << 63);
      }
    };
    Column column(type);
    std::map<uint64_t, ColumnValue> cells;
    for (int round = 0; round < 6; ++round) {
      if (round % 2 == 0) {
        for (int i = 0; i < 700; ++i) {
          const uint64_t row = draw_row();
          const ColumnValue value = draw_value();
          // Refused duplicates are skipped, so cells holds exactly what the column accepted.
          if (column.insert(row, value).has_value()) cells.emplace(row, value);
        }
      } else {
        std::vector<RowCell> batch;
        for (int i = 0; i < 1500; ++i) {
          const uint64_t row = draw_row();
          // Batch rows skip held ids and are then sorted and deduplicated, so the batch is never
          // refused.
          if (!cells.contains(row)) batch.emplace_back(row, draw_value());
        }
        std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        batch.erase(
            std::unique(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            batch.end());
        ASSERT_TRUE(column.insert_many(batch).has_value());
        for (const auto& [row, value] : batch) cells.emplace(row, value);
      }
    }

    // The bits of a value as the column stores them.
    const std::vector<std::string_view> texts = column.texts();
    // For strings, the bits are an index into texts().
    auto matches = [&](uint64_t bits, const ColumnValue& value) {
      switch (value.kind()) {
        case ColumnValue::Kind::Int64: return bits == std::bit_cast<uint64_t>(std::get<int64_t>(value));
        case ColumnValue::Kind::Float64: return bits == std::bit_cast<uint64_t>(std::get<double>(value));
        case ColumnValue::Kind::UInt64: return bits == std::get<uint64_t>(value);
        case ColumnValue::Kind::String: return bits < texts.size() && texts[bits] == std::get<std::string>(value);
        case ColumnValue::Kind::Null: return false;
      }
      return false;
    };

    // for_each_bits visits every row once, ascending, as get sees it.
    auto expected = cells.begin();
    size_t visited = 0;
    column.for_each_bits([&](uint64_t row, uint64_t bits, bool is_null) {
      ++visited;
      // If the column visits more rows than the model holds, checking stops here, and the visit
      // count below reports the difference.
      if (expected == cells.end()) return;
      EXPECT_EQ(row, expected->first);
      EXPECT_EQ(is_null, expected->second.is_null()) << row;
      if (!expected->second.is_null()) {
        EXPECT_TRUE(matches(bits, expected->second)) << row;
      }
      EXPECT_TRUE(same(column.get(row), expected->second)) << row;
      ++expected;
    });
    EXPECT_EQ(visited, cells.size());

    // read_bits over the rows held and as many absent ones, ascending.
    std::vector<uint64_t> asked;
    for (const auto& [row, value] : cells) asked.push_back(row);
    for (size_t i = 0; i < cells.size(); ++i) asked.push_back(draw_row());
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    // Slots start at 12345 and 9, so any slot read_bits leaves unwritten shows up.
    std::vector<uint64_t> bits(asked.size(), 12345);
    std::vector<uint8_t> state(asked.size(), 9);
    EXPECT_TRUE(column.read_bits(asked, bits.data(), state.data()));
    size_t absent = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
      const auto cell = cells.find(asked[i]);
      if (cell == cells.end()) {
        ++absent;
        // Expected states: 2 with bits 0 for an absent row, 1 for a Null cell, and 0 for a value,
        // whose bits must match.
        EXPECT_EQ(state[i], 2) << asked[i];
        EXPECT_EQ(bits[i], 0u) << asked[i];
        EXPECT_FALSE(column.get(asked[i]).has_value());
      } else if (cell->second.is_null()) {
        EXPECT_EQ(state[i], 1) << asked[i];
      } else {
        EXPECT_EQ(state[i], 0) << asked[i];
        EXPECT_TRUE(matches(bits[i], cell->second)) << asked[i];
      }
    }
    // At least one absent id must have been asked, or the state-2 path went untested.
    EXPECT_GT(absent, 0u);

    // Parts of the list, ascending (a window, every k-th id, a window of
    // every k-th id), read alone give the same answers as the whole list:
    // whether the cells between the first and last id are walked side by
    // side with the ids, galloped through or each id looked up depends on
    // how sparse the ids are among them.
    struct Part {
      size_t first, count, stride;
    };
    for (const Part part :
         {Part{asked.size() / 3, asked.size() / 4, 1}, Part{0, asked.size(), 7}, Part{5, asked.size() / 2, 23},
          Part{asked.size() / 2, 40, 1}, Part{1, 3, 1}, Part{2, asked.size(), 61}, Part{0, asked.size(), 307}}) {
      // Positions part.first, first + stride, ..., up to count of them, all within asked.
      std::vector<size_t> at;
      for (size_t i = part.first; i < asked.size() && at.size() < part.count; i += part.stride) at.push_back(i);
      std::vector<uint64_t> ids;
      for (const size_t i : at) ids.push_back(asked[i]);
      std::vector<uint64_t> part_bits(ids.size(), 12345);
      std::vector<uint8_t> part_state(ids.size(), 9);
      EXPECT_TRUE(column.read_bits(ids, part_bits.data(), part_state.data()));
      for (size_t k = 0; k < at.size(); ++k) {
        EXPECT_EQ(part_state[k], state[at[k]]) << ids[k];
        EXPECT_EQ(part_bits[k], bits[at[k]]) << ids[k];
      }
    }

    // Ids in another order get the same answers.
    std::vector<uint64_t> shuffled = asked;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<uint64_t> shuffled_bits(asked.size());
    std::vector<uint8_t> shuffled_state(asked.size());
    EXPECT_TRUE(column.read_bits(shuffled, shuffled_bits.data(), shuffled_state.data()));
    for (size_t i = 0; i < shuffled.size(); ++i) {
      // lower_bound finds where the shuffled id sits in the sorted list, whose answers serve as
      // the reference.
      const size_t at = static_cast<size_t>(std::lower_bound(asked.begin(), asked.end(), shuffled[i]) - asked.begin());
      EXPECT_EQ(shuffled_state[i], state[at]);
      EXPECT_EQ(shuffled_bits[i], bits[at]);
    }
  }
}

// A column of many rows summarises its row ids in a filter once an
// insertion probes it, and keeps the filter complete as rows keep coming by
// every road (one by one, in batches of each kind, as fresh ids), through
// the filter's rebuilds; a held row must then be refused by every road, and
// a row it lacks accepted.
TEST(ColumnTest, ALargeColumnRefusesEveryHeldRowByEveryRoad) {
  std::mt19937_64 rng(53);
  Column column(ColumnType::Int64);
  auto fresh_ids = [&](size_t count) {
    std::vector<uint64_t> ids(count);
    for (uint64_t& id : ids) id = rng() >> 1;
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Rows that joined by some road, each refused by every road, the column
  // unchanged.
  Column* const alone[] = {&column};
  const ColumnValue one = int64_t{1};
  const ColumnValue* const checked[] = {&one};
  // For 40 ids drawn from a road's rows, each of six calls (insert, check_insert, insert_many,
  // insert_many_numbers, check_row and store_row) must report DuplicateRowId. The row count must
  // stay unchanged.
  auto refuses = [&](const char* road, const std::vector<uint64_t>& ids) {
    const uint64_t rows = column.row_count();
    for (size_t k = 0; k < 40; ++k) {
      const uint64_t id = ids[rng() % ids.size()];
      SCOPED_TRACE(std::string(road) + ", row " + std::to_string(id));
      EXPECT_EQ(shown(column.insert(id, ColumnValue(int64_t{1}))), "DuplicateRowId");
      EXPECT_EQ(shown(column.check_insert(id, ColumnValue(int64_t{1}))), "DuplicateRowId");
      EXPECT_EQ(shown(column.insert_many(std::vector<RowCell>{{id, ColumnValue(int64_t{1})}})), "DuplicateRowId");
      EXPECT_EQ(shown(column.insert_many_numbers(Ids{id}, Ids{1}, Ids{})), "DuplicateRowId");
      const auto accepted = Column::check_row(alone, id, checked);
      ASSERT_FALSE(accepted.has_value());
      EXPECT_EQ(accepted.error().error.variant_form(), "DuplicateRowId");
      ColumnValue moved = int64_t{1};
      ColumnValue* const given[] = {&moved};
      const auto stored = Column::store_row(alone, id, given);
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error().error.variant_form(), "DuplicateRowId");
    }
    EXPECT_EQ(column.row_count(), rows);
  };

  // Forty thousand rows entered one by one before any batch.
  const std::vector<uint64_t> first = fresh_ids(40000);
  for (const uint64_t id : first) ASSERT_EQ(shown(column.insert(id, ColumnValue(int64_t{7}))), "ok");
  refuses("one by one", first);
  // Batches of each kind, small enough to fit the filter's room and large
  // enough to outgrow it.
  for (const size_t count : {1000, 15000}) {
    // Each batch size is run with and without the fresh flag, for both batch calls.
    for (const bool fresh : {false, true}) {
      std::vector<RowCell> cells;
      std::vector<uint64_t> ids = fresh_ids(count);
      for (const uint64_t id : ids) cells.emplace_back(id, id % 5 == 0 ? ColumnValue(Null{}) : ColumnValue(int64_t{1}));
      ASSERT_EQ(shown(column.insert_many(cells, fresh)), "ok");
      refuses(fresh ? "insert_many, fresh" : "insert_many", ids);
    }
    for (const bool fresh : {false, true}) {
      const Ids ids = fresh_ids(count);
      // Every row gets the value 3 and no nulls.
      ASSERT_EQ(shown(column.insert_many_numbers(ids, Ids(ids.size(), 3), Ids{}, fresh)), "ok");
      refuses(fresh ? "insert_many_numbers, fresh" : "insert_many_numbers", ids);
    }
  }
  const std::vector<uint64_t> last = fresh_ids(30000);
  for (const uint64_t id : last) ASSERT_EQ(shown(column.insert(id, ColumnValue(int64_t{8}))), "ok");
  refuses("one by one, past a rebuild", last);
  // Ids from the first road are still refused after all the growth since.
  refuses("one by one, first", first);

  // Rows it lacks go in.
  const uint64_t rows = column.row_count();
  size_t accepted = 0;
  for (const uint64_t id : fresh_ids(2000)) {
    // A drawn id the column already holds is skipped; the row count is checked against the ids
    // actually accepted.
    if (column.get(id)) continue;
    ASSERT_EQ(shown(column.insert(id, ColumnValue(int64_t{9}))), "ok");
    ++accepted;
  }
  EXPECT_EQ(column.row_count(), rows + accepted);
}

// A whole-column read settles marker cells by counting them against the
// null set; a marker-valued cell beside nulls must still read as a value.
TEST(ColumnTest, ReadBitsTellsMarkerValuesFromNulls) {
  const int64_t marker = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* what;
    std::vector<ColumnValue> cells;  // rows 1, 2, ...
    std::vector<uint64_t> asked;
    std::vector<uint8_t> state;
  };
  const ColumnValue null = Null{};
  // In "a row left out", row 1 (Null) is not asked, so only row 2's marker value and row 3's Null
  // are read, giving states 0 and 1.
  const std::vector<Case> cases = {
      {"nulls only", {null, ColumnValue(int64_t{5}), null}, {1, 2, 3}, {1, 0, 1}},
      {"marker value and null", {ColumnValue(marker), null}, {1, 2}, {0, 1}},
      {"marker value only", {ColumnValue(marker), ColumnValue(int64_t{1})}, {1, 2}, {0, 0}},
      {"a row asked twice", {null, ColumnValue(marker)}, {1, 1, 2}, {1, 1, 0}},
      {"a row left out", {null, ColumnValue(marker), null}, {2, 3}, {0, 1}},
  };
  for (const Case& c : cases) {
    Column column(ColumnType::Int64);
    for (size_t i = 0; i < c.cells.size(); ++i) {
      ASSERT_TRUE(column.insert(i + 1, c.cells[i]).has_value()) << c.what;
    }
    std::vector<uint64_t> bits(c.asked.size());
    std::vector<uint8_t> state(c.asked.size());
    EXPECT_TRUE(column.read_bits(c.asked, bits.data(), state.data()));
    EXPECT_EQ(state, c.state) << c.what;
  }
}

// Readers merge the value-index keys of cells inserted one at a time; each
// thread must find every cell it inserted as soon as the insertion returns.
TEST(ColumnTest, ConcurrentInsertsAreSeenByLaterReads) {
  Column column(ColumnType::Int64);
  constexpr int kThreads = 4;
  constexpr int64_t kRows = 4000;
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same slot.
  std::vector<int> misses(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int64_t i = 0; i < kRows; ++i) {
        // Thread t owns rows t*4000+1 through (t+1)*4000, so row ids never collide. Every seventh
        // value is -1, shared by all threads.
        const uint64_t row = static_cast<uint64_t>(t * kRows + i + 1);
        const int64_t value = i % 7 == 0 ? int64_t{-1} : static_cast<int64_t>(row);
        if (!column.insert(row, value).has_value()) ++misses[t];
        // The lookup runs right after insert returns and must already contain the row.
        const auto rows = column.find_rows_rss(value);
        if (!rows || !rows->contains(row)) ++misses[t];
        // For about every fiftieth row that is not -1, > -1 must contain it; -1 rows are excluded
        // because > -1 leaves them out.
        if (value != -1 && i % 50 == 1 && !column.find_greater_rss(int64_t{-1})->contains(row)) ++misses[t];
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(misses, std::vector<int>(kThreads, 0));
  EXPECT_EQ(column.row_count(), static_cast<uint64_t>(kThreads * kRows));
  uint64_t listed = 0;
  // The listing must account for every row exactly once.
  for (const auto& [value, rows] : column.iter_by_value()) listed += rows.size();
  EXPECT_EQ(listed, column.row_count());
}

}  // namespace
}  // namespace vv
