/*
 * Tests the join operations: merge_join_with_condition_direct over key listings from
 * extract_sorted_values, join_tables and join_rows reading key columns in place, plus
 * column-reference mapping and condition evaluation on a row. Helpers build small tables with key
 * column 1 and payload column 2 holding each row's input position. Joins copy the two payloads
 * into result ids 10 and 20, and the results are read back as payload pairs. Sorting those pairs
 * with total_cmp makes results from different paths comparable whatever their row order. Tests
 * that join first open an ExecutionContextScope; the mapping and evaluation tests need none.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "view/operations/unified_join.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;
using Values = std::vector<ColumnValue>;
// Stands for an absent cell when reading results, and for a null key in inputs.
const ColumnValue kNull = Null{};

// A table of one key column (id 1) and one payload column (id 2), rows
// under their own virtual ids.
VirtualTable2 table_of(const Values& keys, ColumnType key_type = ColumnType::Int64) {
  VirtualTable2 table;
  // Each EXPECT_TRUE only records a failure, so the builder still returns a table and the test
  // goes on.
  EXPECT_TRUE(table.add_column(1, std::make_shared<Column>(key_type)).has_value());
  EXPECT_TRUE(table.add_column(2, Column::new_int64()).has_value());
  for (size_t i = 0; i < keys.size(); ++i) {
    VirtualTable2::RowValues row;
    row[1] = keys[i];
    // The payload is the input position i, so a result pair names which input rows met.
    row[2] = ColumnValue(static_cast<int64_t>(i));
    EXPECT_TRUE(table.insert_row(std::move(row)).has_value());
  }
  return table;
}

// The left payload, then the right one (result ids 10 and 20), each row as
// a pair of values in the result's order (ordered) or sorted.
std::vector<std::pair<ColumnValue, ColumnValue>> rows_of(const SearchResultWithTable& result, bool in_order) {
  // Unordered mode lists the rows by id, then sorts the pairs below, so two results with the same
  // pairs compare equal.
  std::vector<uint64_t> rows = in_order ? result.table.row_order : result.table.all_row_ids();
  std::vector<std::pair<ColumnValue, ColumnValue>> out;
  for (uint64_t row : rows)
    out.emplace_back(result.table.get_value(row, 10).value_or(kNull), result.table.get_value(row, 20).value_or(kNull));
  if (!in_order)
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      // Orders by the left payload, then by the right one on ties, using total_cmp so Null and
      // other values get a fixed rank.
      const auto first = total_cmp(a.first, b.first);
      return first != 0 ? first < 0 : total_cmp(a.second, b.second) < 0;
    });
  return out;
}

// Left input column 2 goes to result id 10, right input column 2 to result id 20; the key column
// is not copied.
const JoinColumns kPayloads{{{2, 10}}, {{2, 20}}};

std::expected<SearchResultWithTable, ViewError> join(const VirtualTable2& left, const VirtualTable2& right,
                                                     uint8_t type, const Cond* residual = nullptr,
                                                     std::optional<std::vector<OrderByPair>> order = std::nullopt,
                                                     std::optional<uint64_t> limit = std::nullopt) {
  // Lists both key columns (id 1); .value() throws if listing fails, and gtest reports the throw
  // as a test failure.
  return merge_join_with_condition_direct(left, right, extract_sorted_values(left, 1).value(),
                                          extract_sorted_values(right, 1).value(), kPayloads, type, residual,
                                          std::move(order), limit);
}

ColumnValue I(int64_t v) { return ColumnValue(v); }

TEST(UnifiedJoinTest, DuplicateKeysNullsAndUnmatchedRows) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  const VirtualTable2 left = table_of({I(1), I(1), I(2), kNull});
  const VirtualTable2 right = table_of({I(1), I(1), I(3), kNull});
  // Key 1 appears twice on each side, so the inner join gives 2 × 2 = 4 pairs, with payloads
  // (0,0), (0,1), (1,0) and (1,1). Null keys do not meet each other.
  const auto inner = join(left, right, kInnerJoin);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->count, 4u);
  EXPECT_EQ(rows_of(*inner, false),
            (std::vector<std::pair<ColumnValue, ColumnValue>>{{I(0), I(0)}, {I(0), I(1)}, {I(1), I(0)}, {I(1), I(1)}}));
  // Left keeps the 2 and the null key once each, right cells Null; a right
  // null key meets nothing.
  const auto outer = join(left, right, kLeftOuterJoin);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(rows_of(*outer, false),
            (std::vector<std::pair<ColumnValue, ColumnValue>>{
                {I(0), I(0)}, {I(0), I(1)}, {I(1), I(0)}, {I(1), I(1)}, {I(2), kNull}, {I(3), kNull}}));
  // Result row ids are numbered 0, 1, 2, … in the order rows were added.
  EXPECT_EQ(outer->row_ids, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  // Any code but 0 runs as a left outer join.
  EXPECT_EQ(join(left, right, 3)->count, 6u);
  // An empty right side.
  const VirtualTable2 none = table_of({});
  // With no right rows, an inner join is empty, while a left outer join keeps all four left rows
  // with Null right cells.
  EXPECT_EQ(join(left, none, kInnerJoin)->count, 0u);
  EXPECT_EQ(join(left, none, kLeftOuterJoin)->count, 4u);
}

TEST(UnifiedJoinTest, ResidualConditions) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  const VirtualTable2 left = table_of({I(1), I(2)});
  // Without a residual, left key 1 meets two right rows and key 2 meets one, so there are 3 pairs.
  // A left outer join that refuses every pair keeps the 2 left rows, so its count is 2.
  const VirtualTable2 right = table_of({I(1), I(1), I(2)});
  struct Case {
    const char* what;
    Cond residual;
    // Expected row counts for the inner and the left outer join under this residual.
    uint64_t inner, outer;
  };
  std::vector<Case> cases;
  // Right payloads are at most 2, so no pair passes 2 > 5.
  cases.push_back({"false for every partner", Cond::greater(ColumnRef::id(2), I(5)), 0, 2});
  cases.push_back({"empty And keeps every pair", Cond::and_of({}), 3, 3});
  // An Or with no branches is false, so nothing matches; an And with none is true.
  cases.push_back({"empty Or drops every pair", Cond::or_of({}), 0, 2});
  cases.push_back({"a reference by name is false", Cond::equal(ColumnRef::name("x"), I(0)), 0, 2});
  // Right payloads are 0, 1 (key 1) and 2 (key 2); the map turns input id 2
  // into the left result id 10, so the left payload is tested.
  cases.push_back({"left payload 0", Cond::equal(ColumnRef::id(2), I(0)), 2, 3});
  // Result id 20 is not remapped, so this tests the right payload. Right payload 1 has key 1 and
  // meets only left row 0: inner 1. The outer join adds the other left row: 2.
  cases.push_back({"right payload by result id", Cond::equal(ColumnRef::id(20), I(1)), 1, 2});
  // "+20" parses as id 20. Right payload 2 has key 2 and meets left row 1.
  cases.push_back({"name holding a decimal id", Cond::equal(ColumnRef::name("+20"), I(2)), 1, 2});
  // A comparison against Null is false, so every pair is refused.
  cases.push_back({"null cell never ordered", Cond::less(ColumnRef::id(20), kNull), 0, 2});
  for (const Case& c : cases) {
    EXPECT_EQ(join(left, right, kInnerJoin, &c.residual)->count, c.inner) << c.what;
    EXPECT_EQ(join(left, right, kLeftOuterJoin, &c.residual)->count, c.outer) << c.what;
  }
}

TEST(UnifiedJoinTest, FloatKeysZeroesMatchNaNDoesNot) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const VirtualTable2 left = table_of({ColumnValue(0.0), ColumnValue(nan), ColumnValue(-1.5)}, ColumnType::Float64);
  const VirtualTable2 right = table_of({ColumnValue(-0.0), ColumnValue(nan), ColumnValue(-1.5)}, ColumnType::Float64);
  // 0.0 meets -0.0 and -1.5 meets -1.5, but NaN meets nothing. The pairs are (0,0) and (2,2), and
  // the left outer join keeps the NaN row for a count of 3.
  EXPECT_EQ(rows_of(*join(left, right, kInnerJoin), false),
            (std::vector<std::pair<ColumnValue, ColumnValue>>{{I(0), I(0)}, {I(2), I(2)}}));
  EXPECT_EQ(join(left, right, kLeftOuterJoin)->count, 3u);
  // The same through the in-place path reading the value index.
  JoinSpec spec;
  spec.columns = kPayloads;
  // The third field of each side is its key column id. join_type keeps its default here, and the
  // expected pairs match the inner join's.
  auto direct = join_tables({&left, nullptr, 1}, {&right, nullptr, 1}, spec);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(rows_of(*direct, false), (std::vector<std::pair<ColumnValue, ColumnValue>>{{I(0), I(0)}, {I(2), I(2)}}));
}

// Keys of two types never match, however their bits or text ranks line up:
// listed by extract_sorted_values or read from the key columns in place.
TEST(UnifiedJoinTest, KeysOfTwoTypesNeverMatch) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  constexpr uint64_t kBit63 = uint64_t{1} << 63;
  const auto U = [](uint64_t v) { return ColumnValue(v); };
  const auto S = [](const char* text) { return ColumnValue(std::string(text)); };
  struct Case {
    const char* what;
    Values left;
    ColumnType left_type;
    Values right;
    ColumnType right_type;
    // Each left key meets at most one right key, so a left outer join always counts the left rows;
    // only the inner count changes.
    uint64_t inner;
  };
  const std::vector<Case> cases = {
      {"Int64 5, UInt64 2^63 + 5", {I(5), I(6)}, ColumnType::Int64, {U(kBit63 + 5), U(6)}, ColumnType::UInt64, 0},
      {"Int64 -1, UInt64 2^63 - 1", {I(-1)}, ColumnType::Int64, {U(kBit63 - 1)}, ColumnType::UInt64, 0},
      {"a text, UInt64 0", {S("a"), S("b")}, ColumnType::String, {U(0), U(1)}, ColumnType::UInt64, 0},
      {"Float64 1.0, the Int64 of its order key",
       {ColumnValue(1.0)},
       ColumnType::Float64,
       {I(0x3FF0000000000000)},
       ColumnType::Int64,
       0},
      {"Int64 keys of one type", {I(5), I(6)}, ColumnType::Int64, {I(5), I(7)}, ColumnType::Int64, 1},
  };
  for (const Case& c : cases) {
    const VirtualTable2 left = table_of(c.left, c.left_type);
    const VirtualTable2 right = table_of(c.right, c.right_type);
    EXPECT_EQ(join(left, right, kInnerJoin)->count, c.inner) << c.what;
    EXPECT_EQ(join(left, right, kLeftOuterJoin)->count, c.left.size()) << c.what;
    for (const uint8_t type : {kInnerJoin, kLeftOuterJoin}) {
      JoinSpec spec;
      spec.columns = kPayloads;
      spec.join_type = type;
      // Repeats each case through join_tables, which reads the key columns in place, for both join
      // types.
      const auto direct = join_tables({&left, nullptr, 1}, {&right, nullptr, 1}, spec);
      ASSERT_TRUE(direct.has_value()) << c.what;
      EXPECT_EQ(direct->count, type == kInnerJoin ? c.inner : c.left.size()) << c.what;
    }
  }

  // Lists that mix types meet the equal values of one type only. Left rows
  // 0..2 and right rows 0..3 carry their numbers as payloads.
  const VirtualTable2 left = table_of({I(0), I(1), I(2)});
  const VirtualTable2 right = table_of({I(0), I(1), I(2), I(3)});
  const std::vector<uint64_t> l = left.all_row_ids(), r = right.all_row_ids();
  ASSERT_EQ(l.size(), 3u);
  ASSERT_EQ(r.size(), 4u);
  // Finds the row id whose payload equals the given number; 0 is returned only if none does, which
  // the size checks above make unexpected.
  const auto row_of = [](const VirtualTable2& table, const std::vector<uint64_t>& ids, int64_t payload) {
    for (uint64_t id : ids)
      if (table.get_value(id, 2) == ColumnValue(payload)) return id;
    return uint64_t{0};
  };
  // Hand-built listings with mixed types. Left payloads 0, 1 and 2 carry Int64 5, UInt64 5 and
  // "x".
  const SortedKeyList left_keys = {
      {I(5), row_of(left, l, 0)}, {U(5), row_of(left, l, 1)}, {S("x"), row_of(left, l, 2)}};
  // Right payloads 0 to 3 carry UInt64 2^63+5, UInt64 5, "x" and Int64 5.
  const SortedKeyList right_keys = {{U(kBit63 + 5), row_of(right, r, 0)},
                                    {U(5), row_of(right, r, 1)},
                                    {S("x"), row_of(right, r, 2)},
                                    {I(5), row_of(right, r, 3)}};
  const auto mixed = merge_join_with_condition_direct(left, right, left_keys, right_keys, kPayloads, kInnerJoin,
                                                      nullptr, std::nullopt, std::nullopt);
  ASSERT_TRUE(mixed.has_value());
  // Int64 5 meets Int64 5 (left 0, right 3), UInt64 5 meets UInt64 5 (1, 1), and "x" meets "x" (2,
  // 2). UInt64 2^63+5 meets nothing.
  EXPECT_EQ(rows_of(*mixed, false),
            (std::vector<std::pair<ColumnValue, ColumnValue>>{{I(0), I(3)}, {I(1), I(1)}, {I(2), I(2)}}));
}

TEST(UnifiedJoinTest, OrderByWithAndWithoutLimit) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  // Every key is 7, so all 3 × 3 = 9 pairs match and only the ordering tells the rows apart.
  const VirtualTable2 left = table_of({I(7), I(7), I(7)});
  const VirtualTable2 right = table_of({I(7), I(7), I(7)});
  // Left payload descending, right payload ascending: nine rows in order.
  const std::vector<OrderByPair> order{{2, false}};
  const auto all = join(left, right, kInnerJoin, nullptr, order);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->count, 9u);
  const auto rows = rows_of(*all, true);
  for (size_t i = 0; i + 1 < rows.size(); ++i)
    EXPECT_GE(std::get<int64_t>(rows[i].first), std::get<int64_t>(rows[i + 1].first));
  const auto two = join(left, right, kInnerJoin, nullptr, order, 2);
  ASSERT_EQ(two->count, 2u);
  // Cut to two rows, both carry the largest left payload, 2.
  for (const auto& row : rows_of(*two, true)) EXPECT_EQ(row.first, I(2));
  // The ORDER BY column needs not be carried.
  JoinSpec spec;
  // The left side carries no columns, yet ordering by its key column 1 still works.
  spec.columns = JoinColumns{{}, {{2, 20}}};
  spec.order_by = std::vector<JoinOrderKey>{{1, true, nullptr}};
  const VirtualTable2 keyed = table_of({I(3), I(1), I(2)});
  // Self-join on distinct keys {3, 1, 2}, so each row meets only itself. Ascending keys 1, 2, 3
  // give right payloads 1, 2 and 0.
  auto ordered = join_tables({&keyed, nullptr, 1}, {&keyed, nullptr, 1}, spec);
  ASSERT_TRUE(ordered.has_value());
  std::vector<ColumnValue> payloads;
  for (uint64_t row : ordered->table.row_order) payloads.push_back(*ordered->table.get_value(row, 20));
  EXPECT_EQ(payloads, (Values{I(1), I(2), I(0)}));
}

// The payload pairs of join_rows, read from the inputs at the listed rows
// (kNoRow as Null), sorted like rows_of unless in order.
std::vector<std::pair<ColumnValue, ColumnValue>> pairs_of(const JoinedRows& rows, const VirtualTable2& left,
                                                          const VirtualTable2& right, bool in_order) {
  // join_rows gives two parallel lists of row ids, one entry per output row.
  EXPECT_EQ(rows.left.size(), rows.right.size());
  std::vector<std::pair<ColumnValue, ColumnValue>> out;
  for (size_t i = 0; i < rows.left.size(); ++i) {
    // The left side always names a row; only the right side uses kNoRow, and only for an unmatched
    // row of an outer join.
    EXPECT_NE(rows.left[i], kNoRow);
    out.emplace_back(left.get_value(rows.left[i], 2).value_or(kNull),
                     rows.right[i] == kNoRow ? kNull : right.get_value(rows.right[i], 2).value_or(kNull));
  }
  if (!in_order)
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      const auto first = total_cmp(a.first, b.first);
      return first != 0 ? first < 0 : total_cmp(a.second, b.second) < 0;
    });
  return out;
}

TEST(UnifiedJoinTest, JoinedRowsAreTheRowsOfTheBuiltJoin) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  // Duplicate keys, a null key, a key without partner, and a residual that
  // refuses every partner of key 2.
  const VirtualTable2 left = table_of({I(1), I(1), I(2), kNull, I(4)});
  const VirtualTable2 right = table_of({I(1), I(1), I(2), I(3), kNull});
  // The residual reads the left payload. The key 2 left row has payload 2 and fails 2 < 2, while
  // the key 1 rows (payloads 0 and 1) pass.
  const Cond residual = Cond::less(ColumnRef::id(2), I(2));
  for (const uint8_t type : {kInnerJoin, kLeftOuterJoin}) {
    JoinSpec spec;
    spec.columns = kPayloads;
    spec.join_type = type;
    spec.residual = &residual;
    const auto built = join_tables({&left, nullptr, 1}, {&right, nullptr, 1}, spec);
    const auto rows = join_rows({&left, nullptr, 1}, {&right, nullptr, 1}, spec);
    ASSERT_TRUE(built.has_value() && rows.has_value());
    // join_rows must give exactly the pairs that join_tables builds into a table.
    EXPECT_EQ(pairs_of(*rows, left, right, false), rows_of(*built, false)) << int(type);
    // Unordered rows come by ascending left row, so the left columns read forward.
    EXPECT_TRUE(std::is_sorted(rows->left.begin(), rows->left.end())) << int(type);
  }
  // Ordered and cut: the buffer's order.
  const VirtualTable2 keyed = table_of({I(3), I(1), I(2)});
  JoinSpec spec;
  spec.columns = kPayloads;
  spec.join_type = kLeftOuterJoin;
  // With false as its second field, the key sorts descending. Keys 3 and 2 survive the limit, so
  // the pairs are (0,0) and (2,2).
  spec.order_by = std::vector<JoinOrderKey>{{1, false, nullptr}};
  spec.limit = 2;
  const auto top = join_rows({&keyed, nullptr, 1}, {&keyed, nullptr, 1}, spec);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(pairs_of(*top, keyed, keyed, true),
            (std::vector<std::pair<ColumnValue, ColumnValue>>{{I(0), I(0)}, {I(2), I(2)}}));
}

// A table of key column 1 (of `type`, the cells given as bits, nullopt for
// Null) and Int64 payload column 2 = row number, built in bulk.
VirtualTable2 bulk_table(ColumnType type, const std::vector<std::optional<uint64_t>>& keys) {
  std::vector<uint64_t> ids, bits, nulls, payloads;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Row ids carry vrow_id::kVirtualBit and count from 1, so no row gets the bare bit as its id.
    ids.push_back(vrow_id::kVirtualBit | (i + 1));
    // A null cell still needs a bits entry to keep the lists parallel; its value 0 is ignored
    // because its id is listed in nulls.
    bits.push_back(keys[i].value_or(0));
    if (!keys[i]) nulls.push_back(ids.back());
    payloads.push_back(i);
  }
  VirtualTable2 table;
  auto key = std::make_shared<Column>(type);
  auto payload = Column::new_int64();
  EXPECT_TRUE(key->insert_many_numbers(ids, bits, nulls).has_value());
  // The payload column has no nulls.
  EXPECT_TRUE(payload->insert_many_numbers(ids, payloads, {}).has_value());
  EXPECT_TRUE(table.add_column(1, std::move(key)).has_value());
  EXPECT_TRUE(table.add_column(2, std::move(payload)).has_value());
  return table;
}

TEST(UnifiedJoinTest, ProbedJoinsAgreeWithTheMergeOfBothListings) {
  // join_tables looks keys up in an array (a dense range), a hash table
  // (sparse keys) or merges listings (many sparse keys); each must give the
  // pairs merge_join_with_condition_direct gives from both listings.
  std::mt19937_64 rng(3);
  const auto ints = [&](size_t count, uint64_t spread, int64_t offset) {
    std::vector<std::optional<uint64_t>> keys;
    for (size_t i = 0; i < count; ++i)
      keys.push_back(rng() % 13 == 0 ? std::nullopt
                                     : std::optional<uint64_t>(static_cast<uint64_t>(
                                           static_cast<int64_t>(rng() % spread) * (spread > 100 ? 7919 : 1) + offset)));
    return keys;
  };
  const auto floats = [&](size_t count) {
    const double choices[] = {0.0, -0.0, 1.5, -2.25, std::nan(""), 1e300, -1e-300, 7.0};
    std::vector<std::optional<uint64_t>> keys;
    for (size_t i = 0; i < count; ++i)
      keys.push_back(rng() % 11 == 0 ? std::nullopt
                                     : std::optional<uint64_t>(std::bit_cast<uint64_t>(choices[rng() % 8])));
    return keys;
  };
  struct Case {
    const char* name;
    ColumnType type;
    std::vector<std::optional<uint64_t>> left, right;
  };
  std::vector<Case> cases;
  cases.push_back({"dense", ColumnType::Int64, ints(300, 40, -20), ints(200, 40, -20)});
  cases.push_back({"sparse", ColumnType::Int64, ints(300, 1000, -4'000'000), ints(200, 1000, -4'000'000)});
  cases.push_back({"unsigned", ColumnType::UInt64, ints(300, 50, 0), ints(100, 5000, 0)});
  cases.push_back({"floats", ColumnType::Float64, floats(120), floats(90)});
  // The right side is large: 300,000 rows against 2,000.
  cases.push_back({"many sparse", ColumnType::Int64, ints(2000, 400'000, 11), ints(300'000, 400'000, 11)});
  // Keeps only pairs whose left payload is below 150.
  const Cond residual = Cond::less(ColumnRef::id(2), I(150));
  for (const Case& c : cases) {
    const VirtualTable2 left = bulk_table(c.type, c.left);
    const VirtualTable2 right = bulk_table(c.type, c.right);
    for (const uint8_t type : {kInnerJoin, kLeftOuterJoin}) {
      // Each case runs four times: inner and left outer, each with and without the residual.
      for (const Cond* filter : {static_cast<const Cond*>(nullptr), &residual}) {
        JoinSpec spec;
        spec.columns = kPayloads;
        spec.join_type = type;
        spec.residual = filter;
        const auto probed = join_tables({&left, nullptr, 1}, {&right, nullptr, 1}, spec);
        const auto merged = join(left, right, type, filter);
        ASSERT_TRUE(probed.has_value() && merged.has_value()) << c.name;
        EXPECT_EQ(rows_of(*probed, false), rows_of(*merged, false))
            << c.name << " " << int(type) << " " << bool(filter);
      }
    }
  }
}

TEST(UnifiedJoinTest, MapColumnRefReadsOnlyDecimalNumbers) {
  // Left id 5 maps to 50 and right id 6 maps to 60.
  const JoinColumns columns{{{5, 50}}, {{6, 60}}};
  struct Case {
    ColumnRef in;
    ColumnRef out;
  };
  // Names are read as decimal numbers: a leading + is accepted, while a minus sign, empty text and
  // 2^64 (overflow) stay names. 2^64−1 parses and becomes an id even though it is unmapped. A
  // qualified reference keeps its table and has its column text rewritten.
  const std::vector<Case> cases{
      {ColumnRef::id(5), ColumnRef::id(50)},
      {ColumnRef::id(6), ColumnRef::id(60)},
      {ColumnRef::id(7), ColumnRef::id(7)},
      {ColumnRef::name("+5"), ColumnRef::id(50)},
      {ColumnRef::name("6"), ColumnRef::id(60)},
      {ColumnRef::name("-5"), ColumnRef::name("-5")},
      {ColumnRef::name(""), ColumnRef::name("")},
      {ColumnRef::name("18446744073709551616"), ColumnRef::name("18446744073709551616")},
      {ColumnRef::name("18446744073709551615"), ColumnRef::id(18446744073709551615u)},
      {ColumnRef::qualified("t", "5"), ColumnRef::qualified("t", "50")},
      {ColumnRef::qualified("t", "x5"), ColumnRef::qualified("t", "x5")},
  };
  for (const Case& c : cases) EXPECT_EQ(map_column_ref(c.in, columns).variant_form(), c.out.variant_form());
  const Cond mapped = map_condition_columns(
      Cond::and_of({Cond::equal(ColumnRef::id(5), I(1)), Cond::not_of(Cond::is_null(ColumnRef::name("6")))}), columns);
  // The mapping also reaches into And and Not, and turns the name "6" into Id(60).
  EXPECT_EQ(mapped.variant_form(), "And([Equal(Id(50), Int64(1)), Not(IsNull(Id(60)))])");
}

TEST(UnifiedJoinTest, EvaluationOnARowAndItsDepthLimit) {
  // Column 1 holds 3, column 2 holds Null and column 3 holds "apple".
  VirtualRow row;
  row.set(1, I(3));
  row.set(2, kNull);
  row.set(3, ColumnValue(std::string("apple")));
  struct Case {
    Cond condition;
    bool expected;
  };
  std::vector<Case> cases;
  cases.push_back({Cond::all(), true});
  cases.push_back({Cond::equal(ColumnRef::id(1), I(3)), true});
  cases.push_back({Cond::not_equal(ColumnRef::id(1), I(3)), false});
  // Int64 3 compares against Float64 2.5 by value.
  cases.push_back({Cond::greater_equal(ColumnRef::id(1), ColumnValue(2.5)), true});
  cases.push_back({Cond::range(ColumnRef::id(1), I(4), I(9)), false});
  cases.push_back({Cond::less(ColumnRef::id(2), I(9)), false});
  cases.push_back({Cond::is_null(ColumnRef::id(2)), true});
  // A column the row lacks counts as null.
  cases.push_back({Cond::is_null(ColumnRef::id(99)), true});
  // Equality with Null holds for a null cell, although the ordered comparison above is false.
  cases.push_back({Cond::equal(ColumnRef::id(2), kNull), true});
  cases.push_back({Cond::like(ColumnRef::id(3), "a%e"), true});
  // LIKE on an Int64 cell is false, not a text match of "3".
  cases.push_back({Cond::like(ColumnRef::id(1), "3"), false});
  cases.push_back({Cond::in(ColumnRef::id(1), {I(1), I(3)}), true});
  cases.push_back({Cond::not_in(ColumnRef::id(99), {I(1)}), true});
  // Unlike map_column_ref, evaluation does not resolve the qualified name "1" to id 1.
  cases.push_back({Cond::equal(ColumnRef::qualified("t", "1"), I(3)), false});
  for (const Case& c : cases)
    EXPECT_EQ(evaluate_condition_on_row(row, c.condition).value(), c.expected) << c.condition.variant_form();

  Cond deep = Cond::all();
  // Wraps kMaxConditionDepth Not layers around all(), which goes past the allowed nesting.
  for (size_t i = 0; i < kMaxConditionDepth; ++i) deep = Cond::not_of(std::move(deep));
  EXPECT_EQ(evaluate_condition_on_row(row, deep).error().variant_form(),
            "InvalidOperation(\"Condition nested too deeply\")");
}

TEST(UnifiedJoinTest, ErrorTexts) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  const VirtualTable2 left = table_of({I(1)});
  // Listing a key column that does not exist fails with a SchemaError.
  EXPECT_EQ(extract_sorted_values(left, 9).error().variant_form(),
            "SchemaError(\"Column 9 not found: VirtualTable2 column 9 not found\")");
  auto keys = extract_sorted_values(left, 1).value();
  // A copied column missing from the left input is reported as an ExecutionError that names the
  // left side.
  EXPECT_EQ(merge_join_with_condition_direct(left, left, keys, keys, JoinColumns{{{8, 10}}, {}}, kInnerJoin, nullptr,
                                             std::nullopt, std::nullopt)
                .error()
                .variant_form(),
            "ExecutionError(\"Failed to get left column 8: VirtualTable2 column 8 not found\")");
  EXPECT_EQ(merge_join_with_condition_direct(left, left, keys, keys, JoinColumns{{}, {{8, 10}}}, kInnerJoin, nullptr,
                                             std::nullopt, std::nullopt)
                .error()
                .variant_form(),
            "ExecutionError(\"Failed to get right column 8: VirtualTable2 column 8 not found\")");
  // join_tables reports a missing key column (here 4) as a SchemaError, like
  // extract_sorted_values.
  EXPECT_EQ(join_tables({&left, nullptr, 4}, {&left, nullptr, 1}, JoinSpec{}).error().variant_form(),
            "SchemaError(\"Column 4 not found: VirtualTable2 column 4 not found\")");
}

}  // namespace
}  // namespace vv
