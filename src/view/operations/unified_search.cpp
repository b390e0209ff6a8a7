/*
 * Evaluates a search condition tree over a table to a set of row ids, then copies the matched rows
 * into a result table, either unordered or ordered by an ORDER BY list with a limit.
 * evaluate_unified_condition_rss refuses trees deeper than kMaxConditionDepth before Evaluator
 * recurses through them. Leaves use the table's index lookups (unified::find_*_rss), text tests
 * scan the column, and And, Or, Not and the negated kinds are set intersection, union and
 * difference against all row ids. The unordered path passes the set to the table's row extraction.
 * The ordered path reads each ORDER BY column's cells, offers every matched row to a bounded
 * VirtualRowTable, and records which source row each kept buffer row came from.
 */
#include "view/operations/unified_search.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "table/storage/table2.h"
#include "table/utils/error_propagation.h"
#include "table/utils/name_hash.h"
#include "view/operations/conjunction_rows.h"
#include "view/operations/like_match.h"
#include "view/virtual_table/row_copy.h"
#include "view/virtual_table/virtual_row.h"
#include "view/virtual_table/virtual_rowtable.h"

namespace vv {
namespace {

using Kind = UnifiedSearchCondition::Kind;
using RowSet = std::expected<RangeSplitSortAtom, UnifiedSearchError>;
using Clock = std::chrono::steady_clock;

// Wall time since start in milliseconds on the steady clock; a negative span is reported as 0.
double milliseconds_since(Clock::time_point start) {
  const auto span = Clock::now() - start;
  if (span.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(span).count();
}

// A lookup's rows, or InvalidOperation with the prefix and the table's text.
RowSet looked_up(std::string_view prefix, unified::Found found) {
  // found.error() is text, so the result is one InvalidOperation message: the prefix (e.g. "Find
  // less failed: ") followed by the table's text.
  if (!found) return std::unexpected(UnifiedSearchError::invalid_operation(std::string(prefix) + found.error()));
  return std::move(*found);
}

// Whether a text test holds for a cell text.
class TextTest {
 public:
  // For ILike the pattern is folded once here and each cell is folded on every call, so both sides
  // are compared in the same case.
  explicit TextTest(const UnifiedSearchCondition& condition) : kind_(condition.kind), text_(condition.text) {
    if (kind_ == Kind::ILike) text_ = fold_case(text_);
  }

  bool operator()(std::string_view cell) const {
    switch (kind_) {
      case Kind::Like: return like_match(cell, text_);
      case Kind::ILike: return like_match(fold_case(cell), text_);
      case Kind::StartsWith: return text_starts_with(cell, text_);
      case Kind::EndsWith: return text_ends_with(cell, text_);
      // Contains, and any kind not listed above, tests whether the pattern occurs in the cell; the
      // Evaluator builds a TextTest only for the five text kinds.
      default: return text_contains(cell, text_);
    }
  }

 private:
  Kind kind_;
  std::string text_;  // for ILike, folded
};

}  // namespace

// An equality lookup that treats Float64 0.0 and -0.0 as one value. For a double equal to zero, of
// either sign, the rows of the negated zero are looked up too and united with the first set. For
// example, -0.0 also fetches the 0.0 rows. A NaN compares unequal to 0.0, so it returns after the
// first lookup, as do non-doubles and failed lookups.
template <UnifiedTable2 T>
unified::Found find_equal_rss(const T& table, uint64_t column_id, const ColumnValue& value) {
  unified::Found rows = unified::find_rows_rss(table, column_id, value);
  const double* number = std::get_if<double>(&value);
  if (!rows || !number || *number != 0.0) return rows;
  VV_TRY(other_zero, unified::find_rows_rss(table, column_id, ColumnValue(-*number)));
  return RangeSplitSortAtom::union_set(*rows, other_zero);
}

namespace {

// Maps a condition tree to a set of row ids of one table. It holds only a reference, so the table
// must outlive the Evaluator. Any lookup error propagates out through VV_TRY or minus.
template <class T>
class Evaluator {
 public:
  explicit Evaluator(const T& table) : table_(table) {}

