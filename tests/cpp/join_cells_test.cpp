// join_cells against join_rows: over random inputs with Null and NaN keys,
// 0.0 against -0.0, keys equal to a type's null marker, duplicate keys on
// both sides, empty sides, left and right selections (one keeping no row),
// and Null and text payloads,
// the cells it writes must be the cells of the rows join_rows lists (as
// multisets); and the joins it does not take must be left to join_rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "table/utils/work_limits.h"
#include "view/operations/join_cells.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

using Keys = std::vector<std::optional<uint64_t>>;
using Row = std::vector<ColumnValue>;

const std::vector<std::string> kWords = {"apple", "", "melon", "zest"};

// A table of key column 1 (of `type`, cells given as bits, nullopt for Null)
// and payloads: 2 the row number (Int64), 3 a Float64 that is Null on every
// third row, 4 a text that is Null on every fifth row. Built in bulk, so its
// columns are laid out alike; with `split`, payload 2 takes its last row
// apart and is laid out differently from the others.
VirtualTable2 table_of(ColumnType type, const Keys& keys, bool split = false) {
  std::vector<uint64_t> ids, bits, nulls, numbers, floats, float_nulls;
  std::vector<RowCell> texts;
  for (size_t i = 0; i < keys.size(); ++i) {
    ids.push_back(vrow_id::kVirtualBit | (i + 1));
    bits.push_back(keys[i].value_or(0));
    if (!keys[i]) nulls.push_back(ids.back());
    numbers.push_back(i);
    floats.push_back(std::bit_cast<uint64_t>(static_cast<double>(i) / 4));
    if (i % 3 == 0) float_nulls.push_back(ids.back());
    texts.emplace_back(ids.back(), i % 5 == 0 ? ColumnValue(Null{}) : ColumnValue(kWords[i % kWords.size()]));
  }
  auto key = std::make_shared<Column>(type);
  auto number = Column::new_int64();
  auto real = Column::new_float64();
  auto text = Column::new_string();
  EXPECT_TRUE(key->insert_many_numbers(ids, bits, nulls).has_value());
  if (split && ids.size() > 1) {
    const size_t half = ids.size() - 1;
    EXPECT_TRUE(number->insert_many_numbers(std::span(ids).first(half), std::span(numbers).first(half), {}));
    EXPECT_TRUE(number->insert_many_numbers(std::span(ids).subspan(half), std::span(numbers).subspan(half), {}));
  } else {
    EXPECT_TRUE(number->insert_many_numbers(ids, numbers, {}).has_value());
  }
  EXPECT_TRUE(real->insert_many_numbers(ids, floats, float_nulls).has_value());
  EXPECT_TRUE(text->insert_many(texts).has_value());
  VirtualTable2 table;
  EXPECT_TRUE(table.add_column(1, std::move(key)).has_value());
  EXPECT_TRUE(table.add_column(2, std::move(number)).has_value());
  EXPECT_TRUE(table.add_column(3, std::move(real)).has_value());
  EXPECT_TRUE(table.add_column(4, std::move(text)).has_value());
  return table;
}

// Every column of both sides, the key among them, under result ids 10 + id
// (left) and 20 + id (right).
JoinSpec spec_of(uint8_t type) {
  JoinSpec spec;
  spec.join_type = type;
  for (uint64_t id = 1; id <= 4; ++id) {
    spec.columns.left_map.emplace_back(id, 10 + id);
    spec.columns.right_map.emplace_back(id, 20 + id);
  }
  return spec;
}

// A cell as a value from its bits and state (Column::read_bits' form).
ColumnValue value_of(const Column& column, uint64_t bits, uint8_t state) {
  if (state != 0) return Null{};
  switch (column.type()) {
    case ColumnType::Int64: return static_cast<int64_t>(bits);
    case ColumnType::Float64: return std::bit_cast<double>(bits);
    case ColumnType::UInt64: return bits;
    case ColumnType::String: return std::string(column.texts().at(bits));
  }
  return Null{};
}

