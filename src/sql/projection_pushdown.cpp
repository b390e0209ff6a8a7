/*
 * Narrows each table scan of a plan to the columns the nodes above it use. push_down_projections
 * first skips plans whose scans already read every catalog column; otherwise
 * collect_required_columns walks the plan from the root, carrying the set of names asked for above
 * each node, and records per (schema, table) which catalog columns are needed;
 * apply_column_requirements then appends those columns to the scans. Because the map is keyed by
 * schema and table only, two scans of one table, as in a self-join, share one entry and both
 * receive the union of their needs.
 */
#include <algorithm>

#include "manipulation/interface/database3.h"
#include "sql/planner.h"
#include "sql/statement_catalog.h"
#include "view/operations/condition_walk.h"

namespace vv {
namespace {

using Names = std::unordered_set<std::string>;

// The table's column names in catalog order; none when the catalog lacks it.
std::optional<std::vector<std::string>> catalog_columns(Database3& db, const PlanNode::TableScan& scan) {
  // A table the catalog cannot find, or whose columns cannot be read, yields none; callers then
  // leave that scan as it is.
  auto found = StatementCatalog::find_table(db, scan.schema, scan.table);
  if (!found) return std::nullopt;
  auto info = StatementCatalog::columns(db, found->second);
  if (!info) return std::nullopt;
  std::vector<std::string> names;
  names.reserve((*info)->size());
  for (const auto& [name, type] : **info) names.push_back(name);
  return names;
}

// The scans a join combines: through its Join and Filter inputs.
void scans_below(const PlanNode& plan, std::vector<const PlanNode::TableScan*>& scans) {
  // Only TableScan, Filter and Join are descended; a scan under any other node (a Projection or
  // Aggregate inside a join input, say) is not listed.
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
  // Nodes other than scans pass the test. A scan passes when each catalog column is already in its
  // column list, in any order.
  return every_node(plan, [&db](const PlanNode& node) {
    const auto* scan = node.as<PlanNode::TableScan>();
    if (!scan) return true;
    auto found = StatementCatalog::find_table(db, scan->schema, scan->table);
    if (!found) return true;
    auto info = StatementCatalog::columns(db, found->second);
    if (!info) return true;
    for (const auto& [name, type] : **info)
      if (std::find(scan->columns.begin(), scan->columns.end(), name) == scan->columns.end()) return false;
    return true;
  });
}

// Takes the set by value and adds each non-null name, so a caller can pass a pointer that may be
// unset.
Names with(Names names, std::initializer_list<const std::string*> more) {
  for (const std::string* name : more)
    if (name) names.insert(*name);
  return names;
}

}  // namespace

void QueryPlanner::extract_columns_from_unified(const UnifiedSearchCondition& condition, Names& columns) {
  // Leaves whose column kind is Id add no name.
  for_each_leaf(condition, [&columns](const UnifiedSearchCondition& leaf) {
    if (leaf.column.kind != ColumnRef::Kind::Id) columns.insert(leaf.column.column);
  });
}

ScanColumns& QueryPlanner::scan_columns(RequiredColumns& map, const PlanNode::TableScan& scan) const {
  // operator[] creates an empty entry on first use; looked_up keeps a catalog lookup that failed
  // from being retried for every later scan of the same table.
  ScanColumns& entry = map[{scan.schema, scan.table}];
  if (!entry.looked_up) {
    entry.catalog = catalog_columns(*db, scan);
    entry.looked_up = true;
  }
  return entry;
}

void QueryPlanner::collect_required_columns(const PlanNode& plan, RequiredColumns& map, const Names& required) const {
  std::visit(
      [&](const auto& n) {
        using T = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<T, PlanNode::TableScan>) {
          // An empty set asks for nothing, so the catalog is not consulted.
          if (required.empty()) return;
          ScanColumns& entry = scan_columns(map, n);
          if (!entry.catalog) return;
          // A name "x.c" asks for column c of the scan labelled x (its
          // alias, else its table name).
          const std::string qualified = n.alias.value_or(n.table) + ".";
          // Matching walks the catalog, so only real columns are recorded: with alias "o", both
          // "id" and "o.id" mark column id, while "p.id" does not.
          for (const std::string& column : *entry.catalog)
            if (required.contains(column) || required.contains(qualified + column)) entry.required.insert(column);
        } else if constexpr (std::is_same_v<T, PlanNode::Projection>) {
          Names next = required;
          next.insert(n.columns.begin(), n.columns.end());
          collect_required_columns(*n.input, map, next);
        } else if constexpr (std::is_same_v<T, PlanNode::Filter> || std::is_same_v<T, PlanNode::Having>) {
          Names next = required;
          if (const auto* simple = std::get_if<FilterCondition::Simple>(&n.condition.form))
            next.insert(simple->column);
          else
            extract_columns_from_unified(std::get<FilterCondition::Unified>(n.condition.form).condition, next);
          collect_required_columns(*n.input, map, next);
        } else if constexpr (std::is_same_v<T, PlanNode::Limit>) {
          collect_required_columns(*n.input, map, required);
        } else if constexpr (std::is_same_v<T, PlanNode::OrderBy>) {
          Names next = required;
          for (const OrderByItem& item : n.items)
            if (!item.column.starts_with('$')) next.insert(item.column);
          collect_required_columns(*n.input, map, next);
        } else if constexpr (std::is_same_v<T, PlanNode::Aggregate>) {
          // Names asked above the aggregate are not carried below it; only the grouping columns
          // and the aggregate inputs are.
          Names next(n.group_by.begin(), n.group_by.end());
          for (const AggregateSpec& spec : n.aggregates)
            if (spec.column) next.insert(*spec.column);
          collect_required_columns(*n.input, map, next);
        } else if constexpr (std::is_same_v<T, PlanNode::InSubquery>) {
          collect_required_columns(*n.input, map, with(required, {&n.column}));
          // The subquery starts with nothing asked; its own nodes decide what its scans need.
          collect_required_columns(*n.subquery, map, {});
        } else if constexpr (std::is_same_v<T, PlanNode::Join>) {
          const std::string* left_column = nullptr;
          const std::string* right_column = nullptr;
          Names filter_names;
          std::visit(
              [&](const auto& form) {
                left_column = &form.left_column;
                right_column = &form.right_column;
                // Only condition forms that have a filter member contribute its columns.
                if constexpr (requires { form.filter; })
                  if (form.filter) extract_columns_from_unified(*form.filter, filter_names);
              },
              n.condition.form);
          // A name that no scan's table has is an output name the join makes
          // (a renamed duplicate): it stays right only while every scan
          // below keeps all of its columns.
          std::vector<const PlanNode::TableScan*> scans;
          // The walk starts at this join, so it gathers the scans of both sides, including those
          // under nested joins and filters.
          scans_below(plan, scans);
          Names known;
          std::vector<std::vector<std::string>> columns_of;
          for (const auto* scan : scans) {
            const ScanColumns& entry = scan_columns(map, *scan);
            columns_of.push_back(entry.catalog.value_or(std::vector<std::string>{}));
            known.insert(columns_of.back().begin(), columns_of.back().end());
          }
          Names asked = with(required, {left_column, right_column});
          asked.insert(filter_names.begin(), filter_names.end());
          // "x.c" is found by its origin, so it needs c only.
          const auto known_name = [&known](const std::string& name) {
            const size_t point = name.find('.');
            return known.contains(name) || (point != std::string::npos && known.contains(name.substr(point + 1)));
          };
          // For example, with scans whose catalogs hold a and b, asking for "a", "t.b" or "x.a"
          // stays known, while "a_1" does not, so every scan below is widened to all of its
          // catalog columns.
          const bool renamed = !std::all_of(asked.begin(), asked.end(), known_name);
          if (renamed) {
            for (size_t i = 0; i < scans.size(); ++i)
              map[{scans[i]->schema, scans[i]->table}].required.insert(columns_of[i].begin(), columns_of[i].end());
          }
          // Each side receives the names asked above plus its own join column and the filter's
          // names. A side therefore also receives names that only the other side has; its scans
          // ignore them, because a scan matches only names in its own catalog.
          Names left = with(required, {left_column});
          left.insert(filter_names.begin(), filter_names.end());
          Names right = with(required, {right_column});
          right.insert(filter_names.begin(), filter_names.end());
          collect_required_columns(*n.left, map, left);
          collect_required_columns(*n.right, map, right);
        } else {
          static_assert(std::is_same_v<T, PlanNode::And> || std::is_same_v<T, PlanNode::Or> ||
                        std::is_same_v<T, PlanNode::Union> || std::is_same_v<T, PlanNode::Intersect> ||
                        std::is_same_v<T, PlanNode::Except>);
          // Set operations and And/Or pass the same demands to both inputs.
          collect_required_columns(*n.left, map, required);
          collect_required_columns(*n.right, map, required);
        }
      },
      plan.node);
}

