#pragma once
// A one-line dump of a plan tree, by which the planner's and optimiser's
// tests compare plans: every node by its kind with its fields in parentheses, children last; conditions and
// literals in their variant forms. For example SELECT a AS x FROM t WHERE
// a > 1 dumps as
//   Projection([a AS x], Filter(a > Int64(1), TableScan(default.t)))
// and a join as
//   Join(Inner, Simple(id = a_id), TableScan(default.a), TableScan(default.b AS y))
// Absent and empty parts are left out: a scan shows ", columns=[...]" only
// when its list is filled and ", pushed=..." only with a pushed condition.
// The dump recurses along the tree, whose depth SQL bounds.

#include <string>

#include "sql/planner/plan.h"

namespace vv {

std::string plan_dump(const PlanNode& plan);
std::string plan_dump(const FilterCondition& condition);
std::string plan_dump(const JoinCondition& condition);

}  // namespace vv
