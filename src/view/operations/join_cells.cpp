#include "view/operations/join_cells.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "table/storage/column.h"
#include "table/utils/work_limits.h"
#include "view/operations/join_keys.h"

namespace vv {
namespace {

// The partner of a left row without one.
constexpr uint32_t kNoPartner = std::numeric_limits<uint32_t>::max();
// Pairs gathered before their cells are written: a left row with a long run
// of partners writes them a batch at a time, polling the work limits
// between batches.
constexpr size_t kBatch = 4096;
// How many rows ahead a lookup at a random place is fetched.
constexpr size_t kAhead = 48;
// Right keys span a range whose cells are held by key when it is at most this
// many times their number (plus a little).
constexpr uint64_t kSpread = 4;

ViewError stopped() { return ViewError::execution_error(stopped_work_text()); }

// The right cells of each partner: per right column an array of the cells
// bits by partner and a bitmap of the partners whose cell is Null (none
// while there is no such partner), and, for partners by key, a bitmap of
// those that exist. A left row thus reads one random place per right
// column; the bitmaps stay in the cache.
class RightCells {
 public:
  RightCells(size_t width, size_t count, bool keyed) : count_(count), bits_(width), nulls_(width) {
    for (std::vector<uint64_t>& bits : bits_) bits.resize(count);
    if (keyed) present_.assign(words(count), 0);
  }

  // The memory they take.
  static uint64_t bytes(size_t width, size_t count) { return count * width * sizeof(uint64_t) + count / 4; }

  size_t width() const { return bits_.size(); }
  bool exists(size_t partner) const { return present_[partner / 64] >> (partner % 64) & 1; }
  // Marks the partner as existing; false when it already was.
  bool enter(size_t partner) {
    uint64_t& word = present_[partner / 64];
    const uint64_t bit = uint64_t{1} << (partner % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  void set(size_t partner, size_t column, uint64_t bits, bool is_null) {
    bits_[column][partner] = bits;
    if (!is_null) return;
    if (nulls_[column].empty()) nulls_[column].assign(words(count_), 0);
    nulls_[column][partner / 64] |= uint64_t{1} << (partner % 64);
  }
  const uint64_t* bits(size_t column) const { return bits_[column].data(); }
  // The Null bitmap of the column; null when no cell is Null.
  const uint64_t* nulls(size_t column) const { return nulls_[column].empty() ? nullptr : nulls_[column].data(); }

 private:
  static size_t words(size_t count) { return (count + 63) / 64; }

  size_t count_;
  // Not scratch memory: a thread keeps its freed scratch blocks for arrays
  // of their size, and these, asked for before the output's, would find
  // none and have the output's blocks given back.
  std::vector<std::vector<uint64_t>> bits_;
  std::vector<std::vector<uint64_t>> nulls_;
  std::vector<uint64_t> present_;
};

// How a left key finds its partners: by key, when the right
// keys are distinct and span a narrow range (partner = key - low), or as
// runs of equal keys in the right key list (partner = position there).
struct Partners {
  uint64_t low = 1;
  uint64_t high = 0;
  std::optional<RunTable> runs;  // none: by key
  std::optional<RightCells> cells;

  void prefetch(uint64_t key) const {
    if (runs) runs->prefetch(key);
  }
  // The key's partners [first, end).
  std::pair<size_t, size_t> find(uint64_t key) const {
    if (runs) return runs->find(key);
    if (key < low || key > high) return {0, 0};
    const size_t partner = static_cast<size_t>(key - low);
    return cells->exists(partner) ? std::pair{partner, partner + 1} : std::pair<size_t, size_t>{0, 0};
  }
};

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
// columns are not laid out alike, or when the work limits stop the join,
// which leaves `halted` set.
std::optional<Partners> keyed_partners(ColumnType type, const Column& key, std::span<const Column* const> columns,
                                       const RangeSplitSortAtom* selection, bool& halted) {
  std::vector<const Column*> scanned{&key};
  scanned.insert(scanned.end(), columns.begin(), columns.end());
  Partners partners;
  partners.low = std::numeric_limits<uint64_t>::max();
  size_t count = 0;
  // Both scans poll the work limits once a segment, and read nothing more
  // once they stop the join.
  const auto going = [&halted](const AlignedSegment& segment) {
    halted = halted || !work_continues(segment.count);
    return !halted;
  };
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
  if (!aligned || halted || count == 0) return std::nullopt;
  const uint64_t spread = partners.high - partners.low;
  if (spread >= kSpread * count + 64 || spread >= kNoPartner) return std::nullopt;
  const size_t range = static_cast<size_t>(partners.high - partners.low) + 1;
  if (!work_continues(count, RightCells::bytes(columns.size(), range))) {
    halted = true;
    return std::nullopt;
  }
  partners.cells.emplace(columns.size(), range, true);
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
      for (size_t c = 0; c < columns.size(); ++c) {
        const uint64_t bits = segment.bits[1 + c][i];
        cells.set(partner, c, bits, segment.nulls[1 + c].is_null(segment.row_ids[i], bits));
      }
    }
  });
  if (!still_aligned || halted || !distinct) return std::nullopt;
  return partners;
}

// The right side as runs of its key list, the cells at the list's
// positions; none when the keys are too many and too sparse for a table of
// their runs.
std::optional<Partners> listed_partners(const Column& key, std::span<const Column* const> columns,
                                        const RangeSplitSortAtom* selection, bool& halted) {
  const SideKeys listed = numeric_keys(key, selection);
  const std::vector<KeyPair>& keys = listed.keys;
  if (!RunTable::pays(keys) || keys.size() >= kNoPartner) return std::nullopt;
  Partners partners;
  partners.runs.emplace(keys);
  if (!work_continues(keys.size(),
                      RightCells::bytes(columns.size(), keys.size()) + keys.size() * 2 * sizeof(uint64_t))) {
    halted = true;
    return std::nullopt;
  }
  partners.cells.emplace(columns.size(), keys.size(), false);
  std::vector<uint64_t> rows(keys.size()), bits(keys.size());
  std::vector<uint8_t> state(keys.size());
  for (size_t p = 0; p < keys.size(); ++p) rows[p] = keys[p].item;
  for (size_t c = 0; c < columns.size(); ++c) {
    columns[c]->read_bits(rows, bits.data(), state.data());
    // A row the column lacks reads as Null, as it does in the row lists.
    for (size_t p = 0; p < keys.size(); ++p) partners.cells->set(p, c, bits[p], state[p] != 0);
  }
  return partners;
}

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
  LeftWalk(ColumnType type, const Partners& partners, bool left_outer, size_t left_width)
      : type_(type),
        partners_(partners),
        right_(*partners.cells),
        left_outer_(left_outer),
        left_width_(left_width),
        out_(left_width + right_.width()) {
    at_left_.reserve(kBatch);
    at_right_.reserve(kBatch);
  }

