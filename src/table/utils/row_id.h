#pragma once
// RowId: the system's one generator of unique ids (row, schema, table and
// result-column ids). Every id it hands out, and every stored id handed back
// through from_u64, is registered in one process-wide set and never handed
// out again while the process lives. Ids lie in [1, 2^63 - 1].

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vv {

struct RowId {
  uint64_t value = 0;

  // Draws a fresh id. Warns on standard error when it took seven or more
  // attempts; stops the call after 1000 attempts that all hit registered ids.
  static RowId new_id();
  // A first candidate drawn ahead of the new_id call that takes it, its place
  // in the id set already loading, so that the lookup overlaps whatever the
  // caller does in between (which must draw nothing from the generator).
  struct Ahead {
    uint64_t candidate = 0;
  };
  static Ahead draw_ahead();
  // new_id trying the candidate drawn ahead first: the same draws, warnings
  // and stop as a plain new_id at the point the candidate was drawn.
  static RowId new_id(Ahead ahead);
  // The ids of n calls of new_id in a row (the same random draws in the same
  // order, the same warnings and stop), drawn under one hold of the
  // process-wide set, whose slots are fetched a few candidates ahead.
  static std::vector<uint64_t> new_ids(size_t n);
  // The same into out, n = out.size().
  static void new_ids(std::span<uint64_t> out);
  // Registers a stored id (0 registers nothing) and returns it unchanged.
  static RowId from_u64(uint64_t id);
  // Whether the process-wide set holds the id (it can then never be drawn).
  static bool is_registered(uint64_t id);
  // How many ids the process-wide set holds (tests check by it that queries
  // register none).
  static size_t registered_count();

  // "RowId(42)".
  std::string display() const;

  friend auto operator<=>(RowId, RowId) = default;
};

}  // namespace vv
