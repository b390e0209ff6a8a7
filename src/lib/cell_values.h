#pragma once
// Cells as Python sees them: as text (select_all, select_where) and as typed
// Python values by the column's catalog type (select_as_dict, to_pandas).

#include <string>
#include <vector>

#include "lib/py_ref.h"
#include "lib/table_access.h"
#include "table/utils/datatypes.h"

namespace vv::py {

// Int64 and UInt64 in decimal, Float64 by shortest_decimal, a String as it
// is, Null as "NULL".
std::string cell_text(const ColumnValue& cell);

// The cell's Python value when it has the variant of its column's type: an
// int for Int64 in an "INT64" and UInt64 in a "UINT64" column, a float for
// Float64 in a "FLOAT64" column, a str for String in a "STRING" column;
// None for every other cell (Null included) and for any other type.
PyRef cell_object(const ColumnValue& cell, CatalogType type);
// A new list of the cells' Python values.
PyRef cell_list(const std::vector<ColumnValue>& cells, CatalogType type);

}  // namespace vv::py
