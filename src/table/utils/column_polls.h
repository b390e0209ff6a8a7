#pragma once
// The rhythm of the polls in loops that set up a table's columns one by one
// (a scan's shared columns, an answer's fields, an aligned scan's arrays).

#include <cstdint>

namespace vv {

// Columns between two polls of such a loop (a PollEvery over columns): a
// column's set-up is a few look-ups, so a table of 100,000 columns still
// polls every few microseconds, and a query over a narrow table does not
// poll there at all.
inline constexpr uint64_t kColumnsPerPoll = 64;

}  // namespace vv
