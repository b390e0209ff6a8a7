/*
 * Pushes projections down by widening each table scan's column list to the columns the plan above
 * it reads. Collection walks from the root with the set of names each node's input must supply,
 * and records in one map entry per schema and table which of that table's columns are asked for.
 * Every scan of the same table shares that entry, so collection must finish before
 * apply_column_requirements appends the recorded columns to each scan. A join that asks for a name
 * no scan's table has makes every scan below it read all of its columns.
 */
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "manipulation/interface/database3.h"
#include "sql/planner/planner.h"
#include "view/operations/condition_walk.h"

namespace vv {
namespace {

using Names = std::unordered_set<std::string>;

// The scans a join combines: through its Join and Filter inputs.
void scans_below(const PlanNode& plan, std::vector<const PlanNode::TableScan*>& scans) {
  if (const auto* scan = plan.as<PlanNode::TableScan>()) {
    scans.push_back(scan);
  } else if (const auto* filter = plan.as<PlanNode::Filter>()) {
    scans_below(*filter->input, scans);
  } else if (const auto* join = plan.as<PlanNode::Join>()) {
    scans_below(*join->left, scans);
    scans_below(*join->right, scans);
  }
}

// Whether every scan of the plan already reads each column its table has
// (or names a table the catalog lacks): the push-down then has no name to
// add, as after a SELECT * of one table.
bool reads_whole_tables(Database3& db, const PlanNode& plan) {
  // Every scan in the plan must pass, and a scan whose table cannot be looked up counts as
  // passing.
  return every_node(plan, [&db](const PlanNode& node) {
    const auto* scan = node.as<PlanNode::TableScan>();
    if (!scan) return true;
    auto table = table_of(*scan, db);
    if (!table) return true;
    // A wildcard's scan lists the columns in their order: seen without a set.
    const auto& columns = (*table)->columns;
    // Fast path when the scan's list begins with the table's columns in table order: for a table
    // (a, b) and a scan [a, b, x], no set is built. The size check comes first because std::equal
    // reads as many of the scan's names as the table has columns.
    if (scan->columns.size() >= columns.size() &&
        std::equal(columns.begin(), columns.end(), scan->columns.begin(),
                   [](const BoundColumn& column, const std::string& name) { return column.name == name; }))
      return true;
    // Otherwise every table column must appear somewhere in the list: [b, a] passes for (a, b),
    // but [a] fails.
    const std::unordered_set<std::string_view> read(scan->columns.begin(), scan->columns.end());
    for (const BoundColumn& column : (*table)->columns)
      if (!read.contains(column.name)) return false;
    return true;
  });
}

// Null pointers are skipped, so a join form's column pointers can be passed without a check.
Names with(Names names, std::initializer_list<const std::string*> more) {
  for (const std::string* name : more)
    if (name) names.insert(*name);
  return names;
}

// The names a node of one input needs from it: those the nodes above need
// and those the node reads itself (an aggregation passes on no name of
// those above, only its groups and aggregated columns).
Names input_names(const PlanNode::Projection& projection, Names required) {
  required.insert(projection.columns.begin(), projection.columns.end());
  return required;
}

template <class Node>
  requires(std::is_same_v<Node, PlanNode::Filter> || std::is_same_v<Node, PlanNode::Having>)
Names input_names(const Node& filter, Names required) {
  // A simple condition reads its one column, and a unified one reads the named column of each
  // leaf.
  if (const auto* simple = std::get_if<FilterCondition::Simple>(&filter.condition.form))
    required.insert(simple->column);
  else
    QueryPlanner::extract_columns_from_unified(std::get<FilterCondition::Unified>(filter.condition.form).condition,
                                               required);
  return required;
}

Names input_names(const PlanNode::Limit&, Names required) { return required; }

Names input_names(const PlanNode::OrderBy& order, Names required) {
  // Items beginning with '$' are skipped, so they ask no column of the input.
  for (const OrderByItem& item : order.items)
    if (!item.column.starts_with('$')) required.insert(item.column);
  return required;
}

// The names required from above are dropped, because none of them passes through the aggregation.
Names input_names(const PlanNode::Aggregate& aggregate, const Names&) {
  Names needed(aggregate.group_by.begin(), aggregate.group_by.end());
  for (const AggregateSpec& spec : aggregate.aggregates)
    if (spec.column) needed.insert(*spec.column);
  return needed;
}

}  // namespace

void QueryPlanner::extract_columns_from_unified(const UnifiedSearchCondition& condition, Names& columns) {
  for_each_leaf(condition, [&columns](const UnifiedSearchCondition& leaf) {
    // Leaves that refer to a column by id add nothing, and only named leaves count.
    if (leaf.column.kind != ColumnRef::Kind::Id) columns.insert(leaf.column.column);
  });
}

ScanColumns& QueryPlanner::scan_columns(RequiredColumns& map, const PlanNode::TableScan& scan) const {
  // The lookup runs once per entry, and looked_up is set even when it fails, so a failure is not
  // retried and entry.table stays empty.
  ScanColumns& entry = map[{scan.schema, scan.table}];
  if (!entry.looked_up) {
    if (auto table = table_of(scan, *db)) entry.table = std::move(*table);
    entry.looked_up = true;
  }
  return entry;
}

void QueryPlanner::collect_required_columns(const PlanNode& plan, RequiredColumns& map, const Names& required) const {
  std::visit(
      [&](const auto& n) {
        using T = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<T, PlanNode::TableScan>) {
          require_scan_columns(map, n, required);
        } else if constexpr (std::is_same_v<T, PlanNode::Join>) {
          collect_join_columns(plan, n, map, required);
        } else if constexpr (std::is_same_v<T, PlanNode::InSubquery>) {
          // The outer input also needs the tested column, while the sub-query starts from an empty
          // set, because names from above never reach it.
          collect_required_columns(*n.input, map, with(required, {&n.column}));
          collect_required_columns(*n.subquery, map, {});
        } else if constexpr (requires { n.input; }) {
          collect_required_columns(*n.input, map, input_names(n, required));
        } else {
          // Any node type without an input must be one of these. Both of its sides receive the
          // same names, and a new node kind fails to compile until it is handled above.
          static_assert(std::is_same_v<T, PlanNode::And> || std::is_same_v<T, PlanNode::Or> ||
                        std::is_same_v<T, PlanNode::Union> || std::is_same_v<T, PlanNode::Intersect> ||
                        std::is_same_v<T, PlanNode::Except>);
          collect_required_columns(*n.left, map, required);
          collect_required_columns(*n.right, map, required);
        }
      },
      plan.node);
}

