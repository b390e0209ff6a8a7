// Many rows of typed cells stored at once into a user table.

#include <string>
#include <utility>

#include "manipulation/interface/database3.h"
#include "table/storage/sorted_runs.h"
#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"
#include "table/utils/radix_sort.h"
#include "table/utils/row_id.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

[[noreturn]] void refused_after_checks(const ColumnError& error) {
  internal_stop("Rows checked for insertion were refused: " + TableError::from_column(error).variant_form());
}

}  // namespace

std::expected<std::vector<uint64_t>, Database3Error> Database3::insert_batch(uint64_t table_id,
                                                                             const InsertBatch& batch) {
  if (batch.rows == 0) return std::vector<uint64_t>{};
  std::vector<uint64_t> hashes;
  hashes.reserve(batch.columns.size());
  {
    auto dictionary = metadata_dictionary_.write();
    for (const BatchColumn& column : batch.columns) hashes.push_back(dictionary->get_or_register(column.name));
  }
  VV_TRY(found, data_table(table_id));
  const Table2& table = *found;
  {
    auto mappings = column_hash_mappings_.read();
    const ColumnHashMapping* mapping = mappings->find(table_id);
    if (!mapping) return std::unexpected(Database3Error::internal_error("Column hash mappings not found"));
    for (const uint64_t hash : hashes) {
      if (!mapping->contains(hash))
        return std::unexpected(Database3Error::column_not_found("Column hash: " + std::to_string(hash)));
    }
  }

  // Each column of the table with the cells it receives (none: all Null),
  // in the table's order. A name the mapping knows but the table lacks is
  // passed over, as a single insertion passes it over.
  struct Target {
    Column* column;
    const BatchColumn* given;
  };
  std::vector<Target> targets;
  targets.reserve(table.columns().size());
  table.columns().for_each([&](uint64_t, const std::shared_ptr<Column>& column) {
    targets.push_back({column.get(), nullptr});
  });
  for (size_t j = 0; j < batch.columns.size(); ++j) {
    const std::shared_ptr<Column>* column = table.columns().find(hashes[j]);
    if (!column) continue;
    const ColumnType type = (*column)->type();
    if (type != batch.columns[j].type || type == ColumnType::String)
      return std::unexpected(Database3Error::from_table(TableError::from_column(ColumnError::type_mismatch())));
    for (Target& target : targets)
      if (target.column == column->get()) target.given = &batch.columns[j];
  }

  const std::vector<uint64_t> ids = RowId::new_ids(batch.rows);
  // A fresh id can meet a row of the table only when the table holds rows
  // under ids the generator does not know (a restored table's); all columns
  // hold the same rows, so the first one tells.
  if (table.holds_unregistered_ids() && !targets.empty()) {
    for (const uint64_t id : ids) {
      if (auto accepted = targets.front().column->check_insert(id, ColumnValue(Null{})); !accepted)
        return std::unexpected(Database3Error::from_table(TableError::from_column(std::move(accepted.error()))));
    }
  }

  if (!batch.texts.empty()) {
    constexpr size_t kAhead = 8;
    auto dictionary = data_dictionary_.write();
    for (size_t i = 0; i < batch.texts.size(); ++i) {
      if (i + kAhead < batch.texts.size()) dictionary->prefetch(batch.texts[i + kAhead].first);
      dictionary->register_hashed(batch.texts[i].first, batch.texts[i].second);
    }
  }

  // The columns take their cells in ascending row-id order: (row id, row)
  // pairs sorted by id. Every sort lends the same scratch, so that a batch
  // of many rows takes fresh memory for it once; neither lives long enough
  // to be worth huge pages.
  SortedRuns::Pairs scratch(batch.rows);
  SortedRuns::Pairs sorted(batch.rows);
  SortedRuns::take_small_pages(scratch);
  SortedRuns::take_small_pages(sorted);
  for (size_t i = 0; i < batch.rows; ++i) sorted[i] = {ids[i], i};
  radix_sort_by(sorted, scratch, [](const KeyPair& entry) { return entry.key; });
  std::vector<uint64_t> sorted_ids(batch.rows);
  for (size_t k = 0; k < batch.rows; ++k) sorted_ids[k] = sorted[k].key;

  // Every column's cells are prepared before any column is changed, so that
  // the work limits can stop the batch between two columns with nothing
  // stored; storing the prepared cells then costs little.
  std::vector<uint64_t> bits(batch.rows, 0);
  std::vector<uint64_t> null_ids;
  std::vector<uint8_t> is_null;
  std::vector<Column::PreparedNumbers> prepared;
  prepared.reserve(targets.size());
  for (const Target& target : targets) {
    if (!work_continues(batch.rows)) return std::unexpected(Database3Error::internal_error(stopped_work_text()));
    std::span<const uint64_t> nulls = sorted_ids;
    if (target.given) {
      const BatchColumn& given = *target.given;
      null_ids.clear();
      if (given.null_rows.empty()) {
        // Rows in id order are random in row order: their bits are fetched
        // a few rows ahead.
        constexpr size_t kAhead = 16;
        for (size_t k = 0; k < batch.rows; ++k) {
          if (k + kAhead < batch.rows) __builtin_prefetch(&given.bits[sorted[k + kAhead].item]);
          bits[k] = given.bits[sorted[k].item];
        }
      } else {
        is_null.assign(batch.rows, 0);
        for (const uint32_t row : given.null_rows) is_null[row] = 1;
        for (size_t k = 0; k < batch.rows; ++k) {
          const uint64_t row = sorted[k].item;
          bits[k] = given.bits[row];
          if (is_null[row]) null_ids.push_back(sorted[k].key);
        }
      }
      nulls = null_ids;
    }
    auto cells = target.column->prepare_numbers(sorted_ids, bits, nulls, scratch);
    if (!cells) refused_after_checks(cells.error());
    prepared.push_back(std::move(*cells));
  }
  // The ids are fresh, and were probed above where the table may hold one,
  // so the columns skip their own probes.
  for (size_t i = 0; i < targets.size(); ++i)
    if (auto stored = targets[i].column->store_prepared(std::move(prepared[i]), true); !stored)
      refused_after_checks(stored.error());
  return ids;
}

}  // namespace vv
