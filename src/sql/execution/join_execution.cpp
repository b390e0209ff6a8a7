#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>

#include "manipulation/interface/database3.h"
#include "sql/execution/literal_binding.h"
#include "sql/execution/query_executor.h"
#include "sql/planner/qualifier_match.h"
#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"
#include "table/utils/name_hash.h"
#include "view/operations/condition_count.h"
#include "view/operations/condition_walk.h"
#include "view/operations/join_cells.h"
#include "view/operations/join_right_filter.h"
#include "view/operations/unified_join.h"

namespace vv {
namespace {

using Result = std::expected<node::ExecutionResult, SqlError>;
using Cond = UnifiedSearchCondition;

std::unexpected<SqlError> join_failed(const Database3Error& error) {
  return std::unexpected(SqlError::database_error("Advanced join failed: " + error.variant_form()));
}

std::unexpected<SqlError> view_failed(const ViewError& error) {
  return join_failed(Database3Error::internal_error("Advanced join with orderby failed: " + error.variant_form()));
}

std::unexpected<SqlError> schema_failed(std::string text) {
  return view_failed(ViewError{ViewError::Kind::SchemaError, std::move(text)});
}

// The position of a name among a result's names (first byte-equal).
std::optional<size_t> by_name(const node::ExecutionResult& result, std::string_view name) {
  for (size_t i = 0; i < result.columns.size(); ++i)
    if (result.columns[i].name == name) return i;
  return std::nullopt;
}

// Whether a join's scans of its left rows (join_cells, join_top_rows) pay:
// they read every right row once, which for a few left rows among many
// right ones costs more than the pair list.
bool scans_pay(const node::ExecutionResult& left, const node::ExecutionResult& right) {
  const auto rows_of = [](const node::ExecutionResult& input) {
    return input.selection ? input.selection->size() : input.table.row_count();
  };
  return rows_of(left) * 8 >= rows_of(right);
}

// The input column a name "x.c" denotes over a join's two inputs: column c
// of the occurrence x names on either side (node::find_qualified).
std::optional<std::pair<const node::ExecutionResult*, size_t>> qualified_over(const node::ExecutionResult& left,
                                                                              const node::ExecutionResult& right,
                                                                              std::string_view name) {
  const size_t point = name.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  const auto at = node::find_qualified(left.columns, right.columns, name.substr(0, point), name.substr(point + 1));
  if (!at) return std::nullopt;
  if (*at < left.columns.size()) return std::pair{&left, *at};
  return std::pair{&right, *at - left.columns.size()};
}

bool has_id(const node::ExecutionResult& result, uint64_t id) {
  return std::any_of(result.columns.begin(), result.columns.end(),
                     [id](const node::OutputColumn& column) { return column.id == id; });
}

// What literal binding needs of an input column.
std::optional<BindingTarget> target_of(const node::ExecutionResult& left, const node::ExecutionResult& right,
                                       uint64_t id) {
  for (const node::ExecutionResult* side : {&left, &right}) {
    for (const node::OutputColumn& output : side->columns) {
      if (output.id != id) continue;
      auto column = side->table.get_column(id);
      if (!column) return std::nullopt;
      return BindingTarget{(*column)->type(), output.is_text(), column->get()};
    }
  }
  return std::nullopt;
}

// Each distinct hash of a "STRING" column with its rank in text order.
FlatHashMap64<uint64_t> column_text_ranks(const Column& column, const Database3& db) {
  FlatHashSet64 distinct;
  std::vector<uint64_t> hashes;
  column.for_each_bits([&](uint64_t, uint64_t bits, bool is_null) {
    if (!is_null && distinct.insert(bits)) hashes.push_back(bits);
  });
  const std::vector<uint64_t> ranks = QueryExecutor::text_ranks(hashes, db);
  FlatHashMap64<uint64_t> ranked;
  for (size_t i = 0; i < hashes.size(); ++i) ranked[hashes[i]] = ranks[i];
  return ranked;
}

// Whether a needed name can denote an input column that the join outputs
// as `output`.
bool can_denote(const std::string& name, const node::OutputColumn& column, const std::string& output) {
  if (name == output || name == column.name) return true;
  const node::ColumnOrigin& origin = column.origin;
  if (name == origin.column) return true;
  const size_t point = name.find('.');
  if (point == std::string::npos) return false;
  const std::string_view table = std::string_view(name).substr(0, point);
  return name.substr(point + 1) == origin.column &&
         qualifier_match(table, origin.table, origin.alias) != QualifierMatch::None;
}

// The joined rows with the carried input columns, read in place: each
// mapped column under its result id, shared from its input's table.
std::expected<std::shared_ptr<const RowsInPlace>, SqlError> rows_of_join(const JoinInput& left, const JoinInput& right,
                                                                         const JoinSpec& spec) {
  // The cells themselves where the join can read them straight out of its
  // inputs; else the rows, whose cells the reader fetches.
  std::optional<std::expected<JoinedCells, ViewError>> cells = join_cells(left, right, spec);
  if (cells && !*cells) return view_failed(cells->error());
  std::optional<JoinedRows> joined;
  if (!cells) {
    auto pairs = join_rows(left, right, spec);
    if (!pairs) return view_failed(pairs.error());
    joined = std::move(*pairs);
  }
  auto rows = std::make_shared<RowsInPlace>();
  size_t next = 0;
  for (size_t side = 0; side < 2; ++side) {
    const JoinInput& input = side == 0 ? left : right;
    for (const auto& [source, id] : side == 0 ? spec.columns.left_map : spec.columns.right_map) {
      auto column = input.table->get_column(source);
      if (!column && cells) internal_stop("Join: a carried column vanished while its cells were read");
      if (!column)
        return view_failed(
            ViewError::execution_error((side == 0 ? "Failed to get left column " : "Failed to get right column ") +
                                       std::to_string(source) + ": " + column.error()));
      rows->columns[id] = cells ? ColumnInPlace{0, std::move(*column), std::move((**cells).cells[next++])}
                                : ColumnInPlace{side, std::move(*column), nullptr};
    }
  }
  if (cells) {
    rows->read_count = (**cells).count;
  } else {
    rows->rows.push_back(std::move(joined->left));
    rows->rows.push_back(std::move(joined->right));
  }
  return rows;
}

// Whether a value is one a lookup of a column of that type takes.
bool fits(const ColumnValue& value, ColumnType type) {
  switch (value.kind()) {
    case ColumnValue::Kind::Null: return true;
    case ColumnValue::Kind::Int64: return type == ColumnType::Int64;
    case ColumnValue::Kind::UInt64: return type == ColumnType::UInt64;
    case ColumnValue::Kind::Float64: return type == ColumnType::Float64;
    case ColumnValue::Kind::String: return type == ColumnType::String;
  }
  return false;
}

// Whether the column lookups of a bound condition refuse none of its
// literals: every leaf names an input column, every literal is Null or of
// its column's type, and the text tests meet text cells.
bool lookups_accept(const Cond& condition, const std::function<std::optional<BindingTarget>(uint64_t)>& target_of) {
  bool accepted = true;
  for_each_leaf(condition, [&](const Cond& leaf) {
    using Kind = Cond::Kind;
    const std::optional<BindingTarget> target =
        leaf.column.kind == ColumnRef::Kind::Id ? target_of(leaf.column.column_id) : std::nullopt;
    if (!target) return accepted = false;
    switch (leaf.kind) {
      case Kind::IsNull:
      case Kind::IsNotNull: break;
      case Kind::Like:
      case Kind::ILike:
      case Kind::StartsWith:
      case Kind::EndsWith:
      case Kind::Contains: accepted = target->type == ColumnType::String; break;
      case Kind::In:
      case Kind::NotIn:
        for (const ColumnValue& value : leaf.values) accepted = accepted && fits(value, target->type);
        break;
      case Kind::Range: accepted = fits(leaf.value, target->type) && fits(leaf.high, target->type); break;
      default: accepted = fits(leaf.value, target->type);
    }
    return accepted;
  });
  return accepted;
}

// Adds the names a condition's leaves can read: a qualified reference both
// as "table.column" and as its bare column. False for a reference by id,
// which no name denotes.
bool add_condition_names(const Cond& condition, std::vector<std::string>& names) {
  bool named = true;
  for_each_leaf(condition, [&](const Cond& leaf) {
    const ColumnRef& ref = leaf.column;
    if (ref.kind == ColumnRef::Kind::Id) return named = false;
    if (ref.kind == ColumnRef::Kind::Qualified) names.push_back(ref.table + "." + ref.column);
    names.push_back(ref.column);
    return true;
  });
  return named;
}

// add_condition_names for a WHERE condition of either form.
bool add_filter_names(const FilterCondition& filter, std::vector<std::string>& names) {
  if (const auto* simple = std::get_if<FilterCondition::Simple>(&filter.form)) {
    names.push_back(simple->column);
    return true;
  }
  return add_condition_names(std::get<FilterCondition::Unified>(filter.form).condition, names);
}

// A join condition's key names, and its residual (null for a simple
// condition).
struct JoinForm {
  const std::string& left_key;
  const std::string& right_key;
  const std::optional<Cond>* filter;
};

JoinForm join_form(const JoinCondition& condition) {
  return std::visit(
      [](const auto& form) -> JoinForm {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(form)>, JoinCondition::Advanced>)
          return {form.left_column, form.right_column, &form.filter};
        else
          return {form.left_column, form.right_column, nullptr};
      },
      condition.form);
}

// One ORDER BY key of a join: an input column.
struct Ordered {
  const node::ExecutionResult* side;
  size_t position;
  bool ascending;
};

// The ORDER BY keys over the join's inputs: a name of the left input first,
// then of the right one, then a name "x.c" as the column c of the
// occurrence x names on either side; the column of either input, carried
// or not. ColumnNotFound for a name that denotes none.
std::expected<std::vector<Ordered>, SqlError> ordered_keys(const std::vector<OrderByItem>& items,
                                                           const node::ExecutionResult& left,
                                                           const node::ExecutionResult& right) {
  std::vector<Ordered> ordered;
  for (const OrderByItem& item : items) {
    if (auto at = by_name(left, item.column)) {
      ordered.push_back({&left, *at, item.ascending});
    } else if (auto other = by_name(right, item.column)) {
      ordered.push_back({&right, *other, item.ascending});
    } else if (auto qualified = qualified_over(left, right, item.column)) {
      ordered.push_back({qualified->first, qualified->second, item.ascending});
    } else {
      return std::unexpected(SqlError::column_not_found(item.column));
    }
  }
  return ordered;
}

// Both key columns are in their inputs' tables, of one storage type.
std::expected<void, SqlError> check_key_columns(const node::ExecutionResult& left, uint64_t left_key_id,
                                                const node::ExecutionResult& right, uint64_t right_key_id) {
  auto left_column = left.table.get_column(left_key_id);
  if (!left_column)
    return schema_failed("Left join column " + std::to_string(left_key_id) + " not found: " + left_column.error());
  auto right_column = right.table.get_column(right_key_id);
  if (!right_column)
    return schema_failed("Right join column " + std::to_string(right_key_id) + " not found: " + right_column.error());
  if ((*left_column)->type_name() != (*right_column)->type_name())
    return schema_failed("Join columns have incompatible types: " + std::string((*left_column)->type_name()) + " vs " +
                         std::string((*right_column)->type_name()));
  return {};
}

// The join's output positions (the left input's columns, then the right
// one's) and the names the join gives them.
struct JoinOutputs {
  const node::ExecutionResult& left;
  const node::ExecutionResult& right;
  std::vector<std::string> names;

