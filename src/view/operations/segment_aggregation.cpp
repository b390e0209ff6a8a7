#include "view/operations/segment_aggregation.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "table/utils/flat_hash.h"
#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"
#include "view/operations/text_order.h"
#include "view/utils/row_key_table.h"

namespace vv {
namespace {

// How far ahead of the row it reads a loop over a scan's cells asks memory
// for them: a whole-table scan reads arrays far larger than the caches, and
// a line asked for this many rows early has arrived by the time the loop
// reaches it. Asked row by row (the requests for one line after its first
// cost next to nothing), they never queue up behind each other as a burst
// of requests for a whole segment would. Past a segment's end the rows
// ahead are the next segment's, which lies next in the array.
constexpr size_t kAheadRows = 1024;

// The rows of a segment taken at a time: the per-row arrays (each row's
// group, each column's Null states) have room for this many.
constexpr size_t kStretchRows = size_t{1} << 14;
// The most hashes a MIN or MAX by text remembers as compared: a column of
// up to this many distinct texts looks each up once.
constexpr size_t kComparedMost = size_t{1} << 18;

// The address is reckoned as an integer: the rows ahead may lie past the
// array's end, where a pointer may not point (a prefetch never faults).
inline void ask_ahead(const uint64_t* bits, size_t i) {
  const uintptr_t ahead = reinterpret_cast<uintptr_t>(bits + i) + kAheadRows * sizeof(uint64_t);
  __builtin_prefetch(reinterpret_cast<const void*>(ahead));
}

// One aggregate's running state by group. A group's rows are counted once
// for every aggregate (rows_of in aggregate_by_segments), so COUNT and AVG
// keep the Null cells they met and a count of values is the rows less those.
struct Accumulator {
  AggregateKind kind = AggregateKind::Count;
  const Column* input = nullptr;  // null for COUNT(*)
  size_t slot = 0;                // the input's place among the scanned columns
  bool is_signed = false;         // an Int64 input
  bool is_float = false;          // a Float64 input
  std::vector<uint64_t> counts;   // COUNT and AVG: Null cells met; MIN and MAX: values met
  // SUM and AVG: the sum is totals[g] + the partial partials[g * stride].
  // A value is added to the 64-bit partial; one that would carry it out of
  // its range moves the partial into the 128-bit totals first, which are
  // only made then, so that the common case adds one word per row. The
  // partials are the accumulator's own array (stride 1), or, for the sum
  // paired with the groups' row counts, the words beside those (stride 2).
  std::vector<uint64_t> partial;  // bits of an Int64 for a signed input
  uint64_t* partials = nullptr;   // into `partial` or the row counts; moved by grow
  size_t stride = 1;
  std::vector<__int128> totals;
  std::vector<uint64_t> held;  // MIN and MAX: the bits kept
  size_t capacity = 0;         // the groups there is room for
  // SUM and AVG of a Float64 input, without grouping: the values added in
  // ascending row-id order after the scan (a float sum depends on the order
  // of its additions), and how many there were.
  double real = 0;
  uint64_t reals = 0;
  // MIN and MAX of a text column, without grouping: the texts of the hashes
  // met, looked up a stretch of rows at a time; the best hash is held[0]
  // and its text (when it has one) held_text.
  const TextBatch* texts = nullptr;
  std::string held_text;
  bool held_has_text = false;
  // Hashes compared already, up to kComparedMost of them: the hash held can
  // only get better, so one that lost once loses again. A hash met once the
  // set is full is compared each time it is met.
  FlatHashSet64 compared;
  std::vector<uint64_t> candidates;  // a stretch's hashes to look up

  bool sums() const { return kind == AggregateKind::Sum || kind == AggregateKind::Avg; }

  // The bytes one group's room takes in the arrays grow sizes (a 128-bit
  // total, made only once a partial overflows, not counted).
  size_t group_bytes(bool beside_rows) const {
    size_t words = 0;
    if (kind != AggregateKind::Sum && !(kind == AggregateKind::Count && input == nullptr)) ++words;
    if (sums() && !beside_rows) ++words;
    if (kind == AggregateKind::Min || kind == AggregateKind::Max) ++words;
    return words * sizeof(uint64_t);
  }

  // Room for `room` groups; new groups start empty. beside_rows: for the
  // sum paired with the row counts, where its first partial is (in the
  // counts' array, grown already), else null.
  void grow(size_t room, uint64_t* beside_rows) {
    capacity = room;
    if (kind != AggregateKind::Sum && !(kind == AggregateKind::Count && input == nullptr)) counts.resize(room, 0);
    if (sums()) {
      if (beside_rows == nullptr) {
        partial.resize(room, 0);
        partials = partial.data();
        stride = 1;
      } else {
        partials = beside_rows;
        stride = 2;
      }
      if (!totals.empty()) totals.resize(room, 0);
    }
    if (kind == AggregateKind::Min || kind == AggregateKind::Max) held.resize(room, 0);
  }

