#pragma once
// A SqlError leaving the SQL functions: the ValueError "SQL error: " followed
// by the error's text.

#include "sql/error.h"

namespace vv::py {

// Sets the ValueError and throws PythonErrorSet (binding.h).
[[noreturn]] void raise_sql_error(const SqlError& error);

}  // namespace vv::py