  size_t width() const { return left.columns.size() + right.columns.size(); }
  // The input column at output position p.
  const node::OutputColumn& input_at(size_t p) const {
    return p < left.columns.size() ? left.columns[p] : right.columns[p - left.columns.size()];
  }
};

// The output positions built: every one, or those a name read above can
// denote (every one when some name denotes none of them).
std::vector<bool> kept_outputs(const JoinOutputs& outputs, const std::vector<std::string>* carried) {
  std::vector<bool> keep(outputs.width(), carried == nullptr);
  if (!carried) return keep;
  for (const std::string& name : *carried) {
    bool denoted = false;
    for (size_t p = 0; p < keep.size(); ++p)
      if (can_denote(name, outputs.input_at(p), outputs.names[p])) keep[p] = denoted = true;
    if (!denoted) return std::vector<bool>(keep.size(), true);
  }
  return keep;
}

// The kept columns as the result's columns, each under a fresh id that the
// spec maps its input column to.
std::expected<void, SqlError> map_outputs(const JoinOutputs& outputs, const std::vector<bool>& keep, JoinSpec& spec,
                                          node::ExecutionResult& result) {
  std::vector<uint64_t> left_ids, right_ids;
  for (size_t p = 0; p < keep.size(); ++p) {
    if (!keep[p]) continue;
    const node::OutputColumn& input = outputs.input_at(p);
    (p < outputs.left.columns.size() ? left_ids : right_ids).push_back(input.id);
    node::OutputColumn& output = result.columns.emplace_back();
    output.name = outputs.names[p];
    output.type = input.type;
    output.origin = input.origin;
  }
  ColumnMapping left_mapping = generate_column_mapping(left_ids);
  ColumnMapping right_mapping = generate_column_mapping(right_ids);
  for (size_t i = 0; i < left_ids.size(); ++i)
    spec.columns.left_map.emplace_back(left_ids[i], left_mapping.result_ids[i]);
  for (size_t i = 0; i < right_ids.size(); ++i)
    spec.columns.right_map.emplace_back(right_ids[i], right_mapping.result_ids[i]);
  for (size_t i = 0; i < result.columns.size(); ++i)
    result.columns[i].id =
        i < left_ids.size() ? left_mapping.result_ids[i] : right_mapping.result_ids[i - left_ids.size()];
  for (const auto& [source, id] : spec.columns.left_map)
    for (const auto& [other, other_id] : spec.columns.right_map)
      if (id == other_id) return schema_failed("Column mapping conflict detected");
  return {};
}

// The spec's ORDER BY keys, a text column's with the ranks of its hashes in
// text order, kept in `ranks`, which must outlive the spec.
void order_spec(const std::vector<Ordered>& ordered, const Database3& db, JoinSpec& spec,
                std::deque<FlatHashMap64<uint64_t>>& ranks) {
  spec.order_by.emplace();
  for (const Ordered& key : ordered) {
    const node::OutputColumn& column = key.side->columns[key.position];
    const FlatHashMap64<uint64_t>* rank = nullptr;
    if (column.is_text())
      if (auto stored = key.side->table.get_column(column.id))
        rank = &ranks.emplace_back(column_text_ranks(**stored, db));
    spec.order_by->push_back({column.id, key.ascending, rank});
  }
}

}  // namespace

