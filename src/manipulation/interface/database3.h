#pragma once
// Database3: the whole database. Its catalog of schemas, tables and column
// definitions is kept in tables of its own whose cells are name hashes and
// ids; names and "STRING" values are stored as their name hash, the texts
// once each in two dictionaries (metadata: schema, table, column and type
// names; data: text values). The data of each user table is a Table2
// registered in the storage manager under the table id.
//
// Catalog tables, all of UInt64 columns whose ids are the name hashes of
// their names (catalog_columns.h):
//   grand table (field): one row per schema:
//     schema_row_id = schema id, schema_name_hash, schema_table_ref = schema id;
//   schema table (schema tables map, by schema id): one row per table:
//     table_row_id = table id, table_name_hash, mother_table_ref = table id;
//   unique constraints table (by schema id): constraint_id, column_row_id;
//     created empty, never filled;
//   column definitions table (by table id): one row per column:
//     column_row_id = column_name_hash = name hash of the column name,
//     column_type_hash (name hash of "INT64", "UINT64", "FLOAT64" or
//     "STRING"), nullable (1 or 0), default_value (always 0).
// Per table besides: its data table (one column per definition, id = name
// hash of the column name; Int64 for "INT64", Float64 for "FLOAT64", UInt64
// for "UINT64" and "STRING") and its column hash mapping (column-name hash
// -> column id, the same hash), which decides what names are its columns.
//
// A table's column-definition rows get ascending row ids along the
// declaration, so listings in ascending row-id order follow it.
//
// Locks. Every field that changes after construction has its own
// reader-writer lock; the grand table is changed only through its columns'
// own locks. Operations hold one lock at a time and only around a map
// access, except in these nestings (outer first): the database's lock on the
// storage manager, then the manager's own; listing schemas and checking the
// catalog hold the metadata dictionary, then read catalog tables' columns;
// saving holds the storage manager while it reads a data table's mapping,
// definitions and the metadata dictionary. The catalog
// memo's lock is taken alone, like the others. No lock of the database is
// held while a data table is read or written, except the data dictionary's
// read lock inside cells locks held for reading (data_texts.h). A lock poisoned by an internal stop
// (thrown while it was held for writing) stops every later operation that
// takes it, except the operations whose errors begin "Failed to read ",
// which report it as that value.
//
// The guarded parts are reached only through the operations below: readers
// of many data texts take a DataTexts (data_texts.h), whose header states
// its lock rule; saving and restoring read and fill the parts themselves.
// Tests and benchmarks reach the parts through Database3TestAccess
// (tests/cpp/database3_test_access.h).
//
// Shared by reference count (std::shared_ptr) between its users; there is no
// close: a disk database's storage file is closed when the object goes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "manipulation/interface/catalog_check.h"
#include "manipulation/interface/catalog_memo.h"
#include "manipulation/interface/data_texts.h"
#include "manipulation/interface/database3_error.h"
#include "manipulation/interface/database_save.h"
#include "manipulation/utils/storage.h"
#include "manipulation/utils/string_dictionary.h"
#include "table/storage/table2.h"
#include "table/utils/datatypes.h"
#include "table/utils/flat_hash.h"
#include "table/utils/sync.h"
#include "view/operations/search_condition.h"
#include "view/operations/search_result.h"
#include "view/operations/unified_search.h"
#include "view/operations/unified_set_ops.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv {

// One column of a table to create.
struct ColumnDefinition {
  std::string name;
  // A catalog type name, exactly "INT64", "UINT64", "FLOAT64" or "STRING".
  std::string data_type;
  // Accepted and ignored: the catalog stores 0 and no row is ever filled
  // with it.
  std::optional<ColumnValue> default_value = std::nullopt;
  // Stored in the catalog, not enforced.
  bool nullable = true;
};

// Column-name hash -> column id (the same hash).
using ColumnHashMapping = FlatHashMap64<uint64_t>;

struct CreateTableResult {
  ColumnHashMapping column_hash_mapping;                    // a copy of the table's mapping
  std::unordered_map<std::string, uint64_t> column_hashes;  // column name -> its name hash
  uint64_t table_id = 0;
};

// A value for the column of that name.
using NamedValue = std::pair<std::string, ColumnValue>;

class Database3 {
  struct Passkey {};

