// Random operations on a column and on a plain model of it (a map from row id
// to value), comparing every answer and every error.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "table/storage/column.h"
#include "table/utils/random.h"

namespace vv {
namespace {

using Kind = ColumnValue::Kind;

// Maps a column type to the value kind it accepts. Both the Model and the Generator rely on it, so
// a value counts as "of the column's own variant" exactly when its kind equals this result. The
// Null after the switch is reached only for a type outside the four cases.
Kind kind_of(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return Kind::Int64;
    case ColumnType::Float64: return Kind::Float64;
    case ColumnType::String: return Kind::String;
    case ColumnType::UInt64: return Kind::UInt64;
  }
  return Kind::Null;
}

// Exact text of a value, telling -0.0, 0.0 and NaN patterns apart.
std::string exact(const ColumnValue& value) {
  // Float64 values are rendered by their raw bits through bit_cast. That gives -0.0 and 0.0, which
  // compare equal as doubles, and NaNs of different bits, which never compare equal, each a
  // distinct and repeatable text. Every other kind uses variant_form.
  if (value.kind() == Kind::Float64)
    return "Float64#" + std::to_string(std::bit_cast<uint64_t>(std::get<double>(value)));
  return value.variant_form();
}

// Writes ids in the order given, with a trailing comma, e.g. {3, 7} becomes "{3,7,}". The model's
// lists come out ascending from its ordered map, so a column answer matches only if it lists the
// same rows in ascending order.
std::string ids_text(std::vector<uint64_t> ids) {
  std::string out = "{";
  for (uint64_t id : ids) out += std::to_string(id) + ",";
  return out + "}";
}

// Folds a success or an error into one string, so a single EXPECT_EQ checks both that the column
// fails when the model does and that it names the same error.
std::string result_text(const std::expected<RangeSplitSortAtom, ColumnError>& result) {
  return result ? ids_text(result->to_vec()) : result.error().variant_form();
}
std::string result_text(const std::expected<std::vector<uint64_t>, ColumnError>& result) {
  return result ? ids_text(*result) : result.error().variant_form();
}

// The column as the issue describes it, written plainly.
class Model {
 public:
  explicit Model(ColumnType type) : type_(type) {}

  // The type check runs before the duplicate check, so a wrong-typed value for a held row reports
  // TypeMismatch. A string is recorded in texts_ only when the insertion succeeds and only on its
  // first appearance, which gives first-registration order; Null cells record nothing.
  std::string insert(uint64_t row, const ColumnValue& value) {
    if (!value.is_null() && value.kind() != kind_of(type_)) return "TypeMismatch";
    if (cells_.contains(row)) return "DuplicateRowId";
    cells_.emplace(row, value);
    if (value.kind() == Kind::String) {
      const std::string& text = std::get<std::string>(value);
      if (std::find(texts_.begin(), texts_.end(), text) == texts_.end()) texts_.push_back(text);
    }
    return "ok";
  }

  // Inserts into a copy and commits only if every cell succeeds, so a refused batch leaves the
  // model untouched and reports the first refused cell in batch order. A row repeated within the
  // batch is caught because the copy already holds the earlier cell.
  std::string insert_many(const std::vector<RowCell>& cells) {
    Model trial = *this;
    for (const auto& [row, value] : cells)
      if (std::string outcome = trial.insert(row, value); outcome != "ok") return outcome;
    *this = std::move(trial);
    return "ok";
  }

  std::string get(uint64_t row) const {
    const auto it = cells_.find(row);
    // "none" stands for an absent row, kept apart from a Null cell, whose text comes from exact.
    return it == cells_.end() ? "none" : exact(it->second);
  }

  std::string find_rows(const ColumnValue& value) const {
    // Equality goes through exact text and Null cells reach the predicate. So a Null query finds
    // the null rows, 0.0 misses a -0.0 cell, and a NaN finds only cells of its own bit pattern.
    if (!value.is_null() && value.kind() != kind_of(type_)) return "TypeMismatch";
    return ids_text(rows_where([&](const ColumnValue& cell) { return exact(cell) == exact(value); }, true));
  }

