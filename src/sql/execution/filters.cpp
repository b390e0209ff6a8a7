/*
 * Filter, IN sub-query, AND and OR nodes over results described by parallel lists of column ids,
 * names, text flags and origins. Filters resolve column names to ids, bind literals to the
 * columns' types and narrow the input's selection with the row ids the table's lookups return. An
 * IN sub-query collects the sub-query's first column into a ValueSet and keeps the input rows
 * whose tested cell it contains. AND and OR first materialise both sides, key every row by the
 * exact bits of its cells, and match equal rows by counting, so duplicates pair one for one. Both
 * then copy the rows into tables whose columns are numbered by position.
 */
#include <bit>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "manipulation/interface/database3.h"
#include "sql/condition_rewrite.h"
#include "sql/execution/literal_binding.h"
#include "sql/execution/query_executor.h"
#include "table/utils/flat_hash.h"
#include "view/operations/unified_search.h"
#include "view/operations/unified_set_ops.h"
#include "view/utils/row_key_table.h"
#include "view/virtual_table/row_copy.h"

namespace vv {
namespace {

using Result = std::expected<node::ExecutionResult, SqlError>;
using Cond = UnifiedSearchCondition;
using Kind = UnifiedSearchCondition::Kind;

// The first position of the name among the result's names that has an id.
std::optional<size_t> position_of(const node::ExecutionResult& result, std::string_view name) {
  // Exact name first, then a qualified "table.column" reading against the origins.
  return node::find_column(result, name);
}

// What binding needs of the result's column with that id; none when the
// table lacks it.
std::optional<BindingTarget> target_in(const node::ExecutionResult& result, uint64_t id) {
  auto column = result.table.get_column(id);
  if (!column) return std::nullopt;
  // Text-ness is read at the first position holding the id; a text_columns list too short for that
  // position counts as not text.
  bool text = false;
  for (size_t i = 0; i < result.column_ids.size(); ++i) {
    if (result.column_ids[i] == id) {
      text = i < result.text_columns.size() && result.text_columns[i];
      break;
    }
  }
  return BindingTarget{(*column)->type(), text, column->get()};
}

// Input column id at position i -> result id i.
SourceToResult renumbering(const std::vector<uint64_t>& column_ids) {
  SourceToResult mapping;
  for (size_t i = 0; i < column_ids.size(); ++i) mapping[column_ids[i]] = i;
  return mapping;
}

// The ids 0 .. count-1 that a renumbered table's columns carry.
std::vector<uint64_t> positions(size_t count) {
  std::vector<uint64_t> ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = i;
  return ids;
}

// The default case covers GreaterEqual and any other operator, including Like, which callers
// refuse before building a comparison.
Cond comparison(FilterOperator op, ColumnRef column, ColumnValue value) {
  switch (op) {
    case FilterOperator::Equal: return Cond::equal(std::move(column), std::move(value));
    case FilterOperator::NotEqual: return Cond::not_equal(std::move(column), std::move(value));
    case FilterOperator::Less: return Cond::less(std::move(column), std::move(value));
    case FilterOperator::LessEqual: return Cond::less_equal(std::move(column), std::move(value));
    case FilterOperator::Greater: return Cond::greater(std::move(column), std::move(value));
    default: return Cond::greater_equal(std::move(column), std::move(value));
  }
}

std::string_view lookup_prefix(FilterOperator op) {
  switch (op) {
    case FilterOperator::Equal: return "Find rows failed: ";
    case FilterOperator::NotEqual: return "Find rows for NE failed: ";
    case FilterOperator::Less: return "Find less failed: ";
    case FilterOperator::LessEqual: return "Find equal or less failed: ";
    case FilterOperator::Greater: return "Find greater failed: ";
    default: return "Find equal or greater failed: ";
  }
}

// The rows of the table that satisfy a bound comparison of the simple
// filter, or the lookup's error text.
std::expected<RangeSplitSortAtom, std::string> simple_rows(const VirtualTable2& table, const Cond& bound) {
  // bound.column must already hold an id, since only column_id is read.
  const uint64_t id = bound.column.column_id;
  switch (bound.kind) {
    case Kind::Equal: return find_equal_rss(table, id, bound.value);
    case Kind::NotEqual: {
      auto equal = find_equal_rss(table, id, bound.value);
      if (!equal) return equal;
      // Not-equal is every row of the table's first column minus the equal rows; a table with no
      // columns gives an empty set.
      const Column* first = table.first_column();
      return RangeSplitSortAtom::difference(first ? first->row_ids_rss() : RangeSplitSortAtom{}, *equal);
    }
    case Kind::Less: return table.find_less_rss(id, bound.value);
    case Kind::LessEqual: return table.find_equal_or_less_rss(id, bound.value);
    case Kind::Greater: return table.find_greater_rss(id, bound.value);
    case Kind::GreaterEqual: return table.find_equal_or_greater_rss(id, bound.value);
    default: {
      // What binding made of a comparison no lookup of the column's own type
      // can answer: All, IsNotNull, or an IN or NOT IN list.
      auto rows = evaluate_unified_condition_rss(table, bound);
      // The evaluator's error becomes text so it matches the string errors the lookups give.
      if (!rows) return std::unexpected(rows.error().variant_form());
      return std::move(*rows);
    }
  }
}

// ---- IN sub-query membership ----

// Values by what they mean: numbers by mathematical value whatever their
// type, texts by their bytes, Null as itself. A NaN equals nothing.
class ValueSet {
 public:
  // Each bucket is its own set, so a value can only be found among added values of the same
  // bucket; a NaN is never stored.
  template <class Cell>
  void add(const Cell& cell) {
    visit(cell, [this](Bucket bucket, uint64_t key, std::string_view text) {
      switch (bucket) {
        case Bucket::NonNegative: non_negative_.insert(key); break;
        case Bucket::Negative: negative_.insert(key); break;
        case Bucket::Other: other_numbers_.insert(key); break;
        case Bucket::Text: texts_.emplace(text); break;
        case Bucket::Null: null_ = true; break;
        case Bucket::None: break;
      }
    });
  }