 public:
  using SharedTable = std::shared_ptr<Table2>;
  // By schema id or table id.
  using TableMap = FlatHashMap64<SharedTable>;
  // By table id.
  using ColumnHashMappings = FlatHashMap64<ColumnHashMapping>;

  // ---- Construction ----

  // A new, empty database. Disk mode creates (or reuses an empty or own),
  // sizes and marks the storage file (create_disk_backend); its failure is
  // InternalError("Failed to create storage: " + the StorageError's variant
  // form). Memory mode never fails.
  static std::expected<std::shared_ptr<Database3>, Database3Error> with_config(StorageConfig config);
  // A new, empty memory-mode database.
  static std::shared_ptr<Database3> new_database();

  Database3(Passkey, StorageBackend backend);
  Database3(const Database3&) = delete;
  Database3& operator=(const Database3&) = delete;

  // "Memory storage: <n> tables" or "Disk storage: <n> tables, <g>GB at
  // "<path>"" (StorageManager::info).
  std::string storage_info() const;

  // ---- Names and dictionaries ----

  // The name hash; registers nothing.
  static uint64_t hash_static(std::string_view text);
  // The name hash, after registering the text in the metadata (data)
  // dictionary under its write lock; a hash already present keeps its text.
  uint64_t hash_and_register_metadata(std::string_view text);
  uint64_t hash_and_register_data(std::string_view text);
  // A copy of the text registered under the key, or none.
  std::optional<std::string> get_metadata_string(uint64_t key) const;
  std::optional<std::string> get_data_string(uint64_t key) const;
  // The data dictionary's texts under one hold of its read lock, which
  // lasts as long as the reader; a poisoned lock stops the call.
  DataTexts read_data_texts() const { return DataTexts(data_dictionary_.read()); }

  // ---- Catalog ----
  // Every user-given name is registered in the metadata dictionary, also
  // when the lookup then misses. Errors that carry a schema and a table name
  // hold "schema.table" exactly as passed. "... column not found",
  // "Schema table not found" and "Column operation failed: ..." internal
  // errors arise only from a damaged catalog.

  // The schema's id (registered as used). SchemaNotFound(name).
  std::expected<uint64_t, Database3Error> find_schema(std::string_view schema);
  // (schema id, table id), both registered as used. find_schema's errors;
  // TableNotFound("schema.table").
  std::expected<std::pair<uint64_t, uint64_t>, Database3Error> find_table(std::string_view schema,
                                                                          std::string_view table);
  // The new schema's id: a grand-table row, an empty schema table and an
  // empty unique constraints table. SchemaAlreadyExists(name).
  std::expected<uint64_t, Database3Error> create_schema(std::string_view schema);
  // A new table with its column definitions, data table and column hash
  // mapping. find_schema's errors; TableAlreadyExists("schema.table");
  // InvalidColumnType(type text); InternalError("Failed to add column '<name>'
  // to data table") for a name given twice. A failure leaves the catalog as
  // it was (only names registered and ids drawn remain).
  std::expected<CreateTableResult, Database3Error> create_table(std::string_view schema, std::string_view table,
                                                                std::vector<ColumnDefinition> definitions);
  // create_table in two steps, for a caller that fills the table before
  // anyone may see it (from_pandas): prepare_table makes the table with its
  // definitions, data table and mapping, all held by the PendingTable and by
  // nothing of the catalog; insert_batch(PendingTable&, ...) fills it;
  // publish_table enters it into the catalog whole. A pending table that is
  // dropped unpublished leaves nothing behind but the names registered and
  // the ids drawn. prepare_table has create_table's errors (its stop
  // included); publish_table's only refusal is TableAlreadyExists, for a
  // table of that name made meanwhile.
  class PendingTable {
   public:
    uint64_t table_id() const { return result_.table_id; }