  // Moves group g's partial (`held_partial`) into its total, for `value` to
  // start the partial afresh; returns value.
  [[gnu::noinline, gnu::cold]] uint64_t spill(uint32_t g, uint64_t held_partial, uint64_t value) {
    if (totals.size() < capacity) totals.resize(capacity, 0);
    totals[g] += is_signed ? static_cast<__int128>(std::bit_cast<int64_t>(held_partial)) : held_partial;
    return value;
  }

  __int128 sum(size_t g) const {
    const __int128 rest = totals.empty() ? 0 : totals[g];
    const uint64_t last = partials[g * stride];
    return rest + (is_signed ? static_cast<__int128>(std::bit_cast<int64_t>(last)) : last);
  }
};

// Adds one value's bits to group g's sum, whose partial is `partial`. A
// 128-bit sum cannot overflow: each addition moves it by less than 2^64, so
// it would take 2^63 rows.
template <bool Signed>
inline void add_to_sum(Accumulator& a, uint64_t& partial, uint32_t g, uint64_t value) {
  uint64_t next;
  bool over;
  if constexpr (Signed) {
    int64_t sum;
    over = __builtin_add_overflow(std::bit_cast<int64_t>(partial), std::bit_cast<int64_t>(value), &sum);
    next = std::bit_cast<uint64_t>(sum);
  } else {
    over = __builtin_add_overflow(partial, value, &next);
  }
  if (over) [[unlikely]]
    next = a.spill(g, partial, value);
  partial = next;
}

// Without grouping (`one_group`) also SUM and AVG of floats, and MIN and
// MAX by text given a TextBatch.
bool supported(const AggregateEntry& entry, const Column* input, bool one_group) {
  if (input == nullptr) return entry.kind == AggregateKind::Count;
  const bool integer = input->type() == ColumnType::Int64 || input->type() == ColumnType::UInt64;
  const bool real = input->type() == ColumnType::Float64;
  switch (entry.kind) {
    case AggregateKind::Count: return input->type() != ColumnType::String;
    case AggregateKind::Sum:
    case AggregateKind::Avg: return integer || (real && one_group);
    case AggregateKind::Min:
    case AggregateKind::Max:
      if (entry.text_of) return one_group && entry.texts && input->type() == ColumnType::UInt64;
      return integer || real;
    default: return false;
  }
}

KeyTag tag_of(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return KeyTag::Int64;
    case ColumnType::Float64: return KeyTag::Float64;
    case ColumnType::UInt64: return KeyTag::UInt64;
    case ColumnType::String: break;
  }
  return KeyTag::Text;
}

// The groups of one key column's cells, numbered in order of first
// appearance as RowKeyTable numbers them. Integer keys within a narrow
// range find their group through an array by offset, kept across the
// segments of a scan (a segment is too short to build one of its own); a
// range grown too wide, and Float64 keys, go through a RowKeyTable.
class KeyGroups {
 public:
  // `rows` the number of rows to group, which bounds the array's width.
  KeyGroups(ColumnType type, uint64_t rows)
      : widest_(std::min(kWidest, std::max(rows, kNarrowest))),
        tag_(tag_of(type)),
        flip_(type == ColumnType::Int64 ? uint64_t{1} << 63 : 0),
        direct_mode_(type != ColumnType::Float64),
        table_(1, KeyEquality::ByValue) {}

  size_t size() const { return direct_mode_ ? key_bits_.size() : table_.size(); }
  // The bytes numbering `more` more rows may take for new groups' keys
  // (RowKeyTable::growth_bytes); the array by offset, and the table that
  // takes over from it, are announced by number() as they are made.
  size_t growth_bytes(size_t more) const {
    if (!direct_mode_) return table_.growth_bytes(more);
    const size_t needed = key_bits_.size() + more;
    if (needed <= key_bits_.capacity()) return 0;
    return std::max(needed, 2 * key_bits_.capacity()) * sizeof(uint64_t);
  }