  // The caller has checked the depth, so this recursion is bounded.
  RowSet evaluate(const UnifiedSearchCondition& condition) const {
    switch (condition.kind) {
      case Kind::All: return unified::all_row_ids_rss(table_);
      case Kind::Equal: return equal(condition, condition.value);
      // The negated kinds (NotEqual, IsNotNull, NotIn, Not) are all_row_ids_rss minus the positive
      // result, so they keep every row the positive lookup does not return.
      case Kind::NotEqual: {
        const RangeSplitSortAtom all = unified::all_row_ids_rss(table_);
        return minus(all, equal(condition, condition.value));
      }
      case Kind::Greater:
        return looked_up("Find greater failed: ",
                         unified::find_greater_rss(table_, column_of(condition), condition.value));
      case Kind::Less:
        return looked_up("Find less failed: ", unified::find_less_rss(table_, column_of(condition), condition.value));
      case Kind::GreaterEqual:
        return looked_up("Find equal_or_greater failed: ",
                         unified::find_equal_or_greater_rss(table_, column_of(condition), condition.value));
      case Kind::LessEqual:
        return looked_up("Find equal_or_less failed: ",
                         unified::find_equal_or_less_rss(table_, column_of(condition), condition.value));
      case Kind::Range:
        return looked_up("Find between failed: ",
                         unified::find_between_rss(table_, column_of(condition), condition.value, condition.high));
      // IsNull is the equality lookup of Null{} through find_equal_rss.
      case Kind::IsNull: return equal(condition, ColumnValue(Null{}));
      case Kind::IsNotNull: {
        const RangeSplitSortAtom all = unified::all_row_ids_rss(table_);
        return minus(all, equal(condition, ColumnValue(Null{})));
      }
      case Kind::Like:
      case Kind::ILike:
      case Kind::StartsWith:
      case Kind::EndsWith:
      case Kind::Contains: return text_test(condition);
      case Kind::In: return in(condition);
      case Kind::NotIn: {
        const RangeSplitSortAtom all = unified::all_row_ids_rss(table_);
        return minus(all, in(condition));
      }
      case Kind::And: return and_of(condition.children);
      case Kind::Or: {
        // An Or with no children yields the empty set; the first failing child ends the evaluation
        // with its error.
        RangeSplitSortAtom rows;
        for (const UnifiedSearchCondition& child : condition.children) {
          VV_TRY(child_rows, evaluate(child));
          rows = RangeSplitSortAtom::union_set(rows, child_rows);
        }
        return rows;
      }
      case Kind::Not: {
        const RangeSplitSortAtom all = unified::all_row_ids_rss(table_);
        return minus(all, evaluate(*condition.child));
      }
    }
    // A kind not handled in the switch matches no rows.
    return RangeSplitSortAtom{};
  }

 private:
  // An Id is used as is; a Name or Qualified reference becomes name_hash of its column text (see
  // resolve_column_ref).
  static uint64_t column_of(const UnifiedSearchCondition& condition) { return resolve_column_ref(condition.column); }

  // If removed holds an error, that error is returned and no difference is taken.
  static RowSet minus(const RangeSplitSortAtom& all, RowSet removed) {
    VV_TRY(rows, std::move(removed));
    return RangeSplitSortAtom::difference(all, rows);
  }

  RowSet equal(const UnifiedSearchCondition& condition, const ColumnValue& value) const {
    return looked_up("Find rows failed: ", find_equal_rss(table_, column_of(condition), value));
  }

  // One set built from the rows of every value: a union per value would
  // copy the growing set once per value, quadratic in a long list.
  RowSet in(const UnifiedSearchCondition& condition) const {
    // Each value's rows are appended in set order, so one row may be appended once per matching
    // value; from_vec builds the set from the whole list. An empty value list gives the set of an
    // empty vector.
    std::vector<uint64_t> ids;
    for (const ColumnValue& value : condition.values) {
      VV_TRY(value_rows, equal(condition, value));
      value_rows.for_each([&ids](uint64_t id) { ids.push_back(id); });
    }
    return RangeSplitSortAtom::from_vec(std::move(ids));
  }

