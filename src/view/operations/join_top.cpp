#include "view/operations/join_top.h"

#include <span>
#include <vector>

#include "table/storage/column.h"
#include "table/utils/error_propagation.h"
#include "table/utils/work_limits.h"
#include "view/operations/join_keys.h"
#include "view/operations/join_partners.h"
#include "view/operations/keyed_top.h"
#include "view/operations/selected_rows.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

// How many rows ahead a left key's partners are fetched.
constexpr size_t kAhead = 32;

// One ORDER BY key: the side whose column it reads, that column's place in
// the side's list (the left scan's, after the key; the right cells'), and
// how its cells are coded.
struct TopKey {
  int side;
  size_t column;
  ColumnType type;
  const FlatHashMap64<uint64_t>* text_rank;
};

}  // namespace

std::optional<std::expected<JoinedRows, ViewError>> join_top_rows(const JoinInput& left, const JoinInput& right,
                                                                  const JoinSpec& spec) {
  if (!spec.limit || *spec.limit > kMostTopRows || spec.residual) return std::nullopt;
  auto left_key = left.table->get_column(left.key_column);
  auto right_key = right.table->get_column(right.key_column);
  if (!left_key || !right_key) return std::nullopt;
  const ColumnType type = (*left_key)->type();
  if (type == ColumnType::String || (*right_key)->type() != type) return std::nullopt;

  // The left key first, then the left ORDER BY columns: one aligned scan.
  std::vector<const Column*> scanned{left_key->get()};
  std::vector<const Column*> right_columns;
  std::vector<TopKey> keys;
  std::vector<bool> descending;
  for (const JoinOrderKey& key : spec.order_by.value_or(std::vector<JoinOrderKey>{})) {
    // The left input's column first, as the row buffer reads it.
    const int side = left.table->get_column(key.column_id) ? 0 : 1;
    auto column = (side == 0 ? left : right).table->get_column(key.column_id);
    if (!column || (*column)->type() == ColumnType::String) return std::nullopt;
    std::vector<const Column*>& list = side == 0 ? scanned : right_columns;
    keys.push_back({side, list.size(), (*column)->type(), key.text_rank});
    list.push_back(column->get());
    descending.push_back(!key.ascending);
  }

  VV_TRY(partners, right_partners(type, **right_key, right_columns, right.selection, true));
  if (!partners) return std::nullopt;
  const RightCells& cells = *partners->cells;

  const bool left_outer = spec.join_type != kInnerJoin;
  const size_t width = keys.size();
  // The leading keys read on the left: a row whose codes there already put
  // it behind every kept pair offers none, and its partners are not read.
  size_t left_lead = 0;
  while (left_lead < width && keys[left_lead].side == 0) ++left_lead;
  // The heap's room for the kept pairs, announced before it fills.
  if (!work_continues(0, *spec.limit * (width * sizeof(KeyCode) + sizeof(KeyedTop::Kept) + sizeof(uint32_t))))
    return std::unexpected(ViewError::work_stopped());
  std::optional<SelectedRows> selected;
  if (left.selection) {
    if (!work_continues(0, SelectedRows::bytes(*left.selection))) return std::unexpected(ViewError::work_stopped());
    selected.emplace(*left.selection);
  }
  KeyedTop top(std::move(descending), static_cast<size_t>(*spec.limit));
  std::vector<KeyCode> codes(width);
  // Per row of a segment: its key, and whether it is outside the left
  // selection (kOut), in it without a key (kKeyless) or with one (kKeyed);
  // then the rows with pairs to offer and their partners [from, to).
  enum : uint8_t { kOut, kKeyless, kKeyed };
  struct Found {
    size_t at;
    size_t from;
    size_t to;
  };
  std::vector<uint64_t> key_of;
  std::vector<uint8_t> state;
  std::vector<Found> found;
  uint64_t offered = 0;
  // Pairs offered and left rows read poll the work limits, each at its own
  // rhythm; once they stop the join, the scan reads nothing more.
  PollEvery pair_poll;
  PollEvery row_poll;
  const auto offer = [&](uint64_t left_row, size_t partner) {
    for (size_t k = 0; k < width; ++k) {
      if (keys[k].side == 0) continue;
      const size_t c = keys[k].column;
      if (partner == kNoPartner) {
        codes[k] = key_code(keys[k].type, 0, 2);
        continue;
      }
      const uint64_t* nulls = cells.nulls(c);
      const bool is_null = nulls && (nulls[partner / 64] >> (partner % 64) & 1);
      codes[k] = ranked_key_code(keys[k].type, cells.bits(c)[partner], is_null, keys[k].text_rank);
    }
    top.offer(offered++, codes.data(), left_row, partner == kNoPartner ? kNoRow : partners->rows[partner]);
    return pair_poll.step();
  };
  const Partners& probe = *partners;
  const bool aligned = Column::scan_aligned(scanned, [&](const AlignedSegment& segment) {
    if (stopped_work()) return;
    const size_t n = segment.count;
    if (!row_poll.steps(n)) return;
    key_of.resize(n);
    found.resize(n);
    state.assign(n, kKeyless);
    // A row outside the left selection offers no pair (marked 0, kOut; a
    // selected one 1, kKeyless, until its key is read).
    static_assert(kOut == 0 && kKeyless == 1);
    if (selected) selected->mark({segment.row_ids, n}, state.data());
    // The probe reads through locals: stores into the byte and key arrays
    // would otherwise have every loop reload what it reads.
    const uint64_t* const ids = segment.row_ids;
    const uint64_t* const key_bits = segment.bits[0];
    const ScanNulls key_nulls = segment.nulls[0];
    uint64_t* const keys_at = key_of.data();
    uint8_t* const states = state.data();
    for (size_t i = 0; i < n; ++i) {
      if (states[i] == kOut || key_nulls.is_null(ids[i], key_bits[i])) continue;
      const std::optional<uint64_t> key = numeric_key(type, key_bits[i]);
      keys_at[i] = key.value_or(0);
      states[i] = key ? kKeyed : kKeyless;
    }
    Found* const out = found.data();
    size_t count = 0;
    const auto probe_rows = [&](const auto& find, bool prefetch) {
      for (size_t i = 0; i < n; ++i) {
        if (prefetch && i + kAhead < n && states[i + kAhead] == kKeyed) probe.prefetch(keys_at[i + kAhead]);
        if (states[i] == kOut) continue;
        const auto [from, to] = states[i] == kKeyed ? find(keys_at[i]) : std::pair<size_t, size_t>{0, 0};
        if (from != to || left_outer) out[count++] = {i, from, to};
      }
    };
    // By key, the look-up's few values are held apart from the Partners and
    // read nothing worth fetching ahead.
    if (probe.runs)
      probe_rows([&](uint64_t key) { return probe.runs->find(key); }, true);
    else
      probe_rows([keyed = probe.keyed()](uint64_t key) { return keyed.find(key); }, false);
    for (size_t f = 0; f < count; ++f) {
      const auto [i, from, to] = out[f];
      const uint64_t row = ids[i];
      for (size_t k = 0; k < width; ++k) {
        if (keys[k].side != 0) continue;
        const uint64_t bits = segment.bits[keys[k].column][i];
        const bool is_null = segment.nulls[keys[k].column].is_null(row, bits);
        codes[k] = ranked_key_code(keys[k].type, bits, is_null, keys[k].text_rank);
      }
      if (left_lead > 0 && top.turns_away(codes.data(), left_lead)) continue;
      if (from == to) {
        if (!offer(row, kNoPartner)) return;
        continue;
      }
      for (size_t p = from; p < to; ++p)
        if (!offer(row, p)) return;
    }
  });
  if (stopped_work()) return std::unexpected(ViewError::work_stopped());
  if (!aligned) return std::nullopt;
  const std::optional<std::vector<KeyedTop::Kept>> best = top.take();
  if (!best) return std::unexpected(ViewError::work_stopped());
  JoinedRows rows;
  for (const KeyedTop::Kept& kept : *best) {
    rows.left.push_back(kept.left);
    rows.right.push_back(kept.right);
  }
  return rows;
}

}  // namespace vv
