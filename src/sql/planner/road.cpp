/*
 * Chooses a Road for a plan's root node: a named shape of execution that a caller can run in a
 * special way, with road::General as the fallback. choose_road dispatches on the root's kind:
 * table scans, ORDER BY with an optional LIMIT above it, aggregates, and, for the writer only,
 * projections over joins or filters and set operations. ordered_road and aggregate_road match the
 * nodes just below those roots. Each Road keeps raw pointers into the plan, so the plan must
 * outlive it. describe renders a Road as short text.
 */
#include "sql/planner/road.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace vv {
namespace {

// Merges several lambdas into one visitor for std::visit, as describe uses it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The ORDER BY names through a select list: an alias stands for its column
// (a later equal alias wins), a projected column for itself; none when an
// item is neither.
std::optional<std::vector<OrderByItem>> resolve_through_projection(const PlanNode::Projection& projection,
                                                                   const std::vector<OrderByItem>& items) {
  // Alias and column are paired by position, so columns or aliases past the shorter list are
  // ignored. The pairs are views into the projection.
  std::vector<std::pair<std::string_view, std::string_view>> aliases;
  const size_t count = std::min(projection.columns.size(), projection.aliases.size());
  for (size_t i = 0; i < count; ++i)
    if (projection.aliases[i]) aliases.emplace_back(*projection.aliases[i], projection.columns[i]);
  std::vector<OrderByItem> resolved;
  resolved.reserve(items.size());
  for (const OrderByItem& item : items) {
    // Each item is copied, so all its fields are kept and only the column may be rewritten.
    OrderByItem each = item;
    // The search runs from the back, so with SELECT a AS x, b AS x, ORDER BY x means b.
    const auto alias =
        std::find_if(aliases.rbegin(), aliases.rend(), [&](const auto& a) { return a.first == item.column; });
    if (alias != aliases.rend()) {
      each.column = std::string(alias->second);
    } else if (std::find(projection.columns.begin(), projection.columns.end(), item.column) ==
               projection.columns.end()) {
      // A name that is neither an alias nor a projected column cannot be ordered through this
      // projection, so the whole resolution fails.
      return std::nullopt;
    }
    resolved.push_back(std::move(each));
  }
  return resolved;
}

// The ordered operation that carries out ORDER BY over the OrderBy node's
// input, by its shape.
Road ordered_road(road::Order order) {
  // The input shapes are tried in turn: a scan, a filter over a scan, then a projection over a
  // scan, a join, a filter over a scan, or a filter over a join. Any other shape gives Unordered.
  const PlanNode& input = *order.node->input;
  if (input.as<PlanNode::TableScan>()) return road::OrderedScan{std::move(order), &input};
  if (const auto* filter = input.as<PlanNode::Filter>()) {
    // A filter over anything but a scan cannot be searched in order; this Unordered carries no
    // node, which describe reports as refused.
    if (!filter->input->as<PlanNode::TableScan>()) return road::Unordered{std::move(order), nullptr};
    return road::OrderedSearch{std::move(order), filter};
  }
  const auto* projection = input.as<PlanNode::Projection>();
  // This Unordered keeps the input node, which describe reports as refused after evaluation.
  if (!projection) return road::Unordered{std::move(order), &input};
  // ORDER BY names refer to the select list, so they are mapped back to the columns below the
  // projection before ordering there.
  std::optional<std::vector<OrderByItem>> resolved = resolve_through_projection(*projection, order.items);
  if (!resolved) return road::Unordered{std::move(order), nullptr};
  order.items = std::move(*resolved);
  // From here on the Order carries the projection as well as the rewritten items.
  order.projection = projection;
  const PlanNode& below = *projection->input;
  if (below.as<PlanNode::TableScan>()) return road::OrderedScan{std::move(order), &below};
  // A join directly under the projection has no WHERE, so the condition pointer is null.
  if (const auto* join = below.as<PlanNode::Join>()) return road::OrderedJoin{std::move(order), join, nullptr};
  const auto* filter = below.as<PlanNode::Filter>();
  if (!filter) return road::Unordered{std::move(order), nullptr};
  if (filter->input->as<PlanNode::TableScan>()) return road::OrderedSearch{std::move(order), filter};
  // A filter over a join is handed on as the join's WHERE condition.
  if (const auto* join = filter->input->as<PlanNode::Join>())
    return road::OrderedJoin{std::move(order), join, &filter->condition};
  return road::Unordered{std::move(order), &input};
}

Road ordered(const PlanNode::OrderBy& node, std::optional<uint64_t> limit, std::optional<uint64_t> offset,
             Reader reader) {
  // The Order starts with the node's own items and no projection; ordered_road may replace both.
  return ordered_road(road::Order{&node, limit, offset, node.items, nullptr, reader});
}

// A bare table scan (no pushed-down condition) under `node`, if it is one.
const PlanNode::TableScan* bare_scan(const PlanNode& node) {
  // A scan with a pushed condition already filters, so the roads that need a plain scan decline
  // it.
  const auto* scan = node.as<PlanNode::TableScan>();
  return scan && !scan->pushed_condition ? scan : nullptr;
}

bool counts_rows_alone(const PlanNode::Aggregate& aggregate) {
  // Only an ungrouped list made up solely of COUNTs without a column, like SELECT COUNT(*),
  // COUNT(*), qualifies; a grouped query or an empty list does not.
  if (!aggregate.group_by.empty() || aggregate.aggregates.empty()) return false;
  return std::all_of(aggregate.aggregates.begin(), aggregate.aggregates.end(), [](const AggregateSpec& spec) {
    return spec.function == AggregateFunction::Count && !spec.column;
  });
}

// Whether the node is an INNER join whose left-deep chain of joins below
// it is INNER too.
bool inner_joins(const PlanNode& node) {
  // Only left children are followed; a join on the right side is not checked.
  const auto* join = node.as<PlanNode::Join>();
  if (!join) return false;
  // For (A LEFT JOIN B) JOIN C, the top join is inner but its left child is not, so the result is
  // false.
  for (; join; join = join->left->as<PlanNode::Join>())
    if (join->join_type != JoinType::Inner) return false;
  return true;
}

// The cases are tried in order and the first match wins, so an aggregate over inner joins takes
// AggregateOverJoin even when it only counts rows.
Road aggregate_road(const PlanNode::Aggregate& aggregate, Reader reader) {
  const auto* filter = aggregate.input->as<PlanNode::Filter>();
  // A single filter between the aggregate and the joins is looked through.
  if (inner_joins(filter ? *filter->input : *aggregate.input)) return road::AggregateOverJoin{&aggregate, reader};
  if (counts_rows_alone(aggregate))
    if (const auto* filter = aggregate.input->as<PlanNode::Filter>())
      if (const auto* scan = bare_scan(*filter->input)) return road::CountOnly{&aggregate, filter, scan};
  if (const auto* in = aggregate.input->as<PlanNode::InSubquery>())
    if (const auto* scan = bare_scan(*in->input)) return road::AggregateOverSemiJoin{&aggregate, in, scan, reader};
  if (const auto* scan = bare_scan(*aggregate.input)) return road::StoredAggregate{&aggregate, scan, reader};
  const PlanNode& rows = filter ? *filter->input : *aggregate.input;
  // Only the writer gets a road for the remaining inputs. Rows from a join here come from a join
  // that inner_joins refused, and these fall to General.
  if (reader == Reader::Writer && !rows.as<PlanNode::Join>()) return road::AggregateForWriter{&aggregate};
  return road::General{};
}

std::string cut_text(const road::Order& order) {
  std::string text;
  // Each part appears only when set: a limit of 10 with no offset gives " limit 10".
  if (order.limit) text += " limit " + std::to_string(*order.limit);
  if (order.offset) text += " offset " + std::to_string(*order.offset);
  return text;
}

std::string scan_text(const PlanNode* node) {
  const auto* scan = node ? node->as<PlanNode::TableScan>() : nullptr;
  // A missing node, or a node that is not a scan, prints as "?".
  return scan ? scan->table : std::string("?");
}

}  // namespace

