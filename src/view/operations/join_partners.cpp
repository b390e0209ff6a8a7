#include "view/operations/join_partners.h"

#include <algorithm>

#include "table/utils/error_propagation.h"
#include "table/utils/work_limits.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

// Right keys span a range whose cells are held by key when it is at most this
// many times their number (plus a little).
constexpr uint64_t kSpread = 4;

// Whether a right row takes part: it is selected, and its key is neither
// Null nor NaN.
std::optional<uint64_t> right_key(ColumnType type, const AlignedSegment& segment, size_t i,
                                  const RangeSplitSortAtom* selection) {
  if (selection && !selection->contains(segment.row_ids[i])) return std::nullopt;
  if (segment.nulls[0].is_null(segment.row_ids[i], segment.bits[0][i])) return std::nullopt;
  return numeric_key(type, segment.bits[0][i]);
}

// The right side by key, read by two aligned scans of its key (and its
// columns): none when the keys repeat, span too wide a range, or the
// columns are not laid out alike; the stop when the work limits stop the
// join.
std::expected<std::optional<Partners>, ViewError> keyed_partners(ColumnType type, const Column& key,
                                                                 std::span<const Column* const> columns,
                                                                 const RangeSplitSortAtom* selection, bool with_rows) {
  std::vector<const Column*> scanned{&key};
  scanned.insert(scanned.end(), columns.begin(), columns.end());
  Partners partners;
  partners.low = std::numeric_limits<uint64_t>::max();
  size_t count = 0;
  // Both scans poll the work limits once a segment, and read nothing more
  // once they stop the join (a stop is sticky: every later poll says no).
  const auto going = [](const AlignedSegment& segment) { return work_continues(segment.count); };
  const bool aligned = Column::scan_aligned(scanned, [&](const AlignedSegment& segment) {
    if (!going(segment)) return;
    for (size_t i = 0; i < segment.count; ++i) {
      if (const std::optional<uint64_t> k = right_key(type, segment, i, selection)) {
        partners.low = std::min(partners.low, *k);
        partners.high = std::max(partners.high, *k);
        ++count;
      }
    }
  });
  if (stopped_work()) return std::unexpected(ViewError::work_stopped());
  if (!aligned || count == 0) return std::nullopt;
  const uint64_t spread = partners.high - partners.low;
  if (spread >= kSpread * count + 64 || spread >= kNoPartner) return std::nullopt;
  const size_t range = static_cast<size_t>(partners.high - partners.low) + 1;
  if (!work_continues(count, RightCells::bytes(columns.size(), range) + (with_rows ? range * sizeof(uint64_t) : 0)))
    return std::unexpected(ViewError::work_stopped());
  partners.cells.emplace(columns.size(), range, true);
  if (with_rows) partners.rows.assign(range, kNoRow);
  RightCells& cells = *partners.cells;
  bool distinct = true;
  const bool still_aligned = Column::scan_aligned(scanned, [&](const AlignedSegment& segment) {
    if (!distinct || !going(segment)) return;
    for (size_t i = 0; i < segment.count && distinct; ++i) {
      const std::optional<uint64_t> k = right_key(type, segment, i, selection);
      if (!k) continue;
      // A key outside the range the first scan saw (rows added between the
      // scans) gives the road up like a repeated one.
      if (*k < partners.low || *k > partners.high) {
        distinct = false;
        break;
      }
      const size_t partner = static_cast<size_t>(*k - partners.low);
      distinct = cells.enter(partner);
      if (with_rows) partners.rows[partner] = segment.row_ids[i];
      for (size_t c = 0; c < columns.size(); ++c) {
        const uint64_t bits = segment.bits[1 + c][i];
        cells.set(partner, c, bits, segment.nulls[1 + c].is_null(segment.row_ids[i], bits));
      }
    }
  });
  if (stopped_work()) return std::unexpected(ViewError::work_stopped());
  if (!still_aligned || !distinct) return std::nullopt;
  return partners;
}

// The right side as runs of its key list, the cells at the list's
// positions; none when the keys are too many and too sparse for a table of
// their runs; the stop when the work limits stop the join.
std::expected<std::optional<Partners>, ViewError> listed_partners(const Column& key,
                                                                  std::span<const Column* const> columns,
                                                                  const RangeSplitSortAtom* selection, bool with_rows) {
  VV_TRY(listed, numeric_keys(key, selection));
  const std::vector<KeyPair>& keys = listed.keys;
  if (!RunTable::pays(keys) || keys.size() >= kNoPartner) return std::nullopt;
  Partners partners;
  partners.runs.emplace(keys);
  if (!work_continues(keys.size(), RightCells::bytes(columns.size(), keys.size()) + keys.size() * 2 * sizeof(uint64_t)))
    return std::unexpected(ViewError::work_stopped());
  partners.cells.emplace(columns.size(), keys.size(), false);
  std::vector<uint64_t> rows(keys.size()), bits(keys.size());
  std::vector<uint8_t> state(keys.size());
  for (size_t p = 0; p < keys.size(); ++p) rows[p] = keys[p].item;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (!columns[c]->read_bits(rows, bits.data(), state.data())) return std::unexpected(ViewError::work_stopped());
    // A row the column lacks reads as Null, as it does in the row lists.
    for (size_t p = 0; p < keys.size(); ++p) partners.cells->set(p, c, bits[p], state[p] != 0);
  }
  if (with_rows) partners.rows = std::move(rows);
  return partners;
}

}  // namespace

std::expected<std::optional<Partners>, ViewError> right_partners(ColumnType type, const Column& key,
                                                                 std::span<const Column* const> columns,
                                                                 const RangeSplitSortAtom* selection, bool with_rows) {
  VV_TRY(partners, keyed_partners(type, key, columns, selection, with_rows));
  if (partners) return partners;
  return listed_partners(key, columns, selection, with_rows);
}

}  // namespace vv
