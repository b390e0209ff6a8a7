#pragma once
// KeyPair: a 64-bit key with a 64-bit item, ordered by key and then item,
// the element of the bulk sorts (row ids with their rows, index keys with
// their row ids).

#include <cstdint>

namespace vv {

struct KeyPair {
  uint64_t key;
  uint64_t item;
};

inline bool operator<(const KeyPair& a, const KeyPair& b) {
  return a.key < b.key || (a.key == b.key && a.item < b.item);
}
inline bool operator==(const KeyPair& a, const KeyPair& b) { return a.key == b.key && a.item == b.item; }

}  // namespace vv