   private:
    friend class Database3;
    std::string schema_;
    std::string table_;
    uint64_t schema_id_ = 0;
    uint64_t table_hash_ = 0;
    SharedTable data_;
    SharedTable definitions_;
    CreateTableResult result_;
  };
  std::expected<PendingTable, Database3Error> prepare_table(std::string_view schema, std::string_view table,
                                                            std::vector<ColumnDefinition> definitions);
  std::expected<CreateTableResult, Database3Error> publish_table(PendingTable pending);
  // The data table under the id. TableNotFound("Table with ID RowId(<id>)
  // not found").
  std::expected<SharedTable, Database3Error> get_table(uint64_t table_id) const;
  // The schema names in ascending order of their grand-table rows (random
  // ids, so not in creation order); hashes without text are passed over.
  std::vector<std::string> list_schemas() const;
  // (column name, catalog type name) in declaration order.
  // TableNotFound("Column definitions table not found"); DictionaryError
  // ("Column name hash <h> not found", "Column type hash <h> not found").
  std::expected<std::vector<std::pair<std::string, std::string>>, Database3Error> get_table_column_info(
      uint64_t table_id) const;
  // The same list, shared rather than copied (it is never changed), with
  // the same errors.
  std::expected<std::shared_ptr<const std::vector<std::pair<std::string, std::string>>>, Database3Error> table_columns(
      uint64_t table_id) const;
  // The table names of the schema, sorted by bytes; a hash without text is
  // named "table_<hash>". find_schema's errors; SchemaNotFound(name) for a
  // schema without a schema table; InternalError("Failed to read schema
  // tables", "Failed to read metadata dictionary") for a poisoned lock,
  // InternalError("Schema table table_name_hash column not found").
  std::expected<std::vector<std::string>, Database3Error> list_tables(std::string_view schema);
  // Every fault of the database as a whole (catalog_check.h): the
  // catalog's own, then its data tables' and column hash mappings' against
  // it, one text each in the checks' order; what a restore refuses a save
  // for. Each part is read under its own lock in turn, and no column lock
  // is taken while the data dictionary's is held; a poisoned one is
  // InternalError("Failed to read <part>: poisoned lock: ..."). The
  // thread's work limits stop it (table/utils/work_limits.h).
  std::expected<std::vector<std::string>, Database3Error> integrity_issues() const;

  // ---- Rows by column names ----
  // A "STRING" value is given as String and stored as UInt64(name hash),
  // the text registered in the data dictionary; a UInt64 given for it is
  // stored as it is. Unknown names are ColumnNotFound("Column hash: <hash in
  // decimal>"). Names and texts registered before a failure stay registered.

  // find_table, then insert_by_names.
  std::expected<uint64_t, Database3Error> insert_into_table(std::string_view schema, std::string_view table,
                                                            std::vector<NamedValue> values);
  // Inserts one row under a fresh row id and returns it. Columns not named
  // get Null; a name given twice keeps its last value. A value that does not
  // fit its column (after the text conversion) refuses the whole row,
  // leaving no cell: InternalError("Table operation failed:
  // ColumnError(TypeMismatch)"). InternalError("Data table not found",
  // "Column hash mappings not found").
  std::expected<uint64_t, Database3Error> insert_by_names(uint64_t table_id, std::vector<NamedValue> values);

