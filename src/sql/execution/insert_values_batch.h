#pragma once
// INSERT ... VALUES of plain literals (insert_values_scan.h) stored as one
// batch (Database3::insert_batch) instead of one catalog insertion per row.
// The batch is taken only when the row-by-row INSERT (insert_values in
// catalog_statements.h) would store every row of the statement: the table
// and every target column exist, no target is named twice, every row is as
// wide as the targets, and every literal converts and fits its column (a
// number as number_bits_for_column reads it for that column). The rows then
// end up as the row-by-row INSERT leaves them: the same cells, the same
// texts in the data dictionary, row ids drawn in row order. Whenever one of
// these does not hold, nothing is stored and no text registered (only the
// table and column lookups have run, which the full path repeats first), and
// the caller runs the statement the full way, which gives its own error
// after the rows before the failing one.

#include <cstdint>
#include <optional>

#include "manipulation/interface/database3.h"
#include "sql/execution/insert_values_scan.h"

namespace vv {

// The number of rows stored, or none when the statement must take the full
// path. Runs on the caller's thread and takes the database's locks through
// bind_table (sql/planner/bound_table.h) and insert_batch.
std::optional<uint64_t> insert_values_batch(Database3& db, const ScannedInsert& scanned);

}  // namespace vv
