/*
 * Gathers one chosen field from every output column of an execution result into a vector, in the
 * order of result.columns, so that a test can compare the names, ids, types, text flags or naming
 * fields of all columns in one assertion. column_fields does the walk, and each named helper hands
 * it a lambda that picks one member.
 */
#pragma once
// The fields of a node result's output columns, position by position, for
// tests that compare one field of every column at once.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "sql/execution/execution_result.h"

namespace vv::testing {

template <class Field>
auto column_fields(const node::ExecutionResult& result, Field field) {
  // The element type is the decayed return type of field. decltype does not evaluate its operand,
  // so front() is never called here, and a result with no columns gives an empty vector.
  std::vector<std::decay_t<decltype(field(result.columns.front()))>> out;
  for (const node::OutputColumn& column : result.columns) out.push_back(field(column));
  return out;
}

inline std::vector<std::string> names_of(const node::ExecutionResult& result) {
  return column_fields(result, [](const node::OutputColumn& column) { return column.name; });
}

// Ids come from node::ids_of over the columns, not from column_fields.
inline std::vector<uint64_t> ids_of(const node::ExecutionResult& result) { return node::ids_of(result.columns); }

inline std::vector<bool> text_flags_of(const node::ExecutionResult& result) {
  return column_fields(result, [](const node::OutputColumn& column) { return column.is_text(); });
}

inline std::vector<CatalogType> types_of(const node::ExecutionResult& result) {
  return column_fields(result, [](const node::OutputColumn& column) { return column.type; });
}

inline std::vector<std::string> source_names_of(const node::ExecutionResult& result) {
  return column_fields(result, [](const node::OutputColumn& column) { return column.source_name; });
}

inline std::vector<std::string> display_names_of(const node::ExecutionResult& result) {
  return column_fields(result, [](const node::OutputColumn& column) { return column.display_name; });
}

}  // namespace vv::testing