  // insert_by_names split in two, for callers that insert row after row into
  // one table (database3_prepared_insert.cpp): what depends only on the table
  // and the names (registering the names, finding the data table, checking
  // the names against the mapping) is done once, by prepare_insert and
  // prepared_slot, and insert_prepared does the rest of each row. A prepared
  // table stays right as long as this database lives, and no longer: it
  // holds the data table without owning it (so that a cached one does not
  // keep a replaced database's rows in memory). Tables are never dropped,
  // their columns never change, and a name once registered stays registered.
  struct PreparedTable {
    uint64_t table_id = 0;
    Table2* table = nullptr;
  };
  // The data table under the id, else InternalError("Data table not found").
  std::expected<PreparedTable, Database3Error> prepare_insert(uint64_t table_id) const;
  // A column position of the prepared table (Table2::column_ids_in_order),
  // or kIgnoredSlot for a name the mapping knows but the data table lacks,
  // whose value insert_by_names would drop. Registers the name as
  // insert_by_names does. InternalError("Column hash mappings not found");
  // ColumnNotFound("Column hash: <hash>") for a name that is not a column.
  static constexpr size_t kIgnoredSlot = SIZE_MAX;
  std::expected<size_t, Database3Error> prepared_slot(const PreparedTable& prepared, std::string_view name);
  // A value for the column at that position (from prepared_slot).
  struct SlotValue {
    size_t slot = kIgnoredSlot;
    ColumnValue value;
  };
  // insert_by_names(prepared.table_id, values) with each name replaced by
  // its slot: the texts registered in order, a position given twice keeping
  // its last value, the row stored under a fresh id (from the thread's
  // reserve, RowId::reserved_id) with Null in the columns not given, the
  // same result and errors. The values are moved out.
  std::expected<uint64_t, Database3Error> insert_prepared(const PreparedTable& prepared, std::span<SlotValue> values);
  // One row per selected row id, ascending; in each the cells of the asked
  // names in their order (a name may repeat). With both a filter column and a
  // filter value, the rows whose cell equals the value (a String value
  // compared as its name hash, a Float64 zero finding 0.0 and -0.0 cells
  // alike, Null selecting null cells); otherwise every
  // row. A cell the column lacks or a null cell is Null; a UInt64 cell that
  // is a key of the data dictionary comes back as String with its text.
  // InvalidOperation for no names; ColumnNotFound; InternalError("Table
  // operation failed: ...") when the filter value does not fit its column.
  // Without rows the asked names are not checked.
  std::expected<std::vector<std::vector<ColumnValue>>, Database3Error> select_by_names(
      uint64_t table_id, const std::vector<std::string>& names, const std::optional<std::string>& filter_column,
      const std::optional<ColumnValue>& filter_value);
  // The cells select_by_names gives without a filter, column by column and
  // by type rather than one value per cell, for readers that fill typed
  // arrays: one ColumnCells per asked name, in the asked order, each over
  // every row in ascending row-id order. The same errors.
  struct ColumnCells {
    ColumnType type = ColumnType::Int64;
    // Per row: the stored bits (Column::read_bits), meaningful when the row
    // is present and neither Null nor a text.
    std::vector<uint64_t> bits;
    // Per row: 0 a value, 1 Null or a row the column lacks.
    std::vector<uint8_t> null;
    // The texts the column's cells come back as: of a String column, every
    // cell; of a UInt64 column, the cells that are keys of the data
    // dictionary. Each distinct text once; text_at[i] is 1 + its position
    // for row i, 0 when row i is no text (text_at is empty when no row is).
    std::vector<std::string> texts;
    std::vector<uint32_t> text_at;

    size_t size() const { return bits.size(); }
    // Row i's cell as select_by_names gives it.
    ColumnValue value(size_t i) const;
  };
  std::expected<std::vector<ColumnCells>, Database3Error> select_columns_by_names(
      uint64_t table_id, const std::vector<std::string>& names);

  // Rows already in their stored form, for callers that have checked every
  // cell against its column (the SQL INSERT of plain literals, from_pandas).
  // One BatchColumn per named column: cells()[i] is row i's cell as the
  // column stores it (an Int64's two's-complement bits, a Float64's IEEE
  // bits, a UInt64, the name hash of a text given for a "STRING" or "UINT64"
  // column), unless i is one of null_rows (ascending), whose bits are not
  // looked at; `type` is the data table's variant the bits are of. The bits
  // are held in one of three forms: in `bits`; lent in `lent_bits`, which
  // the caller keeps alive and unchanged during the call; or coded, row i's
  // bits being code_bits[codes[i]] (a column of few distinct values, such
  // as texts by their hashes).
  struct BatchColumn {
    std::string_view name;
    ColumnType type = ColumnType::Int64;
    std::vector<uint64_t> bits;
    std::vector<uint32_t> null_rows;
    std::span<const uint64_t> lent_bits;
    std::vector<uint32_t> codes;
    std::vector<uint64_t> code_bits;

