/*
 * Turns a SqlError into a ValueError whose text is prefixed with "SQL error: ".
 */
#include "lib/sql_error_python.h"

#include "lib/binding.h"

namespace vv::py {

void raise_sql_error(const SqlError& error) { raise_value_error("SQL error: " + error.text()); }

}  // namespace vv::py
