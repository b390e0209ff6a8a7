#pragma once
// Database3TestAccess: the guarded parts of a database, for tests and
// benchmarks that look at them (dictionary sizes, catalog tables) or damage
// them on purpose. Each part keeps its own lock, which the caller takes
// through the part's RwLock as the database's own operations do; a const
// database gives const parts.

#include "manipulation/interface/database3.h"

namespace vv {

struct Database3TestAccess {
  template <class Db>
  static auto& metadata_dictionary(Db& db) {
    return db.metadata_dictionary_;
  }
  template <class Db>
  static auto& data_dictionary(Db& db) {
    return db.data_dictionary_;
  }
  template <class Db>
  static auto& grand_table(Db& db) {
    return db.grand_table_;
  }
  template <class Db>
  static auto& schema_tables(Db& db) {
    return db.schema_tables_;
  }
  template <class Db>
  static auto& storage(Db& db) {
    return db.storage_;
  }
  template <class Db>
  static auto& column_definitions_tables(Db& db) {
    return db.column_definitions_tables_;
  }
  template <class Db>
  static auto& unique_constraints_tables(Db& db) {
    return db.unique_constraints_tables_;
  }
  template <class Db>
  static auto& column_hash_mappings(Db& db) {
    return db.column_hash_mappings_;
  }
};

}  // namespace vv