  template <class Cell>
  bool contains(const Cell& cell) const {
    // found stays false unless a bucket sets it: a NaN always misses, and a Null matches only when
    // some Null was added.
    bool found = false;
    visit(cell, [this, &found](Bucket bucket, uint64_t key, std::string_view text) {
      switch (bucket) {
        case Bucket::NonNegative: found = non_negative_.contains(key); break;
        case Bucket::Negative: found = negative_.contains(key); break;
        case Bucket::Other: found = other_numbers_.contains(key); break;
        case Bucket::Text: found = texts_.contains(std::string(text)); break;
        case Bucket::Null: found = null_; break;
        case Bucket::None: found = false; break;
      }
    });
    return found;
  }

 private:
  // None marks a value that is neither stored nor found (a NaN).
  enum class Bucket { NonNegative, Negative, Other, Text, Null, None };

  // Cell is ColumnValue or CellView: the same alternatives in the same order.
  template <class Cell, class F>
  static void visit(const Cell& cell, F&& f) {
    // Alternatives are read by index: 0 is Int64, 1 Float64, 2 text, 3 Null, and any other index
    // goes straight into the non-negative bucket as its 64-bit value, so it meets an equal
    // non-negative Int64.
    switch (cell.index()) {
      case 0: {  // Int64
        const int64_t v = std::get<0>(cell);
        // Negative integers keep their two's-complement bits in a set of their own, so -1 (all
        // bits set) never meets the largest unsigned value.
        if (v >= 0)
          f(Bucket::NonNegative, static_cast<uint64_t>(v), {});
        else
          f(Bucket::Negative, static_cast<uint64_t>(v), {});
        return;
      }
      case 1: {  // Float64: an integral value in range meets the integers
        const double d = std::get<1>(cell);
        if (std::isnan(d)) return f(Bucket::None, 0, {});
        // An integral double in range takes the integer key, so 3.0 meets Int64 3 and -2.0 meets
        // Int64 -2; 2^64 and above, or below -2^63, fall through to the bit pattern.
        if (d == std::floor(d)) {
          if (d >= 0 && d < 18446744073709551616.0) return f(Bucket::NonNegative, static_cast<uint64_t>(d), {});
          if (d < 0 && d >= -9223372036854775808.0)
            return f(Bucket::Negative, static_cast<uint64_t>(static_cast<int64_t>(d)), {});
        }
        // Fractional and out-of-range doubles are keyed by their bits and so only meet an
        // identical double; -0.0 passes the integral test as 0 and meets 0.
        return f(Bucket::Other, std::bit_cast<uint64_t>(d), {});
      }
      // Texts compare by their bytes; contains builds a std::string for each lookup.
      case 2: return f(Bucket::Text, 0, std::string_view(std::get<2>(cell)));
      case 3: return f(Bucket::Null, 0, {});
      default: return f(Bucket::NonNegative, std::get<4>(cell), {});
    }
  }

