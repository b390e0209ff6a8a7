// The packed key table against the row-key table as a model: the same
// numbers for the same integer rows, batch after batch as the values met
// widen the layout, the same lookups, and every key reading back its cells;
// and the layouts that do not fit one word.

#include "view/utils/packed_key_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "view/utils/row_key_table.h"

namespace vv {
namespace {

// Rows of (Int64, UInt64) cells, column by column, as Column::read_bits
// gives them.
struct Batch {
  std::vector<uint64_t> a, c;
  std::vector<uint8_t> a_state, c_state;

  size_t size() const { return a.size(); }
  std::vector<KeyColumn> columns() const {
    return {{KeyTag::Int64, a.data(), a_state.data()}, {KeyTag::UInt64, c.data(), c_state.data()}};
  }
  std::vector<KeyCell> row(size_t i) const {
    return {a_state[i] ? KeyCell{KeyTag::Null, 0, {}} : KeyCell{KeyTag::Int64, a[i], {}},
            c_state[i] ? KeyCell{KeyTag::Null, 0, {}} : KeyCell{KeyTag::UInt64, c[i], {}}};
  }
};

// `count` rows whose Int64 cells lie in [low, low + span) and UInt64 cells
// in [base, base + span), about one in ten of each Null.
Batch batch(std::mt19937_64& random, size_t count, int64_t low, uint64_t base, uint64_t span) {
  Batch out;
  for (size_t i = 0; i < count; ++i) {
    out.a.push_back(std::bit_cast<uint64_t>(low + static_cast<int64_t>(random() % span)));
    out.c.push_back(base + random() % span);
    out.a_state.push_back(random() % 10 == 0);
    out.c_state.push_back(random() % 10 == 0);
  }
  return out;
}

bool same_cell(const KeyCell& x, const KeyCell& y) {
  return x.tag == y.tag && (x.tag == KeyTag::Null || x.bits == y.bits);
}

TEST(PackedKeyTableTest, NumbersAndCellsAsTheRowKeyTableGivesThemWhileTheLayoutWidens) {
  std::mt19937_64 random(11);
  const KeyTag tags[] = {KeyTag::Int64, KeyTag::UInt64};
  PackedKeyTable packed(tags);
  RowKeyTable model(2, KeyEquality::ByBits);
  // Each batch reaches past the last one's values: negative, around zero,
  // then far out; more rows than one stretch between polls.
  const Batch batches[] = {batch(random, 9000, 5, 100, 60), batch(random, 9000, -40, 90, 300),
                           batch(random, 3000, -(int64_t{1} << 40), 0, 1000000), batch(random, 9000, -40, 90, 300)};
  for (const Batch& rows : batches) {
    const auto spans = PackedKeyTable::key_spans(rows.columns(), rows.size());
    ASSERT_TRUE(spans.has_value());
    ASSERT_TRUE(packed.can_cover(*spans));
    ASSERT_TRUE(packed.widen(*spans));
    const auto keys = packed.pack(rows.columns(), rows.size());
    ASSERT_TRUE(keys.has_value());
    // Looked up before they go in: the keys the model already holds.
    std::vector<uint32_t> found(rows.size());
    ASSERT_TRUE(packed.find(*keys, found.data()));
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(found[i], model.find(rows.row(i))) << i;
    std::vector<uint32_t> numbers(rows.size());
    ASSERT_TRUE(packed.insert(*keys, numbers.data()));
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(numbers[i], model.insert(rows.row(i)).first) << i;
    ASSERT_EQ(packed.size(), model.size());
  }
  for (uint32_t k = 0; k < packed.size(); ++k)
    for (size_t j = 0; j < 2; ++j) ASSERT_TRUE(same_cell(packed.cell(k, j), model.cell(k, j))) << k << " " << j;
}

TEST(PackedKeyTableTest, LayoutsPastOneWordAreRefused) {
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    std::vector<KeySpan> first, then;
    bool fits;
  };
  const std::vector<Case> cases = {
      // 2^31 - 1 values and Null in 31 bits, 2^32 - 1 values and Null in 32.
      {"31 and 32 bits", {{true, 0, (1ull << 31) - 2}, {true, 7, 7 + (1ull << 32) - 2}}, {}, true},
      {"one value more", {{true, 0, (1ull << 31) - 2}, {true, 7, 7 + (1ull << 32) - 1}}, {}, false},
      {"a whole UInt64 range", {{true, 0, top}, {}}, {}, false},
      {"Nulls alone take no bits", {{false, 0, 0}, {true, 1, 1ull << 62}}, {}, true},
      {"fits, then widened past a word",
       {{true, 0, 10}, {true, 0, 10}},
       {{true, 1ull << 62, (1ull << 62) + 1}, {}},
       false},
      {"fits, then widened within a word", {{true, 0, 10}, {true, 0, 10}}, {{true, 1ull << 40, 1ull << 40}, {}}, true},
  };
  const KeyTag tags[] = {KeyTag::UInt64, KeyTag::UInt64};
  for (const Case& c : cases) {
    PackedKeyTable table(tags);
    if (c.then.empty()) {
      EXPECT_EQ(table.can_cover(c.first), c.fits) << c.what;
      continue;
    }
    ASSERT_TRUE(table.can_cover(c.first)) << c.what;
    ASSERT_TRUE(table.widen(c.first)) << c.what;
    EXPECT_EQ(table.can_cover(c.then), c.fits) << c.what;
  }
}

}  // namespace
}  // namespace vv
