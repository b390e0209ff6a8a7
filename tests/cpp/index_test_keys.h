#pragma once
// Key lists for the index tests: the shapes the columns feed their indexes.
// Deterministic (fixed seeds), with repeats, so insertion sees present keys.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace vv::test_keys {

// Random row ids below 2^63, with neighbours that agree on bits 4..63 (which
// push entries to the deepest level) and some repeats.
inline std::vector<uint64_t> random_ids(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys;
  keys.reserve(count);
  while (keys.size() < count) {
    const uint64_t key = rng() >> 1;
    keys.push_back(key);
    if (rng() % 16 == 0) keys.push_back(key ^ (1 + rng() % 15));
    if (rng() % 32 == 0) keys.push_back(keys[rng() % keys.size()]);
  }
  keys.resize(count);
  return keys;
}

// 0..count-1 in shuffled order, each twice somewhere.
inline std::vector<uint64_t> dense_ids(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys;
  for (uint64_t i = 0; i < count; ++i) keys.push_back(i);
  for (uint64_t i = 0; i < count / 8; ++i) keys.push_back(rng() % count);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

inline uint64_t bits_of(double value) { return std::bit_cast<uint64_t>(value); }

// Raw bit patterns of doubles: both zeros, both infinities, several NaN
// payloads (among them 0x7FF8000000000001), subnormals, neighbours one ulp
// apart, integral values and random magnitudes of both signs.
inline std::vector<uint64_t> double_bits(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys = {bits_of(0.0),
                                bits_of(-0.0),
                                bits_of(std::numeric_limits<double>::infinity()),
                                bits_of(-std::numeric_limits<double>::infinity()),
                                0x7FF8000000000000ULL,
                                0x7FF8000000000001ULL,
                                0xFFF8000000000000ULL,
                                0x7FF0000000000001ULL,
                                0x7FFFFFFFFFFFFFFFULL,
                                0xFFFFFFFFFFFFFFFFULL,
                                1,
                                0x8000000000000001ULL,
                                bits_of(std::numeric_limits<double>::min()),
                                bits_of(-std::numeric_limits<double>::max())};
  std::uniform_real_distribution<double> wide(-1e9, 1e9);
  while (keys.size() < count) {
    switch (rng() % 4) {
      case 0: keys.push_back(bits_of(wide(rng))); break;
      case 1: keys.push_back(bits_of(static_cast<double>(static_cast<int64_t>(rng() % 20001) - 10000))); break;
      case 2: {
        const double base = wide(rng);
        keys.push_back(bits_of(base));
        keys.push_back(bits_of(std::nextafter(base, 1e300)));
        break;
      }
      default: keys.push_back(rng()); break;
    }
  }
  keys.resize(count);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

// Dictionary ids of a text column: mostly dense from 0, a few far ones.
inline std::vector<uint32_t> text_ids(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> keys;
  keys.reserve(count);
  while (keys.size() < count)
    keys.push_back(rng() % 64 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % (count * 3 / 4)));
  return keys;
}

// Signed values of an Int64 column: both signs, the extremes, clusters.
inline std::vector<int64_t> signed_values(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> keys = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1, 0, 1};
  while (keys.size() < count) {
    switch (rng() % 3) {
      case 0: keys.push_back(static_cast<int64_t>(rng())); break;
      case 1: keys.push_back(static_cast<int64_t>(rng() % 2001) - 1000); break;
      default: keys.push_back(static_cast<int64_t>(rng() >> 20) - (int64_t{1} << 43)); break;
    }
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

}  // namespace vv::test_keys