  bool halted() const { return halted_; }
  JoinedCells finish() { return out_.finish(); }

  void segment(const AlignedSegment& segment) {
    if (halted_) return;
    const size_t n = segment.count;
    if (first_.size() < n) {
      first_.resize(n);
      length_.resize(n);
      key_.resize(n);
      keyed_.resize(n);
    }
    // The keys first, so that each row's partners are fetched a few rows
    // ahead.
    const uint64_t* key_bits = segment.bits[0];
    const ScanNulls& key_nulls = segment.nulls[0];
    for (size_t i = 0; i < n; ++i) {
      std::optional<uint64_t> key;
      if (!key_nulls.is_null(segment.row_ids[i], key_bits[i])) key = numeric_key(type_, key_bits[i]);
      key_[i] = key.value_or(0);
      keyed_[i] = key.has_value();
    }
    bool single = true;
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n && keyed_[i + kAhead]) partners_.prefetch(key_[i + kAhead]);
      const auto [from, to] = keyed_[i] ? partners_.find(key_[i]) : std::pair<size_t, size_t>{0, 0};
      first_[i] = static_cast<uint32_t>(from);
      length_[i] = static_cast<uint32_t>(to - from);
      single = single && (length_[i] == 1 || (length_[i] == 0 && left_outer_));
    }
    if (single) {
      write_aligned(segment);
      return;
    }
    for (size_t i = 0; i < n && !halted_; ++i) {
      if (length_[i] == 0) {
        if (left_outer_) add(segment, i, kNoPartner);
        continue;
      }
      for (size_t p = first_[i]; p < first_[i] + length_[i] && !halted_; ++p) add(segment, i, p);
    }
    flush(segment);
  }

 private:
  void add(const AlignedSegment& segment, size_t i, size_t partner) {
    at_left_.push_back(static_cast<uint32_t>(i));
    at_right_.push_back(static_cast<uint32_t>(partner));
    if (at_left_.size() == kBatch) flush(segment);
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

  // Writes the batch's pairs.
  void flush(const AlignedSegment& segment) {
    const size_t n = at_left_.size();
    if (n == 0 || halted_) return;
    if (!out_.room(n, segment.total)) {
      halted_ = true;
      return;
    }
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
    if (!work_continues(n)) halted_ = true;
  }

  // Writes a segment in which every left row has one partner (or none,
  // under LEFT OUTER): its left cells are copied as they lie.
  void write_aligned(const AlignedSegment& segment) {
    const size_t n = segment.count;
    if (!out_.room(n, segment.total)) {
      halted_ = true;
      return;
    }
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
    if (!work_continues(n)) halted_ = true;
  }

  const ColumnType type_;
  const Partners& partners_;
  const RightCells& right_;
  const bool left_outer_;
  const size_t left_width_;
  CellArrays out_;
  bool halted_ = false;
  // Per row of the segment: its key (when it has one) and its partners.
  std::vector<uint64_t> key_;
  std::vector<uint8_t> keyed_;
  std::vector<uint32_t> first_, length_;
  // The batch's pairs: the left row's place in the segment, the partner.
  std::vector<uint32_t> at_left_, at_right_;
};

}  // namespace

std::optional<std::expected<JoinedCells, ViewError>> join_cells(const JoinInput& left, const JoinInput& right,
                                                                const JoinSpec& spec) {
  if (spec.order_by || spec.limit || spec.residual || left.selection) return std::nullopt;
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

  bool halted = false;
  std::optional<Partners> partners = keyed_partners(type, **right_key, *right_columns, right.selection, halted);
  if (!partners && !halted) partners = listed_partners(**right_key, *right_columns, right.selection, halted);
  if (halted) return std::unexpected(stopped());
  if (!partners) return std::nullopt;

  LeftWalk walk(type, *partners, spec.join_type != kInnerJoin, scanned->size() - 1);
  const bool aligned = Column::scan_aligned(*scanned, [&](const AlignedSegment& segment) { walk.segment(segment); });
  if (!aligned) return std::nullopt;
  if (walk.halted()) return std::unexpected(stopped());
  return walk.finish();
}

}  // namespace vv