void QueryPlanner::apply_column_requirements(PlanNode& plan, const RequiredColumns& map) {
  // Columns are appended in catalog order after those the scan already lists, and a listed column
  // is never added twice. A scan with no entry, an empty requirement or no catalog is left
  // unchanged.
  if (auto* scan = plan.as<PlanNode::TableScan>()) {
    const auto entry = map.find({scan->schema, scan->table});
    if (entry == map.end() || entry->second.required.empty() || !entry->second.catalog) return;
    for (const std::string& column : *entry->second.catalog)
      if (entry->second.required.contains(column) &&
          std::find(scan->columns.begin(), scan->columns.end(), column) == scan->columns.end())
        scan->columns.push_back(column);
    return;
  }
  std::visit(
      [&](auto& n) {
        // A child pointer that is null is skipped.
        const auto apply = [&](PlanPtr& child) {
          if (child) apply_column_requirements(*child, map);
        };
        // Each child member is visited only when the node type has it, checked at compile time.
        if constexpr (requires { n.input; }) apply(n.input);
        if constexpr (requires { n.subquery; }) apply(n.subquery);
        if constexpr (requires { n.left; }) apply(n.left);
        if constexpr (requires { n.right; }) apply(n.right);
      },
      plan.node);
}

std::expected<PlanNode, SqlError> QueryPlanner::push_down_projections(PlanNode plan) const {
  // Such a plan would gain no column, so the walk is skipped.
  if (reads_whole_tables(*db, plan)) return plan;
  RequiredColumns map;
  collect_required_columns(plan, map, {});
  apply_column_requirements(plan, map);
  return plan;
}

}  // namespace vv