  std::string nulls() const {
    return ids_text(rows_where([](const ColumnValue& cell) { return cell.is_null(); }, true));
  }

  std::string row_ids() const {
    return ids_text(rows_where([](const ColumnValue&) { return true; }, true));
  }

  // op: 0 >=, 1 <=, 2 >, 3 <.
  std::string one_sided(int op, const ColumnValue& bound) const {
    // Unlike find_rows, a Null bound fails here because its kind is Null. A NaN bound of the
    // column's kind answers the empty set. Null cells never reach the predicate, and NaN cells
    // drop out through kUnordered.
    if (bound.kind() != kind_of(type_)) return "TypeMismatch";
    if (is_nan(bound)) return "{}";
    return ids_text(rows_where(
        [&](const ColumnValue& cell) {
          const int c = compare(cell, bound);
          if (c == kUnordered) return false;
          // For op 2 with cell 5 and bound 3, compare gives 1, and 1 > 0 keeps the row; with bound
          // 5 it gives 0 and drops it.
          return op == 0 ? c >= 0 : op == 1 ? c <= 0 : op == 2 ? c > 0 : c < 0;
        },
        false));
  }

  // The high end is exclusive unless high_inclusive is set. A low above the high end simply
  // matches nothing: with low 7 and high -5, no cell passes both tests.
  std::string range(const ColumnValue& low, const ColumnValue& high, bool high_inclusive) const {
    if (low.kind() != kind_of(type_) || high.kind() != kind_of(type_)) return "TypeMismatch";
    if (is_nan(low) || is_nan(high)) return "{}";
    return ids_text(rows_where(
        [&](const ColumnValue& cell) {
          const int a = compare(cell, low);
          const int b = compare(cell, high);
          if (a == kUnordered || b == kUnordered) return false;
          return a >= 0 && (high_inclusive ? b <= 0 : b < 0);
        },
        false));
  }

  std::string between(const ColumnValue& low, const ColumnValue& high) const {
    // The checks run in this order: a Null low, or two ends of different kinds, fail first. Then a
    // NaN end answers empty before the column's type is compared, so Float64 ends holding a NaN
    // give "{}" even on an Int64 column. Only after that does range compare the ends with the
    // column's type.
    if (low.is_null() || high.kind() != low.kind()) return "TypeMismatch";
    if (is_nan(low) || is_nan(high)) return "{}";
    return range(low, high, true);
  }

  // How many cells lie in every range; a NaN cell in none.
  std::string count_in(const std::vector<Column::ValueRange>& ranges) const {
    // Every present end is checked against the column's type before any cell is counted, so one
    // bad end fails the whole call. An absent end is open.
    for (const Column::ValueRange& range : ranges)
      for (const auto& end : {range.low, range.high})
        if (end && end->kind() != kind_of(type_)) return "TypeMismatch";
    const auto in_range = [](const ColumnValue& cell, const Column::ValueRange& range) {
      // The -1 and 1 fill in for a missing end and are never read, because the missing end
      // short-circuits the test below.
      const int a = range.low ? compare(cell, *range.low) : -1;
      const int b = range.high ? compare(cell, *range.high) : 1;
      if (a == kUnordered || b == kUnordered) return false;
      return (!range.low || (range.low_inclusive ? a >= 0 : a > 0)) &&
             (!range.high || (range.high_inclusive ? b <= 0 : b < 0));
    };
    return std::to_string(rows_where(
                              [&](const ColumnValue& cell) {
                                // A NaN cell is left out even when the list of ranges is empty. In
                                // that case all_of holds for every other non-null cell, and the
                                // count is all of them.
                                if (is_nan(cell)) return false;
                                return std::all_of(ranges.begin(), ranges.end(), [&](const Column::ValueRange& range) {
                                  return in_range(cell, range);
                                });
                              },
                              false)
                              .size());
  }

