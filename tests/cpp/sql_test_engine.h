#pragma once
// SQL text run through SqlEngine for the tests: the result set of a query,
// its rows in a fixed order, or the text of the error a statement fails with.

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "sql/engine.h"
#include "sql_test_db.h"

namespace vv::testing {

// The result set of a query; a statement that runs but is no query fails
// the test and gives an empty result set.
inline std::expected<ResultSet, SqlError> query(const SqlEngine& engine, const std::string& sql) {
  auto result = engine.execute_sql(sql);
  if (!result) return std::unexpected(result.error());
  const auto* select = result->as<engine::Select>();
  EXPECT_NE(select, nullptr) << sql;
  return select ? select->result_set : ResultSet({});
}

// The rows of a query that must succeed, sorted.
inline Rows query_rows(const SqlEngine& engine, const std::string& sql) {
  auto result = query(engine, sql);
  EXPECT_TRUE(result.has_value()) << sql << ": " << (result ? "" : result.error().text());
  return result ? sorted(result->rows()) : Rows{};
}

// The error text of a statement; "no error" when it succeeds.
inline std::string error_text(const SqlEngine& engine, const std::string& sql) {
  auto result = engine.execute_sql(sql);
  return result ? "no error" : result.error().text();
}

}  // namespace vv::testing
