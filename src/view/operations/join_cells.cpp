#include "view/operations/join_cells.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "table/storage/column.h"
#include "table/utils/error_propagation.h"
#include "table/utils/work_limits.h"
#include "view/operations/join_keys.h"
#include "view/operations/join_partners.h"
#include "view/operations/selected_rows.h"

namespace vv {
namespace {

// Pairs gathered before their cells are written: a left row with a long run
// of partners writes them a batch at a time, polling the work limits
// between batches.
constexpr size_t kBatch = 4096;
// How many rows ahead a lookup at a random place is fetched.
constexpr size_t kAhead = 48;

// The output columns' cells, written a batch of rows at a time into arrays
// sized ahead; `count` rows are written.
class CellArrays {
 public:
  explicit CellArrays(size_t width) : cells_(width) {
    for (std::shared_ptr<ColumnCells>& cells : cells_) cells = std::make_shared<ColumnCells>();
  }

  uint64_t* bits(size_t column) { return cells_[column]->bits.data() + count_; }
  uint8_t* state(size_t column) { return cells_[column]->state.data() + count_; }
  void written(size_t rows) { count_ += rows; }

  // Room for `rows` more rows: the arrays first get `expected` rows (address
  // space; a page costs memory once written), and double when full, the copy
  // announced to the work limits. False once they stop the join.
  bool room(size_t rows, size_t expected) {
    if (count_ + rows <= capacity_) return true;
    const size_t wanted = std::max({count_ + rows, 2 * capacity_, expected});
    if (count_ > 0 && !work_continues(0, count_ * cells_.size() * (sizeof(uint64_t) + 1))) return false;
    for (std::shared_ptr<ColumnCells>& cells : cells_) {
      // Only the rows written are copied.
      cells->bits.resize(count_);
      cells->state.resize(count_);
      cells->bits.resize(wanted);
      cells->state.resize(wanted);
    }
    capacity_ = wanted;
    return true;
  }

  JoinedCells finish() {
    for (std::shared_ptr<ColumnCells>& cells : cells_) {
      cells->bits.resize(count_);
      cells->state.resize(count_);
    }
    return JoinedCells{count_, std::move(cells_)};
  }

 private:
  std::vector<std::shared_ptr<ColumnCells>> cells_;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

// The columns of one side's map, in map order; none when the side lacks one.
std::optional<std::vector<const Column*>> mapped_columns(const JoinInput& input,
                                                         const std::vector<std::pair<uint64_t, uint64_t>>& map) {
  std::vector<const Column*> columns;
  for (const auto& [source, result] : map) {
    auto column = input.table->get_column(source);
    if (!column) return std::nullopt;
    columns.push_back(column->get());
  }
  return columns;
}

// The left input's rows joined with their partners, written into the
// output arrays segment by segment of one aligned scan of the left key and
// columns.
class LeftWalk {
 public:
  LeftWalk(ColumnType type, const Partners& partners, const SelectedRows* selected, bool left_outer, size_t left_width)
      : type_(type),
        partners_(partners),
        selected_(selected),
        right_(*partners.cells),
        left_outer_(left_outer),
        left_width_(left_width),
        out_(left_width + right_.width()) {
    at_left_.reserve(kBatch);
    at_right_.reserve(kBatch);
  }

  JoinedCells finish() { return out_.finish(); }

  // Writes the segment's output rows: false once the work limits stop the
  // join (the stop is sticky: a later segment writes nothing).
  bool segment(const AlignedSegment& segment) {
    if (stopped_work()) return false;
    const size_t n = segment.count;
    if (first_.size() < n) {
      first_.resize(n);
      length_.resize(n);
      key_.resize(n);
      keyed_.resize(n);
      kept_.resize(n);
    }
    // A row outside the left selection has no key and no output row.
    if (selected_)
      selected_->mark({segment.row_ids, n}, kept_.data());
    else
      std::fill_n(kept_.begin(), n, 1);
    // The keys first, so that each row's partners are fetched a few rows
    // ahead.
    const uint64_t* key_bits = segment.bits[0];
    const ScanNulls& key_nulls = segment.nulls[0];
    for (size_t i = 0; i < n; ++i) {
      std::optional<uint64_t> key;
      if (kept_[i] && !key_nulls.is_null(segment.row_ids[i], key_bits[i])) key = numeric_key(type_, key_bits[i]);
      key_[i] = key.value_or(0);
      keyed_[i] = key.has_value();
    }
    bool single = true;
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n && keyed_[i + kAhead]) partners_.prefetch(key_[i + kAhead]);
      const auto [from, to] = keyed_[i] ? partners_.find(key_[i]) : std::pair<size_t, size_t>{0, 0};
      first_[i] = static_cast<uint32_t>(from);
      length_[i] = static_cast<uint32_t>(to - from);
      single = single && kept_[i] && (length_[i] == 1 || (length_[i] == 0 && left_outer_));
    }
    if (single) return write_aligned(segment);
    for (size_t i = 0; i < n; ++i) {
      if (length_[i] == 0) {
        if (left_outer_ && kept_[i] && !add(segment, i, kNoPartner)) return false;
        continue;
      }
      for (size_t p = first_[i]; p < first_[i] + length_[i]; ++p)
        if (!add(segment, i, p)) return false;
    }
    return flush(segment);
  }

