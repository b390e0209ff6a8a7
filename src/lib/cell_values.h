#pragma once
// Cells as Python sees them: as text (select_all, select_where) and as typed
// Python values by the column's catalog type (select_as_dict, to_pandas),
// the latter read from a column's typed cells without a value per cell.

#include <string>
#include <vector>

#include "lib/py_ref.h"
#include "lib/table_access.h"
#include "table/utils/datatypes.h"

namespace vv::py {

// Int64 and UInt64 in decimal, Float64 by shortest_decimal, a String as it
// is, Null as "NULL".
std::string cell_text(const ColumnValue& cell);

// Whether row i holds a value of the variant its column's catalog type
// reads: Int64 for "INT64", Float64 for "FLOAT64", UInt64 for "UINT64" (a
// UInt64 that is a stored text's key reads as that text instead), a text
// for "STRING"; never for Null or any other type.
bool holds_typed_value(const Database3::ColumnCells& cells, size_t i, CatalogType type);

// A new list of the cells' Python values: an int for Int64 in an "INT64" and
// UInt64 in a "UINT64" column, a float for Float64 in a "FLOAT64" column, a
// str for a text in a "STRING" column (one str object per distinct text);
// None for every other cell (Null included) and for any other type.
PyRef cell_list(const Database3::ColumnCells& cells, CatalogType type);

}  // namespace vv::py
