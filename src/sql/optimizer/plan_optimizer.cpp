#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "manipulation/interface/database3.h"
#include "sql/planner/connective_tree.h"
#include "sql/planner/planner.h"
#include "sql/planner/qualifier_match.h"
#include "table/utils/error_propagation.h"

namespace vv {
namespace {

using Kind = UnifiedSearchCondition::Kind;

bool& optimizer_enabled() {
  thread_local bool enabled = true;
  return enabled;
}

// Whether the condition can hold on a null cell: NULL is a value in
// comparisons, so = NULL and IN (..., NULL) find null cells as IS NULL does.
// Such a condition must not thin out the null-supplying side of an outer
// join below the join that tests it: the rows that lose their match there
// gain null cells that then satisfy it.
bool can_hold_on_null(const UnifiedSearchCondition& condition) {
  switch (condition.kind) {
    case Kind::IsNull: return true;
    case Kind::In:
      return std::any_of(condition.values.begin(), condition.values.end(),
                         [](const ColumnValue& value) { return value.is_null(); });
    case Kind::IsNotNull:
    case Kind::Like: return false;
    case Kind::Range: return condition.value.is_null() || condition.high.is_null();
    default: return condition.value.is_null();
  }
}

// The number of scans extract_all_table_contexts lists for the plan.
size_t scans_listed(const PlanNode& plan) {
  if (plan.as<PlanNode::TableScan>()) return 1;
  if (const auto* join = plan.as<PlanNode::Join>()) return scans_listed(*join->left) + scans_listed(*join->right);
  const PlanNode* input = nullptr;
  if (const auto* n = plan.as<PlanNode::Filter>()) input = n->input.get();
  if (const auto* n = plan.as<PlanNode::Projection>()) input = n->input.get();
  if (const auto* n = plan.as<PlanNode::Limit>()) input = n->input.get();
  if (const auto* n = plan.as<PlanNode::OrderBy>()) input = n->input.get();
  return input ? scans_listed(*input) : 0;
}

// One scan below a join, as the join's output meets it.
struct JoinScan {
  PlanNode::TableScan* scan;
  std::shared_ptr<const BoundTable> table;
  bool preserved;  // every row of the scan reaches the join's output unchanged or not at all
};

// The scans of a join tree in output order. Rows of a scan reach the output
// unchanged through both inputs of INNER joins and the left input of LEFT
// joins; any other side may be padded with nulls.
bool collect_join_scans(PlanNode& plan, bool preserved, Database3& db, std::vector<JoinScan>& scans) {
  if (auto* scan = plan.as<PlanNode::TableScan>()) {
    auto table = table_of(*scan, db);
    if (!table) return false;
    scans.push_back({scan, std::move(*table), preserved});
    return true;
  }
  auto* join = plan.as<PlanNode::Join>();
  if (!join) return false;
  const bool inner = join->join_type == JoinType::Inner;
  return collect_join_scans(*join->left, preserved && (inner || join->join_type == JoinType::LeftOuter), db, scans) &&
         collect_join_scans(*join->right, preserved && inner, db, scans);
}

// The conjuncts of a WHERE filter as conditions on named columns; a simple
// LIKE or NotEqual gives none.
std::vector<UnifiedSearchCondition> where_conjuncts(const FilterCondition& condition) {
  if (const auto* unified = std::get_if<FilterCondition::Unified>(&condition.form))
    return PredicateAnalyzer::flatten_unified_conditions(unified->condition);
  const auto& simple = std::get<FilterCondition::Simple>(condition.form);
  const ComparisonBuilder build = comparison_builder(simple.op);
  if (!build || simple.op == FilterOperator::NotEqual) return {};
  return {build(ColumnRef::name(simple.column), simple.value)};
}

// Whether the condition is already one of the conjuncts the scan tests.
bool already_tested(const PlanNode::TableScan& scan, const UnifiedSearchCondition& condition) {
  if (!scan.pushed_condition) return false;
  for (const auto& held : PredicateAnalyzer::flatten_unified_conditions(*scan.pushed_condition))
    if (held == condition) return true;
  return false;
}

// Copies each conjunct of a WHERE filter over a join into the scan whose
// column it tests, when that scan's rows reach the join's output unchanged:
// the filter above still tests it, so the copy only drops rows it would
// drop. A name is the first output column of that name, so it belongs to the
// first scan (in output order) whose table has it; a name "x.c" belongs to
// the scan occurrence x names (sql/planner/qualifier_match.h) among those that read
// c.
// Returns whether every conjunct is tested by its scan (none when the
// condition has no conjunct a scan can test).
[[gnu::noinline]] bool push_where_into_join(const FilterCondition& condition, PlanNode& join, Database3& db) {
  std::vector<JoinScan> scans;
  if (!collect_join_scans(join, true, db, scans)) return false;
  // The join's output names: each scan's columns in order, a repeated name
  // renamed with its count (id, id_2, ...).
  struct OutputColumn {
    std::string name;
    std::string_view column;
    size_t scan;
  };
  std::vector<OutputColumn> outputs;
  std::unordered_map<std::string, size_t> seen;
  for (size_t i = 0; i < scans.size(); ++i) {
    std::vector<std::string_view> listed;
    if (scans[i].scan->columns.empty())
      for (const BoundColumn& column : scans[i].table->columns) listed.push_back(column.name);
    else
      for (const std::string& name : scans[i].scan->columns) listed.push_back(name);
    for (const std::string_view name : listed) {
      size_t& count = seen[std::string(name)];
      outputs.push_back({count > 0 ? std::string(name) + "_" + std::to_string(count + 1) : std::string(name), name, i});
      ++count;
    }
  }
  std::vector<UnifiedSearchCondition> conjuncts = where_conjuncts(condition);
  size_t held = 0;
  for (UnifiedSearchCondition& conjunct : conjuncts) {
    switch (conjunct.kind) {
      case Kind::Equal:
      case Kind::Greater:
      case Kind::Less:
      case Kind::GreaterEqual:
      case Kind::LessEqual:
      case Kind::Range:
      case Kind::In:
      case Kind::IsNull:
      case Kind::IsNotNull: break;
      default: continue;
    }
    if (conjunct.column.kind != ColumnRef::Kind::Name) continue;
    const std::string& name = conjunct.column.column;
    auto output = std::find_if(outputs.begin(), outputs.end(), [&](const OutputColumn& c) { return c.name == name; });
    if (output != outputs.end() && output->column != output->name) continue;
    if (output == outputs.end()) {
      // "x.c": the first column c read from the scan labelled x, as the
      // filter above finds it; the scan tests it under its own name.
      const size_t point = name.find('.');
      if (point == std::string::npos) continue;
      const std::string_view label = std::string_view(name).substr(0, point);
      const std::string_view column = std::string_view(name).substr(point + 1);
      const std::optional<size_t> named = qualified_position(outputs.size(), [&](size_t i) {
        const PlanNode::TableScan& scan = *scans[outputs[i].scan].scan;
        return outputs[i].column == column ? qualifier_match(label, scan.table, alias_of(scan.alias))
                                           : QualifierMatch::None;
      });
      if (!named) continue;
      output = outputs.begin() + static_cast<std::ptrdiff_t>(*named);
      conjunct.column = ColumnRef::name(std::string(output->column));
    }
    const JoinScan& owner = scans[output->scan];
    const BoundColumn* typed = owner.table->find(output->column);
    if (!owner.preserved || !typed || !binds_cleanly(conjunct, typed->type)) continue;
    PlanNode::TableScan& scan = *owner.scan;
    ++held;
    if (already_tested(scan, conjunct)) continue;
    if (!scan.pushed_condition) {
      scan.pushed_condition = std::move(conjunct);
    } else {
      std::vector<UnifiedSearchCondition> both;
      both.push_back(std::move(*scan.pushed_condition));
      both.push_back(std::move(conjunct));
      scan.pushed_condition = UnifiedSearchCondition::and_of(std::move(both));
    }
  }
  return !conjuncts.empty() && held == conjuncts.size();
}

void push_where_conjuncts(PlanNode& plan, Database3& db);

// A WHERE tree whose leaves all read copies of one join is evaluated over a
// single run of that join, which only works while the copies stay alike. The
// ON choice may differ between copies (ties are drawn), and any copy's
// choice is sound for all, so the first copy replaces the others; then every
// conjunct of the whole tree goes into every copy, and a condition under an
// Or into none (it holds only on some of the tree's rows). Copies of
// different joins are left as they are.
void push_into_connective(PlanNode& root, Database3& db) {
  const ConnectiveLeaves tree = connective_leaves(root);
  const PlanNode* shared = shared_input(root, PushedConditions::Ignored);
  const bool alike = shared && shared->as<PlanNode::Join>();
  for (PlanNode* leaf : tree.leaves) {
    if (auto* in = leaf->as<PlanNode::InSubquery>()) push_where_conjuncts(*in->subquery, db);
    PlanNode* input = leaf_input(*leaf);
    if (!alike) {
      if (input) push_where_conjuncts(*input, db);
      continue;
    }
    if (leaf != tree.leaves.front()) *input = leaf_input(*tree.leaves.front())->clone();
    for (PlanNode* conjunct : tree.conjuncts)
      if (const auto* filter = conjunct->as<PlanNode::Filter>()) push_where_into_join(filter->condition, *input, db);
  }
}

// Copies the conjuncts of each WHERE filter over a join into its scans, in
// the whole plan, sub-queries included.
void push_where_conjuncts(PlanNode& plan, Database3& db) {
  if (plan.as<PlanNode::And>() || plan.as<PlanNode::Or>()) return push_into_connective(plan, db);
  std::visit(
      [&db](auto& n) {
        if constexpr (requires { n.input; })
          if (n.input) push_where_conjuncts(*n.input, db);
        if constexpr (requires { n.subquery; })
          if (n.subquery) push_where_conjuncts(*n.subquery, db);
        if constexpr (requires { n.left; })
          if (n.left) push_where_conjuncts(*n.left, db);
        if constexpr (requires { n.right; })
          if (n.right) push_where_conjuncts(*n.right, db);
      },
      plan.node);
  if (auto* filter = plan.as<PlanNode::Filter>(); filter && filter->input->as<PlanNode::Join>())
    filter->held_by_scans = push_where_into_join(filter->condition, *filter->input, db);
}

// Whether a join stands anywhere in the plan, sub-queries included.
bool has_join(const PlanNode& plan) {
  return !every_node(plan, [](const PlanNode& node) { return !node.as<PlanNode::Join>(); });
}

}  // namespace

void set_plan_optimizer_for_tests(bool enabled) { optimizer_enabled() = enabled; }

std::expected<PlanNode, SqlError> QueryPlanner::optimize_plan(PlanNode plan) const {
  if (!optimizer_enabled()) return plan;
  // Conditions are pushed only into the scans below joins.
  if (!has_join(plan)) return push_down_projections(std::move(plan));
  auto pushed = push_down_predicates_with_selectivity(plan.clone());
  if (!pushed) return push_down_projections(std::move(plan));
  push_where_conjuncts(*pushed, *db);
  return push_down_projections(std::move(*pushed));
}

std::expected<PlanNode, SqlError> QueryPlanner::push_down_predicates_with_selectivity(PlanNode plan) const {
  auto* join = plan.as<PlanNode::Join>();
  if (!join) return optimize_node_children_selectivity(std::move(plan));
  if (std::holds_alternative<JoinCondition::Simple>(join->condition.form)) {
    VV_ASSIGN(*join->left, push_down_predicates_with_selectivity(std::move(*join->left)));
    VV_ASSIGN(*join->right, push_down_predicates_with_selectivity(std::move(*join->right)));
    return plan;
  }
  VV_TRY(contexts, extract_all_table_contexts(plan));
  VV_TRY(analysis, analyzer.analyze_advanced_join_predicates(join->condition, contexts));
  return apply_selectivity_analysis(std::move(*join->left), std::move(*join->right), join->join_type, join->condition,
                                    analysis);
}

std::expected<PlanNode, SqlError> QueryPlanner::optimize_node_children_selectivity(PlanNode plan) const {
  std::optional<SqlError> failure;
  std::visit(
      [&](auto& n) {
        const auto visit_child = [&](PlanPtr& child) {
          if (!child || failure) return;
          auto rewritten = push_down_predicates_with_selectivity(std::move(*child));
          if (!rewritten) {
            failure = std::move(rewritten.error());
            return;
          }
          *child = std::move(*rewritten);
        };
        if constexpr (requires { n.input; }) visit_child(n.input);
        if constexpr (requires { n.subquery; }) visit_child(n.subquery);
        if constexpr (requires { n.left; }) visit_child(n.left);
        if constexpr (requires { n.right; }) visit_child(n.right);
      },
      plan.node);
  if (failure) return std::unexpected(std::move(*failure));
  return plan;
}

std::expected<std::vector<TableContext>, SqlError> QueryPlanner::extract_all_table_contexts(
    const PlanNode& plan) const {
  if (const auto* scan = plan.as<PlanNode::TableScan>()) {
    auto table = table_of(*scan, *db);
    if (!table) return std::unexpected(SqlError::database_error(table.error().display()));
    return std::vector<TableContext>{TableContext{scan->table, scan->alias, std::move(*table)}};
  }
  if (const auto* join = plan.as<PlanNode::Join>()) {
    VV_TRY(left, extract_all_table_contexts(*join->left));
    VV_TRY(right, extract_all_table_contexts(*join->right));
    left.insert(left.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
    return std::move(left);
  }
  const PlanNode* input = nullptr;
  if (const auto* n = plan.as<PlanNode::Filter>()) input = n->input.get();
  if (const auto* n = plan.as<PlanNode::Projection>()) input = n->input.get();
  if (const auto* n = plan.as<PlanNode::Limit>()) input = n->input.get();
  if (const auto* n = plan.as<PlanNode::OrderBy>()) input = n->input.get();
  if (input) return extract_all_table_contexts(*input);
  return std::vector<TableContext>{};
}

std::expected<PlanNode, SqlError> QueryPlanner::apply_selectivity_analysis(
    PlanNode left, PlanNode right, JoinType join_type, const JoinCondition& condition,
    const SelectivityAnalysisResult& analysis) const {
  size_t position = 0;
  if (join_type == JoinType::Inner || join_type == JoinType::RightOuter) {
    VV_ASSIGN(left,
              apply_table_scan_predicates_with_debug(std::move(left), analysis.table_predicates, position, false));
  } else {
    position += scans_listed(left);
  }
  if (join_type == JoinType::Inner || join_type == JoinType::LeftOuter) {
    VV_ASSIGN(right,
              apply_table_scan_predicates_with_debug(std::move(right), analysis.table_predicates, position, false));
  }

  JoinCondition rebuilt = condition.clone();
  if (auto* advanced = std::get_if<JoinCondition::Advanced>(&condition.form)) {
    const auto& conjuncts = analysis.join_conditions;
    if (conjuncts.empty())
      rebuilt = JoinCondition::simple(advanced->left_column, advanced->right_column, advanced->op);
    else
      rebuilt = JoinCondition::advanced(
          advanced->left_column, advanced->right_column,
          conjuncts.size() == 1 ? conjuncts.front() : UnifiedSearchCondition::and_of(conjuncts), advanced->op);
  }
  PlanNode plan = PlanNode::Join{std::move(rebuilt), boxed(std::move(left)), boxed(std::move(right)), join_type};
  for (const UnifiedSearchCondition& filter : analysis.post_join_filters)
    plan = PlanNode::Filter{FilterCondition::unified(filter), boxed(std::move(plan))};
  return plan;
}

std::expected<PlanNode, SqlError> QueryPlanner::apply_table_scan_predicates_with_debug(
    PlanNode plan, const std::map<size_t, UnifiedSearchCondition>& table_predicates, size_t& position,
    bool null_supplied) const {
  if (auto* scan = plan.as<PlanNode::TableScan>()) {
    if (auto table = table_of(*scan, *db); !table)
      return std::unexpected(SqlError::database_error(table.error().display()));
    const auto chosen = table_predicates.find(position++);
    if (chosen != table_predicates.end() && !(null_supplied && can_hold_on_null(chosen->second)))
      scan->pushed_condition = chosen->second;
    return plan;
  }
  if (auto* filter = plan.as<PlanNode::Filter>()) {
    VV_ASSIGN(*filter->input, apply_table_scan_predicates_with_debug(std::move(*filter->input), table_predicates,
                                                                     position, null_supplied));
    return plan;
  }
  if (auto* join = plan.as<PlanNode::Join>()) {
    // The side whose rows an outer join pads with nulls when they find no
    // match.
    const bool left_padded = join->join_type == JoinType::RightOuter || join->join_type == JoinType::FullOuter;
    const bool right_padded = join->join_type == JoinType::LeftOuter || join->join_type == JoinType::FullOuter;
    VV_ASSIGN(*join->left, apply_table_scan_predicates_with_debug(std::move(*join->left), table_predicates, position,
                                                                  null_supplied || left_padded));
    VV_ASSIGN(*join->right, apply_table_scan_predicates_with_debug(std::move(*join->right), table_predicates, position,
                                                                   null_supplied || right_padded));
    return plan;
  }
  position += scans_listed(plan);
  return plan;
}

}  // namespace vv
