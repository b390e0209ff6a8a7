// Many rows of typed cells stored at once into a user table.

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>

#include "manipulation/interface/database3.h"
#include "table/storage/run_array.h"
#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"
#include "table/utils/position_sort.h"
#include "table/utils/row_id.h"
#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

[[noreturn]] void refused_after_checks(const ColumnError& error) {
  internal_stop("Rows checked for insertion were refused: " + TableError::from_column(error).variant_form());
}

// The batch's names registered in the metadata dictionary (once), as their
// hashes in the batch's column order.
std::vector<uint64_t> batch_hashes(RwLock<StringDictionary>& dictionary, const Database3::InsertBatch& batch) {
  std::vector<uint64_t> hashes;
  hashes.reserve(batch.columns.size());
  auto names = dictionary.write();
  for (const Database3::BatchColumn& column : batch.columns) hashes.push_back(names->get_or_register(column.name));
  return hashes;
}

// ColumnNotFound for the first hash that is no column of the mapping.
std::expected<void, Database3Error> check_names(const ColumnHashMapping& mapping, const std::vector<uint64_t>& hashes) {
  for (const uint64_t hash : hashes) {
    if (!mapping.contains(hash))
      return std::unexpected(Database3Error::column_not_found("Column hash: " + std::to_string(hash)));
  }
  return {};
}

}  // namespace

std::expected<void, Database3Error> Database3::insert_batch(uint64_t table_id, InsertBatch batch,
                                                            std::vector<uint64_t>* row_ids) {
  if (row_ids) row_ids->clear();
  if (batch.rows == 0) return {};
  const std::vector<uint64_t> hashes = batch_hashes(metadata_dictionary_, batch);
  VV_TRY(found, data_table(table_id));
  {
    auto mappings = column_hash_mappings_.read();
    const ColumnHashMapping* mapping = mappings->find(table_id);
    if (!mapping) return std::unexpected(Database3Error::internal_error("Column hash mappings not found"));
    VV_CHECK(check_names(*mapping, hashes));
  }
  return insert_batch_into(*found, hashes, std::move(batch), row_ids);
}

std::expected<void, Database3Error> Database3::insert_batch(PendingTable& pending, InsertBatch batch,
                                                            std::vector<uint64_t>* row_ids) {
  if (row_ids) row_ids->clear();
  if (batch.rows == 0) return {};
  const std::vector<uint64_t> hashes = batch_hashes(metadata_dictionary_, batch);
  VV_CHECK(check_names(pending.result_.column_hash_mapping, hashes));
  return insert_batch_into(*pending.data_, hashes, std::move(batch), row_ids);
}

std::expected<void, Database3Error> Database3::insert_batch_into(const Table2& table,
                                                                 const std::vector<uint64_t>& hashes, InsertBatch batch,
                                                                 std::vector<uint64_t>* row_ids) {
  if (batch.rows > UINT32_MAX) internal_stop("insert_batch: " + std::to_string(batch.rows) + " rows in one batch");
  // Each column of the table with the cells it receives (none: all Null),
  // in the table's order. A name the mapping knows but the table lacks is
  // passed over, as a single insertion passes it over.
  struct Target {
    Column* column;
    BatchColumn* given;
  };
  std::vector<Target> targets;
  targets.reserve(table.columns().size());
  // Each column id's place in targets, so that a batch of n columns finds
  // its targets in time linear in n.
  FlatHashMap64<size_t> target_of;
  target_of.reserve(table.columns().size());
  table.columns().for_each([&](uint64_t id, const std::shared_ptr<Column>& column) {
    target_of.try_emplace(id, targets.size());
    targets.push_back({column.get(), nullptr});
  });
  for (size_t j = 0; j < batch.columns.size(); ++j) {
    const size_t* target = target_of.find(hashes[j]);
    if (!target) continue;
    Column* const column = targets[*target].column;
    const ColumnType type = column->type();
    if (type != batch.columns[j].type || type == ColumnType::String)
      return std::unexpected(Database3Error::from_table(TableError::from_column(ColumnError::type_mismatch())));
    if (batch.columns[j].size() < batch.rows)
      internal_stop("insert_batch: " + std::to_string(batch.columns[j].size()) + " cells for " +
                    std::to_string(batch.rows) + " rows");
    targets[*target].given = &batch.columns[j];
  }

  const size_t n = batch.rows;
  ScratchVector<uint64_t> ids(n);
  // The room the sorted ids will take lends the draws its room first.
  RunArray<uint64_t> sorted(n);
  // A stop while the ids are drawn leaves those entered so far used, and
  // nothing stored.
  if (!RowId::new_ids(ids, sorted, poll_work)) return std::unexpected(Database3Error::work_stopped());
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

  if (!work_continues(n)) return std::unexpected(Database3Error::work_stopped());
  // The fresh ids are handed to the rows in ascending order: row k takes the
  // k-th smallest, so the cells are already in the columns' row-id order and
  // a scan meets the rows in the order they were given.
  if (!sort_keys_alone_into(ids.data(), n, sorted.data(), poll_work))
    return std::unexpected(Database3Error::work_stopped());
  ids = ScratchVector<uint64_t>();
  if (row_ids) row_ids->assign(sorted.begin(), sorted.end());

  std::vector<Column*> columns;
  std::vector<BatchCells> cells(targets.size());
  columns.reserve(targets.size());
  // Every column's cells are laid out, and its value index sorted, before
  // any column is changed, so that the work limits can stop the batch
  // between two columns with nothing stored.
  for (size_t t = 0; t < targets.size(); ++t) {
    if (!work_continues(n)) return std::unexpected(Database3Error::work_stopped());
    columns.push_back(targets[t].column);
    BatchCells& out = cells[t];
    out.bits.resize(n);
    if (!targets[t].given) {
      out.null_positions.resize(n);
      std::iota(out.null_positions.begin(), out.null_positions.end(), uint32_t{0});
      continue;
    }
    BatchColumn& given = *targets[t].given;
    uint64_t* bits = out.bits.data();
    // A copy of tens of millions of cells polls the work limits between
    // stretches of rows.
    constexpr size_t kPollRows = size_t{1} << 20;
    const bool copied = for_each_batch(n, kPollRows, [&](size_t from, size_t to) {
      if (!given.codes.empty()) {
        const uint32_t* codes = given.codes.data();
        const uint64_t* code_bits = given.code_bits.data();
        for (size_t k = from; k < to; ++k) bits[k] = code_bits[codes[k]];
      } else {
        const uint64_t* source = given.bits.empty() ? given.lent_bits.data() : given.bits.data();
        std::memcpy(bits + from, source + from, (to - from) * sizeof(uint64_t));
      }
    });
    if (!copied) return std::unexpected(Database3Error::work_stopped());
    out.null_positions = std::move(given.null_rows);
    // The codes go on to order the column's value index by code.
    out.codes = std::move(given.codes);
    if (!out.codes.empty()) out.codes.resize(n);
    out.code_bits = std::move(given.code_bits);
    // Stored now: the caller's copy is not needed again.
    given.bits = {};
    given.codes = {};
    given.code_bits = {};
    given.null_rows = {};
  }
  // The ids are fresh, and were probed above where the table may hold one,
  // so the columns skip their own probes.
  if (auto inserted = Column::insert_rows(columns, std::move(sorted), cells, true); !inserted) {
    if (stopped_work()) return std::unexpected(Database3Error::work_stopped());
    refused_after_checks(inserted.error().error);
  }
  return {};
}

}  // namespace vv