  // numbers[i] the group of the cell (bits[i], state[i]: 0 a value, 1 Null;
  // no state: every cell a value), and tally(i, numbers[i]) for each row,
  // in the same pass as the numbering where the array numbers the row (a
  // second pass over the rows, which have left the nearest cache by then,
  // would cost as much again). tally.ask(g) may ask memory for what
  // tally(i, g) will touch of group g, for a row a little ahead. The
  // thread's work limits are told of a wider array and of a table before
  // they are made, and polled as the table numbers the rows: false when
  // they stop the numbering, some rows unnumbered.
  template <typename Tally>
  [[nodiscard]] bool number(const uint64_t* bits, const uint8_t* state, size_t count, uint32_t* numbers,
                            Tally&& tally) {
    // The array is widened only when a key falls outside it, so the cells
    // are read once where the keys already fit.
    size_t done = 0;
    while (direct_mode_ && done < count) {
      if (direct_.size() < kAskedWidth)
        done = state == nullptr ? number_direct<false, false>(bits, state, done, count, numbers, tally)
                                : number_direct<true, false>(bits, state, done, count, numbers, tally);
      else
        done = state == nullptr ? number_direct<false, true>(bits, state, done, count, numbers, tally)
                                : number_direct<true, true>(bits, state, done, count, numbers, tally);
      if (done == count) break;
      const Cover covered = cover(bits + done, state == nullptr ? nullptr : state + done, count - done);
      if (covered == Cover::Stopped || (covered == Cover::TooWide && !to_table())) return false;
    }
    if (done == count) return true;
    if (state == nullptr) {
      zeros_.resize(count, 0);
      state = zeros_.data();
    }
    if (!table_.insert_numbers(tag_, bits + done, state + done, count - done, numbers + done)) return false;
    for (size_t i = done; i < count; ++i) tally(i, numbers[i]);
    return true;
  }

  // The key of a group as a cell: its bits and state (1 for the Null key).
  void cell(uint32_t group, uint64_t& bits, uint8_t& state) const {
    const KeyCell cell = direct_mode_ ? direct_cell(group) : table_.cell(group, 0);
    state = cell.tag == KeyTag::Null;
    bits = cell.tag == KeyTag::Null ? 0 : cell.bits;
  }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // The widest range of integers kept in the array: at most kWidest, nor
  // more than the rows (or kNarrowest, for few rows).
  static constexpr uint64_t kWidest = uint64_t{1} << 22;
  static constexpr uint64_t kNarrowest = uint64_t{1} << 12;
  // How many rows ahead number_direct asks for a row's array entry, and
  // for its group's entries (by then the array entry has arrived).
  static constexpr size_t kEntryAhead = 32;
  static constexpr size_t kGroupAhead = 16;
  // The array's width from which rows ask ahead: a narrower array and its
  // groups' entries stay in the nearer caches, where asking costs more
  // than it saves.
  static constexpr size_t kAskedWidth = size_t{1} << 16;

  // Numbers the cells from `from` on through the array, up to the first
  // value outside it: returns that cell's position, or count.
  template <bool States, bool Ahead, typename Tally>
  size_t number_direct(const uint64_t* bits, const uint8_t* state, size_t from, size_t count, uint32_t* numbers,
                       Tally tally) {
    // Held in locals, the tally too: the stores to numbers and the tally's
    // could otherwise alias the array and make each row reload them.
    uint32_t* const direct = direct_.data();
    const uint64_t width = direct_.size();
    const uint64_t flip = flip_;
    const uint64_t low = low_;
    for (size_t i = from; i < count; ++i) {
      ask_ahead(bits, i);
      // Many groups spread their entries over arrays larger than the nearer
      // caches, and each row lands on one at random: the array's entry for
      // a row a little ahead is asked for first, and once it has arrived,
      // the group entries the tally will touch for a row nearer still.
      if (Ahead && i + kEntryAhead < count) {
        const uint64_t ahead = (bits[i + kEntryAhead] ^ flip) - low;
        if (ahead < width) __builtin_prefetch(direct + ahead);
      }
      if (Ahead && i + kGroupAhead < count) {
        const uint64_t ahead = (bits[i + kGroupAhead] ^ flip) - low;
        if (ahead < width && direct[ahead] != kNone) tally.ask(direct[ahead]);
      }
      if (States && state[i] != 0) {
        if (null_group_ == kNone) null_group_ = add(0);
        numbers[i] = null_group_;
        tally(i, null_group_);
        continue;
      }
      const uint64_t offset = (bits[i] ^ flip) - low;
      if (offset >= width) return i;
      uint32_t number = direct[offset];
      if (number == kNone) direct[offset] = number = add(bits[i]);
      numbers[i] = number;
      tally(i, number);
    }
    return count;
  }

  uint32_t add(uint64_t bits) {
    key_bits_.push_back(bits);
    return static_cast<uint32_t>(key_bits_.size() - 1);
  }

  KeyCell direct_cell(uint32_t group) const {
    return group == null_group_ ? KeyCell{KeyTag::Null, 0, {}} : KeyCell{tag_, key_bits_[group], {}};
  }

