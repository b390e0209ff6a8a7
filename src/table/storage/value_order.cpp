#include "table/storage/value_order.h"

#include <algorithm>
#include <vector>

#include "table/utils/internal_stop.h"
#include "table/utils/position_sort_steps.h"

namespace vv {

namespace {

// How far ahead of the cell at hand a key is fetched where positions jump.
constexpr size_t kAhead = 16;

}  // namespace

ValueOrder::ValueOrder(RunArray<uint32_t> positions, const uint64_t* bits, uint64_t flip, const uint64_t* keys)
    : positions_(std::move(positions)) {
  const size_t count = (positions_.size() + kSampleGap - 1) / kSampleGap;
  samples_.resize(count);
  if (keys) {
    for (size_t s = 0; s < count; ++s) samples_[s] = keys[s * kSampleGap];
    return;
  }
  for (size_t s = 0; s < count; ++s) {
    if (s + kAhead < count) __builtin_prefetch(bits + positions_[(s + kAhead) * kSampleGap]);
    samples_[s] = bits[positions_[s * kSampleGap]] ^ flip;
  }
}

void ValueOrder::order_few(const uint64_t* keys, const uint32_t* positions, size_t count, uint64_t* sorted_keys,
                           uint32_t* sorted_positions) {
  if (count > kFewCells) internal_stop("ValueOrder::order_few: too many cells");
  for (size_t i = 0; i < count; ++i) {
    const uint64_t key = keys[i];
    size_t place = 0;
    for (size_t j = 0; j < i; ++j) place += keys[j] <= key;
    for (size_t j = i + 1; j < count; ++j) place += keys[j] < key;
    sorted_keys[place] = key;
    sorted_positions[place] = positions[i];
  }
}

ValueOrder ValueOrder::build(const uint64_t* bits, size_t count, std::span<const uint32_t> null_positions,
                             uint64_t flip, ScratchVector<uint64_t>& keys) {
  return *build(bits, count, null_positions, flip, keys, nullptr);
}

std::optional<ValueOrder> ValueOrder::build(const uint64_t* bits, size_t count,
                                            std::span<const uint32_t> null_positions, uint64_t flip,
                                            ScratchVector<uint64_t>& keys, WorkPoll poll) {
  RunArray<uint32_t> positions(count - null_positions.size());
  if (count <= kFewCells) {
    uint64_t kept_keys[kFewCells];
    uint32_t kept_positions[kFewCells];
    size_t kept = 0;
    size_t next_null = 0;
    position_sort_steps::each_kept(null_positions, 0, count, next_null, [&](uint32_t p) {
      kept_keys[kept] = bits[p] ^ flip;
      kept_positions[kept++] = p;
    });
    uint64_t few_keys[kFewCells];
    order_few(kept_keys, kept_positions, kept, few_keys, positions.data());
    return ValueOrder(std::move(positions), bits, flip, few_keys);
  }
  bool keys_in_order = false;
  if (!sort_positions_by_key(
          count, null_positions, [&](uint32_t position) { return bits[position] ^ flip; }, positions.data(), keys, poll,
          &keys_in_order))
    return std::nullopt;
  return ValueOrder(std::move(positions), bits, flip, keys_in_order ? keys.data() : nullptr);
}

std::optional<ValueOrder> ValueOrder::build_coded(const uint64_t* bits, size_t count,
                                                  std::span<const uint32_t> null_positions, uint64_t flip,
                                                  std::span<const uint32_t> codes, std::span<const uint64_t> code_bits,
                                                  WorkPoll poll) {
  if (codes.size() != count) internal_stop("ValueOrder::build_coded: codes for another number of cells");
  // Each code's rank among the distinct keys: codes of equal keys share one,
  // so that their cells interleave by position.
  const size_t distinct = code_bits.size();
  std::vector<uint64_t> code_keys(distinct);
  for (size_t c = 0; c < distinct; ++c) code_keys[c] = code_bits[c] ^ flip;
  std::vector<uint64_t> sorted_keys(distinct);
  std::vector<uint32_t> by_key(distinct);
  if (!sort_keys_into(code_keys.data(), distinct, sorted_keys.data(), by_key.data(), poll)) return std::nullopt;
  std::vector<uint32_t> rank(distinct);
  uint32_t ranks = 0;
  for (size_t k = 0; k < distinct; ++k) {
    if (k > 0 && sorted_keys[k] != sorted_keys[k - 1]) ++ranks;
    rank[by_key[k]] = ranks;
  }
  ranks += distinct > 0 ? 1 : 0;
  // Calls f(position) for every position that is not Null, ascending.
  const auto each_kept = [&](auto&& f) {
    size_t next_null = 0;
    position_sort_steps::each_kept(null_positions, 0, count, next_null, f);
  };
  std::vector<uint32_t> next(size_t{ranks} + 1, 0);
  bool in_range = true;
  each_kept([&](uint32_t p) {
    const uint32_t code = codes[p];
    in_range = in_range && code < distinct;
    if (in_range) ++next[rank[code] + 1];
  });
  if (!in_range) internal_stop("ValueOrder::build_coded: a code past the list of codes");
  for (size_t r = 0; r < ranks; ++r) next[r + 1] += next[r];
  if (!position_sort_steps::goes_on(poll)) return std::nullopt;
  // Positions ascending into their ranks' places: each rank's stay in
  // position order.
  RunArray<uint32_t> positions(count - null_positions.size());
  uint32_t* out = positions.data();
  each_kept([&](uint32_t p) { out[next[rank[codes[p]]]++] = p; });
  return ValueOrder(std::move(positions), bits, flip);
}

ValueOrder ValueOrder::merge(ValueOrder larger, const ValueOrder& smaller, const uint32_t* larger_to,
                             const uint32_t* smaller_to, const uint64_t* bits, uint64_t flip) {
  RunArray<uint32_t> a = std::move(larger.positions_);
  const size_t a_size = a.size();
  const size_t b_size = smaller.size();
  // The larger run's positions moved to their places in the merged run:
  // still in order, since the moves keep the order of positions.
  for (size_t k = 0; k < a_size; ++k) {
    if (k + kAhead < a_size) __builtin_prefetch(larger_to + a[k + kAhead]);
    a[k] = larger_to[a[k]];
  }
  const uint32_t* b = smaller.positions();
  const auto key_of = [&](uint32_t position) { return bits[position] ^ flip; };
  // (key, position) of x is after that of y.
  const auto after = [](uint64_t x_key, uint32_t x, uint64_t y_key, uint32_t y) {
    return x_key > y_key || (x_key == y_key && x > y);
  };
  if (a.capacity() >= a_size + b_size) {
    // From the back: each of the smaller run's cells, from the last, lets the
    // larger run's cells above it move up past it, then takes its place.
    a.resize(a_size + b_size);
    uint32_t* out = a.data();
    size_t x = a_size;
    size_t w = a_size + b_size;
    for (size_t y = b_size; y-- > 0;) {
      if (y >= kAhead) __builtin_prefetch(bits + smaller_to[b[y - kAhead]]);
      const uint32_t position = smaller_to[b[y]];
      const uint64_t key = key_of(position);
      while (x > 0) {
        if (x > kAhead) __builtin_prefetch(bits + out[x - 1 - kAhead]);
        if (!after(key_of(out[x - 1]), out[x - 1], key, position)) break;
        out[--w] = out[--x];
      }
      out[--w] = position;
    }
    return ValueOrder(std::move(a), bits, flip);
  }
  RunArray<uint32_t> merged;
  merged.reserve(2 * (a_size + b_size));
  merged.resize(a_size + b_size);
  uint32_t* out = merged.data();
  size_t x = 0;
  size_t w = 0;
  for (size_t y = 0; y < b_size; ++y) {
    if (y + kAhead < b_size) __builtin_prefetch(bits + smaller_to[b[y + kAhead]]);
    const uint32_t position = smaller_to[b[y]];
    const uint64_t key = key_of(position);
    while (x < a_size) {
      if (x + kAhead < a_size) __builtin_prefetch(bits + a[x + kAhead]);
      if (!after(key, position, key_of(a[x]), a[x])) break;
      out[w++] = a[x++];
    }
    out[w++] = position;
  }
  std::copy(a.data() + x, a.data() + a_size, out + w);
  return ValueOrder(std::move(merged), bits, flip);
}

void ValueOrder::append_distinct_keys(const uint64_t* bits, uint64_t flip, std::vector<uint64_t>& out) const {
  const size_t size = positions_.size();
  const uint32_t* positions = positions_.data();
  for (size_t s = 0; s < samples_.size(); ++s) {
    const size_t begin = s * kSampleGap;
    const size_t end = std::min(size, begin + kSampleGap);
    const bool opens = out.empty() || out.back() != samples_[s];
    if (opens) out.push_back(samples_[s]);
    // The keys up to the next sample lie between the two samples: equal
    // samples leave nothing else in between.
    if (s + 1 < samples_.size() && samples_[s + 1] == samples_[s]) continue;
    if (s + 1 < samples_.size()) __builtin_prefetch(bits + positions[std::min(size - 1, end + kSampleGap)]);
    for (size_t i = begin + 1; i < end; ++i) {
      const uint64_t key = bits[positions[i]] ^ flip;
      if (key != out.back()) out.push_back(key);
    }
  }
}

size_t ValueOrder::lower_bound(uint64_t key, const uint64_t* bits, uint64_t flip) const {
  // The samples below the key end at s: every position up to the one
  // sampled last below it holds a smaller key, and the one sampled at s
  // (when there is one) a key at least as large.
  const size_t s = static_cast<size_t>(std::lower_bound(samples_.begin(), samples_.end(), key) - samples_.begin());
  size_t begin = s == 0 ? 0 : (s - 1) * kSampleGap + 1;
  size_t end = s < samples_.size() ? s * kSampleGap : positions_.size();
  const uint32_t* positions = positions_.data();
  while (begin < end) {
    const size_t middle = begin + (end - begin) / 2;
    if ((bits[positions[middle]] ^ flip) < key)
      begin = middle + 1;
    else
      end = middle;
  }
  return begin;
}

}  // namespace vv