    // How many rows the cells cover.
    size_t size() const { return !codes.empty() ? codes.size() : !bits.empty() ? bits.size() : lent_bits.size(); }
  };
  struct InsertBatch {
    size_t rows = 0;
    // Distinct names; the table's other columns receive Null.
    std::vector<BatchColumn> columns;
    // (name hash, text) of the texts whose hashes the cells hold, in the
    // order one insertion after another meets them (row, then column), so
    // that the dictionary keeps the same text where two share a hash.
    std::vector<std::pair<uint64_t, std::string_view>> texts;
  };
  // Stores the batch as insert_by_names would store its rows one after another
  // when it accepts all of them: the names registered (once), the texts
  // registered, one fresh id drawn per row, the ids handed to the rows in
  // ascending order (row k takes the k-th smallest, so a scan meets the rows
  // in the order given); with `row_ids`, the ids come back there in row order. It holds each lock once: the metadata
  // dictionary, the storage manager, the column hash mappings, the data
  // dictionary, the id set, and the cells locks of the table's columns together
  // for one bulk insertion (Column::insert_rows), so the table's indexes are
  // complete when it returns and its columns keep sharing their row ids. A
  // column's held bits are freed as soon as they are stored. The thread's work
  // limits (table/utils/work_limits.h), polled once the ids are drawn and the
  // texts registered, before each column's cells are laid out and before each
  // value index is sorted, stop it as InternalError with the stop's text,
  // nothing stored (its texts registered and its ids drawn stay so). Refused
  // with nothing stored and no text registered: a name that is no column of the
  // table (ColumnNotFound), a type other than its column's or a column that does
  // not take numbers (InternalError "Table operation failed:
  // ColumnError(TypeMismatch)"), the errors of data_table and
  // column_hash_mapping; and, with the ids drawn staying used, a fresh id that a
  // row of the table already holds (a restored table's rows carry ids the
  // generator does not know), InternalError "Table operation failed:
  // ColumnError(DuplicateRowId)". The caller keeps the texts' storage alive
  // during the call.
  std::expected<void, Database3Error> insert_batch(uint64_t table_id, InsertBatch batch,
                                                   std::vector<uint64_t>* row_ids = nullptr);
  // The same into a pending table, which holds its own data table and
  // mapping (no lock of the database guards them).
  std::expected<void, Database3Error> insert_batch(PendingTable& pending, InsertBatch batch,
                                                   std::vector<uint64_t>* row_ids = nullptr);

  // ---- Searches ----

  // The same tree with every String literal of a comparison, a Range bound
  // or an In/NotIn list replaced by UInt64(its name hash), the text
  // registered in the data dictionary, left to right; the patterns of the
  // text tests stay text. Conditions on "STRING" columns then compare hashes
  // with hashes.
  UnifiedSearchCondition normalize_search_condition(UnifiedSearchCondition condition);

  // The rows of the data table that satisfy the condition (every row
  // without one; the condition normalized first), copied into a new virtual
  // table with one column per asked column id (every column of the data
  // table, in its column map's order, when none is asked), each under a
  // fresh result id; the result's column_ids follow the asked order.
  // InternalError("Data table not found"), InternalError("Search failed: " +
  // the UnifiedSearchError's variant form), e.g. for an asked id that is not
  // a column.
  std::expected<SearchResultWithTable, Database3Error> select_advanced(uint64_t table_id,
                                                                       std::vector<uint64_t> column_ids,
                                                                       std::optional<UnifiedSearchCondition> condition);
  // The rows select_advanced would copy, as the data table's row ids, left
  // where they are; its errors.
  std::expected<RangeSplitSortAtom, Database3Error> select_rows(uint64_t table_id, UnifiedSearchCondition condition);
  // The same, sorted by the ORDER BY pairs (column ids of the data table)
  // and cut to the limit (0: no bound); rows in sort order (row_order
  // filled), and an asked column the data table lacks reads as Null cells.
  // Without ORDER BY pairs it is select_advanced (the limit not applied).
  std::expected<SearchResultWithTable, Database3Error> select_advanced_orderby(
      uint64_t table_id, std::vector<uint64_t> column_ids, std::optional<UnifiedSearchCondition> condition,
      std::vector<OrderByPair> order_by, uint64_t limit);
  // unified_set_op over two result tables; its error becomes
  // InternalError("Set operation failed: " + its variant form).
  static std::expected<SearchResultWithTable, Database3Error> unified_set_op_vtable(const VirtualTable2& left,
                                                                                    const VirtualTable2& right,
                                                                                    SetOpSpec spec);

  // ---- Saving and restoring (the saved directory: saved_directory.h) ----