  RowSet and_of(const std::vector<UnifiedSearchCondition>& children) const {
    // conjunction_rows gets the whole conjunction first. The children are evaluated one by one
    // only when it yields nothing. An And with no children is the empty set, not every row.
    if (auto found = conjunction_rows(table_, children)) return std::move(*found);
    if (children.empty()) return RangeSplitSortAtom{};
    VV_TRY(rows, evaluate(children.front()));
    for (size_t i = 1; i < children.size(); ++i) {
      VV_TRY(child_rows, evaluate(children[i]));
      rows = RangeSplitSortAtom::intersect(rows, child_rows);
      // The loop stops at the first empty intersection, so later children are not evaluated and
      // their errors are not reported.
      if (rows.empty()) return std::move(rows);
    }
    return std::move(rows);
  }

  // Reads the column in one in-order scan. Only the rows of the table's
  // first column count, as when the table's rows are walked one by one.
  RowSet text_test(const UnifiedSearchCondition& condition) const {
    auto column = unified::get_column(table_, column_of(condition));
    // A missing column, or one whose type is not String, matches no rows. A cell that is not a
    // string_view, such as Null, never matches.
    if (!column || (*column)->type() != ColumnType::String) return RangeSplitSortAtom{};
    const TextTest test(condition);
    std::vector<uint64_t> matches;
    (*column)->for_each_cell([&](uint64_t row_id, const CellView& cell) {
      if (const auto* text = std::get_if<std::string_view>(&cell); text && test(*text)) matches.push_back(row_id);
    });
    if (matches.empty()) return RangeSplitSortAtom{};
    // from_sorted takes the matches in the scan's row order; the intersection drops ids outside
    // all_row_ids_rss.
    return RangeSplitSortAtom::intersect(RangeSplitSortAtom::from_sorted(matches), unified::all_row_ids_rss(table_));
  }

