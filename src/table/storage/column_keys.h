#pragma once
// How a column's stored cell bits become the value index's keys, and the
// bit patterns that split a Float64 column's keys by sign: shared by the
// column's insertions and lookups (column.cpp) and its range queries
// (column_value_ranges.cpp).

#include <cstdint>
#include <limits>

#include "table/storage/column_type.h"

namespace vv::column_keys {

inline constexpr uint64_t kSignBit = uint64_t{1} << 63;
// Float64 bit patterns: non-negative values run from +0.0 up to +inf as the
// patterns ascend, negative ones from -0.0 down to -inf; NaNs lie beyond.
inline constexpr uint64_t kPositiveZero = 0;
inline constexpr uint64_t kPositiveInfinity = 0x7FF0000000000000;
inline constexpr uint64_t kNegativeZero = kSignBit;
inline constexpr uint64_t kNegativeInfinity = 0xFFF0000000000000;
inline constexpr uint64_t kLastPattern = std::numeric_limits<uint64_t>::max();

// The value-index key of a stored non-null cell: an Int64's sign bit
// flipped, so that unsigned key order is signed value order.
inline uint64_t key_of(ColumnType type, uint64_t stored) {
  return type == ColumnType::Int64 ? stored ^ kSignBit : stored;
}

}  // namespace vv::column_keys