  // Null rows first, then the distinct values in value order (Float64: -0.0
  // before 0.0, NaNs last by bit pattern), each with its ascending rows.
  std::string by_value() const {
    // Groups are found by exact text, so -0.0 and 0.0 form two groups, and NaNs of different bits
    // form separate ones. Rows join their group in map order, so each group's rows are ascending.
    std::vector<std::pair<ColumnValue, std::vector<uint64_t>>> groups;
    const std::string null_rows = nulls();
    std::string out;
    if (null_rows != "{}") out += "Null:" + null_rows + ";";
    for (const auto& [row, cell] : cells_) {
      if (cell.is_null()) continue;
      auto it =
          std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return exact(g.first) == exact(cell); });
      if (it == groups.end()) {
        groups.push_back({cell, {}});
        it = groups.end() - 1;
      }
      it->second.push_back(row);
    }
    // before is a strict order on the distinct group values, so the sort puts them in the order
    // the column's iter_by_value is expected to list them.
    std::sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) { return before(a.first, b.first); });
    for (const auto& [value, rows] : groups) out += exact(value) + ":" + ids_text(rows) + ";";
    return out;
  }

  std::string scan() const {
    std::string out;
    for (const auto& [row, cell] : cells_) out += std::to_string(row) + "=" + exact(cell) + ";";
    return out;
  }

  bool holds(uint64_t row, const ColumnValue& value) const { return get(row) == exact(value); }
  size_t size() const { return cells_.size(); }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  // Any value outside -1..1 would serve; callers test for it before reading the sign of a result.
  static constexpr int kUnordered = 2;

  static bool is_nan(const ColumnValue& value) {
    return value.kind() == Kind::Float64 && std::isnan(std::get<double>(value));
  }

  // -1, 0, 1, or kUnordered (a NaN).
  static int compare(const ColumnValue& a, const ColumnValue& b) {
    // Reads b as a's kind, so callers first make sure both share the column's kind. Null has no
    // order and falls through to kUnordered.
    auto three_way = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
    switch (a.kind()) {
      case Kind::Int64: return three_way(std::get<int64_t>(a), std::get<int64_t>(b));
      case Kind::UInt64: return three_way(std::get<uint64_t>(a), std::get<uint64_t>(b));
      case Kind::String:
        return three_way(std::string_view(std::get<std::string>(a)), std::string_view(std::get<std::string>(b)));
      case Kind::Float64: {
        const double x = std::get<double>(a);
        const double y = std::get<double>(b);
        if (std::isnan(x) || std::isnan(y)) return kUnordered;
        return three_way(x, y);
      }
      case Kind::Null: break;
    }
    return kUnordered;
  }

  // Orders numbers by value, with -0.0 just before 0.0 by sign bit. Every NaN comes after every
  // number, and NaNs among themselves go by their bits read as unsigned, so any two distinct bit
  // patterns are ordered.
  static bool before(const ColumnValue& a, const ColumnValue& b) {
    if (a.kind() != Kind::Float64) return compare(a, b) < 0;
    const double x = std::get<double>(a);
    const double y = std::get<double>(b);
    if (std::isnan(x) && std::isnan(y)) return std::bit_cast<uint64_t>(x) < std::bit_cast<uint64_t>(y);
    if (std::isnan(x) || std::isnan(y)) return std::isnan(y);
    if (x != y) return x < y;
    return std::signbit(x) && !std::signbit(y);
  }

  // with_nulls decides whether Null cells reach the predicate. The equality and listing queries
  // pass true and the ordered queries pass false, so a Null cell never lies in a range.
  template <class P>
  std::vector<uint64_t> rows_where(P pred, bool with_nulls) const {
    std::vector<uint64_t> rows;
    for (const auto& [row, cell] : cells_)
      if ((with_nulls || !cell.is_null()) && pred(cell)) rows.push_back(row);
    return rows;
  }

  ColumnType type_;
  // An ordered map, so every walk over it goes in ascending row id, the order in which the
  // column's lists are compared.
  std::map<uint64_t, ColumnValue> cells_;
  // Distinct strings in first-insertion order, compared against Column::texts.
  std::vector<std::string> texts_;
};

class Generator {
 public:
  Generator(ColumnType type, uint64_t seed) : type_(type), rng_(seed) {}