Road choose_road(const PlanNode& plan, Reader reader) {
  if (const auto* scan = plan.as<PlanNode::TableScan>()) {
    if (scan->pushed_condition) return road::SearchScan{scan};
    return road::ScanInPlace{scan};
  }
  if (const auto* order = plan.as<PlanNode::OrderBy>()) return ordered(*order, std::nullopt, std::nullopt, reader);
  if (const auto* limit = plan.as<PlanNode::Limit>()) {
    // LIMIT is special only directly over an ORDER BY, whose road receives its limit and offset;
    // over anything else, or with no input, it is General.
    if (const auto* order = limit->input ? limit->input->as<PlanNode::OrderBy>() : nullptr)
      return ordered(*order, limit->limit, limit->offset, reader);
    return road::General{};
  }
  if (const auto* aggregate = plan.as<PlanNode::Aggregate>()) return aggregate_road(*aggregate, reader);
  // Projection roads exist only for the writer.
  if (const auto* projection = plan.as<PlanNode::Projection>(); projection && reader == Reader::Writer) {
    const auto* filter = projection->input->as<PlanNode::Filter>();
    const PlanNode& joined = filter ? *filter->input : *projection->input;
    // A join under the projection, directly or below one filter, always takes JoinInPlace,
    // whatever the filter holds.
    if (joined.as<PlanNode::Join>()) return road::JoinInPlace{projection};
    // FilterForWriter needs a unified condition form and a bare scan below it; any other filter
    // falls to General.
    if (filter && std::holds_alternative<FilterCondition::Unified>(filter->condition.form) && bare_scan(*filter->input))
      return road::FilterForWriter{projection, filter};
  }
  // Set operations get a road of their own only for the writer; other readers get General.
  if (reader == Reader::Writer &&
      (plan.as<PlanNode::Union>() || plan.as<PlanNode::Intersect>() || plan.as<PlanNode::Except>()))
    return road::SetOperationsForWriter{};
  return road::General{};
}