// Rows compared by their values' variant forms, with a float's bits (so
// that -0.0 and NaN payloads count).
std::vector<std::string> sorted_rows(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string line;
    for (const ColumnValue& cell : row) {
      line += cell.variant_form();
      if (const auto* d = std::get_if<double>(&cell)) line += "#" + std::to_string(std::bit_cast<uint64_t>(*d));
      line += " | ";
    }
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The columns of the spec's maps, left map first.
std::vector<const Column*> mapped(const VirtualTable2& left, const VirtualTable2& right, const JoinSpec& spec) {
  std::vector<const Column*> columns;
  for (const auto& [source, id] : spec.columns.left_map) columns.push_back(left.get_column(source)->get());
  for (const auto& [source, id] : spec.columns.right_map) columns.push_back(right.get_column(source)->get());
  return columns;
}

std::vector<Row> rows_of(const JoinedCells& joined, const std::vector<const Column*>& columns) {
  EXPECT_EQ(joined.cells.size(), columns.size());
  std::vector<Row> rows(joined.count);
  for (size_t c = 0; c < columns.size(); ++c) {
    const ColumnCells& cells = *joined.cells[c];
    EXPECT_EQ(cells.bits.size(), joined.count);
    EXPECT_EQ(cells.state.size(), joined.count);
    for (size_t r = 0; r < joined.count; ++r) rows[r].push_back(value_of(*columns[c], cells.bits[r], cells.state[r]));
  }
  return rows;
}

// join_rows' rows with the mapped columns read from the inputs.
std::vector<Row> rows_of(const JoinedRows& joined, const VirtualTable2& left, const VirtualTable2& right,
                         const JoinSpec& spec) {
  std::vector<Row> rows;
  for (size_t r = 0; r < joined.left.size(); ++r) {
    Row row;
    for (const auto& [source, id] : spec.columns.left_map)
      row.push_back(left.get_value(joined.left[r], source).value_or(Null{}));
    for (const auto& [source, id] : spec.columns.right_map)
      row.push_back(joined.right[r] == kNoRow ? ColumnValue(Null{})
                                              : right.get_value(joined.right[r], source).value_or(Null{}));
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(JoinCellsTest, CellsAreThoseOfTheJoinedRows) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  std::mt19937_64 rng(17);
  // Keys from `spread` values (times `stride`, plus `offset`), Null one time
  // in `nulls`.
  const auto ints = [&](size_t count, uint64_t spread, int64_t stride, int64_t offset, uint64_t nulls = 9) {
    Keys keys;
    for (size_t i = 0; i < count; ++i)
      keys.push_back(rng() % nulls == 0 ? std::nullopt
                                        : std::optional<uint64_t>(static_cast<uint64_t>(
                                              static_cast<int64_t>(rng() % spread) * stride + offset)));
    return keys;
  };
  // Each of `count` keys once, shuffled, with a few missing: a dense key.
  const auto unique = [&](size_t count) {
    Keys keys;
    for (size_t i = 0; i < count; ++i) keys.push_back(i % 50 == 7 ? std::nullopt : std::optional<uint64_t>(i));
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
  };
  const auto floats = [&](size_t count) {
    const double choices[] = {0.0, -0.0, 1.5, -2.25, std::nan(""), -std::nan(""), 1e300, 7.0};
    Keys keys;
    for (size_t i = 0; i < count; ++i)
      keys.push_back(rng() % 11 == 0 ? std::nullopt
                                     : std::optional<uint64_t>(std::bit_cast<uint64_t>(choices[rng() % 8])));
    return keys;
  };
  // The null markers as values, beside Nulls.
  const Keys markers = {std::bit_cast<uint64_t>(std::numeric_limits<int64_t>::min()), std::nullopt, 5,
                        std::bit_cast<uint64_t>(std::numeric_limits<int64_t>::min()), 6};
  const Keys unsigned_markers = {std::numeric_limits<uint64_t>::max(), std::nullopt, 3,
                                 std::numeric_limits<uint64_t>::max()};
  struct Case {
    const char* name;
    ColumnType type;
    Keys left, right;
    bool select_right = false;
    // The left rows kept: every one, about two in three, or none.
    enum { kAll, kSome, kNone } select_left = kAll;
  };
  const std::vector<Case> cases = {
      {"duplicates on both sides", ColumnType::Int64, ints(5000, 40, 1, -20), ints(300, 40, 1, -20)},
      {"unique dense right keys", ColumnType::Int64, ints(9000, 1200, 1, 0), unique(1000)},
      {"a selection of the right rows", ColumnType::Int64, ints(3000, 1000, 1, 0), unique(1000), true},
      {"a selection of the left rows", ColumnType::Int64, ints(5000, 40, 1, -20), ints(300, 40, 1, -20), false,
       Case::kSome},
      {"selections of both sides", ColumnType::Int64, ints(3000, 1000, 1, 0), unique(1000), true, Case::kSome},
      {"a left selection of float keys", ColumnType::Float64, floats(600), floats(90), false, Case::kSome},
      {"a left selection of no row", ColumnType::Int64, ints(500, 40, 1, 0), ints(300, 40, 1, 0), false, Case::kNone},
      {"sparse keys", ColumnType::Int64, ints(3000, 500, 7919, -4'000'000), ints(400, 500, 7919, -4'000'000)},
      {"unsigned keys", ColumnType::UInt64, ints(3000, 60, 1, 0), ints(90, 6000, 1, 0)},
      {"float keys", ColumnType::Float64, floats(600), floats(90)},
      {"null markers as keys", ColumnType::Int64, markers, markers},
      {"unsigned null markers as keys", ColumnType::UInt64, unsigned_markers, unsigned_markers},
      {"a long run of partners", ColumnType::Int64, ints(30, 2, 1, 0, 1000), ints(9000, 2, 1, 0, 1000)},
      {"empty left", ColumnType::Int64, {}, ints(50, 10, 1, 0)},
      {"empty right", ColumnType::Int64, ints(50, 10, 1, 0), {}},
      {"only null keys", ColumnType::Int64, Keys(40, std::nullopt), Keys(40, std::nullopt)},
  };
  for (const Case& c : cases) {
    const VirtualTable2 left = table_of(c.type, c.left);
    const VirtualTable2 right = table_of(c.type, c.right);
    std::optional<RangeSplitSortAtom> selection;
    if (c.select_right) {
      std::vector<uint64_t> rows = right.all_row_ids();
      std::erase_if(rows, [&](uint64_t) { return rng() % 3 == 0; });
      selection = RangeSplitSortAtom::from_vec(std::move(rows));
    }
    std::optional<RangeSplitSortAtom> left_selection;
    if (c.select_left != Case::kAll) {
      std::vector<uint64_t> rows = left.all_row_ids();
      std::erase_if(rows, [&](uint64_t) { return c.select_left == Case::kNone || rng() % 3 == 0; });
      left_selection = RangeSplitSortAtom::from_vec(std::move(rows));
    }
    for (const uint8_t type : {kInnerJoin, kLeftOuterJoin}) {
      const JoinSpec spec = spec_of(type);
      const JoinInput left_input{&left, left_selection ? &*left_selection : nullptr, 1};
      const JoinInput right_input{&right, selection ? &*selection : nullptr, 1};
      const auto cells = join_cells(left_input, right_input, spec);
      const auto rows = join_rows(left_input, right_input, spec);
      ASSERT_TRUE(cells.has_value()) << c.name;
      ASSERT_TRUE(cells->has_value() && rows.has_value()) << c.name;
      const std::vector<Row> expected = rows_of(*rows, left, right, spec);
      EXPECT_EQ(sorted_rows(rows_of(**cells, mapped(left, right, spec))), sorted_rows(expected))
          << c.name << " " << int(type);
    }
  }
}

TEST(JoinCellsTest, JoinsItDoesNotTakeAreLeftToJoinRows) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  const Keys keys = {1, 2, 2, std::nullopt, 3};
  const VirtualTable2 ints = table_of(ColumnType::Int64, keys);
  const VirtualTable2 unsigneds = table_of(ColumnType::UInt64, keys);
  const VirtualTable2 split = table_of(ColumnType::Int64, Keys(20, 1), true);
  const UnifiedSearchCondition residual = UnifiedSearchCondition::less(ColumnRef::id(2), ColumnValue(int64_t{2}));
  JoinSpec ordered = spec_of(kInnerJoin);
  ordered.order_by = std::vector<JoinOrderKey>{{2, true, nullptr}};
  JoinSpec limited = spec_of(kInnerJoin);
  limited.limit = 2;
  JoinSpec tested = spec_of(kInnerJoin);
  tested.residual = &residual;
  JoinSpec missing = spec_of(kInnerJoin);
  missing.columns.right_map.emplace_back(99, 99);
  struct Case {
    const char* name;
    JoinInput left, right;
    const JoinSpec* spec;
  };
  const JoinSpec plain = spec_of(kLeftOuterJoin);
  const std::vector<Case> cases = {
      {"an ORDER BY", {&ints, nullptr, 1}, {&ints, nullptr, 1}, &ordered},
      {"a limit", {&ints, nullptr, 1}, {&ints, nullptr, 1}, &limited},
      {"a residual", {&ints, nullptr, 1}, {&ints, nullptr, 1}, &tested},
      {"a missing column", {&ints, nullptr, 1}, {&ints, nullptr, 1}, &missing},
      {"keys of two types", {&ints, nullptr, 1}, {&unsigneds, nullptr, 1}, &plain},
      {"text keys", {&ints, nullptr, 4}, {&ints, nullptr, 4}, &plain},
      {"left columns laid out differently", {&split, nullptr, 1}, {&ints, nullptr, 1}, &plain},
  };
  for (const Case& c : cases) EXPECT_FALSE(join_cells(c.left, c.right, *c.spec).has_value()) << c.name;
}

TEST(JoinCellsTest, AnInterruptStopsTheJoin) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  Keys keys;
  for (uint64_t i = 0; i < 200'000; ++i) keys.push_back(i % 1000);
  const VirtualTable2 table = table_of(ColumnType::Int64, keys);
  WorkLimits limits;
  limits.interruptible = true;
  WorkLimitsScope limited(limits);
  note_interrupt();
  const auto joined = join_cells({&table, nullptr, 1}, {&table, nullptr, 1}, spec_of(kInnerJoin));
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ(joined->error(), ViewError::execution_error(kInterruptedText));
}

}  // namespace
}  // namespace vv
