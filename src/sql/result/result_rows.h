#pragma once
// The rows of a query's final result as a ResultSet: what the engine hands
// back for a query.
//
// Columns: the result's column names. Rows: the table's rows in its row
// order when it has one, rows read in place in their list order, else the
// result's rows by ascending row id. Per
// row one value per output column, read from that column (Null for a column
// the table lacks or a row the column lacks); in a "STRING" column a value
// that is a key of the data dictionary becomes its text, while the values of
// every other column stay numbers whatever they equal.
//
// Reads the result's columns one at a time, then the data dictionary under
// its read lock, never both at once. The rows count against the thread's
// work limits: when they stop it, the rows end early and the engine reports
// the stop (table/utils/work_limits.h).

#include "sql/execution/execution_result.h"
#include "sql/result/result.h"

namespace vv {

class Database3;

ResultSet read_result_set(const node::ExecutionResult& result, const Database3& db);

}  // namespace vv