  enum class Cover : uint8_t { Covered, TooWide, Stopped };
  // Widens the array to cover the values among the cells, with room for
  // as many values again on the side it grows (so that keys met in
  // ascending or descending order widen it a few times only); TooWide when
  // the values met would span more than widest_, Stopped when the work
  // limits refuse the wider array.
  Cover cover(const uint64_t* bits, const uint8_t* state, size_t count) {
    uint64_t low = UINT64_MAX, high = 0;
    for (size_t i = 0; i < count; ++i) {
      if (state != nullptr && state[i] != 0) continue;
      low = std::min(low, bits[i] ^ flip_);
      high = std::max(high, bits[i] ^ flip_);
    }
    if (low > high) return Cover::Covered;
    if (!direct_.empty() && low >= low_ && high - low_ < direct_.size()) return Cover::Covered;
    const bool upward = direct_.empty() || high > met_high_;
    const bool downward = direct_.empty() || low < met_low_;
    if (!direct_.empty()) {
      low = std::min(low, met_low_);
      high = std::max(high, met_high_);
    }
    if (high - low >= widest_) return Cover::TooWide;
    met_low_ = low;
    met_high_ = high;
    const uint64_t span = high - low + 1;
    const uint64_t room = std::min(span, widest_ - span);
    uint64_t below = downward ? (upward ? room / 2 : room) : 0;
    below = std::min(below, low);
    const uint64_t above = std::min(UINT64_MAX - high, upward ? room - below : 0);
    if (!work_continues(0, (span + below + above) * sizeof(uint32_t))) return Cover::Stopped;
    std::vector<uint32_t> wider(span + below + above, kNone);
    const uint64_t new_low = low - below;
    for (size_t at = 0; at < direct_.size(); ++at)
      if (direct_[at] != kNone) wider[low_ + at - new_low] = direct_[at];
    direct_ = std::move(wider);
    low_ = new_low;
    return Cover::Covered;
  }

  // Moves the groups met so far into the table, in group order; false when
  // the work limits refuse the table's room.
  bool to_table() {
    if (!work_continues(0, table_.growth_bytes(key_bits_.size()))) return false;
    for (uint32_t group = 0; group < key_bits_.size(); ++group) {
      const KeyCell cell = direct_cell(group);
      table_.insert(std::span<const KeyCell>(&cell, 1));
    }
    direct_mode_ = false;
    direct_ = {};
    key_bits_ = {};
    return true;
  }

