#pragma once
// The column ids of the catalog tables: each is the name hash of the
// column's name, written out so that hot catalog paths need not hash them.
// Part of the saved format.

#include <cstdint>

namespace vv::catalog {

// Grand table: one row per schema.
inline constexpr uint64_t kSchemaRowId = 0x9f49ba7498fb8fb0;     // "schema_row_id"
inline constexpr uint64_t kSchemaNameHash = 0x5189174c951477f0;  // "schema_name_hash"
inline constexpr uint64_t kSchemaTableRef = 0x9801dadde38af3ee;  // "schema_table_ref"

// Schema table: one row per table of the schema.
inline constexpr uint64_t kTableRowId = 0xe8b420e2a68be3d0;      // "table_row_id"
inline constexpr uint64_t kTableNameHash = 0x861fb79023b20e54;   // "table_name_hash"
inline constexpr uint64_t kMotherTableRef = 0xe98fff140b6338f6;  // "mother_table_ref"

// Unique constraints table: created empty, never filled.
inline constexpr uint64_t kConstraintId = 0x5f5fbbc7e59b2ddd;  // "constraint_id"

// Column definitions table: one row per column; its first column shares
// "column_row_id" with the unique constraints table's second.
inline constexpr uint64_t kColumnRowId = 0x5bcdf94416d0b353;     // "column_row_id"
inline constexpr uint64_t kColumnNameHash = 0xe8c51cebceaf2e7b;  // "column_name_hash"
inline constexpr uint64_t kColumnTypeHash = 0xc0049424085acaea;  // "column_type_hash"
inline constexpr uint64_t kNullable = 0xea7c4991048f1c99;        // "nullable"
inline constexpr uint64_t kDefaultValue = 0x3e61188a9fc1ab44;    // "default_value"

}  // namespace vv::catalog
