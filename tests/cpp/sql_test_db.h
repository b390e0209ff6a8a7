#pragma once
// A small database for the SQL tests: tables created in the "default" schema
// and filled row by row through the catalog.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manipulation/interface/database3.h"
#include "test_rows.h"

namespace vv::testing {

struct TestDb {
  std::shared_ptr<Database3> db = Database3::new_database();

  TestDb() { EXPECT_TRUE(db->create_schema("default").has_value()); }

  // Columns as (name, catalog type name); a text given for a "STRING" cell
  // is stored as its hash, as the catalog does.
  uint64_t table(const std::string& name, const std::vector<std::pair<std::string, std::string>>& columns,
                 const Rows& rows = {}) {
    std::vector<ColumnDefinition> definitions;
    for (const auto& [column, type] : columns) definitions.push_back({column, type, std::nullopt, true});
    const uint64_t id = db->create_table("default", name, std::move(definitions)).value().table_id;
    for (const auto& row : rows) {
      std::vector<NamedValue> values;
      for (size_t i = 0; i < row.size(); ++i) values.emplace_back(columns[i].first, row[i]);
      EXPECT_TRUE(db->insert_by_names(id, std::move(values)).has_value());
    }
    return id;
  }
};

}  // namespace vv::testing
