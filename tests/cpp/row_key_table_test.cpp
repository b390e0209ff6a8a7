// The row-key table: which keys are equal under each equality, what a key
// reads back as, and the table against a linear-search model over many
// keys (so growth and probe runs are exercised too).

#include "view/utils/row_key_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "table/utils/work_limits.h"

namespace vv {
namespace {

using Key = std::vector<KeyCell>;

// Int64 and Float64 cells keep their value's raw bit pattern in bits. A text cell keeps only a
// view with bits 0, so the caller's string must outlive the cell.
KeyCell i64(int64_t v) { return {KeyTag::Int64, std::bit_cast<uint64_t>(v), {}}; }
KeyCell u64(uint64_t v) { return {KeyTag::UInt64, v, {}}; }
KeyCell f64(double v) { return {KeyTag::Float64, std::bit_cast<uint64_t>(v), {}}; }
KeyCell text(std::string_view v) { return {KeyTag::Text, 0, v}; }
KeyCell null() { return {KeyTag::Null, 0, {}}; }
KeyCell absent() { return {KeyTag::Absent, 0, {}}; }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// A NaN whose bits differ from kNaN's, so the two are unequal even when keys are compared by bits.
const double kOtherNaN = std::bit_cast<double>(uint64_t{0x7FF8000000000001});

// Each case stores key a in a fresh table, then looks up and inserts key b under both equalities.
// An equal b must find a's number, add nothing and leave one key. An unequal b must get a new
// number, leaving two.
TEST(RowKeyTableTest, KeyEqualityCases) {
  // Texts in separate buffers, so that equality cannot come from the pointer.
  const std::string ab1 = "ab", ab2 = "ab", abc = "abc";
  struct Case {
    const char* what;
    Key a, b;
    // The expected answers. For example, 0.0 and -0.0 are equal by value but not by bits, and one
    // NaN is equal to itself only by bits.
    bool by_value, by_bits;
  };
  const std::vector<Case> cases = {
      {"same integer", {i64(7)}, {i64(7)}, true, true},
      {"Int64 and UInt64 of one number", {i64(1)}, {u64(1)}, false, false},
      {"Int64 and Float64 of one number", {i64(1)}, {f64(1.0)}, false, false},
      {"0.0 and -0.0", {f64(0.0)}, {f64(-0.0)}, true, false},
      {"a NaN and itself", {f64(kNaN)}, {f64(kNaN)}, false, true},
      {"NaNs of different bits", {f64(kNaN)}, {f64(kOtherNaN)}, false, false},
      {"a NaN beside equal cells", {i64(1), f64(kNaN)}, {i64(1), f64(kNaN)}, false, true},
      {"Null and Null", {null()}, {null()}, true, true},
      {"Null and Absent", {null()}, {absent()}, false, false},
      {"Absent and Absent", {absent()}, {absent()}, true, true},
      {"a null marker's bits are a value", {i64(std::numeric_limits<int64_t>::min())}, {null()}, false, false},
      {"equal texts", {text(ab1)}, {text(ab2)}, true, true},
      {"a text and its extension", {text(ab1)}, {text(abc)}, false, false},
      {"the empty text and Null", {text("")}, {null()}, false, false},
      {"cells in another order", {i64(1), text(ab1)}, {text(ab1), i64(1)}, false, false},
      {"two equal cells each", {u64(5), text(ab1)}, {u64(5), text(ab2)}, true, true},
  };
  for (const Case& c : cases) {
    for (const KeyEquality equality : {KeyEquality::ByValue, KeyEquality::ByBits}) {
      const bool equal = equality == KeyEquality::ByValue ? c.by_value : c.by_bits;
      const std::string label = std::string(c.what) + (equality == KeyEquality::ByValue ? " by value" : " by bits");
      // The table's width is the key's cell count. Every case pairs keys of one length.
      RowKeyTable table(c.a.size(), equality);
      const auto [first, added_first] = table.insert(c.a);
      EXPECT_TRUE(added_first) << label;
      // find gives the key's number, so equality shows as a match with a's number.
      EXPECT_EQ(table.find(c.b) == first, equal) << label;
      const auto [second, added_second] = table.insert(c.b);
      EXPECT_EQ(added_second, !equal) << label;
      EXPECT_EQ(second == first, equal) << label;
      EXPECT_EQ(table.size(), equal ? 1u : 2u) << label;
    }
  }
}

// A key that matches by value keeps the cells it was first inserted with. Its text is copied in,
// and an Absent cell keeps its tag while reading back as Null.
TEST(RowKeyTableTest, KeysReadBackAsFirstInserted) {
  RowKeyTable table(3, KeyEquality::ByValue);
  std::string texts = "hello";
  const Key key = {f64(-0.0), text(texts), absent()};
  const uint32_t number = table.insert(key).first;
  texts = "HELLO";  // the table keeps its own copy
  EXPECT_EQ(table.insert(Key{f64(0.0), text("hello"), absent()}), std::make_pair(number, false));
  // The stored zero is still -0.0, because inserting 0.0 found the existing key instead of adding
  // one.
  EXPECT_TRUE(std::signbit(std::get<double>(table.value(number, 0))));
  EXPECT_EQ(table.value(number, 1), ColumnValue(std::string("hello")));
  EXPECT_TRUE(table.value(number, 2).is_null());
  EXPECT_EQ(table.cell(number, 2).tag, KeyTag::Absent);
  // matches_nothing judges the key itself, not the stored keys. {1.0, null, null} matches no
  // stored key either, yet it is not reported.
  EXPECT_TRUE(table.matches_nothing(Key{f64(kNaN), null(), null()}));
  EXPECT_FALSE(table.matches_nothing(Key{f64(1.0), null(), null()}));
}

// A model of the two equalities written cell by cell, and a linear search.
bool model_equal(const Key& a, const Key& b, KeyEquality equality) {
  // Tags must agree cell by cell. Null and Absent cells then compare by tag alone.
  for (size_t j = 0; j < a.size(); ++j) {
    if (a[j].tag != b[j].tag) return false;
    switch (a[j].tag) {
      case KeyTag::Float64:
        if (equality == KeyEquality::ByValue) {
          // Compared as doubles: 0.0 equals -0.0, and a NaN equals nothing, not even itself.
          if (!(std::bit_cast<double>(a[j].bits) == std::bit_cast<double>(b[j].bits))) return false;
        } else if (a[j].bits != b[j].bits) {
          return false;
        }
        break;
      case KeyTag::Text:
        // Texts compare by content, so "" differs from "a" and from a Null cell.
        if (a[j].text != b[j].text) return false;
        break;
      case KeyTag::Int64:
      case KeyTag::UInt64:
        if (a[j].bits != b[j].bits) return false;
        break;
      default: break;
    }
  }
  return true;
}

// Twenty thousand two-cell keys per equality and spread. A small spread makes repeats common, and
// a large one makes most keys new, growing the table.
TEST(RowKeyTableTest, MatchesALinearSearchOverManyKeys) {
  const std::vector<std::string> words = {"", "a", "b", "ab", "a long text past one word"};
  for (const KeyEquality equality : {KeyEquality::ByValue, KeyEquality::ByBits}) {
    for (const uint64_t spread : {uint64_t{3}, uint64_t{40}, uint64_t{5000}}) {
      std::mt19937_64 random(spread);
      auto draw = [&]() -> KeyCell {
        switch (random() % 8) {
          case 0: return null();
          case 1: return absent();
          case 2: return f64(random() % 2 ? 0.0 : -0.0);
          // About one in four of these cells is a NaN. The rest are halves from 0 up to spread/2.
          case 3: return f64(random() % 4 == 0 ? kNaN : static_cast<double>(random() % spread) / 2);
          case 4: return text(words[random() % words.size()]);
          case 5: return u64(random() % spread);
          default: return i64(static_cast<int64_t>(random() % spread) - static_cast<int64_t>(spread / 2));
        }
      };
      RowKeyTable table(2, equality);
      std::vector<Key> model;  // by key number
      for (int step = 0; step < 20000; ++step) {
        const Key key = {draw(), draw()};
        uint32_t expected = RowKeyTable::kNone;
        // Keys are numbered in insertion order, so the first matching model index is the number
        // find must give.
        for (size_t k = 0; k < model.size() && expected == RowKeyTable::kNone; ++k)
          if (model_equal(model[k], key, equality)) expected = static_cast<uint32_t>(k);
        ASSERT_EQ(table.find(key), expected) << step;
        const auto [number, added] = table.insert(key);
        if (expected == RowKeyTable::kNone) {
          ASSERT_TRUE(added);
          // A new key gets the next number, which equals the model's size before the push.
          ASSERT_EQ(number, model.size());
          model.push_back(key);
        } else {
          ASSERT_FALSE(added);
          ASSERT_EQ(number, expected);
        }
      }
      EXPECT_EQ(table.size(), model.size());
    }
  }
}

// insert_numbers takes one bits word and one state byte per row and writes each row's key number.
// A nonzero state marks the row as Null whatever its bits hold.
TEST(RowKeyTableTest, NumberBatchesNumberAsSingleInsertions) {
  // One column of many rows: nulls and missing cells share the Null key,
  // zeros of both signs one key by value, every NaN a key of its own.
  // Integers spread wide are found by hash, a narrow range (negative
  // numbers among them) by offset; both must number alike.
  std::mt19937_64 random(5);
  const std::vector<std::pair<KeyTag, bool>> layouts = {{KeyTag::Int64, false},
                                                        {KeyTag::Int64, true},
                                                        {KeyTag::UInt64, false},
                                                        {KeyTag::UInt64, true},
                                                        {KeyTag::Float64, false}};
  for (const auto& [tag, narrow] : layouts) {
    const size_t count = 50000;
    std::vector<uint64_t> bits(count);
    std::vector<uint8_t> state(count);
    for (size_t i = 0; i < count; ++i) {
      // About one row in ten gets state 1 or 2. Both are checked against a single Null key.
      state[i] = random() % 10 == 0 ? static_cast<uint8_t>(1 + random() % 2) : 0;
      const uint64_t pick = random() % 3000;
      if (tag == KeyTag::Float64)
        bits[i] = std::bit_cast<uint64_t>(pick == 0 ? -0.0 : pick == 1 ? kNaN : static_cast<double>(pick) - 2);
      else if (narrow)
        bits[i] = tag == KeyTag::Int64 ? pick - 1500 : pick + (uint64_t{1} << 63);
      else
        bits[i] = pick * 0x9E3779B97F4A7C15ULL;
    }
    // A key entered beforehand keeps its number.
    const KeyCell early{tag, bits[7], {}};
    for (const KeyEquality equality : {KeyEquality::ByValue, KeyEquality::ByBits}) {
      RowKeyTable batch(1, equality), single(1, equality);
      batch.insert(Key{early});
      single.insert(Key{early});
      std::vector<uint32_t> numbers(count);
      ASSERT_TRUE(batch.insert_numbers(tag, bits.data(), state.data(), count, numbers.data()));
      for (size_t i = 0; i < count; ++i) {
        // The single-insertion table replays the rows one by one, and each row must get the number
        // the batch wrote for it.
        const KeyCell cell = state[i] == 0 ? KeyCell{tag, bits[i], {}} : null();
        ASSERT_EQ(numbers[i], single.insert(Key{cell}).first) << i;
      }
      EXPECT_EQ(batch.size(), single.size());
      // Matching tags and bits show that both tables kept the same first-seen cell for each
      // number, such as -0.0 rather than 0.0.
      for (uint32_t k = 0; k < batch.size(); ++k) {
        EXPECT_EQ(batch.cell(k, 0).tag, single.cell(k, 0).tag);
        EXPECT_EQ(batch.cell(k, 0).bits, single.cell(k, 0).bits);
      }
    }
  }
}

// Each pass k lets make_room run until its k-th poll, then refuses. The loop ends with the first k
// that make_room finishes before reaching.
TEST(RowKeyTableTest, RoomStoppedAtAnyPollLeavesTheTableAsItWas) {
  // Room for 200 more keys beside 20 grows the slots: they are zeroed and
  // the keys placed again, polling as they go. Stopped at each poll in
  // turn, the table keeps its keys under their numbers and takes new ones;
  // let through, it has its room.
  const auto key = [](int64_t n) { return Key{i64(n), i64(-n)}; };
  size_t stops = 0;
  for (size_t k = 1;; ++k) {
    RowKeyTable table(2, KeyEquality::ByBits);
    for (int64_t n = 0; n < 20; ++n) table.insert(key(n));
    WorkLimits limits;
    // Every poll calls measure, so each poll is one chance to stop.
    limits.every_poll_measures = true;
    size_t measured = 0;
    limits.measure = [&measured, k](const MemoryAsk&) -> MemoryVerdict {
      if (++measured == k) return {0, "stop"};
      return {0, std::nullopt};
    };
    bool made = false;
    {
      WorkLimitsScope scope(std::move(limits));
      made = table.make_room(200);
    }
    // A stopped make_room still leaves keys 0 to 19 under their numbers.
    for (int64_t n = 0; n < 20; ++n) ASSERT_EQ(table.find(key(n)), n) << "stop at poll " << k;
    // New keys 20 to 219 go in with consecutive numbers, whether or not the room was made.
    for (int64_t n = 20; n < 220; ++n) ASSERT_EQ(table.insert(key(n)), std::make_pair(uint32_t(n), true)) << k;
    for (int64_t n = 0; n < 220; ++n) ASSERT_EQ(table.find(key(n)), n) << "stop at poll " << k;
    EXPECT_EQ(table.find(key(220)), RowKeyTable::kNone);
    // make_room finished before the k-th poll, so every earlier k stopped it somewhere.
    if (made) break;
    ++stops;
    // Bounds the loop if make_room never finishes under any k.
    ASSERT_LT(k, 10000u) << "make_room never let through";
  }
  // The slots for 220 keys are zeroed over hundreds of polls.
  EXPECT_GT(stops, 200u);
}

}  // namespace
}  // namespace vv
