#pragma once
// Copying a large array into memory fresh from the system (a large answer's
// new bytes object): the kernel would otherwise map it one 4 KiB page per fault
// as the copy reaches it, and over hundreds of megabytes the faults cost more
// than the copy. The destination's pages are mapped a piece at a time, each
// piece in one call just before it is copied into, so the cleared pages are
// still in the caches when the copy writes them. Pages already mapped are
// only looked at.

#include <cstddef>
#include <cstdint>

namespace vv {

// Copies `bytes` bytes from `from` to `to` (not overlapping), as memcpy.
void copy_into_fresh(uint8_t* to, const uint8_t* from, size_t bytes) noexcept;

}  // namespace vv
