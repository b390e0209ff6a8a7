/*
 * Builds Database3 objects and gives its name-hash and dictionary operations. A new database
 * starts with a grand table of three empty UInt64 catalog columns and no schemas; with_config
 * picks a memory or a disk backend. Each dictionary call takes that dictionary's lock for just the
 * one call.
 */
#include "manipulation/interface/database3.h"

#include <initializer_list>

#include "manipulation/interface/catalog_columns.h"
#include "table/utils/internal_stop.h"
#include "table/utils/name_hash.h"

namespace vv {
namespace {

// The three columns take the catalog's fixed column ids; add_column returning false for one (an id
// given twice) goes to internal_stop.
std::shared_ptr<Table2> empty_grand_table() {
  auto table = std::make_shared<Table2>();
  for (uint64_t id : {catalog::kSchemaRowId, catalog::kSchemaNameHash, catalog::kSchemaTableRef}) {
    if (!table->add_column(id, Column::new_uint64())) internal_stop("grand table columns clash");
  }
  return table;
}

}  // namespace

Database3::Database3(Passkey, StorageBackend backend)
    : grand_table_(empty_grand_table()), storage_(std::move(backend)) {}

std::expected<std::shared_ptr<Database3>, Database3Error> Database3::with_config(StorageConfig config) {
  // Without the disk flag the database is memory-mode, which cannot fail.
  if (!config.disk) return std::make_shared<Database3>(Passkey{}, MemoryBackend{});
  auto disk = create_disk_backend(std::move(config));
  // A failed disk backend becomes an InternalError carrying the StorageError's variant form.
  if (!disk)
    return std::unexpected(Database3Error::internal_error("Failed to create storage: " + disk.error().variant_form()));
  return std::make_shared<Database3>(Passkey{}, std::move(*disk));
}

std::shared_ptr<Database3> Database3::new_database() { return std::make_shared<Database3>(Passkey{}, MemoryBackend{}); }

std::string Database3::storage_info() const {
  auto storage = storage_.read();
  return storage->info();
}

uint64_t Database3::hash_static(std::string_view text) { return name_hash(text); }

uint64_t Database3::hash_and_register_metadata(std::string_view text) {
  return metadata_dictionary_.write()->get_or_register(text);
}

uint64_t Database3::hash_and_register_data(std::string_view text) {
  return data_dictionary_.write()->get_or_register(text);
}

std::optional<std::string> Database3::get_metadata_string(uint64_t key) const {
  auto dictionary = metadata_dictionary_.read();
  const std::optional<std::string_view> text = dictionary->find(key);
  if (!text) return std::nullopt;
  // The text is copied while the read guard still lives, because the view points into the
  // dictionary.
  return std::string(*text);
}

std::optional<std::string> Database3::get_data_string(uint64_t key) const {
  auto dictionary = data_dictionary_.read();
  const std::optional<std::string_view> text = dictionary->find(key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace vv
