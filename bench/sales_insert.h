#pragma once
// The INSERT text the SQL benchmarks parse and run: rows of the table
// sales (id BIGINT, name TEXT, price DOUBLE, quantity INT UNSIGNED), texts
// drawn from 100,000 distinct names.

#include <cstddef>
#include <string>

namespace vv::bench {

// One statement inserting rows first .. first + count - 1 (ids from first + 1).
inline std::string sales_insert(size_t first, size_t count) {
  std::string sql = "INSERT INTO sales (id, name, price, quantity) VALUES ";
  for (size_t i = first; i < first + count; ++i) {
    if (i > first) sql += ", ";
    sql += '(';
    sql += std::to_string(i + 1);
    sql += ", 'customer_";
    sql += std::to_string(i * 7919 % 100000);
    sql += "', ";
    sql += std::to_string(i % 997);
    sql += '.';
    sql += std::to_string(i % 100);
    sql += ", ";
    sql += std::to_string(i % 50);
    sql += ')';
  }
  return sql;
}

}  // namespace vv::bench
