#pragma once
// The two small Parquet formats of the saved database directory, written and
// read at the column level:
//
// - the string map file: message "hashmap_u64_string" with the REQUIRED
//   columns "key" (INT64) and "value" (BYTE_ARRAY, String), one row per entry;
// - the nested map file: message "nested_hashmap" with the REQUIRED INT64
//   columns "outer_key", "inner_key", "inner_value", one row per inner entry
//   (an outer key whose inner map is empty writes no row).
//
// Unsigned keys and values are stored as the signed INT64 of the same bits.
// Rows come in ascending unsigned order (of the key, or of the triple), all in
// one row group; a file without rows has no row group. Every column chunk is
// Snappy-compressed; the footer carries the caller's key-value list unchanged.
//
// The readers take column 0 (and 1, 2) of every row group by position, not by
// name. A key met again replaces the earlier entry. A row group whose columns
// are missing, repeated, hold nulls, or hold fewer or more values than the row
// group's row count is refused: no entry is dropped or invented (OPTIONAL
// columns without nulls read like REQUIRED ones). Columns are read in bounded
// batches, so a forged row count allocates nothing by itself.
//
// The functions keep no state and take no lock; the caller guards the maps.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manipulation/utils/string_dictionary.h"
#include "table/utils/file_descriptor.h"
#include "table/utils/flat_hash.h"
#include "table/utils/work_limits.h"

namespace vv {

struct ParquetNativeError {
  enum class Kind { Parquet, Io, Serialization, Deserialization };

  Kind kind;
  // Parquet: the Parquet library's text; Io: the system's text of the error;
  // Serialization, Deserialization: our own text.
  std::string text;

  static ParquetNativeError parquet(std::string text) { return {Kind::Parquet, std::move(text)}; }
  // Work its limits stopped (work_limits.h): the stop's text.
  static ParquetNativeError work_stopped() { return parquet(stopped_work_text()); }
  static ParquetNativeError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ParquetNativeError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static ParquetNativeError deserialization(std::string text) { return {Kind::Deserialization, std::move(text)}; }

  // "Parquet error: ...", "IO error: ...", "Serialization error: ...",
  // "Deserialization error: ...".
  std::string display() const;
  // Parquet("..."), Io("..."), Serialization("..."), Deserialization("...").
  std::string variant_form() const;

  friend bool operator==(const ParquetNativeError&, const ParquetNativeError&) = default;
};

// One entry of a Parquet footer's key-value list.
struct KeyValueEntry {
  std::string key;
  std::optional<std::string> value;

  friend bool operator==(const KeyValueEntry&, const KeyValueEntry&) = default;
};

// The footer's key-value list in file order; absent when the footer has none.
using KeyValueMetadata = std::optional<std::vector<KeyValueEntry>>;

using U64StringMap = FlatHashMap64<std::string>;
using NestedU64Map = FlatHashMap64<FlatHashMap64<uint64_t>>;

// Creates (mode 0666 less the umask) or truncates the file at path and writes
// the string map file. A failure to open the file is Io; the Parquet
// library's failures are Parquet. The Parquet library stores no footer entry
// without a value, so such an entry is refused (Serialization) before the file
// is touched, as is a text longer than a Parquet byte array can hold. A write
// that fails after opening leaves a partial file behind.
std::expected<void, ParquetNativeError> save_u64_string_hashmap(const std::filesystem::path& path,
                                                                const U64StringMap& map,
                                                                KeyValueMetadata key_value_metadata);
// The same for the entries (key, text) of a map, distinct keys in any order;
// the texts must stay valid during the call.
std::expected<void, ParquetNativeError> save_u64_string_entries(
    const std::filesystem::path& path, std::vector<std::pair<uint64_t, std::string_view>> entries,
    KeyValueMetadata key_value_metadata);

// Reads a string map file. Invalid UTF-8 in a text is replaced by U+FFFD per
// maximal ill-formed subsequence. Footer entries always come back with a
// value (the library reads an absent value as empty).
std::expected<std::pair<U64StringMap, KeyValueMetadata>, ParquetNativeError> load_u64_string_hashmap(
    const std::filesystem::path& path);
// The same from a file opened by the caller (taken over and closed).
std::expected<std::pair<U64StringMap, KeyValueMetadata>, ParquetNativeError> load_u64_string_hashmap(UniqueFd fd);

// The same straight into a dictionary, each text stored once: a key met
// again replaces the earlier text there too.
std::expected<std::pair<StringDictionary, KeyValueMetadata>, ParquetNativeError> load_string_dictionary(UniqueFd fd);

// The footer's key-value list of a Parquet file opened by the caller (taken
// over and closed), without reading its rows: Parquet for a file that is
// not Parquet.
std::expected<KeyValueMetadata, ParquetNativeError> read_footer(UniqueFd fd);

// As save_u64_string_hashmap, for the nested map file.
std::expected<void, ParquetNativeError> save_nested_u64_hashmap(const std::filesystem::path& path,
                                                                const NestedU64Map& map,
                                                                KeyValueMetadata key_value_metadata);

// Reads a nested map file. An outer key appears in the result only with the
// inner entries its rows give it.
std::expected<std::pair<NestedU64Map, KeyValueMetadata>, ParquetNativeError> load_nested_u64_hashmap(
    const std::filesystem::path& path);
// The same from a file opened by the caller (taken over and closed).
std::expected<std::pair<NestedU64Map, KeyValueMetadata>, ParquetNativeError> load_nested_u64_hashmap(UniqueFd fd);

}  // namespace vv
