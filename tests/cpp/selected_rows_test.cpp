// Which rows of a scan's segment a selection keeps: against a plain lookup
// of each row in the set, over segments that start before, inside and past
// the selected ids, with long gaps between them (the gallop's far steps) and
// next to each other (its first step).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "view/operations/selected_rows.h"

namespace vv {
namespace {

std::vector<uint8_t> marked(const SelectedRows& selected, const std::vector<uint64_t>& rows) {
  std::vector<uint8_t> keep(rows.size(), 2);
  selected.mark(rows, keep.data());
  return keep;
}

std::vector<uint8_t> looked_up(const std::set<uint64_t>& ids, const std::vector<uint64_t>& rows) {
  std::vector<uint8_t> keep;
  for (uint64_t row : rows) keep.push_back(ids.contains(row));
  return keep;
}

TEST(SelectedRows, MarksExactlyTheSelectedRowsOfEachSegment) {
  struct Case {
    const char* name;
    std::vector<uint64_t> selected;
    std::vector<uint64_t> rows;
  };
  const std::vector<Case> cases = {
      {"empty selection", {}, {1, 2, 3}},
      {"empty segment", {1, 2}, {}},
      {"every row", {4, 5, 6}, {4, 5, 6}},
      {"rows before and after the ids", {10, 20}, {1, 2, 10, 15, 20, 21, 99}},
      {"far past the last id", {1, 2, 3}, {3, 1000}},
      {"one row among many ids", {1, 3, 5, 7, 9, 11, 13, 15, 17}, {16, 17}},
      {"long gaps", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 100}, {0, 17, 18, 99, 100, 101}},
      {"largest ids", {UINT64_MAX - 1, UINT64_MAX}, {0, UINT64_MAX - 2, UINT64_MAX}},
  };
  for (const Case& c : cases) {
    const SelectedRows selected(RangeSplitSortAtom::from_vec(c.selected));
    const std::set<uint64_t> ids(c.selected.begin(), c.selected.end());
    EXPECT_EQ(marked(selected, c.rows), looked_up(ids, c.rows)) << c.name;
  }
}

TEST(SelectedRows, RandomSegmentsAgreeWithALookup) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Ids spread over a small range, so that segments and selection meet,
    // or a wide one, so that they mostly miss.
    const uint64_t span = round % 2 ? 64 : 1 << 20;
    std::set<uint64_t> ids;
    const size_t count = rng() % 300;
    for (size_t i = 0; i < count; ++i) ids.insert(rng() % span);
    const SelectedRows selected(RangeSplitSortAtom::from_vec(std::vector<uint64_t>(ids.begin(), ids.end())));
    // Several segments over the same selection, each ascending.
    for (int segment = 0; segment < 4; ++segment) {
      std::set<uint64_t> rows;
      const size_t length = rng() % 200;
      for (size_t i = 0; i < length; ++i)
        rows.insert(rng() % 2 && !ids.empty() ? *std::next(ids.begin(), rng() % ids.size()) : rng() % span);
      const std::vector<uint64_t> listed(rows.begin(), rows.end());
      ASSERT_EQ(marked(selected, listed), looked_up(ids, listed)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vv
