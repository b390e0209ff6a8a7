#include "view/virtual_table/rows_in_place.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "table/utils/radix_sort.h"
#include "table/utils/work_limits.h"

namespace vv {

void read_bits_at(const Column& column, std::span<const uint64_t> rows, uint64_t* bits, uint8_t* state) {
  const size_t absent = static_cast<size_t>(std::count(rows.begin(), rows.end(), kNoRow));
  if (absent == 0) {
    column.read_bits(rows, bits, state);
    return;
  }
  std::vector<uint64_t> wanted;
  std::vector<size_t> at;
  wanted.reserve(rows.size() - absent);
  at.reserve(rows.size() - absent);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == kNoRow) {
      bits[i] = 0;
      state[i] = 2;
    } else {
      wanted.push_back(rows[i]);
      at.push_back(i);
    }
  }
  std::vector<uint64_t> wanted_bits(wanted.size());
  std::vector<uint8_t> wanted_state(wanted.size());
  column.read_bits(wanted, wanted_bits.data(), wanted_state.data());
  for (size_t k = 0; k < at.size(); ++k) {
    bits[at[k]] = wanted_bits[k];
    state[at[k]] = wanted_state[k];
  }
}

namespace {

// Rows read under one hold of a column's lock.
constexpr size_t kReadStretch = size_t{1} << 18;

}  // namespace

bool read_bits_polled(const Column& column, std::span<const uint64_t> rows, uint64_t* bits, uint8_t* state) {
  const size_t count = rows.size();
  const auto read_ascending = [&](std::span<const uint64_t> ascending, uint64_t* to_bits, uint8_t* to_state) {
    return for_each_batch(ascending.size(), kReadStretch, [&](size_t begin, size_t end) {
      read_bits_at(column, ascending.subspan(begin, end - begin), to_bits + begin, to_state + begin);
    });
  };
  if (std::is_sorted(rows.begin(), rows.end())) return read_ascending(rows, bits, state);
  std::vector<std::pair<uint64_t, size_t>> by_row(count);
  for (size_t i = 0; i < count; ++i) by_row[i] = {rows[i], i};
  if (!radix_sort_by(by_row, [](const std::pair<uint64_t, size_t>& entry) { return entry.first; }, poll_work))
    return false;
  std::vector<uint64_t> ascending(count);
  for (size_t i = 0; i < count; ++i) ascending[i] = by_row[i].first;
  std::vector<uint64_t> sorted_bits(count);
  std::vector<uint8_t> sorted_state(count);
  if (!read_ascending(ascending, sorted_bits.data(), sorted_state.data())) return false;
  return for_each_batch(count, kReadStretch, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      bits[by_row[i].second] = sorted_bits[i];
      state[by_row[i].second] = sorted_state[i];
    }
  });
}

}  // namespace vv