  FlatHashSet64 non_negative_;
  FlatHashSet64 negative_;
  FlatHashSet64 other_numbers_;
  std::unordered_set<std::string> texts_;
  bool null_ = false;
};

// ---- AND and OR ----

// The rows of a result, in ascending row-id order of its first column, with
// each row's cells in output column order as keys by type and exact bits, so
// that two copies of one stored row always have equal keys. The texts are
// views into the result's columns.
struct RowKeys {
  // Ids of the result's table rows, one entry per row of keys.
  std::vector<uint64_t> row_ids;
  // Cells per row: the number of output columns.
  size_t width = 0;
  std::vector<KeyCell> cells;  // row i: [i * width, (i + 1) * width)

  std::span<const KeyCell> row(size_t i) const { return {cells.data() + i * width, width}; }
};

RowKeys row_keys(const node::ExecutionResult& result) {
  RowKeys out;
  // all_row_ids ignores any selection, so callers materialise before building keys.
  out.row_ids = result.table.all_row_ids();
  out.width = result.column_ids.size();
  std::vector<const Column*> columns;
  for (const uint64_t id : result.column_ids) {
    auto column = result.table.get_column(id);
    // A column the table lacks is passed on as a null pointer.
    columns.push_back(column ? column->get() : nullptr);
  }
  out.cells = read_key_cells(columns, out.row_ids);
  return out;
}

// How often each key of the rows occurs among them, by key number.
struct KeyCounts {
  RowKeyTable table;
  std::vector<uint64_t> counts;
};

KeyCounts counted(const RowKeys& keys) {
  // ByBits compares keys by type and exact bits.
  KeyCounts out{RowKeyTable(keys.width, KeyEquality::ByBits), {}};
  for (size_t i = 0; i < keys.row_ids.size(); ++i) {
    // Each new key appends a zero count, so counts stays indexed by key number: rows keyed A, B, A
    // give counts [2, 1].
    const auto [number, added] = out.table.insert(keys.row(i));
    if (added) out.counts.push_back(0);
    ++out.counts[number];
  }
  return out;
}

// Takes one occurrence of the key from the counts; false when none is left.
bool take(KeyCounts& counts, std::span<const KeyCell> key) {
  const uint32_t number = counts.table.find(key);
  // A key never seen, or one whose occurrences are all taken, is not taken.
  if (number == RowKeyTable::kNone || counts.counts[number] == 0) return false;
  --counts.counts[number];
  return true;
}

bool same_names(const node::ExecutionResult& left, const node::ExecutionResult& right) {
  // Only the name lists are compared, in order; types and ids are not checked.
  return left.column_names == right.column_names;
}

}  // namespace

std::expected<uint64_t, SqlError> QueryExecutor::resolve_column_ref(const ColumnRef& column,
                                                                     const node::ExecutionResult& input) {
  // An id reference is returned as is, without checking it against the input.
  if (column.kind == ColumnRef::Kind::Id) return column.column_id;
  // A qualified reference tries the origins first, then its bare column name; only when both fail
  // is the full qualified name reported.
  if (column.kind == ColumnRef::Kind::Qualified)
    if (auto at = node::find_qualified(input, column.table, column.column)) return input.column_ids[*at];
  if (auto at = position_of(input, column.column)) return input.column_ids[*at];
  if (column.kind == ColumnRef::Kind::Qualified)
    return std::unexpected(SqlError::column_not_found(column.table + "." + column.column));
  return std::unexpected(SqlError::column_not_found(column.column));
}

std::expected<UnifiedSearchCondition, SqlError> QueryExecutor::convert_column_names_in_condition(
    const UnifiedSearchCondition& condition, const node::ExecutionResult& input) const {
  return rewrite_leaves<SqlError>(condition, [&](Cond leaf) -> std::expected<Cond, SqlError> {
    // Each leaf is resolved to an id and, when the table has that column, bound to its type; the
    // first failing leaf's error ends the rewrite.
    auto id = resolve_column_ref(leaf.column, input);
    if (!id) return std::unexpected(std::move(id.error()));
    leaf.column = ColumnRef::id(*id);
    const std::optional<BindingTarget> target = target_in(input, *id);
    if (!target) return leaf;
    return bind_leaf(std::move(leaf), *target, *db);
  });
}

std::optional<UnifiedSearchCondition> QueryExecutor::bound_simple_condition(const node::ExecutionResult& input,
                                                                           const std::string& column,
                                                                           FilterOperator op,
                                                                           const ColumnValue& value) const {
  const std::optional<size_t> at = position_of(input, column);
  // Gives nothing for an unknown column or for LIKE, which this path does not answer.
  if (!at || op == FilterOperator::Like) return std::nullopt;
  const uint64_t id = input.column_ids[*at];
  Cond bound = comparison(op, ColumnRef::id(id), value);
  if (const std::optional<BindingTarget> target = target_in(input, id))
    bound = bind_leaf(std::move(bound), *target, *db);
  return bound;
}

std::expected<RangeSplitSortAtom, SqlError> QueryExecutor::simple_filter_rows(const node::ExecutionResult& input,
                                                                              const std::string& column,
                                                                              FilterOperator op,
                                                                              const ColumnValue& value) const {
  // These checks mirror bound_simple_condition's refusals, so the dereference below always sees a
  // value.
  if (!position_of(input, column)) return std::unexpected(SqlError::column_not_found(column));
  if (op == FilterOperator::Like) return std::unexpected(SqlError::unsupported("LIKE operator needs special handling"));
  auto rows = simple_rows(input.table, *bound_simple_condition(input, column, op, value));
  // The prefix names the operator whose lookup failed.
  if (!rows) return std::unexpected(SqlError::database_error(std::string(lookup_prefix(op)) + rows.error()));
  return std::move(*rows);
}

std::expected<RangeSplitSortAtom, SqlError> QueryExecutor::unified_filter_rows(
    const node::ExecutionResult& input, const UnifiedSearchCondition& condition) const {
  auto converted = convert_column_names_in_condition(condition, input);
  if (!converted) return std::unexpected(std::move(converted.error()));
  auto rows = evaluate_unified_condition_rss(input.table, *converted);
  // The evaluator's error is wrapped with a fixed prefix.
  if (!rows) return std::unexpected(SqlError::database_error("Unified filter failed: " + rows.error().variant_form()));
  return std::move(*rows);
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_simple_filter(node::ExecutionResult input,
                                                                                     const std::string& column,
                                                                                     FilterOperator op,
                                                                                     const ColumnValue& value) const {
  auto rows = simple_filter_rows(input, column, op, value);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // narrow intersects with any existing selection, so the input's table is kept and no rows are
  // copied.
  node::narrow(input, *rows);
  return input;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_unified_filter(
    node::ExecutionResult input, const UnifiedSearchCondition& condition) const {
  auto rows = unified_filter_rows(input, condition);
  if (!rows) return std::unexpected(std::move(rows.error()));
  node::narrow(input, *rows);
  return input;
}

std::expected<RangeSplitSortAtom, SqlError> QueryExecutor::in_subquery_rows(const node::ExecutionResult& input,
                                                                            const std::string& column,
                                                                            node::ExecutionResult subquery) const {
  // Only the sub-query's first column is read, so a sub-query with no columns is an error.
  if (subquery.column_ids.empty()) return std::unexpected(SqlError::database_error("Subquery has no columns"));
  ValueSet values;
  // If the first id is missing from the sub-query's table the set stays empty and no input row is
  // kept.
  if (auto source = subquery.table.get_column(subquery.column_ids.front())) {
    // rows_of honours the sub-query's selection, so only its result rows are gathered.
    const std::vector<uint64_t> rows = node::rows_of(subquery);
    gather_cells(**source, rows, [&values](size_t, const CellView* cell) {
      // A null cell pointer adds nothing; a stored Null cell is added and later matches Null
      // cells.
      if (cell) values.add(*cell);
    });
  }

  // The tested column is resolved only after the set is built; an unknown name is an error.
  const std::optional<size_t> at = position_of(input, column);
  if (!at) return std::unexpected(SqlError::column_not_found(column));
  std::vector<uint64_t> kept;
  // Every cell of the tested column is checked, including rows outside the input's selection; the
  // narrow in execute_in_subquery then drops those.
  if (auto tested = input.table.get_column(input.column_ids[*at])) {
    (*tested)->for_each_cell([&](uint64_t row_id, const CellView& cell) {
      if (values.contains(cell)) kept.push_back(row_id);
    });
  }
  // from_sorted receives the row ids in the order for_each_cell visits them.
  return RangeSplitSortAtom::from_sorted(kept);
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_in_subquery(
    node::ExecutionResult input, const std::string& column, node::ExecutionResult subquery) const {
  auto kept = in_subquery_rows(input, column, std::move(subquery));
  if (!kept) return std::unexpected(std::move(kept.error()));
  node::narrow(input, *kept);
  // Clears the asked names, so the result shows its columns under their own names.
  input.source_names.clear();
  input.display_names.clear();
  return input;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_and(node::ExecutionResult left,
                                                                           node::ExecutionResult right) const {
  // Both sides must carry the same column names in the same order.
  if (!same_names(left, right))
    return std::unexpected(SqlError::database_error("Cannot AND results with different columns"));
  // Materialising leaves each table holding only its result rows, which row_keys needs because it
  // reads every table row.
  auto left_table = node::materialised(std::move(left));
  if (!left_table) return left_table;
  left = std::move(*left_table);
  auto right_table = node::materialised(std::move(right));
  if (!right_table) return right_table;
  right = std::move(*right_table);
  // Both sides filtered copies of one input: a row that satisfies both
  // conditions occurs equally often on each side, so each left row is kept
  // while an equal right row is left to pair it with.
  const RowKeys right_keys = row_keys(right);
  // Right rows are counted by key, and each left row consumes one unused equal right row: a key
  // twice on the left and once on the right keeps only the first such left row in row order.
  KeyCounts available = counted(right_keys);
  const RowKeys keys = row_keys(left);
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < keys.row_ids.size(); ++i)
    if (take(available, keys.row(i))) kept.push_back(keys.row_ids[i]);
  // The kept left rows are copied with columns renumbered by position.
  auto table = VirtualTable2::create_filtered_table(left.table, std::move(kept), renumbering(left.column_ids));
  if (!table) return std::unexpected(SqlError::database_error(std::move(table.error())));
  node::ExecutionResult result;
  result.table = std::move(*table);
  // The output ids 0 .. width-1 match the renumbered table.
  result.column_ids = positions(left.column_ids.size());
  result.column_names = std::move(left.column_names);
  result.text_columns = std::move(left.text_columns);
  result.origins = std::move(left.origins);
  // Fields not set here, such as the asked names, stay empty, and the form stays at its default.
  return result;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_or(node::ExecutionResult left,
                                                                          node::ExecutionResult right) const {
  if (!same_names(left, right))
    return std::unexpected(SqlError::database_error("Cannot OR results with different columns"));
  auto left_copy = node::materialised(std::move(left));
  if (!left_copy) return left_copy;
  left = std::move(*left_copy);
  auto right_copy = node::materialised(std::move(right));
  if (!right_copy) return right_copy;
  right = std::move(*right_copy);
  // Every left row, and each right row beyond the equal rows the left side
  // already holds: a row that satisfies both conditions is counted once.
  RowKeys left_keys = row_keys(left);
  // Left rows are counted, and each right row that finds an unused equal left row is dropped: a
  // key once on the left and three times on the right adds two right rows.
  KeyCounts on_left = counted(left_keys);
  const RowKeys right_keys = row_keys(right);
  std::vector<uint64_t> extra;
  for (size_t i = 0; i < right_keys.row_ids.size(); ++i)
    if (!take(on_left, right_keys.row(i))) extra.push_back(right_keys.row_ids[i]);

  const size_t width = left.column_ids.size();
  // left_keys.row_ids is moved into the copy, so left_keys is not const.
  auto left_table = VirtualTable2::create_filtered_table(left.table, std::move(left_keys.row_ids),
                                                         renumbering(left.column_ids));
  if (!left_table) return std::unexpected(SqlError::database_error(std::move(left_table.error())));
  node::ExecutionResult result;
  result.column_names = std::move(left.column_names);
  result.text_columns = std::move(left.text_columns);
  result.origins = std::move(left.origins);
  // With no extra rows the copied left table is the answer and no set operation runs.
  if (extra.empty()) {
    result.table = std::move(*left_table);
    result.column_ids = positions(width);
    return result;
  }
  auto right_table =
      VirtualTable2::create_filtered_table(right.table, std::move(extra), renumbering(right.column_ids));
  if (!right_table) return std::unexpected(SqlError::database_error(std::move(right_table.error())));
  SetOpSpec spec;
  // Pairs left column i with right column i as output column i, which the positional renumbering
  // of both copies makes line up; UnionAll keeps every row of both tables.
  for (uint64_t i = 0; i < width; ++i) spec.column_map[{i, i}] = i;
  spec.operation = SetOpKind::UnionAll;
  auto combined = Database3::unified_set_op_vtable(*left_table, *right_table, std::move(spec));
  if (!combined)
    return std::unexpected(SqlError::database_error("OR operation failed: " + combined.error().variant_form()));
  // The set operation's table and column ids replace the positional ids.
  result.table = std::move(combined->table);
  result.column_ids = std::move(combined->column_ids);
  return result;
}

}  // namespace vv
