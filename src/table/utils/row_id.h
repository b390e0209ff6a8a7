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

#include "table/utils/work_limits.h"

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
  // process-wide set.
  static std::vector<uint64_t> new_ids(size_t n);
  // The same into out, n = out.size(). Many ids (kBatchIds or more, with
  // room in scratch for as many) take their first candidates all at once
  // and enter the set in the order of its slots (FlatHashSet64::insert_all);
  // the few candidates the set refuses are then settled draw by draw as the
  // single calls would have met them. Fewer ids are drawn one by one, each
  // candidate's slot fetched a few candidates ahead.
  // A batch polls `poll` between its steps and between regions of the set
  // (work_limits.h): false when it stopped, the ids entered so far staying
  // in the set (never drawn again, like the ids of deleted rows). Those
  // polls hold the set, which threads that hold the interpreter lock wait
  // for: they make no interrupt decision (InterruptDecisionsDeferred). So
  // a polled batch with room in scratch holds the set for a stretch of
  // about a million ids at a time, and polls between two holds, where an
  // interrupt is decided.
  static constexpr size_t kBatchIds = size_t{1} << 16;
  static bool new_ids(std::span<uint64_t> out, std::span<uint64_t> scratch = {}, WorkPoll poll = nullptr);
  // A fresh id from the calling thread's reserve, which new_ids refills
  // many at a time: ids drawn and registered together overlap their
  // lookups in the id set, where each new_id waits on its own. A thread's
  // first fill holds a few ids and each later one twice as many as the one
  // before, up to kReserveIds, so that the ids a thread holds unused never
  // outnumber those it has taken by more than four. The ids are new_ids'
  // (random, unique, registered when the reserve is filled, with its
  // warnings and stop); those the thread never hands out stay registered
  // and are never drawn again, like the ids of deleted rows. While a test
  // scripts the draws it is new_id, and a test hook that re-seeds or
  // scripts them drops the reserve (random::hook_state).
  static constexpr size_t kReserveIds = 64;
  static RowId reserved_id();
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