std::vector<std::string> QueryExecutor::join_output_names(std::span<const node::OutputColumn> left,
                                                          std::span<const node::OutputColumn> right) {
  std::unordered_set<std::string> taken;
  for (const auto side : {left, right})
    for (const node::OutputColumn& column : side) taken.insert(column.name);
  std::unordered_map<std::string, size_t> seen;
  std::unordered_set<std::string> produced;
  std::vector<std::string> names;
  names.reserve(left.size() + right.size());
  for (const auto side : {left, right}) {
    for (const node::OutputColumn& column : side) {
      const std::string& name = column.name;
      size_t& count = seen[name];
      ++count;
      std::string out = name;
      if (count > 1 || produced.contains(name)) {
        // A generated name never repeats a name the join already shows.
        size_t n = count;
        do out = name + "_" + std::to_string(n++);
        while (taken.contains(out) || produced.contains(out));
        count = n - 1;
      }
      produced.insert(out);
      names.push_back(std::move(out));
    }
  }
  return names;
}

std::expected<UnifiedSearchCondition, SqlError> QueryExecutor::convert_join_condition_refs(
    const UnifiedSearchCondition& condition, const node::ExecutionResult& left, const node::ExecutionResult& right) {
  return rewrite_leaves<SqlError>(condition, [&](Cond leaf) -> std::expected<Cond, SqlError> {
    const ColumnRef& ref = leaf.column;
    std::optional<uint64_t> id;
    switch (ref.kind) {
      case ColumnRef::Kind::Id:
        if (!has_id(left, ref.column_id) && !has_id(right, ref.column_id))
          return std::unexpected(SqlError::column_not_found("Column ID " + std::to_string(ref.column_id)));
        return leaf;
      case ColumnRef::Kind::Name:
        if (auto at = by_name(left, ref.column))
          id = left.columns[*at].id;
        else if (auto other = by_name(right, ref.column))
          id = right.columns[*other].id;
        else
          return std::unexpected(SqlError::column_not_found(ref.column));
        break;
      case ColumnRef::Kind::Qualified: {
        if (ref.table == "left" || ref.table == "right") {
          const node::ExecutionResult& side = ref.table == "left" ? left : right;
          auto at = by_name(side, ref.column);
          if (!at) return std::unexpected(SqlError::column_not_found(ref.table + "." + ref.column));
          id = side.columns[*at].id;
          break;
        }
        // The table the qualifier names, whatever name the column has
        // among its input's columns.
        if (auto at = node::find_qualified(left.columns, right.columns, ref.table, ref.column)) {
          id = *at < left.columns.size() ? left.columns[*at].id : right.columns[*at - left.columns.size()].id;
        } else {
          auto l = by_name(left, ref.column), r = by_name(right, ref.column);
          if (l && r)
            return std::unexpected(
                SqlError::parse_error("Ambiguous column '" + ref.column + "' exists in both tables"));
          if (!l && !r) return std::unexpected(SqlError::column_not_found(ref.table + "." + ref.column));
          id = l ? left.columns[*l].id : right.columns[*r].id;
        }
        break;
      }
    }
    leaf.column = ColumnRef::id(*id);
    return leaf;
  });
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_advanced_join_orderby(
    node::ExecutionResult left, node::ExecutionResult right, JoinType join_type, const JoinCondition& condition,
    const std::optional<std::vector<OrderByItem>>& order_by, std::optional<uint64_t> limit,
    const std::vector<std::string>* carried, bool rows_in_place) const {
  const JoinForm form = join_form(condition);
  const std::optional<size_t> left_key = node::find_column(left.columns, form.left_key);
  if (!left_key) return std::unexpected(SqlError::column_not_found(form.left_key));
  const std::optional<size_t> right_key = node::find_column(right.columns, form.right_key);
  if (!right_key) return std::unexpected(SqlError::column_not_found(form.right_key));
  std::vector<Ordered> ordered;
  if (order_by) VV_ASSIGN(ordered, ordered_keys(*order_by, left, right));

  std::optional<Cond> residual;
  if (form.filter && *form.filter) {
    VV_TRY(bound, convert_join_condition_refs(**form.filter, left, right));
    // Literals meet the columns by type, texts by their dictionary texts.
    residual = bind_literals(std::move(bound), [&](uint64_t id) { return target_of(left, right, id); }, *db);
  }

  if (join_type != JoinType::Inner && join_type != JoinType::LeftOuter)
    return join_failed(
        Database3Error::invalid_operation("Unsupported join type. Use LEFT JOIN or INNER JOIN instead."));
  const uint64_t left_key_id = left.columns[*left_key].id;
  const uint64_t right_key_id = right.columns[*right_key].id;
  VV_CHECK(check_key_columns(left, left_key_id, right, right_key_id));

  const JoinOutputs outputs{left, right, join_output_names(left.columns, right.columns)};
  JoinSpec spec;
  spec.join_type = join_type == JoinType::Inner ? kInnerJoin : kLeftOuterJoin;
  node::ExecutionResult result;
  VV_CHECK(map_outputs(outputs, kept_outputs(outputs, carried), spec, result));
  std::deque<FlatHashMap64<uint64_t>> ranks;
  if (order_by) order_spec(ordered, *db, spec, ranks);
  spec.limit = limit;
  spec.residual = residual ? &*residual : nullptr;

  const JoinInput left_input{&left.table, left.selection ? &*left.selection : nullptr, left_key_id};
  JoinInput right_input{&right.table, right.selection ? &*right.selection : nullptr, right_key_id};
  // A residual that only narrows the right rows is tested once per right
  // row, and the join runs without it.
  std::optional<std::expected<RangeSplitSortAtom, ViewError>> partners =
      filter_right_rows(left_input, right_input, spec);
  if (partners) {
    if (!*partners) return view_failed(partners->error());
    right_input.selection = &**partners;
    spec.residual = nullptr;
  }
  if (rows_in_place) {
    VV_TRY(rows, rows_of_join(left_input, right_input, spec));
    result.form = node::InPlaceRows{std::move(rows)};
    return result;
  }
  auto joined = join_tables(left_input, right_input, spec);
  if (!joined) return view_failed(joined.error());
  result.table = std::move(joined->table);
  return result;
}

std::optional<node::ExecutionResult> QueryExecutor::scan_selected_in_place(const PlanNode::TableScan& scan) const {
  // Below one selected row in this many, copying the rows costs less than
  // walking the whole table.
  constexpr uint64_t kMostRowsPerSelected = 32;
  if (!scan.pushed_condition) return std::nullopt;
  auto bound = table_of(scan, *db);
  if (!bound) return std::nullopt;
  auto stored = db->get_table((*bound)->table_id);
  if (!stored) return std::nullopt;
  auto named = convert_column_refs_in_condition(*scan.pushed_condition, **bound);
  if (!named) return std::nullopt;
  Cond condition = db->normalize_search_condition(coerce_condition_types(*named, **bound, **stored));
  const uint64_t total = (*stored)->row_count();
  const std::optional<uint64_t> counted = count_by_value_index(**stored, condition);
  if (counted && *counted * kMostRowsPerSelected < total) return std::nullopt;

  PlanNode::TableScan whole = scan;
  whole.pushed_condition.reset();
  std::optional<StoredScan> columns = resolve_stored_scan(whole);
  std::optional<node::ExecutionResult> result = scan_in_place(whole);
  if (!columns || !result || columns->outputs.size() != result->columns.size()) return std::nullopt;
  // A condition every row meets leaves the whole table.
  if (counted && *counted == total) return result;
  // Where the value index counts the rows, they are found by testing each
  // row's cells in the scan, and the count checks that this finds the
  // rows the search would; else the search finds them.
  if (counted) {
    auto tested = rewrite_leaves<SqlError>(condition, [&](Cond leaf) -> std::expected<Cond, SqlError> {
      for (size_t i = 0; i < columns->outputs.size(); ++i)
        if (leaf.column.kind == ColumnRef::Kind::Id && leaf.column.column_id == columns->outputs[i].id) {
          leaf.column = ColumnRef::id(result->columns[i].id);
          return leaf;
        }
      return std::unexpected(SqlError::column_not_found(""));
    });
    const auto target = [&](uint64_t id) { return target_of(*result, *result, id); };
    if (tested && lookups_accept(*tested, target)) {
      const JoinInput input{&result->table, nullptr, result->columns.front().id};
      std::optional<std::expected<RangeSplitSortAtom, ViewError>> rows = filter_input_rows(input, *tested);
      if (rows && *rows && (**rows).size() == *counted) {
        result->selection = std::move(**rows);
        return result;
      }
    }
  }
  auto rows = db->select_rows((*bound)->table_id, std::move(condition));
  if (!rows || rows->size() * kMostRowsPerSelected < total) return std::nullopt;
  result->selection = std::move(*rows);
  return result;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_join_side(const PlanNode& input) const {
  if (const auto* scan = input.as<PlanNode::TableScan>())
    if (auto selected = scan_selected_in_place(*scan)) return std::move(*selected);
  return execute_node(input);
}

std::expected<void, SqlError> QueryExecutor::keep_rows_with_partners(node::ExecutionResult& scanned,
                                                                     const node::ExecutionResult& beside,
                                                                     const PlanNode::Join& join,
                                                                     const node::ExecutionResult& partners) const {
  // The join's left key must be the scan's column in the joined rows below
  // it: a bare name the scan has comes first there; a qualified one must
  // name nothing on the other side.
  const JoinForm form = join_form(join.condition);
  if (form.left_key.find('.') != std::string::npos && node::find_column(beside.columns, form.left_key)) return {};
  const std::optional<size_t> left_key = node::find_column(scanned.columns, form.left_key);
  const std::optional<size_t> right_key = node::find_column(partners.columns, form.right_key);
  if (!left_key || !right_key) return {};
  const uint64_t left_id = scanned.columns[*left_key].id;
  const uint64_t right_id = partners.columns[*right_key].id;
  if (!check_key_columns(scanned, left_id, partners, right_id)) return {};
  // Integer keys are equal exactly when their bits are; other key types
  // keep every row.
  auto left_column = scanned.table.get_column(left_id);
  auto right_column = partners.table.get_column(right_id);
  if (!left_column || !right_column) return {};
  const ColumnType type = (*left_column)->type();
  if ((type != ColumnType::Int64 && type != ColumnType::UInt64) || (*right_column)->type() != type) return {};
  const std::vector<uint64_t> right_rows = node::rows_of(partners);
  if (!work_continues(right_rows.size(), right_rows.size() * 2 * sizeof(uint64_t)))
    return std::unexpected(SqlError::work_stopped());
  std::vector<uint64_t> bits(right_rows.size());
  std::vector<uint8_t> state(right_rows.size());
  if (!(*right_column)->read_bits(right_rows, bits.data(), state.data()))
    return std::unexpected(SqlError::work_stopped());
  FlatHashSet64 keys;
  for (size_t i = 0; i < bits.size(); ++i)
    if (state[i] == 0) keys.insert(bits[i]);
  // The kept rows come in ascending row-id order.
  std::vector<uint64_t> rows;
  PollEvery poll(kItemsPerPoll, sizeof(uint64_t));
  bool stopped = false;
  (*left_column)->for_each_bits([&](uint64_t row_id, uint64_t key, bool is_null) {
    if (!poll.step()) return !(stopped = true);
    if (!is_null && keys.contains(key)) rows.push_back(row_id);
    return true;
  });
  if (stopped) return std::unexpected(SqlError::work_stopped());
  node::narrow(scanned, RangeSplitSortAtom::from_sorted(rows));
  return {};
}

std::expected<std::pair<node::ExecutionResult, node::ExecutionResult>, SqlError> QueryExecutor::join_inputs(
    const PlanNode::Join& join, const std::vector<std::string>* carried) const {
  const auto* below = join.left->as<PlanNode::Join>();
  if (carried && below && join.join_type == JoinType::Inner && below->join_type == JoinType::Inner &&
      below->left->as<PlanNode::TableScan>()) {
    // A right input that fails is evaluated again after the left one, so
    // that the errors come in their order.
    auto right = execute_join_side(*join.right);
    if (right) {
      VV_TRY(left, execute_join_input(join, carried, &*right));
      return std::pair{std::move(left), std::move(*right)};
    }
  }
  VV_TRY(left, execute_join_input(join, carried));
  VV_TRY(right, execute_join_side(*join.right));
  return std::pair{std::move(left), std::move(right)};
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_join_input(
    const PlanNode::Join& join, const std::vector<std::string>* carried, const node::ExecutionResult* partners) const {
  const auto* below = join.left->as<PlanNode::Join>();
  if (!below || !carried) return execute_join_side(*join.left);
  // What this join reads of its left input besides the names above it: its
  // left key and the residual's columns, qualified and bare.
  std::vector<std::string> needed = *carried;
  std::visit(
      [&needed](const auto& form) {
        needed.push_back(form.left_column);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(form)>, JoinCondition::Advanced>)
          if (form.filter && !add_condition_names(*form.filter, needed)) needed.clear();
      },
      join.condition.form);
  if (needed.empty()) return execute_node(*join.left);
  if (!partners || !below->left->as<PlanNode::TableScan>()) return execute_join(*below, &needed);
  VV_TRY(scanned, execute_join_side(*below->left));
  VV_TRY(beside, execute_join_side(*below->right));
  VV_CHECK(keep_rows_with_partners(scanned, beside, join, *partners));
  return execute_advanced_join_orderby(std::move(scanned), std::move(beside), below->join_type, below->condition,
                                       std::nullopt, std::nullopt, &needed);
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_join(const PlanNode::Join& join,
                                                                           const std::vector<std::string>* carried,
                                                                           bool rows_in_place) const {
  if (rows_in_place) {
    VV_TRY(inputs, join_inputs(join, carried));
    return execute_advanced_join_orderby(std::move(inputs.first), std::move(inputs.second), join.join_type,
                                         join.condition, std::nullopt, std::nullopt, carried, true);
  }
  VV_TRY(left, execute_join_input(join, carried));
  VV_TRY(right, execute_join_side(*join.right));
  return execute_advanced_join_orderby(std::move(left), std::move(right), join.join_type, join.condition, std::nullopt,
                                       std::nullopt, carried, rows_in_place);
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_with_needed_columns(
    const PlanNode& input, const std::vector<std::string>& columns, bool rows_in_place) const {
  if (const auto* join = input.as<PlanNode::Join>()) return execute_join(*join, &columns, rows_in_place);
  const auto* filter = input.as<PlanNode::Filter>();
  const PlanNode::Join* below = filter ? filter->input->as<PlanNode::Join>() : nullptr;
  if (!below) return execute_node(input);
  std::vector<std::string> needed = columns;
  if (!add_filter_names(filter->condition, needed)) return execute_node(input);
  node::ExecutionResult left;
  node::ExecutionResult right;
  if (rows_in_place) {
    VV_TRY(inputs, join_inputs(*below, &needed));
    left = std::move(inputs.first);
    right = std::move(inputs.second);
  } else {
    VV_ASSIGN(left, execute_join_input(*below, &needed));
    VV_ASSIGN(right, execute_join_side(*below->right));
  }
  VV_TRY(narrowed, where_on_left(filter->condition, *below, left, right));
  if (narrowed)
    return execute_advanced_join_orderby(std::move(left), std::move(right), below->join_type, below->condition,
                                         std::nullopt, std::nullopt, &needed, rows_in_place && scans_pay(left, right));
  if (rows_in_place) {
    // Over an INNER join whose rows only the writer reads, the WHERE's left
    // conjuncts narrow the left rows and the others test the pairs.
    VV_TRY(split, where_split(filter->condition, *below, left, right));
    if (split)
      return execute_advanced_join_orderby(std::move(left), std::move(right), below->join_type, *split, std::nullopt,
                                           std::nullopt, &needed, true);
  }
  VV_TRY(joined, execute_advanced_join_orderby(std::move(left), std::move(right), below->join_type, below->condition,
                                               std::nullopt, std::nullopt, &needed));
  if (const auto* simple = std::get_if<FilterCondition::Simple>(&filter->condition.form))
    return execute_simple_filter(std::move(joined), simple->column, simple->op, simple->value);
  return execute_unified_filter(std::move(joined),
                                std::get<FilterCondition::Unified>(filter->condition.form).condition);
}

}  // namespace vv

namespace vv {

std::optional<UnifiedSearchCondition> QueryExecutor::where_over_inputs(const FilterCondition& where,
                                                                       const node::ExecutionResult& left,
                                                                       const node::ExecutionResult& right) const {
  // The joined table's columns as the filter would look them up, each under
  // the id of the input column it copies.
  node::ExecutionResult joined;
  const std::vector<std::string> names = join_output_names(left.columns, right.columns);
  for (const node::ExecutionResult* side : {&left, &right}) {
    for (const node::OutputColumn& input : side->columns) {
      joined.columns.push_back(input);
      joined.columns.back().name = names[joined.columns.size() - 1];
    }
  }
  Cond tested;
  if (const auto* simple = std::get_if<FilterCondition::Simple>(&where.form)) {
    // LIKE is refused by the filter; let it say so.
    const ComparisonBuilder build = comparison_builder(simple->op);
    const std::optional<size_t> at = node::find_column(joined.columns, simple->column);
    if (!build || !at) return std::nullopt;
    tested = build(ColumnRef::id(joined.columns[*at].id), simple->value);
  } else {
    auto bound = rewrite_leaves<SqlError>(std::get<FilterCondition::Unified>(where.form).condition,
                                          [&](Cond leaf) -> std::expected<Cond, SqlError> {
                                            VV_TRY(id, resolve_column_ref(leaf.column, joined));
                                            leaf.column = ColumnRef::id(id);
                                            return leaf;
                                          });
    if (!bound) return std::nullopt;
    tested = std::move(*bound);
  }
  // A literal a column lookup would refuse is an error of the filter, which
  // a pair-by-pair test would not report.
  const auto target = [&](uint64_t id) { return target_of(left, right, id); };
  if (!lookups_accept(bind_literals(tested, target, *db), target)) return std::nullopt;
  return tested;
}

std::optional<JoinCondition> QueryExecutor::where_in_residual(const JoinCondition& condition,
                                                              const FilterCondition& where,
                                                              const node::ExecutionResult& left,
                                                              const node::ExecutionResult& right) const {
  std::optional<Cond> tested = where_over_inputs(where, left, right);
  if (!tested) return std::nullopt;
  JoinCondition merged = condition;
  merged.merge_filter_condition(FilterCondition{FilterCondition::Unified{std::move(*tested)}});
  return merged;
}

bool QueryExecutor::pushed_into_scan(const Cond& bound, const PlanNode::TableScan& scan,
                                     const node::ExecutionResult& rows) const {
  if (!scan.pushed_condition) return false;
  auto table = table_of(scan, *db);
  if (!table) return false;
  auto stored = db->get_table((*table)->table_id);
  if (!stored) return false;
  auto named = convert_column_refs_in_condition(*scan.pushed_condition, **table);
  if (!named) return false;
  // The condition over the stored columns the scan's outputs read.
  auto as_stored = rewrite_leaves<SqlError>(bound, [&](Cond leaf) -> std::expected<Cond, SqlError> {
    for (const node::OutputColumn& column : rows.columns)
      if (leaf.column.kind == ColumnRef::Kind::Id && column.id == leaf.column.column_id) {
        leaf.column = ColumnRef::id(name_hash(column.origin.column));
        return leaf;
      }
    return std::unexpected(SqlError::column_not_found(""));
  });
  return as_stored && *as_stored == coerce_condition_types(*named, **table, **stored);
}

std::expected<bool, SqlError> QueryExecutor::where_on_left(const FilterCondition& where, const PlanNode::Join& join,
                                                           node::ExecutionResult& left,
                                                           const node::ExecutionResult& right) const {
  if (join.join_type != JoinType::Inner && join.join_type != JoinType::LeftOuter) return false;
  std::optional<Cond> tested = where_over_inputs(where, left, right);
  if (!tested || !reads_left_only(*tested, left)) return false;
  return narrow_left(std::move(*tested), join, left, right);
}

bool QueryExecutor::reads_left_only(const Cond& tested, const node::ExecutionResult& left) {
  bool left_only = true;
  for_each_leaf(tested, [&](const Cond& leaf) { return left_only = has_id(left, leaf.column.column_id); });
  return left_only;
}

std::expected<bool, SqlError> QueryExecutor::narrow_left(Cond tested, const PlanNode::Join& join,
                                                         node::ExecutionResult& left,
                                                         const node::ExecutionResult& right) const {
  const std::optional<size_t> left_key = node::find_column(left.columns, join_form(join.condition).left_key);
  if (!left_key) return false;
  const Cond bound = bind_literals(std::move(tested), [&](uint64_t id) { return target_of(left, right, id); }, *db);
  // A scan already narrowed by this very condition holds only rows it keeps.
  if (const auto* scan = join.left->as<PlanNode::TableScan>(); scan && pushed_into_scan(bound, *scan, left))
    return true;
  // The left rows are tested as the right rows of a join the other way
  // round, whose residual reads only them.
  JoinSpec spec;
  spec.residual = &bound;
  const JoinInput other{&right.table, right.selection ? &*right.selection : nullptr, 0};
  const JoinInput tested_side{&left.table, left.selection ? &*left.selection : nullptr, left.columns[*left_key].id};
  std::optional<std::expected<RangeSplitSortAtom, ViewError>> rows = filter_right_rows(other, tested_side, spec);
  if (!rows) return false;
  if (!*rows) return view_failed(rows->error());
  left.selection = std::move(**rows);
  return true;
}

std::expected<std::optional<JoinCondition>, SqlError> QueryExecutor::where_split(
    const FilterCondition& where, const PlanNode::Join& join, node::ExecutionResult& left,
    const node::ExecutionResult& right) const {
  if (join.join_type != JoinType::Inner) return std::nullopt;
  std::optional<Cond> tested = where_over_inputs(where, left, right);
  if (!tested) return std::nullopt;
  std::vector<Cond> conjuncts;
  if (tested->kind == Cond::Kind::And)
    conjuncts = std::move(tested->children);
  else
    conjuncts.push_back(std::move(*tested));
  std::vector<Cond> on_left;
  std::vector<Cond> on_pairs;
  for (Cond& conjunct : conjuncts)
    (reads_left_only(conjunct, left) ? on_left : on_pairs).push_back(std::move(conjunct));
  if (!on_left.empty()) {
    std::vector<Cond> kept = on_left;
    VV_TRY(narrowed, narrow_left(on_left.size() == 1 ? std::move(on_left.front()) : Cond::and_of(std::move(on_left)),
                                 join, left, right));
    // Left rows it cannot narrow are tested pair by pair with the rest.
    if (!narrowed) on_pairs.insert(on_pairs.begin(), kept.begin(), kept.end());
  }
  JoinCondition merged = join.condition;
  if (!on_pairs.empty())
    merged.merge_filter_condition(FilterCondition::unified(on_pairs.size() == 1 ? std::move(on_pairs.front())
                                                                                : Cond::and_of(std::move(on_pairs))));
  return merged;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::ordered_join(
    const PlanNode::Join& join, const FilterCondition* where, const std::vector<OrderByItem>& items,
    std::optional<uint64_t> bound, const std::vector<std::string>& columns) const {
  // The names read above the join: the select list, the ORDER BY and the
  // WHERE, so that a join below it builds only what they can denote.
  std::vector<std::string> needed = columns;
  for (const OrderByItem& item : items) needed.push_back(item.column);
  const bool named = !where || add_filter_names(*where, needed);
  VV_TRY(left, execute_join_input(join, named ? &needed : nullptr));
  VV_TRY(right, execute_join_side(*join.right));
  // A WHERE over an INNER join holds for a pair exactly when it holds for
  // the joined row, so it can join the residual and the buffer stays
  // bounded: a pair it refuses, or that cannot enter the full buffer, is
  // never built. Otherwise (a LEFT join, whose residual would bring back
  // rows the WHERE removes) the buffer keeps every joined row, which the
  // filter then narrows before the cut.
  if (where && scans_pay(left, right)) {
    VV_TRY(narrowed, where_on_left(*where, join, left, right));
    if (narrowed) where = nullptr;
  }
  std::optional<JoinCondition> merged;
  if (where && bound && join.join_type == JoinType::Inner)
    merged = where_in_residual(join.condition, *where, left, right);
  if (merged) where = nullptr;
  VV_TRY(ordered,
         execute_advanced_join_orderby(std::move(left), std::move(right), join.join_type,
                                       merged ? *merged : join.condition, items, where ? std::nullopt : bound));
  if (where) {
    if (const auto* simple = std::get_if<FilterCondition::Simple>(&where->form))
      VV_ASSIGN(ordered, execute_simple_filter(std::move(ordered), simple->column, simple->op, simple->value));
    else
      VV_ASSIGN(ordered,
                execute_unified_filter(std::move(ordered), std::get<FilterCondition::Unified>(where->form).condition));
  }
  std::vector<uint64_t> rows;
  for (uint64_t row : ordered.table.row_order)
    if (!ordered.selection || ordered.selection->contains(row)) rows.push_back(row);
  if (bound && *bound < rows.size()) rows.resize(*bound);
  std::vector<uint64_t> ascending = rows;
  std::sort(ascending.begin(), ascending.end());
  ordered.selection = RangeSplitSortAtom::from_sorted(ascending);
  ordered.table.row_order = std::move(rows);
  ordered.form = node::OrderedRows{};
  return std::move(ordered);
}

}  // namespace vv