  const T& table_;
};

// The unordered materialisation: the matched rows through the table's
// extraction.
template <class T>
std::expected<SearchResultWithTable, UnifiedSearchError> extract_matches(const T& table,
                                                                         const RangeSplitSortAtom& matched,
                                                                         SearchConfig& config) {
  // Each matched row's source columns are copied under their result ids through source_to_result;
  // a failure is wrapped as virtual_table_error.
  auto extracted = unified::extract_rows_rss(table, matched, config.column_mapping.source_to_result);
  if (!extracted) return std::unexpected(UnifiedSearchError::virtual_table_error(std::move(extracted.error())));
  SearchResultWithTable result;
  result.table = std::move(*extracted);
  result.row_ids = matched.to_vec();
  result.count = result.row_ids.size();
  // result_ids is moved out of config, which is why config is taken by non-const reference and is
  // left without them.
  result.column_ids = std::move(config.column_mapping.result_ids);
  return result;
}

// A source column of an ordered search: its result id and the column, or
// null when the table lacks it.
struct OrderedSource {
  uint64_t result_id;
  std::shared_ptr<Column> column;
};

// The table's column by id, or null when get_column fails; the ordered search treats a null column
// as all-Null cells.
template <class T>
std::shared_ptr<Column> column_or_null(const T& table, uint64_t column_id) {
  auto column = unified::get_column(table, column_id);
  return column ? std::move(*column) : nullptr;
}

}  // namespace

// Name and Qualified both hash only the column text, so a Qualified's table part does not affect
// the id. A kind outside the switch falls back to column_id.
uint64_t resolve_column_ref(const ColumnRef& column) {
  switch (column.kind) {
    case ColumnRef::Kind::Id: return column.column_id;
    case ColumnRef::Kind::Name:
    case ColumnRef::Kind::Qualified: return name_hash(column.column);
  }
  return column.column_id;
}

template <UnifiedTable2 T>
std::expected<RangeSplitSortAtom, UnifiedSearchError> evaluate_unified_condition_rss(
    const T& table, const UnifiedSearchCondition& condition) {
  // The depth is checked once before any recursion, so a tree that is too deep is refused whole
  // and no part of it is evaluated.
  if (condition_depth(condition) > kMaxConditionDepth)
    return std::unexpected(UnifiedSearchError::invalid_operation("Condition nested too deeply"));
  return Evaluator<T>(table).evaluate(condition);
}

template <UnifiedTable2 T>
std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_config_rss(
    const T& table, const UnifiedSearchCondition& condition, SearchConfig config) {
  const Clock::time_point start = Clock::now();
  VV_TRY(matched, evaluate_unified_condition_rss(table, condition));
  // The elapsed time covers evaluation only. Extraction is not counted, unlike the unordered
  // branch of the ordered variant below.
  const double elapsed_ms = milliseconds_since(start);
  auto result = extract_matches(table, matched, config);
  if (result) result->elapsed_ms = elapsed_ms;
  return result;
}

template <UnifiedTable2 T>
std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_config_rss_orderby(
    const T& table, const UnifiedSearchCondition& condition, SearchConfig config) {
  const Clock::time_point start = Clock::now();
  VV_TRY(matched, evaluate_unified_condition_rss(table, condition));
  // With no ORDER BY keys the rows are extracted unordered, and config.limit is read only on the
  // ordered path below. Here the elapsed time includes extraction.
  if (!config.order_by || config.order_by->empty()) {
    auto result = extract_matches(table, matched, config);
    if (result) result->elapsed_ms = milliseconds_since(start);
    return result;
  }
  const std::vector<OrderByPair>& order_by = *config.order_by;

  // The values of a buffered row: one per source column, in ascending
  // source-id order.
  std::vector<uint64_t> source_ids;
  source_ids.reserve(config.column_mapping.source_to_result.size());
  config.column_mapping.source_to_result.for_each(
      [&](uint64_t source_id, uint64_t) { source_ids.push_back(source_id); });
  std::sort(source_ids.begin(), source_ids.end());
  std::vector<OrderedSource> sources;
  sources.reserve(source_ids.size());
  for (const uint64_t source_id : source_ids)
    sources.push_back({*config.column_mapping.source_to_result.find(source_id), column_or_null(table, source_id)});

  // The rows are keyed by the ORDER BY columns' own cells, supplied to the
  // buffer as sort values (the k-th key compares the k-th value), whether or
  // not those columns are among the result's. They are read by one pass per
  // column over the matched rows.
  const std::vector<uint64_t> rows = matched.to_vec();
  const size_t key_count = order_by.size();
  std::vector<SortKey> keys;
  keys.reserve(key_count);
  // SortKey k points at sort value k and carries the negation of that key's ascending flag.
  for (size_t k = 0; k < key_count; ++k) keys.push_back({static_cast<int32_t>(k), !order_by[k].ascending});
  // sort_values is a flat rows × keys array that starts all Null. Row i's key k sits at i *
  // key_count + k; with 2 keys, row 3's second key is at 3*2+1 = 7. A missing ORDER BY column, or
  // a row without a cell, stays Null.
  std::vector<ColumnValue> sort_values(rows.size() * key_count, ColumnValue(Null{}));
  for (size_t k = 0; k < key_count; ++k) {
    const std::shared_ptr<Column> column = column_or_null(table, order_by[k].column_id);
    if (!column) continue;
    gather_cells(*column, rows, [&](size_t i, const CellView* cell) {
      if (cell) sort_values[i * key_count + k] = to_value(*cell);
    });
  }

  const uint64_t limit = config.limit.value_or(0);
  // A limit of 0, or none, gives the buffer room for every matched row, so no row is dropped.
  VirtualRowTable buffer(std::move(keys), limit != 0 ? limit : rows.size());
  FlatHashMap64<uint64_t> source_row_of;  // buffer row id -> source row id
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint64_t row_id = rows[i];
    // The lambda runs only if the buffer accepts the row's sort values, so a row that cannot enter
    // the selection costs no cell reads. kept is the buffer's id for the new row.
    const std::optional<uint64_t> kept = buffer.try_insert_new_row_lazily(
        std::span<const ColumnValue>(sort_values).subspan(i * key_count, key_count), [&] {
          VirtualRow row = VirtualRow::with_capacity(sources.size());
          for (const OrderedSource& source : sources) {
            std::optional<ColumnValue> cell = source.column ? source.column->get(row_id) : std::nullopt;
            row.set(source.result_id, cell ? std::move(*cell) : ColumnValue(Null{}));
          }
          return row;
        });
    // Records which source row each accepted buffer row came from, for building row_ids below.
    if (kept) source_row_of[*kept] = row_id;
  }

