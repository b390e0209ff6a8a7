// Rows inserted by column position into a table prepared once: the per-row
// half of insertion by names.

#include <algorithm>
#include <vector>

#include "manipulation/interface/database3.h"
#include "table/utils/error_propagation.h"
#include "table/utils/name_hash.h"
#include "table/utils/row_id.h"

namespace vv {

// Looks the data table up once, so that insert_prepared does not repeat the lookup for each row.
// The PreparedTable keeps only table.get(), not the owning handle.
std::expected<Database3::PreparedTable, Database3Error> Database3::prepare_insert(uint64_t table_id) const {
  VV_TRY(table, data_table(table_id));
  return PreparedTable{table_id, table.get()};
}

std::expected<size_t, Database3Error> Database3::prepared_slot(const PreparedTable& prepared, std::string_view name) {
  // The name is registered in the metadata dictionary even when the column then turns out to be
  // missing.
  const uint64_t hash = hash_and_register_metadata(name);
  {
    auto mappings = column_hash_mappings_.read();
    const ColumnHashMapping* mapping = mappings->find(prepared.table_id);
    if (!mapping) return std::unexpected(Database3Error::internal_error("Column hash mappings not found"));
    if (!mapping->contains(hash))
      return std::unexpected(Database3Error::column_not_found("Column hash: " + std::to_string(hash)));
  }
  const std::vector<uint64_t>& ids = prepared.table->column_ids_in_order();
  const auto found = std::find(ids.begin(), ids.end(), hash);
  // A name that is in the mapping but not among the table's column ids maps to kIgnoredSlot. For
  // example, ids {7, 9, 4} and a name hashing to 9 give slot 1.
  return found == ids.end() ? kIgnoredSlot : static_cast<size_t>(found - ids.begin());
}

std::expected<uint64_t, Database3Error> Database3::insert_prepared(const PreparedTable& prepared,
                                                                   std::span<SlotValue> values) {
  const auto is_text = [](const SlotValue& value) { return value.value.kind() == ColumnValue::Kind::String; };
  // Text values are replaced in place by their hashes, and each text is registered in the data
  // dictionary. Rows with no text never take the dictionary's write lock.
  if (std::any_of(values.begin(), values.end(), is_text)) {
    constexpr size_t kFew = 16;
    uint64_t few[kFew];
    std::vector<uint64_t> many;
    uint64_t* text_hashes = few;
    // Up to 16 values use the stack array; more than that use the vector.
    if (values.size() > kFew) {
      many.resize(values.size());
      text_hashes = many.data();
    }
    for (size_t i = 0; i < values.size(); ++i)
      if (const std::string* text = std::get_if<std::string>(&values[i].value)) text_hashes[i] = name_hash(*text);
    // Hashes are computed before the write lock is taken, so the lock covers only prefetching and
    // registration.
    auto dictionary = data_dictionary_.write();
    for (size_t i = 0; i < values.size(); ++i)
      if (is_text(values[i])) dictionary->prefetch(text_hashes[i]);
    for (size_t i = 0; i < values.size(); ++i) {
      ColumnValue& value = values[i].value;
      if (const std::string* text = std::get_if<std::string>(&value)) {
        dictionary->register_hashed(text_hashes[i], *text);
        value = text_hashes[i];
      }
    }
  }

  const size_t count = prepared.table->column_ids_in_order().size();
  constexpr size_t kFewColumns = 16;
  ColumnValue* few[kFewColumns] = {};
  std::vector<ColumnValue*> many;
  ColumnValue** cells = few;
  if (count > kFewColumns) {
    many.assign(count, nullptr);
    cells = many.data();
  }
  // A value whose slot is not below count is dropped, and a column that no value names keeps a
  // null cell pointer.
  for (SlotValue& value : values)
    if (value.slot < count) cells[value.slot] = &value.value;
  // Rows inserted one per call take their ids from the thread's reserve,
  // drawn many at a time.
  const uint64_t row_id = RowId::reserved_id().value;
  // A failed insert is wrapped by from_table as an InternalError.
  if (auto stored = prepared.table->insert_fresh_cells(row_id, std::span<ColumnValue* const>(cells, count)); !stored)
    return std::unexpected(Database3Error::from_table(stored.error()));
  return row_id;
}

}  // namespace vv
