#include "table/utils/flat_hash.h"

#include <random>

namespace vv::flat_hash_detail {

uint64_t process_key() {
  static const uint64_t key = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  return key;
}

}  // namespace vv::flat_hash_detail