  SearchResultWithTable result;
  // row_ids lists source row ids in the buffer's iteration order.
  for (auto at = buffer.begin(); at != buffer.end(); ++at) result.row_ids.push_back(*source_row_of.find(at.row_id()));
  auto table_of_rows = buffer.to_virtual_table2();
  if (!table_of_rows) return std::unexpected(UnifiedSearchError::virtual_table_error(std::move(table_of_rows.error())));
  result.table = std::move(*table_of_rows);
  result.count = result.row_ids.size();
  result.column_ids = std::move(config.column_mapping.result_ids);
  result.elapsed_ms = milliseconds_since(start);
  return result;
}

namespace {

// The columns a search of a virtual table copies when none are given.
std::vector<uint64_t> searched_columns(const VirtualTable2& table, std::vector<uint64_t> column_ids) {
  // Explicit column ids come first, then the table's column_order, then every column id in the
  // order the columns map yields them.
  if (!column_ids.empty()) return column_ids;
  if (!table.column_order.empty()) return table.column_order;
  table.columns().for_each(
      [&](uint64_t column_id, const std::shared_ptr<Column>&) { column_ids.push_back(column_id); });
  return column_ids;
}

}  // namespace

std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_rss(
    const VirtualTable2& table, const UnifiedSearchCondition& condition, std::vector<uint64_t> column_ids) {
  // With no limit and no ORDER BY, the config sends the search down the unordered path.
  SearchConfig config{std::nullopt, generate_column_mapping(searched_columns(table, std::move(column_ids))),
                      std::nullopt};
  return unified_search_direct_with_table_config_rss(table, condition, std::move(config));
}

std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_rss_orderby(
    const VirtualTable2& table, const UnifiedSearchCondition& condition, std::vector<uint64_t> column_ids,
    std::vector<OrderByPair> order_by, uint64_t limit) {
  // A limit of 0 means no limit; an empty order_by falls back to the unordered path.
  SearchConfig config{limit, generate_column_mapping(searched_columns(table, std::move(column_ids))),
                      std::move(order_by)};
  return unified_search_direct_with_table_config_rss_orderby(table, condition, std::move(config));
}

// Explicit instantiations for Table2 and VirtualTable2 let the template definitions stay in this
// source file.
template unified::Found find_equal_rss(const Table2&, uint64_t, const ColumnValue&);
template unified::Found find_equal_rss(const VirtualTable2&, uint64_t, const ColumnValue&);
template std::expected<RangeSplitSortAtom, UnifiedSearchError> evaluate_unified_condition_rss(
    const Table2&, const UnifiedSearchCondition&);
template std::expected<RangeSplitSortAtom, UnifiedSearchError> evaluate_unified_condition_rss(
    const VirtualTable2&, const UnifiedSearchCondition&);
template std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_config_rss(
    const Table2&, const UnifiedSearchCondition&, SearchConfig);
template std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_config_rss(
    const VirtualTable2&, const UnifiedSearchCondition&, SearchConfig);
template std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_config_rss_orderby(
    const Table2&, const UnifiedSearchCondition&, SearchConfig);
template std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_config_rss_orderby(
    const VirtualTable2&, const UnifiedSearchCondition&, SearchConfig);

}  // namespace vv
