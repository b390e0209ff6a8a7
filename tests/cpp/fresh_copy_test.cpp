// Copies into fresh memory: every byte copied, across the pieces whose pages
// are mapped ahead, and none written outside the destination.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "table/utils/fresh_copy.h"

namespace vv {
namespace {

TEST(FreshCopyTest, CopiesEveryByteAndNothingAroundIt) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t bytes;
    size_t to_offset;  // from a page start
    size_t from_offset;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 3, 0},
      {4096, 0, 0},
      {kMiB - 1, 17, 5},          // just under two pieces: one plain copy
      {kMiB, 0, 0},               // exactly two pieces
      {3 * kMiB + 4095, 9, 1},    // a last piece that ends mid-page
      {5 * kMiB + 123, 4090, 3},  // every piece straddling pages
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes at +" + std::to_string(c.to_offset));
    std::vector<uint8_t> from(c.from_offset + c.bytes);
    for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<uint8_t>(i * 131 + 7);
    // Fresh pages, with guard bytes written on either side of the copy.
    const size_t mapped_bytes = c.to_offset + c.bytes + 2 * 4096;
    void* mapped = mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    uint8_t* memory = static_cast<uint8_t*>(mapped);
    const size_t start = 4096 + c.to_offset;
    memory[start - 1] = 0xEE;
    memory[start + c.bytes] = 0xEE;
    copy_into_fresh(memory + start, from.data() + c.from_offset, c.bytes);
    size_t wrong = 0;
    for (size_t i = 0; i < c.bytes; ++i) wrong += memory[start + i] != from[c.from_offset + i];
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(memory[start - 1], 0xEE);
    EXPECT_EQ(memory[start + c.bytes], 0xEE);
    munmap(mapped, mapped_bytes);
  }
}

}  // namespace
}  // namespace vv