  // One draw in eight takes an id from far: the top bit alone, the id just below it, the largest
  // id, and both sides of 2^32. Otherwise ids are 1..48, so repeats are common and DuplicateRowId
  // is hit often.
  uint64_t row() {
    static const std::vector<uint64_t> far = {uint64_t{1} << 63, (uint64_t{1} << 63) - 1, ~uint64_t{0}, 0xFFFFFFFFull,
                                              0x100000000ull};
    return pick(8) == 0 ? far[pick(far.size())] : 1 + pick(48);
  }

  // Mostly the column's own variant, sometimes Null or another variant.
  ColumnValue value() {
    // Out of 20 draws, 3 give Null, 3 give a kind cast from a draw in 0..4 (possibly Null or the
    // column's own), and 14 give the column's own kind.
    const uint64_t roll = pick(20);
    if (roll < 3) return Null{};
    if (roll < 6) return of_kind(static_cast<Kind>(pick(5)));
    return of_kind(kind_of(type_));
  }

  // Fixed edge values for each kind: integer extremes, both zeros, subnormals, infinities and four
  // values built from bit patterns for Float64. For strings: the empty string, an embedded NUL,
  // bytes above ASCII, and strings that are prefixes of one another.
  ColumnValue of_kind(Kind kind) {
    static const std::vector<int64_t> ints = {std::numeric_limits<int64_t>::min(), -1000, -5, -1, 0, 1, 2, 7, 1000,
                                              std::numeric_limits<int64_t>::max()};
    static const std::vector<uint64_t> uints = {0, 1, 2, 7, 1000, uint64_t{1} << 63, ~uint64_t{0} - 1, ~uint64_t{0}};
    static const std::vector<double> floats = {-std::numeric_limits<double>::infinity(),
                                               -1e300,
                                               -2.0,
                                               -1.5,
                                               -0.0,
                                               0.0,
                                               std::numeric_limits<double>::denorm_min(),
                                               -std::numeric_limits<double>::denorm_min(),
                                               1.5,
                                               2.0,
                                               1e300,
                                               std::numeric_limits<double>::infinity(),
                                               std::bit_cast<double>(uint64_t{0x7FF8000000000000}),
                                               std::bit_cast<double>(uint64_t{0x7FF8000000000001}),
                                               std::bit_cast<double>(uint64_t{0xFFF8000000000000}),
                                               std::bit_cast<double>(uint64_t{0x7FF0000000000001})};
    static const std::vector<std::string> texts = {"",
                                                   "a",
                                                   "ab",
                                                   "b",
                                                   "ba",
                                                   std::string("b\0", 2),
                                                   "B",
                                                   "\xC3\xA9",
                                                   "zz",
                                                   "a longer",
                                                   "a longer text that lives on the heap",
                                                   "a longer text, another",
                                                   std::string("a longer\0", 9)};
    switch (kind) {
      case Kind::Int64: return ints[pick(ints.size())];
      case Kind::UInt64: return uints[pick(uints.size())];
      case Kind::Float64: return floats[pick(floats.size())];
      case Kind::String: return texts[pick(texts.size())];
      case Kind::Null: return Null{};
    }
    return Null{};
  }

  // A fresh distribution per call draws uniformly from 0..bound-1 on the shared engine, so the
  // whole sequence of draws depends only on the seed.
  uint64_t pick(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng_); }

 private:
  ColumnType type_;
  std::mt19937_64 rng_;
};