  uint64_t widest_;
  KeyTag tag_;
  uint64_t flip_;  // makes Int64 keys ascend as unsigned offsets
  bool direct_mode_;
  uint64_t low_ = 0;
  uint64_t met_low_ = 0, met_high_ = 0;  // the extremes of the keys met so far
  std::vector<uint32_t> direct_;         // by offset from low_: the group, or kNone
  // By group, while the array numbers them: the key's bits (0 for the
  // Null group, null_group_).
  std::vector<uint64_t> key_bits_;
  uint32_t null_group_ = kNone;
  RowKeyTable table_;
  std::vector<uint8_t> zeros_;  // the states of cells that are all values
};

// Adds one stretch of rows: group_of[i] the group of row i, bits[i] and
// state[i] the input's cell (state 0 a value, 1 Null; with States false
// every cell is a value and state is not read).
template <bool States, ColumnType Type>
void add_extremes(Accumulator& a, const uint32_t* group_of, const uint64_t* bits, const uint8_t* state, size_t n) {
  const bool minimum = a.kind == AggregateKind::Min;
  for (size_t i = 0; i < n; ++i) {
    ask_ahead(bits, i);
    if (States && state[i] != 0) continue;
    const uint32_t g = group_of[i];
    const uint64_t value = bits[i];
    const bool before = orders_before<Type>(value, a.held[g]);
    const bool after = orders_before<Type>(a.held[g], value);
    // The first value met stays unless a later one orders strictly beyond it.
    if (a.counts[g]++ == 0 || (minimum ? before : after)) a.held[g] = value;
  }
}

template <bool States, bool Signed>
void add_sums(Accumulator& a, const uint32_t* group_of, const uint64_t* bits, const uint8_t* state, size_t n) {
  // Only AVG reads the Null cells met beside the sum.
  const bool counted = a.kind == AggregateKind::Avg;
  uint64_t* partials = a.partials;
  const size_t stride = a.stride;
  uint64_t* counts = a.counts.data();
  for (size_t i = 0; i < n; ++i) {
    ask_ahead(bits, i);
    const uint32_t g = group_of[i];
    if (States && state[i] != 0) {
      if (counted) ++counts[g];
      continue;
    }
    add_to_sum<Signed>(a, partials[g * stride], g, bits[i]);
  }
}

// MIN or MAX by text of the one group: the stretch's hashes not compared
// yet are looked up together, and each is kept when it orders strictly
// beyond the one held (text_order.h).
void add_text_extremes(Accumulator& a, const uint64_t* bits, const uint8_t* state, size_t n) {
  a.candidates.clear();
  for (size_t i = 0; i < n; ++i) {
    if (state != nullptr && state[i] != 0) continue;
    const uint64_t hash = bits[i];
    if (a.counts[0] != 0 && hash == a.held[0]) continue;
    if (a.compared.size() < kComparedMost ? !a.compared.insert(hash) : a.compared.contains(hash)) continue;
    a.candidates.push_back(hash);
  }
  if (a.candidates.empty()) return;
  const bool minimum = a.kind == AggregateKind::Min;
  (*a.texts)(a.candidates, [&](size_t k, std::optional<std::string_view> text) {
    const uint64_t hash = a.candidates[k];
    if (a.counts[0] != 0) {
      const std::optional<std::string_view> held =
          a.held_has_text ? std::optional<std::string_view>(a.held_text) : std::nullopt;
      const std::strong_ordering order = text_cell_cmp(hash, text, a.held[0], held);
      if (minimum ? order >= 0 : order <= 0) return;
    }
    a.counts[0] = 1;
    a.held[0] = hash;
    a.held_has_text = text.has_value();
    a.held_text.assign(text.value_or(std::string_view()));
  });
}

template <bool States>
void add_rows(Accumulator& a, const uint32_t* group_of, const uint64_t* bits, const uint8_t* state, size_t n) {
  uint64_t* counts = a.counts.data();
  switch (a.kind) {
    case AggregateKind::Count:
      // The rows are counted already; only Null cells are left to count.
      if (a.input != nullptr && States)
        for (size_t i = 0; i < n; ++i) counts[group_of[i]] += state[i] != 0;
      return;
    case AggregateKind::Sum:
    case AggregateKind::Avg:
      // Float sums are added after the scan, in row-id order.
      if (a.is_float) return;
      if (a.is_signed)
        add_sums<States, true>(a, group_of, bits, state, n);
      else
        add_sums<States, false>(a, group_of, bits, state, n);
      return;
    default:
      if (a.texts != nullptr)
        add_text_extremes(a, bits, States ? state : nullptr, n);
      else if (a.is_float)
        add_extremes<States, ColumnType::Float64>(a, group_of, bits, state, n);
      else if (a.is_signed)
        add_extremes<States, ColumnType::Int64>(a, group_of, bits, state, n);
      else
        add_extremes<States, ColumnType::UInt64>(a, group_of, bits, state, n);
  }
}

// Counts each row to its group and adds its cell to the sum paired with
// the counts, when that has no Null cell among the rows: the work
// KeyGroups::number does beside each row it numbers. Group g's count and
// partial are tallies[2g] and tallies[2g + 1], in one line of memory.
template <bool Signed>
struct RowsAndSum {
  uint64_t* tallies;
  Accumulator* a;
  const uint64_t* bits;

  void operator()(size_t i, uint32_t g) const {
    ask_ahead(bits, i);
    uint64_t* tally = tallies + 2 * size_t{g};
    ++tally[0];
    add_to_sum<Signed>(*a, tally[1], g, bits[i]);
  }
  // Asks memory for group g's entries, for a row a little ahead.
  void ask(uint32_t g) const { __builtin_prefetch(tallies + 2 * size_t{g}, 1); }
};

// Counts each row to its group (rows[g * stride]): the work
// KeyGroups::number does beside each row where no sum goes with it.
struct RowsAlone {
  uint64_t* rows;
  size_t stride;