 private:
  // Adds a pair to the batch, written when full: false once the work limits
  // stop the join.
  bool add(const AlignedSegment& segment, size_t i, size_t partner) {
    at_left_.push_back(static_cast<uint32_t>(i));
    at_right_.push_back(static_cast<uint32_t>(partner));
    return at_left_.size() < kBatch || flush(segment);
  }

  // Writes the right cells of n output rows whose partners are at[k].
  void write_right(const uint32_t* at, size_t n) {
    for (size_t c = 0; c < right_.width(); ++c) {
      const uint64_t* from = right_.bits(c);
      const uint64_t* nulls = right_.nulls(c);
      uint64_t* bits = out_.bits(left_width_ + c);
      uint8_t* state = out_.state(left_width_ + c);
      for (size_t k = 0; k < n; ++k) {
        // The partners lie all over the right cells: each is fetched a few
        // rows ahead.
        if (k + kAhead < n && at[k + kAhead] != kNoPartner) __builtin_prefetch(from + at[k + kAhead]);
        const uint32_t p = at[k];
        if (p == kNoPartner) {
          bits[k] = 0;
          state[k] = 2;
          continue;
        }
        bits[k] = from[p];
        state[k] = nulls && (nulls[p / 64] >> (p % 64) & 1);
      }
    }
  }

  // Writes the batch's pairs: false once the work limits stop the join.
  bool flush(const AlignedSegment& segment) {
    const size_t n = at_left_.size();
    if (n == 0) return true;
    if (!out_.room(n, segment.total)) return false;
    for (size_t c = 0; c < left_width_; ++c) {
      const uint64_t* from = segment.bits[1 + c];
      const ScanNulls& nulls = segment.nulls[1 + c];
      uint64_t* bits = out_.bits(c);
      uint8_t* state = out_.state(c);
      for (size_t k = 0; k < n; ++k) {
        const uint32_t i = at_left_[k];
        bits[k] = from[i];
        state[k] = nulls.is_null(segment.row_ids[i], from[i]);
      }
    }
    write_right(at_right_.data(), n);
    out_.written(n);
    at_left_.clear();
    at_right_.clear();
    return work_continues(n);
  }

  // Writes a segment in which every left row has one partner (or none,
  // under LEFT OUTER): its left cells are copied as they lie. False once
  // the work limits stop the join.
  bool write_aligned(const AlignedSegment& segment) {
    const size_t n = segment.count;
    if (!out_.room(n, segment.total)) return false;
    for (size_t c = 0; c < left_width_; ++c) {
      const uint64_t* from = segment.bits[1 + c];
      const ScanNulls& nulls = segment.nulls[1 + c];
      std::memcpy(out_.bits(c), from, n * sizeof(uint64_t));
      uint8_t* state = out_.state(c);
      if (nulls.count() == 0) {
        std::memset(state, 0, n);
      } else {
        for (size_t i = 0; i < n; ++i) state[i] = nulls.is_null(segment.row_ids[i], from[i]);
      }
    }
    for (size_t i = 0; i < n; ++i)
      if (length_[i] == 0) first_[i] = kNoPartner;
    write_right(first_.data(), n);
    out_.written(n);
    return work_continues(n);
  }

  const ColumnType type_;
  const Partners& partners_;
  const SelectedRows* selected_;  // null: every left row
  const RightCells& right_;
  const bool left_outer_;
  const size_t left_width_;
  CellArrays out_;
  // Per row of the segment: its key (when it has one) and its partners.
  std::vector<uint64_t> key_;
  std::vector<uint8_t> keyed_;
  std::vector<uint8_t> kept_;
  std::vector<uint32_t> first_, length_;
  // The batch's pairs: the left row's place in the segment, the partner.
  std::vector<uint32_t> at_left_, at_right_;
};

}  // namespace

std::optional<std::expected<JoinedCells, ViewError>> join_cells(const JoinInput& left, const JoinInput& right,
                                                                const JoinSpec& spec) {
  if (spec.order_by || spec.limit || spec.residual) return std::nullopt;
  auto left_key = left.table->get_column(left.key_column);
  auto right_key = right.table->get_column(right.key_column);
  if (!left_key || !right_key) return std::nullopt;
  const ColumnType type = (*left_key)->type();
  if (type == ColumnType::String || (*right_key)->type() != type) return std::nullopt;
  // The left key first, then the left map's columns: one aligned scan.
  std::optional<std::vector<const Column*>> scanned = mapped_columns(left, spec.columns.left_map);
  std::optional<std::vector<const Column*>> right_columns = mapped_columns(right, spec.columns.right_map);
  if (!scanned || !right_columns) return std::nullopt;
  scanned->insert(scanned->begin(), left_key->get());

  VV_TRY(partners, right_partners(type, **right_key, *right_columns, right.selection, false));
  if (!partners) return std::nullopt;

  std::optional<SelectedRows> selected;
  if (left.selection) {
    if (!work_continues(0, SelectedRows::bytes(*left.selection))) return std::unexpected(ViewError::work_stopped());
    selected.emplace(*left.selection);
  }
  LeftWalk walk(type, *partners, selected ? &*selected : nullptr, spec.join_type != kInnerJoin, scanned->size() - 1);
  // A stopped walk writes nothing more at any later segment.
  const bool aligned = Column::scan_aligned(*scanned, [&](const AlignedSegment& segment) { walk.segment(segment); });
  if (stopped_work()) return std::unexpected(ViewError::work_stopped());
  if (!aligned) return std::nullopt;
  return walk.finish();
}

}  // namespace vv
