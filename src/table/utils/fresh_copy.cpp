#include "table/utils/fresh_copy.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace vv {
namespace {

constexpr uintptr_t kPage = 4096;
// Pieces small enough that their cleared pages stay in a core's cache.
constexpr size_t kPiece = size_t{512} << 10;

// Maps the whole pages within [begin, end) for writing; advice only: a
// kernel without it leaves them to be faulted in.
void map_for_writing([[maybe_unused]] uint8_t* begin, [[maybe_unused]] uint8_t* end) noexcept {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(kPage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

void copy_into_fresh(uint8_t* to, const uint8_t* from, size_t bytes) noexcept {
  if (bytes < 2 * kPiece) {
    if (bytes > 0) std::memcpy(to, from, bytes);
    return;
  }
  for (size_t done = 0; done < bytes;) {
    const size_t piece = std::min(kPiece, bytes - done);
    map_for_writing(to + done, to + done + piece);
    std::memcpy(to + done, from + done, piece);
    done += piece;
  }
}

}  // namespace vv