  void operator()(size_t, uint32_t g) const { ++rows[g * stride]; }
  void ask(uint32_t g) const { __builtin_prefetch(rows + g * stride, 1); }
};

// The accumulator's cell per group, as the general road's kernels give its
// value; rows[g * stride] the rows of group g.
std::expected<void, AggregateError> finish(const Accumulator& a, size_t groups, const uint64_t* rows, size_t stride,
                                           ColumnCells& out) {
  out.bits.resize(groups);
  out.state.resize(groups);
  uint64_t* bits = out.bits.data();
  uint8_t* state = out.state.data();
  for (size_t g = 0; g < groups; ++g) {
    state[g] = 0;
    if (a.sums() && a.is_float) {
      // The one group's float sum: a SUM is a Float64 even without values,
      // an AVG Null.
      const bool average = a.kind == AggregateKind::Avg;
      state[g] = average && a.reals == 0;
      bits[g] = std::bit_cast<uint64_t>(!average ? a.real : a.reals == 0 ? 0.0 : a.real / static_cast<double>(a.reals));
      continue;
    }
    switch (a.kind) {
      case AggregateKind::Count: bits[g] = rows[g * stride] - (a.input == nullptr ? 0 : a.counts[g]); break;
      case AggregateKind::Sum: {
        const __int128 sum = a.sum(g);
        if (sum < std::numeric_limits<int64_t>::min() || sum > std::numeric_limits<int64_t>::max())
          return std::unexpected(AggregateError::invalid_aggregation("SUM overflow: result does not fit in Int64"));
        bits[g] = std::bit_cast<uint64_t>(static_cast<int64_t>(sum));
        break;
      }
      case AggregateKind::Avg: {
        const uint64_t values = rows[g * stride] - a.counts[g];
        state[g] = values == 0;
        bits[g] =
            values == 0 ? 0 : std::bit_cast<uint64_t>(static_cast<double>(a.sum(g)) / static_cast<double>(values));
        break;
      }
      default:
        // MIN and MAX: the value kept, or Null for a group without values.
        state[g] = a.counts[g] == 0;
        bits[g] = a.counts[g] == 0 ? 0 : a.held[g];
        break;
    }
  }
  return {};
}

// The place of the column among the columns read, added when missing.
size_t slot_of(std::vector<const Column*>& read, const Column* column) {
  const auto at = std::find(read.begin(), read.end(), column);
  if (at != read.end()) return static_cast<size_t>(at - read.begin());
  read.push_back(column);
  return read.size() - 1;
}

// One accumulator per aggregate, each input column given its place among
// the columns read.
std::vector<Accumulator> accumulators_of(std::span<const AggregateEntry> aggregates,
                                         std::span<const Column* const> inputs, std::vector<const Column*>& read) {
  std::vector<Accumulator> accumulators(aggregates.size());
  for (size_t k = 0; k < aggregates.size(); ++k) {
    Accumulator& a = accumulators[k];
    a.kind = aggregates[k].kind;
    a.input = inputs[k];
    if (a.input != nullptr) {
      a.slot = slot_of(read, a.input);
      a.is_signed = a.input->type() == ColumnType::Int64;
      a.is_float = a.input->type() == ColumnType::Float64;
    }
    if (aggregates[k].text_of) a.texts = &aggregates[k].texts;
  }
  return accumulators;
}

}  // namespace

std::optional<std::expected<SegmentAggregation, AggregateError>> aggregate_listed_rows(
    std::span<const AggregateEntry> aggregates, std::span<const Column* const> inputs, std::span<const uint64_t> rows) {
  for (size_t k = 0; k < aggregates.size(); ++k)
    if (!supported(aggregates[k], inputs[k], true)) return std::nullopt;
  std::vector<const Column*> read;
  std::vector<Accumulator> accumulators = accumulators_of(aggregates, inputs, read);
  std::vector<uint64_t> rows_of(1, rows.size());
  for (Accumulator& a : accumulators) a.grow(1, nullptr);
  // The group of every row, and each column's cells at a stretch of rows.
  const std::vector<uint32_t> group_of(std::min(kStretchRows, rows.size()), 0);
  std::vector<ScratchVector<uint64_t>> bits(read.size());
  std::vector<ScratchVector<uint8_t>> state(read.size());
  std::vector<uint64_t*> bits_of(read.size());
  std::vector<uint8_t*> state_of(read.size());
  for (size_t c = 0; c < read.size(); ++c) {
    bits[c].resize(group_of.size());
    state[c].resize(group_of.size());
    bits_of[c] = bits[c].data();
    state_of[c] = state[c].data();
  }
  for (size_t from = 0; from < rows.size(); from += kStretchRows) {
    const size_t n = std::min(kStretchRows, rows.size() - from);
    if (!work_continues(n)) return std::unexpected(AggregateError::work_stopped());
    if (!read.empty() && !Column::read_bits_across(read, rows.subspan(from, n), bits_of, state_of))
      return std::unexpected(AggregateError::work_stopped());
    for (Accumulator& a : accumulators) {
      if (a.input == nullptr) continue;
      const uint64_t* cells = bits_of[a.slot];
      const uint8_t* states = state_of[a.slot];
      add_rows<true>(a, group_of.data(), cells, states, n);
      // The rows ascend: a float sum adds its values in row-id order here.
      if (!a.sums() || !a.is_float) continue;
      for (size_t i = 0; i < n; ++i) {
        if (states[i] != 0) continue;
        a.real += std::bit_cast<double>(cells[i]);
        ++a.reals;
      }
    }
  }
  SegmentAggregation out;
  out.groups = 1;
  for (const Accumulator& a : accumulators)
    if (auto done = finish(a, 1, rows_of.data(), 1, out.cells.emplace_back()); !done)
      return std::unexpected(std::move(done.error()));
  return out;
}