void compare_everything(const Column& column, const Model& model, Generator& gen) {
  // ASSERT ends this helper when the sizes differ, since every later comparison would then fail
  // for the same reason.
  ASSERT_EQ(column.row_count(), model.size());
  // row_ids is wrapped in an expected only to reach the matching result_text overload.
  EXPECT_EQ(result_text(std::expected<std::vector<uint64_t>, ColumnError>(column.row_ids())), model.row_ids());
  EXPECT_EQ(ids_text(column.row_ids_rss().to_vec()), model.row_ids());
  EXPECT_EQ(ids_text(column.find_nulls()), model.nulls());
  std::vector<std::string> texts;
  for (std::string_view text : column.texts()) texts.emplace_back(text);
  EXPECT_EQ(texts, model.texts());

  std::string scanned;
  column.for_each_cell(
      [&](uint64_t row, const CellView& cell) { scanned += std::to_string(row) + "=" + exact(to_value(cell)) + ";"; });
  EXPECT_EQ(scanned, model.scan());

  std::string listed;
  for (const auto& [value, rows] : column.iter_by_value())
    listed += (value.is_null() ? std::string("Null") : exact(value)) + ":" + ids_text(rows) + ";";
  EXPECT_EQ(listed, model.by_value());

  // Each probe draws a row and two values that may be Null or of another kind, so the error paths
  // of every query are compared along with the answers.
  for (int probe = 0; probe < 12; ++probe) {
    const uint64_t row = gen.row();
    const auto cell = column.get(row);
    EXPECT_EQ(cell ? exact(*cell) : "none", model.get(row)) << "row " << row;

    const ColumnValue value = gen.value();
    const ColumnValue other = gen.value();
    const std::string shown = value.variant_form() + " / " + other.variant_form();
    EXPECT_EQ(result_text(column.find_rows(value)), model.find_rows(value)) << shown;
    EXPECT_EQ(result_text(column.find_rows_rss(value)), model.find_rows(value)) << shown;
    EXPECT_EQ(result_text(column.find_equal_or_greater_rss(value)), model.one_sided(0, value)) << shown;
    EXPECT_EQ(result_text(column.find_equal_or_less_rss(value)), model.one_sided(1, value)) << shown;
    EXPECT_EQ(result_text(column.find_greater_rss(value)), model.one_sided(2, value)) << shown;
    EXPECT_EQ(result_text(column.find_less_rss(value)), model.one_sided(3, value)) << shown;
    EXPECT_EQ(result_text(column.find_range_rss(value, other)), model.range(value, other, false)) << shown;
    EXPECT_EQ(result_text(column.find_between_rss(value, other)), model.between(value, other)) << shown;

    // Up to three ranges, their ends mostly of the column's own variant.
    std::vector<Column::ValueRange> ranges(gen.pick(4));
    std::string ranges_shown;
    for (Column::ValueRange& range : ranges) {
      // One end in ten comes from value(), which can be Null or another kind and so reaches the
      // TypeMismatch path. Each end is present three times in four, and each side is inclusive
      // half the time.
      const auto end = [&] { return gen.pick(10) == 0 ? gen.value() : gen.of_kind(kind_of(column.type())); };
      if (gen.pick(4) != 0) range.low = end();
      if (gen.pick(4) != 0) range.high = end();
      range.low_inclusive = gen.pick(2) == 0;
      range.high_inclusive = gen.pick(2) == 0;
      ranges_shown += (range.low ? exact(*range.low) : "open") + (range.low_inclusive ? "[" : "(") + " .. " +
                      (range.high ? exact(*range.high) : "open") + (range.high_inclusive ? "]" : ")") + "; ";
    }
    const auto counted = column.count_in_ranges(ranges);
    EXPECT_EQ(counted ? std::to_string(*counted) : counted.error().variant_form(), model.count_in(ranges))
        << ranges_shown;
  }

  // Draws 0..5 samples. An empty column yields none; otherwise there is one pair per draw, and
  // each must be a cell the model holds with the same exact value.
  const uint64_t draws = gen.pick(6);
  const auto sample = column.random_sample(draws);
  EXPECT_EQ(sample.size(), model.size() == 0 ? 0 : draws);
  for (const auto& [row, value] : sample) EXPECT_TRUE(model.holds(row, value)) << row;
}

void run(ColumnType type, uint64_t seed) {
  SCOPED_TRACE(std::string(column_type_name(type)) + " seed " + std::to_string(seed));
  // Seeds the library's random source as well as the generator, so random_sample repeats for a
  // given seed.
  random::seed_for_tests(seed);
  Generator gen(type, seed);
  Column column(type);
  Model model(type);
  for (int step = 0; step < 300; ++step) {
    // One step in four inserts a batch of 0..5 cells, an empty batch included. One value in eight
    // comes from value() and the rest are of the column's kind. The other steps insert a single
    // cell.
    if (gen.pick(4) == 0) {
      std::vector<RowCell> batch;
      const uint64_t count = gen.pick(6);
      for (uint64_t i = 0; i < count; ++i)
        batch.emplace_back(gen.row(), gen.pick(8) == 0 ? gen.value() : gen.of_kind(kind_of(type)));
      const auto outcome = column.insert_many(batch);
      ASSERT_EQ(outcome ? "ok" : outcome.error().variant_form(), model.insert_many(batch)) << "step " << step;
    } else {
      const uint64_t row = gen.row();
      const ColumnValue value = gen.value();
      const auto outcome = column.insert(row, value);
      ASSERT_EQ(outcome ? "ok" : outcome.error().variant_form(), model.insert(row, value)) << "step " << step;
    }
    // A full comparison runs every tenth step, starting with step 0 after the first insertion, and
    // once more after the last step.
    if (step % 10 == 0) compare_everything(column, model, gen);
    // Stops at the first failure: the column and the model have diverged, and every later step
    // would report the same difference again.
    if (::testing::Test::HasFailure()) return;
  }
  compare_everything(column, model, gen);
}

