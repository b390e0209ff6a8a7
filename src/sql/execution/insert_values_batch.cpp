/*
 * Builds one column-wise batch from a scanned INSERT ... VALUES statement and inserts it with a
 * single insert_batch call. It binds the table, picks the target columns, maps each catalog type
 * to a storage type, then walks the cells row by row. Each cell's value goes to its column as
 * bits, a Null as a row index, and a text as its hash plus a (hash, text) entry. Every check
 * returns nullopt before insert_batch is reached.
 */
#include "sql/execution/insert_values_batch.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manipulation/interface/catalog_type.h"
#include "sql/execution/catalog_statements.h"
#include "sql/planner/bound_table.h"
#include "table/utils/name_hash.h"

namespace vv {
// Returns the number of rows inserted, or nullopt on any of these: an unbound table, an unknown or
// repeated column, a width mismatch, too many rows, an unstorable type, an unfit literal, or a
// failed batch insert.
std::optional<uint64_t> insert_values_batch(Database3& db, const ScannedInsert& scanned) {
  const auto [schema, table] = catalog_table_reference(scanned.table_name);
  const auto bound = bind_table(db, schema, table);
  if (!bound) return std::nullopt;

  // The target columns: the statement's list, each named once and present,
  // or every column in declaration order.
  std::vector<const BoundColumn*> named;
  if (scanned.columns.empty()) {
    for (const BoundColumn& column : (*bound)->columns) named.push_back(&column);
  } else {
    for (const std::string_view name : scanned.columns) {
      const BoundColumn* column = (*bound)->find(name);
      if (!column || std::find(named.begin(), named.end(), column) != named.end()) return std::nullopt;
      named.push_back(column);
    }
  }
  const size_t width = named.size();
  // Capping rows at UINT32_MAX lets every row index fit the uint32_t entries of null_rows.
  if (scanned.width != width || scanned.rows > UINT32_MAX) return std::nullopt;

  Database3::InsertBatch batch;
  batch.rows = scanned.rows;
  batch.columns.resize(width);
  // The catalog type of each target: INT64 takes integers; UINT64 integers
  // and texts by their hashes; FLOAT64 numbers as doubles; STRING texts by
  // their hashes.
  std::vector<CatalogType> targets(width);
  for (size_t j = 0; j < width; ++j) {
    targets[j] = named[j]->type;
    const std::optional<ColumnType> stored = storage_type(targets[j]);
    if (!stored) return std::nullopt;
    batch.columns[j].name = named[j]->name;
    batch.columns[j].type = *stored;
    batch.columns[j].bits.resize(scanned.rows);
  }

  // Texts with doubled quotes, undoubled; a deque keeps their places.
  std::deque<std::string> undoubled;
  // Cells are row-major, so the pointer steps once per cell. For example, with width 3, row 1
  // column 2 is cell 5.
  const ScannedLiteral* cell = scanned.cells.data();
  for (size_t i = 0; i < scanned.rows; ++i) {
    for (size_t j = 0; j < width; ++j, ++cell) {
      Database3::BatchColumn& column = batch.columns[j];
      switch (cell->kind) {
        // A Null keeps bits[i] at its resized zero; only null_rows records it.
        case ScannedLiteral::Kind::Null: column.null_rows.push_back(static_cast<uint32_t>(i)); break;
        case ScannedLiteral::Kind::Number: {
          const std::optional<uint64_t> bits = number_bits_for_column(cell->text, targets[j]);
          if (!bits) return std::nullopt;
          column.bits[i] = *bits;
          break;
        }
        case ScannedLiteral::Kind::String: {
          // A text literal is rejected unless its target is STRING or UINT64.
          if (targets[j] != CatalogType::String && targets[j] != CatalogType::UInt64) return std::nullopt;
          const std::string_view text =
              cell->doubled_quotes ? std::string_view(undoubled.emplace_back(undouble_quotes(cell->text))) : cell->text;
          const uint64_t hash = name_hash(text);
          column.bits[i] = hash;
          batch.texts.emplace_back(hash, text);
          break;
        }
      }
    }
  }

  if (!db.insert_batch((*bound)->table_id, std::move(batch))) return std::nullopt;
  return scanned.rows;
}

}  // namespace vv