std::optional<std::expected<SegmentAggregation, AggregateError>> aggregate_by_segments(
    const Column* key, std::span<const AggregateEntry> aggregates, std::span<const Column* const> inputs,
    const Column* first, const RowTest* test) {
  if (first == nullptr || (key != nullptr && key->type() == ColumnType::String)) return std::nullopt;
  if (test != nullptr && test->column->type() == ColumnType::String) return std::nullopt;
  const bool one_group = key == nullptr;
  for (size_t k = 0; k < aggregates.size(); ++k) {
    if (!supported(aggregates[k], inputs[k], one_group)) return std::nullopt;
    const bool float_sum = (aggregates[k].kind == AggregateKind::Sum || aggregates[k].kind == AggregateKind::Avg) &&
                           inputs[k]->type() == ColumnType::Float64;
    if (test != nullptr && float_sum) return std::nullopt;
  }

  // The columns scanned: the key, each input once, and the first column.
  std::vector<const Column*> scanned;
  if (key != nullptr) scanned.push_back(key);
  std::vector<Accumulator> accumulators = accumulators_of(aggregates, inputs, scanned);
  slot_of(scanned, first);
  const size_t tested = test == nullptr ? 0 : slot_of(scanned, test->column);

  std::optional<KeyGroups> keys;
  if (key != nullptr) keys.emplace(key->type(), first->row_count());
  size_t groups = key == nullptr ? 1 : 0;
  // The first sum keeps its partials beside the groups' row counts, both
  // touched by each row as it is numbered: over many groups, whose entries
  // spread over arrays far larger than the caches, each row then waits for
  // one line of memory instead of two.
  Accumulator* paired = nullptr;
  if (key != nullptr)
    for (Accumulator& a : accumulators)
      if (paired == nullptr && a.sums()) paired = &a;
  const size_t stride = paired == nullptr ? 1 : 2;
  // The rows of each group (rows_of[g * stride]), and the groups the
  // per-group arrays have room for: a segment's rows may each open a group,
  // so there is room for as many more before it is numbered.
  std::vector<uint64_t> rows_of(groups * stride, 0);
  size_t capacity = groups;
  const auto grow = [&] {
    rows_of.resize(capacity * stride, 0);
    for (Accumulator& a : accumulators) a.grow(capacity, &a == paired ? rows_of.data() + 1 : nullptr);
  };
  grow();
  ScratchVector<uint32_t> group_of;
  std::vector<ScratchVector<uint8_t>> state(scanned.size());
  std::vector<bool> has_states(scanned.size());
  // The scan goes on to its end once the work is told to stop, reading
  // nothing more.
  bool stopped = false;
  // A segment may hold the whole table: it is taken a stretch of rows at a
  // time, so that what is kept per row stays the stretch's.
  std::vector<const uint64_t*> stretch_bits(scanned.size());
  // With a row test, the stretch's passing positions, and their row ids and
  // cells.
  ScratchVector<uint32_t> passed;
  std::vector<ScratchVector<uint64_t>> passed_bits(test == nullptr ? 0 : scanned.size());
  // The columns whose cells are read once the test has passed its rows: the
  // key and the aggregates' inputs (the table's first column and the tested
  // one are scanned for their layout and the test alone).
  std::vector<bool> read_after_test(scanned.size(), false);
  if (key != nullptr) read_after_test[0] = true;
  for (const Accumulator& a : accumulators)
    if (a.input != nullptr) read_after_test[a.slot] = true;
  const auto add_stretch = [&](const AlignedSegment& segment, size_t from, size_t n) {
    if (!work_continues(n)) {
      stopped = true;
      return;
    }
    const uint64_t* const row_ids = segment.row_ids + from;
    for (size_t c = 0; c < scanned.size(); ++c) stretch_bits[c] = segment.bits[c] + from;
    // With a row test, the row id of the stretch's i-th row passing it.
    const uint32_t* passing = nullptr;
    if (test != nullptr) {
      // The cells of the rows that pass the test, gathered for the columns
      // read below: what follows reads them as a shorter stretch. A row id
      // is asked for only where a cell holds its column's null marker.
      const uint64_t* tested_bits = stretch_bits[tested];
      const ScanNulls& nulls = segment.nulls[tested];
      if (passed.size() < n) passed.resize(n);
      n = test->cells->select(
          tested_bits, n, nulls.marker, [&](size_t i) { return nulls.is_null(row_ids[i], tested_bits[i]); },
          passed.data());
      passing = passed.data();
      for (size_t c = 0; c < scanned.size(); ++c) {
        if (!read_after_test[c]) continue;
        if (passed_bits[c].size() < n) passed_bits[c].resize(n);
        for (size_t i = 0; i < n; ++i) passed_bits[c][i] = stretch_bits[c][passing[i]];
        stretch_bits[c] = passed_bits[c].data();
      }
    }
    const auto row_id = [&](size_t i) { return row_ids[passing == nullptr ? i : passing[i]]; };
    if (group_of.size() < n) group_of.resize(n);
    const size_t needed = (key == nullptr ? 1 : keys->size()) + n;
    // The group table and the per-group arrays grow before the stretch's
    // rows are numbered: measured for first.
    const size_t wider = capacity < needed ? std::max(needed, 2 * capacity) : capacity;
    size_t per_group = stride * sizeof(uint64_t);
    for (const Accumulator& a : accumulators) per_group += a.group_bytes(&a == paired);
    const size_t arrays = wider == capacity ? 0 : wider * per_group;
    if (!work_continues(0, arrays + (key == nullptr ? 0 : keys->growth_bytes(n)))) {
      stopped = true;
      return;
    }
    if (capacity < needed) {
      capacity = wider;
      grow();
    }
    for (size_t c = 0; c < scanned.size(); ++c) {
      const uint64_t* bits = stretch_bits[c];
      const ScanNulls& nulls = segment.nulls[c];
      // A column with no Null cell needs no states, nor one whose cells
      // only the test read.
      has_states[c] = (nulls.marker_alone || nulls.count() > 0) && (test == nullptr || read_after_test[c]);
      if (!has_states[c]) continue;
      if (state[c].size() < n) state[c].resize(n);
      uint8_t* to = state[c].data();
      for (size_t i = 0; i < n; ++i) {
        ask_ahead(bits, i);
        to[i] = bits[i] == nulls.marker && nulls.is_null(row_id(i), bits[i]);
      }
    }
    const auto states_of = [&](size_t c) -> const uint8_t* { return has_states[c] ? state[c].data() : nullptr; };
    // The paired sum, when it has no Null cells here, is added while the
    // rows are numbered.
    Accumulator* beside = nullptr;
    if (key == nullptr) {
      std::fill(group_of.data(), group_of.data() + n, 0);
      rows_of[0] += n;
    } else {
      if (paired != nullptr && states_of(paired->slot) == nullptr) beside = paired;
      const uint64_t* key_bits = stretch_bits[0];
      const bool numbered =
          beside == nullptr
              ? keys->number(key_bits, states_of(0), n, group_of.data(), RowsAlone{rows_of.data(), stride})
          : beside->is_signed ? keys->number(key_bits, states_of(0), n, group_of.data(),
                                             RowsAndSum<true>{rows_of.data(), beside, stretch_bits[beside->slot]})
                              : keys->number(key_bits, states_of(0), n, group_of.data(),
                                             RowsAndSum<false>{rows_of.data(), beside, stretch_bits[beside->slot]});
      if (!numbered) {
        stopped = true;
        return;
      }
      if (keys->size() > groups) {
        // Each group's states: at most 32 bytes an aggregate (a count, and
        // a sum's partial and 16-byte total).
        if (!work_continues(0, (keys->size() - groups) * accumulators.size() * 32)) return;
        groups = keys->size();
      }
    }
    for (Accumulator& a : accumulators) {
      if (&a == beside) continue;
      if (const uint8_t* states = states_of(a.slot))
        add_rows<true>(a, group_of.data(), stretch_bits[a.slot], states, n);
      else
        add_rows<false>(a, group_of.data(), stretch_bits[a.slot], nullptr, n);
    }
  };
  const bool aligned = Column::scan_aligned(scanned, [&](const AlignedSegment& segment) {
    for (size_t from = 0; from < segment.count && !stopped; from += kStretchRows)
      add_stretch(segment, from, std::min(kStretchRows, segment.count - from));
  });
  if (stopped_work()) return std::unexpected(AggregateError::work_stopped());
  if (!aligned) return std::nullopt;
  // The float sums, each over its column in ascending row-id order: the
  // order in which the general road adds them. The scan found the column
  // holding the table's rows.
  for (Accumulator& a : accumulators) {
    if (stopped) break;
    if (!a.sums() || !a.is_float) continue;
    PollEvery poll(kStretchRows);
    a.input->for_each_bits([&](uint64_t, uint64_t bits, bool is_null) {
      if (!poll.step()) {
        stopped = true;
        return false;
      }
      if (is_null) return true;
      a.real += std::bit_cast<double>(bits);
      ++a.reals;
      return true;
    });
  }
  if (stopped) return std::unexpected(AggregateError::work_stopped());

  SegmentAggregation out;
  out.groups = groups;
  if (key != nullptr) {
    ColumnCells& cells = out.cells.emplace_back();
    cells.bits.resize(groups);
    cells.state.resize(groups);
    for (size_t g = 0; g < groups; ++g) keys->cell(static_cast<uint32_t>(g), cells.bits[g], cells.state[g]);
  }
  for (const Accumulator& a : accumulators)
    if (auto done = finish(a, groups, rows_of.data(), stride, out.cells.emplace_back()); !done)
      return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace vv
