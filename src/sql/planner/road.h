#pragma once
// The road a plan node's evaluation takes: which of the executor's ways of
// producing that node's rows runs, named from the shape of the (optimised)
// plan alone, once per evaluated node, before anything is read. The executor
// dispatches on the road (sql/execution/query_executor.h); a road that finds
// at run time that it cannot serve the stored data as it is (a table or
// column missing, no value index to count by) hands the node to the general
// road, which then runs and reports what it meets. Every road gives the
// rows, their order where one is defined, the errors and the result types
// of the general road.
//
// A road holds pointers into the plan it was chosen for (and copies of the
// ORDER BY items it resolved): the caller keeps that plan alive and
// unchanged while it uses the road. Plain data; no locks.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/planner/plan.h"

namespace vv {

// Who reads a node's result: a node above it, or the final writer of the
// answer alone (the plan's top), which lets some roads hand over rows read
// in place instead of a table.
enum class Reader : uint8_t { Node, Writer };

namespace road {

// Node by node: each node's inputs evaluated by their own roads, then the
// node's operation over their results.
struct General {};

// A table scan without pushed-down condition: the stored columns shared,
// not copied.
struct ScanInPlace {
  const PlanNode::TableScan* scan = nullptr;
};

// A table scan with a pushed-down condition: the search keeps its rows.
struct SearchScan {
  const PlanNode::TableScan* scan = nullptr;
};

// What the ordered roads share: the ORDER BY node, the answer's cut (a
// LIMIT node's limit and offset above it), and the ORDER BY items named as
// the rows' source names them (through the select list, when the OrderBy
// node sits over a projection, which `projection` then is), and who reads
// the ordered rows.
struct Order {
  const PlanNode::OrderBy* node = nullptr;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::vector<OrderByItem> items;
  const PlanNode::Projection* projection = nullptr;
  Reader reader = Reader::Node;
};

// ORDER BY carried out by the ordered scan of a table (`scan` is its
// TableScan node).
struct OrderedScan {
  Order order;
  const PlanNode* scan = nullptr;
};

// ORDER BY carried out by the ordered search over a filtered table scan.
struct OrderedSearch {
  Order order;
  const PlanNode::Filter* filter = nullptr;
};

// ORDER BY under a select list carried out by the ordered join, with the
// WHERE condition above the join when there is one.
struct OrderedJoin {
  Order order;
  const PlanNode::Join* join = nullptr;
  const FilterCondition* where = nullptr;
};

// ORDER BY over a shape no ordered operation carries out: refused with
// "Unsuported query." before anything runs, or, when `evaluated` is set,
// after that node has been evaluated (its errors come first), with the
// in-memory refusal.
struct Unordered {
  Order order;
  const PlanNode* evaluated = nullptr;
};

// An Aggregate over a bare table scan: grouped straight from the stored
// table, without a copy; for the writer, groups computed in place go out
// as cells.
struct StoredAggregate {
  const PlanNode::Aggregate* aggregate = nullptr;
  const PlanNode::TableScan* scan = nullptr;
  Reader reader = Reader::Node;
};

// COUNT(*) alone (once or more, no grouping) over a filter of a bare table
// scan: the count read from a column's value index where one can count the
// condition.
struct CountOnly {
  const PlanNode::Aggregate* aggregate = nullptr;
  const PlanNode::Filter* filter = nullptr;
  const PlanNode::TableScan* scan = nullptr;
};

// The top select list over a join (or over a WHERE over a join): the joined
// rows handed to the writer in place, no column built.
struct JoinInPlace {
  const PlanNode::Projection* projection = nullptr;
};

// The top select list over a WHERE over a bare table scan: the shown
// columns' cells gathered at the rows the WHERE keeps, handed to the writer
// in place, no row list built (when a walk of every row finds them; else
// the WHERE runs as on the general road).
struct FilterForWriter {
  const PlanNode::Projection* projection = nullptr;
  const PlanNode::Filter* filter = nullptr;
};

// An Aggregate over INNER joins (a left-deep chain of them, or a WHERE
// over one): the joined rows read in place, only the columns the grouping
// and the aggregates name, and aggregated from the stored columns at those
// rows, no joined table built.
struct AggregateOverJoin {
  const PlanNode::Aggregate* aggregate = nullptr;
  Reader reader = Reader::Node;
};

// An Aggregate over an IN sub-query of a bare table scan: the rows the
// sub-query keeps aggregated straight from the stored table, each row's
// tested cell probed as the scan reads it, no list of kept rows built.
struct AggregateOverSemiJoin {
  const PlanNode::Aggregate* aggregate = nullptr;
  const PlanNode::InSubquery* in = nullptr;
  const PlanNode::TableScan* scan = nullptr;
  Reader reader = Reader::Node;
};

// An Aggregate over another input than a join (a WHERE, an IN sub-query,
// a set operation) that only the writer reads: the input evaluated by its
// own road, and the groups handed to the writer as cells, no table built.
struct AggregateForWriter {
  const PlanNode::Aggregate* aggregate = nullptr;
};

// UNION, INTERSECT or EXCEPT at the top: the chain's rows handed to the
// writer as cells, no table built for them.
struct SetOperationsForWriter {};

}  // namespace road

using Road = std::variant<road::General, road::ScanInPlace, road::SearchScan, road::OrderedScan, road::OrderedSearch,
                          road::OrderedJoin, road::Unordered, road::StoredAggregate, road::CountOnly, road::JoinInPlace,
                          road::FilterForWriter, road::AggregateOverJoin, road::AggregateOverSemiJoin,
                          road::AggregateForWriter, road::SetOperationsForWriter>;

// The road of `plan` when `reader` reads its result. Reads the plan only.
Road choose_road(const PlanNode& plan, Reader reader);

// The road's name and what it was chosen over, one line, e.g.
// "ordered join (limit 5)" or "stored aggregate of t": for tests and
// diagnostics.
std::string describe(const Road& road);

}  // namespace vv