void QueryPlanner::require_scan_columns(RequiredColumns& map, const PlanNode::TableScan& scan,
                                        const Names& required) const {
  // With nothing asked for, the table is not even looked up.
  if (required.empty()) return;
  ScanColumns& entry = scan_columns(map, scan);
  if (!entry.table) return;
  // A name "x.c" asks for column c of the scan labelled x (its alias, else
  // its table name).
  const std::string qualified = scan.alias.value_or(scan.table) + ".";
  for (const BoundColumn& column : entry.table->columns) {
    std::string name(column.name);
    if (required.contains(name) || required.contains(qualified + name)) entry.required.insert(std::move(name));
  }
}

void QueryPlanner::collect_join_columns(const PlanNode& plan, const PlanNode::Join& join, RequiredColumns& map,
                                        const Names& required) const {
  const std::string* left_column = nullptr;
  const std::string* right_column = nullptr;
  Names filter_names;
  std::visit(
      [&](const auto& form) {
        left_column = &form.left_column;
        right_column = &form.right_column;
        if constexpr (requires { form.filter; })
          if (form.filter) extract_columns_from_unified(*form.filter, filter_names);
      },
      join.condition.form);
  // A name that no scan's table has is an output name the join makes (a
  // renamed duplicate): it stays right only while every scan below keeps
  // all of its columns.
  std::vector<const PlanNode::TableScan*> scans;
  scans_below(plan, scans);
  Names known;
  for (const auto* scan : scans)
    if (const ScanColumns& entry = scan_columns(map, *scan); entry.table)
      for (const BoundColumn& column : entry.table->columns) known.emplace(column.name);
  // These are all the names this join and the nodes above it ask for: the names from above, both
  // keys and the names in the residual filter.
  Names asked = with(required, {left_column, right_column});
  asked.insert(filter_names.begin(), filter_names.end());
  // "x.c" is found by its origin, so it needs c only.
  const auto known_name = [&known](const std::string& name) {
    // For example, "o.id" counts as known when any scan's table below has id.
    const size_t point = name.find('.');
    return known.contains(name) || (point != std::string::npos && known.contains(name.substr(point + 1)));
  };
  // One unknown name, such as a renamed duplicate id_2, makes each scan below read its whole
  // table, so the renamed output keeps its position.
  if (!std::all_of(asked.begin(), asked.end(), known_name)) {
    for (const auto* scan : scans)
      if (ScanColumns& entry = scan_columns(map, *scan); entry.table)
        for (const BoundColumn& column : entry.table->columns) entry.required.emplace(column.name);
  }
  // Each side receives the names from above plus its own key and the filter's names. Names its
  // tables lack are then dropped by require_scan_columns.
  Names left = with(required, {left_column});
  left.insert(filter_names.begin(), filter_names.end());
  Names right = with(required, {right_column});
  right.insert(filter_names.begin(), filter_names.end());
  collect_required_columns(*join.left, map, left);
  collect_required_columns(*join.right, map, right);
}

void QueryPlanner::apply_column_requirements(PlanNode& plan, const RequiredColumns& map) {
  if (auto* scan = plan.as<PlanNode::TableScan>()) {
    const auto entry = map.find({scan->schema, scan->table});
    // With no entry, no required column or a failed lookup, the scan is left as it is.
    if (entry == map.end() || entry->second.required.empty() || !entry->second.table) return;
    // The scan's existing columns keep their order. New ones are appended in table order, and the
    // set keeps any name from being added twice.
    Names read(scan->columns.begin(), scan->columns.end());
    for (const BoundColumn& column : entry->second.table->columns) {
      std::string name(column.name);
      if (entry->second.required.contains(name) && read.insert(name).second) scan->columns.push_back(std::move(name));
    }
    return;
  }
  std::visit(
      [&](auto& n) {
        const auto apply = [&](PlanPtr& child) {
          if (child) apply_column_requirements(*child, map);
        };
        if constexpr (requires { n.input; }) apply(n.input);
        if constexpr (requires { n.subquery; }) apply(n.subquery);
        if constexpr (requires { n.left; }) apply(n.left);
        if constexpr (requires { n.right; }) apply(n.right);
      },
      plan.node);
}

std::expected<PlanNode, SqlError> QueryPlanner::push_down_projections(PlanNode plan) const {
  // When no scan could gain a column, the plan is returned untouched.
  if (reads_whole_tables(*db, plan)) return plan;
  RequiredColumns map;
  // The root starts with no required names, so only the columns that nodes read themselves get
  // recorded.
  collect_required_columns(plan, map, {});
  apply_column_requirements(plan, map);
  return plan;
}

}  // namespace vv