std::string describe(const Road& road) {
  // One lambda per Road alternative; an alternative with no matching lambda would make std::visit
  // fail to compile.
  return std::visit(
      Overloaded{
          [](const road::General&) { return std::string("general"); },
          [](const road::ScanInPlace& r) { return "scan in place of " + r.scan->table; },
          [](const road::SearchScan& r) { return "search scan of " + r.scan->table; },
          [](const road::OrderedScan& r) { return "ordered scan of " + scan_text(r.scan) + cut_text(r.order); },
          [](const road::OrderedSearch& r) {
            return "ordered search of " + scan_text(r.filter->input.get()) + cut_text(r.order);
          },
          [](const road::OrderedJoin& r) {
            // r.where is set only when a filter lay between the projection and the join.
            return std::string(r.where ? "ordered join with where" : "ordered join") + cut_text(r.order);
          },
          [](const road::Unordered& r) {
            return std::string(r.evaluated ? "unordered, refused after evaluation" : "unordered, refused");
          },
          [](const road::StoredAggregate& r) {
            // The writer variant and the plain one differ only in wording.
            return std::string(r.reader == Reader::Writer ? "stored aggregate for the writer of "
                                                          : "stored aggregate of ") +
                   r.scan->table;
          },
          [](const road::CountOnly& r) { return "count only of " + r.scan->table; },
          [](const road::JoinInPlace&) { return std::string("join in place"); },
          [](const road::FilterForWriter& r) { return "filter for the writer of " + scan_text(r.filter->input.get()); },
          [](const road::AggregateForWriter&) { return std::string("aggregate for the writer"); },
          [](const road::AggregateOverJoin& r) {
            return std::string(r.reader == Reader::Writer ? "aggregate over a join for the writer"
                                                          : "aggregate over a join");
          },
          [](const road::AggregateOverSemiJoin& r) {
            return std::string(r.reader == Reader::Writer ? "aggregate over a semi-join for the writer of "
                                                          : "aggregate over a semi-join of ") +
                   r.scan->table;
          },
          [](const road::SetOperationsForWriter&) { return std::string("set operations for the writer"); },
      },
      road);
}

}  // namespace vv