// One batch of thousands of rows, its value index sorted in bulk: cells of
// the generator's values (Null, NaN, both zeros, infinities, markers, texts)
// among many distinct ones, under unique row ids given in no order.
void run_bulk(ColumnType type, uint64_t seed) {
  SCOPED_TRACE(std::string(column_type_name(type)) + " seed " + std::to_string(seed));
  random::seed_for_tests(seed);
  Generator gen(type, seed);
  Column column(type);
  Model model(type);
  constexpr uint64_t kRows = 3000;
  std::vector<RowCell> batch;
  for (uint64_t i = 0; i < kRows; ++i) {
    // i*7919 is always below kRows*7919, so the modulo leaves it unchanged. The ids 1, 7920,
    // 15839, ... are therefore distinct, and the shuffle below removes their order.
    const uint64_t row = 1 + (i * 7919) % (kRows * 7919);
    const uint64_t roll = gen.pick(10);
    const uint64_t k = gen.pick(3000);
    ColumnValue value = Null{};
    // roll 0 (one in ten) leaves Null, 1..4 take the generator's edge values, and 5..9 take a
    // value built from k, mostly distinct across rows.
    if (roll >= 1 && roll < 5) {
      value = gen.of_kind(kind_of(type));
    } else if (roll >= 5) {
      const bool negative = gen.pick(2) == 0;
      switch (type) {
        case ColumnType::Int64:
          value = negative ? -static_cast<int64_t>(k) * 977 : static_cast<int64_t>(k) << 40;
          break;
        case ColumnType::UInt64: value = static_cast<uint64_t>(k * 0x9E3779B97F4A7C15ULL); break;
        // For k = 0 and negative, -1.0 * 0.0 / 100 is -0.0, so this path also yields both zeros.
        case ColumnType::Float64: value = (negative ? -1.0 : 1.0) * static_cast<double>(k) / 100; break;
        case ColumnType::String: value = "t" + std::to_string(k); break;
      }
    }
    batch.emplace_back(row, std::move(value));
  }
  // A separate engine with the same seed shuffles the batch, so the order repeats per seed without
  // using up gen's draws.
  std::shuffle(batch.begin(), batch.end(), std::mt19937_64(seed));
  const auto outcome = column.insert_many(batch);
  ASSERT_EQ(outcome ? "ok" : outcome.error().variant_form(), model.insert_many(batch));
  // Confirms that all 3000 ids were distinct and stored.
  ASSERT_EQ(column.row_count(), kRows);
  compare_everything(column, model, gen);
}

// Each of the four types with two seeds; SCOPED_TRACE in run_bulk names the failing pair.
TEST(ColumnDifferentialTest, ABulkLoadMatchesTheModel) {
  for (ColumnType type : {ColumnType::Int64, ColumnType::Float64, ColumnType::String, ColumnType::UInt64})
    for (uint64_t seed = 1; seed <= 2; ++seed) run_bulk(type, seed);
}

// Each of the four types with twelve seeds of 300 random steps.
TEST(ColumnDifferentialTest, MatchesTheModel) {
  for (ColumnType type : {ColumnType::Int64, ColumnType::Float64, ColumnType::String, ColumnType::UInt64})
    for (uint64_t seed = 1; seed <= 12; ++seed) run(type, seed);
}

}  // namespace
}  // namespace vv