  // Writes the whole database into the directory config.path, replacing a
  // previous save there as one step: the files go into a stage beside it,
  // are flushed and swapped in; a failure leaves what stood there as it was
  // and no stage. An existing file, or a non-empty directory that is not a
  // previous save, is refused untouched. Only read locks are taken, each
  // for its own part. Every error is InternalError with a "Failed to ..."
  // text, or "Not a saved database directory: " + the quoted path. The
  // thread's work limits (table/utils/work_limits.h), polled before each
  // table file and each row group, stop it as a failure; never after the
  // swap, whose old tree is removed on the calling thread without a poll.
  std::expected<DatabaseSaveResult, Database3Error> save_database(DatabaseSaveConfig config) const;
  // A new memory-mode database read from a saved directory, all files read
  // through one open descriptor of it: exactly one whole save, or a refusal
  // (InternalError) that leaves every other database alone. Refused: a
  // missing path, one that is no directory, a missing top-level file or
  // folder, an entry that is a link or not a regular file, two files of one
  // id in a folder, a map file whose footer does not name its "file_type", a
  // table file whose footer ids disagree with its name or whose rows are not
  // the "row_count" of its footer, any file that does not read, a file or
  // folder that changed while it was read, a directory that the path no
  // longer names when the reading ends (a save replaced it, and removes the
  // old tree), counts in database_metadata.parquet other than the files
  // hold, and every fault of the database read (integrity_issues), the
  // catalog's before any data file is read and a data file's fields before
  // its rows; a data file that declares column types ("column_type_<id>", as
  // every save since they were recorded does) must declare each column's as
  // its definition does. A fault is refused with
  // "Failed to restore: " + its text + " (" + the file that holds it + ")".
  // Also refused when the thread's work limits stop it (polled as rows are
  // read and before each column is built from them,
  // table/utils/work_limits.h).
  static std::expected<std::shared_ptr<Database3>, Database3Error> restore_database(const std::string& path);
  // The seven counts, each part read under its own lock; a poisoned one is
  // InternalError("Failed to read <part>: poisoned lock: ...").
  std::expected<DatabaseRestoreStats, Database3Error> get_database_restore_stats() const;

 private:
  friend struct Database3TestAccess;
  // Writes the parts into a save's stage (database3_save.cpp).
  class StageWriter;

  // The two halves of integrity_issues: the catalog's faults and what it
  // says of its tables, then the faults of the data tables and the column
  // hash mappings against that (catalog_check.h); the restore checks a save
  // by them, the catalog before the data files are read.
  std::expected<CatalogCheck, Database3Error> check_catalog() const;
  std::expected<std::vector<CatalogIssue>, Database3Error> check_data(const CatalogIndex& index) const;

  // The hashes of the names, in order, each registered in the metadata
  // dictionary (under one acquisition of its lock).
  template <class Names, class NameOf>
  std::vector<uint64_t> register_names(const Names& names, NameOf name_of);
  // The data table under the id, else InternalError("Data table not found").
  std::expected<SharedTable, Database3Error> data_table(uint64_t table_id) const;
  // The rest of insert_batch once the batch's names are registered (their
  // hashes, in the batch's column order) and checked against the table's
  // mapping.
  std::expected<void, Database3Error> insert_batch_into(const Table2& table, const std::vector<uint64_t>& hashes,
                                                        InsertBatch batch, std::vector<uint64_t>* row_ids);
  // The search's arguments: the data table, the normalized condition and
  // the column mapping of the asked (or all) column ids.
  struct PreparedSearch {
    SharedTable table;
    UnifiedSearchCondition condition;
    ColumnMapping mapping;
  };
  std::expected<PreparedSearch, Database3Error> prepare_search(uint64_t table_id, std::vector<uint64_t> column_ids,
                                                               std::optional<UnifiedSearchCondition> condition);
  // A copy of the table's column hash mapping, else InternalError("Column
  // hash mappings not found").
  std::expected<ColumnHashMapping, Database3Error> column_hash_mapping(uint64_t table_id) const;
  // The selected rows (ascending) and the distinct asked columns: columns[k]
  // is column k, and slot_of[j] the k of the j-th asked name. Without rows
  // the columns are not looked up.
  struct Selection {
    std::vector<uint64_t> rows;
    std::vector<std::shared_ptr<Column>> columns;
    std::vector<size_t> slot_of;
  };
  std::expected<Selection, Database3Error> select_rows(uint64_t table_id, const std::vector<std::string>& names,
                                                       const std::optional<std::string>& filter_column,
                                                       const std::optional<ColumnValue>& filter_value);

  // Declaration order is drop order.
  RwLock<StringDictionary> metadata_dictionary_;
  RwLock<StringDictionary> data_dictionary_;
  SharedTable grand_table_;
  RwLock<TableMap> schema_tables_;
  RwLock<StorageManager> storage_;
  RwLock<TableMap> column_definitions_tables_;
  RwLock<TableMap> unique_constraints_tables_;
  RwLock<ColumnHashMappings> column_hash_mappings_;
  // find_table's and get_table_column_info's last answers.
  mutable RwLock<CatalogMemo> catalog_memo_;
};

}  // namespace vv
