#pragma once
// Table2: a stored table, a map from column id to a shared Column. A row has
// no record of its own: it is one row id that the table's columns share,
// each holding that row's cell.
//
// The column map uses randomly keyed hashing, so its iteration order is
// arbitrary; it stays fixed while no column is added. "The first column" below
// is the first one that order yields. Table2 holds no lock: adding a column
// needs the table exclusively (its owner provides that); every other
// operation only reads the map and may run beside other readers, since the
// columns lock themselves: one column at a time, except that a row of up to
// Column::kRowColumns columns is stored with the row indexes of all of them
// locked together (Column::store_row). A concurrent reader, which reads the
// columns one after another, may see a row in some columns and not yet in
// others.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "table/index/range_split_sort_atom.h"
#include "table/storage/column.h"
#include "table/storage/parquet_error.h"
#include "table/storage/table_data_file.h"
#include "table/storage/table_error.h"
#include "table/utils/datatypes.h"
#include "table/utils/file_descriptor.h"
#include "table/utils/flat_hash.h"

namespace vv {

class Table2 {
 public:
  using Columns = FlatHashMap64<std::shared_ptr<Column>>;
  // The cells of one row by column id.
  using RowValues = FlatHashMap64<ColumnValue>;

  // A table with no columns.
  Table2() = default;
  Table2(Table2&& other) noexcept
      : columns_(std::move(other.columns_)),
        first_(std::exchange(other.first_, nullptr)),
        ids_in_order_(std::exchange(other.ids_in_order_, {})),
        columns_in_order_(std::exchange(other.columns_in_order_, {})),
        holds_unregistered_ids_(other.holds_unregistered_ids_.load()) {}
  Table2& operator=(Table2&& other) noexcept {
    columns_ = std::move(other.columns_);
    first_ = std::exchange(other.first_, nullptr);
    ids_in_order_ = std::exchange(other.ids_in_order_, {});
    columns_in_order_ = std::exchange(other.columns_in_order_, {});
    holds_unregistered_ids_.store(other.holds_unregistered_ids_.load());
    return *this;
  }
  Table2(const Table2&) = delete;
  Table2& operator=(const Table2&) = delete;

  // Enters the column under the id; ColumnAlreadyExists(id) when the id is
  // taken (the table keeps its column and drops the given one).
  std::expected<void, TableError> add_column(uint64_t column_id, std::shared_ptr<Column> column);
  // add_column for each (id, column) in turn, the map order computed once
  // at the end instead of after each column, so that a table of n columns
  // is made in time linear in n. The first id that is taken ends the
  // entries with ColumnAlreadyExists(id); the columns before it stay.
  using NewColumns = std::vector<std::pair<uint64_t, std::shared_ptr<Column>>>;
  std::expected<void, TableError> add_columns(NewColumns columns);
  // The column under the id (a new reference), or ColumnNotFound(id).
  std::expected<std::shared_ptr<Column>, TableError> get_column(uint64_t column_id) const;
  // The column map, for walks over the columns in map order.
  const Columns& columns() const { return columns_; }

  // Draws a fresh row id (registered whatever happens next) and stores the
  // row under it: each column receives the value given under its id, or Null
  // when none is given; values for ids that are not columns are ignored.
  // Every value is checked against its column before any is stored: a row
  // that a column refuses (its variant is not the column's type) returns
  // that column's error, the first in map order, and leaves no cell. A table
  // without columns returns a fresh id and stores nothing.
  std::expected<uint64_t, TableError> insert_row(RowValues values);
  // The same under a row id the caller has already drawn or registered
  // (RowId), for rows whose ids must follow an order of the caller's. A row
  // id that a column already holds gives ColumnError(DuplicateRowId).
  std::expected<void, TableError> insert_row_with_id(uint64_t row_id, RowValues values);
  // insert_row_with_id for an id the caller has just drawn by RowId::new_id.
  // Such an id can only clash with an id the table took without its being
  // registered (insert_row_with_id notes those, and add_column notes a
  // column that arrives holding rows); until the table has taken one, no
  // column is probed for the fresh id.
  std::expected<void, TableError> insert_fresh_row(uint64_t row_id, RowValues values);
  // Whether the table holds a row under an id the generator could still
  // draw (one given to insert_row_with_id, or a column that arrived holding
  // rows). Until it does, no id fresh from RowId can meet one of its rows.
  bool holds_unregistered_ids() const { return holds_unregistered_ids_.load(std::memory_order_acquire); }
  // The column ids in map order, the order in which insert_fresh_cells takes
  // a row's cells; fixed while no column is added.
  const std::vector<uint64_t>& column_ids_in_order() const { return ids_in_order_; }
  // insert_fresh_row with the row given by position instead of by id:
  // cells[i] for the column column_ids_in_order()[i], a null pointer standing
  // for Null (values are moved out). There must be one entry per column. For
  // callers that store row after row into the same columns, whose positions
  // they look up once.
  std::expected<void, TableError> insert_fresh_cells(uint64_t row_id, std::span<ColumnValue* const> cells);

  // One entry per column: the column's cell of the row, or Null when the
  // column lacks the row. Never fails.
  RowValues get_row(uint64_t row_id) const;
  // The ascending rows of the column holding the value; ColumnNotFound(id),
  // or the column's refusal as ColumnError(...).
  std::expected<std::vector<uint64_t>, TableError> find_rows(uint64_t column_id, const ColumnValue& value) const;
  // The first column's row count (null cells count), in constant time; 0
  // without columns.
  uint64_t row_count() const;
  // The first column's rows; empty without columns.
  RangeSplitSortAtom get_all_row_ids_rss() const;

  // ---- The table data file (table_data_file.h) ----
  // The writers read the columns through their own locks; the caller keeps
  // the table unchanged meanwhile if the file is to be one moment's state.

  // Writes the file with the identity (schema id, table id) and no names,
  // Snappy, the display names and declared types, 100000-row groups and page
  // statistics.
  std::expected<void, ParquetError> save_parquet_with_ids(const std::string& path, uint64_t schema_id,
                                                          uint64_t table_id, FlatHashMap64<std::string> column_names,
                                                          FlatHashMap64<std::string> column_types = {}) const;
  // Creates (0666 less the umask) or truncates the file at the path and
  // writes the table into it: Io when the file cannot be opened, Parquet for
  // the library's failures (a partial file then stays). The rows written are
  // the first column's; each column is walked once in row-id order. A
  // row-group size of 0 stops the call ("chunk size must be non-zero")
  // before the file is touched.
  std::expected<void, ParquetError> write_parquet_with_options(const std::string& path,
                                                               ParquetWriteOptions options) const;
  // Reads a table data file into a new table (one column per data field of
  // a supported type, cells under the stored row ids, which are not
  // registered as used) and the map of display names. InvalidMetadata for a
  // file not laid out as ours (a footer "column_ids" or "column_count" that
  // is no list of numbers included), Table for a column the table refuses
  // (two fields of one id, a row id given twice, a field of another physical
  // type once the file has a row group), Parquet for the library's failures,
  // for a column chunk that is missing or holds fewer or more levels or
  // values than its row group declares, and for a column the footer declares
  // ("column_ids", "column_count") that has no field; Io when the file
  // cannot be opened.
  static std::expected<std::pair<std::shared_ptr<Table2>, ColumnNameMap>, ParquetError> read_parquet_with_ids(
      const std::string& path);
  // A file read, with the footer's key-value entries in file order.
  struct DataFile {
    std::shared_ptr<Table2> table;
    ColumnNameMap names;
    std::vector<std::pair<std::string, std::string>> footer;
  };
  // The same from a file the caller opened (taken over and closed).
  static std::expected<DataFile, ParquetError> read_parquet_file(UniqueFd fd);
  // The same in two steps: the footer and the fields, with every check
  // that needs no row (the errors of a file not laid out as ours, two fields
  // of one id, a declared column without its field), then the rows. A field
  // of a type no column holds fails only once a row group is read, as above.
  static std::expected<OpenedDataFile, ParquetError> open_parquet_file(UniqueFd fd);
  static std::expected<DataFile, ParquetError> read_parquet_rows(OpenedDataFile file);

 private:
  // The row under its id; `fresh_id` skips the columns' duplicate probes.
  std::expected<void, TableError> store(uint64_t row_id, RowValues values, bool fresh_id);
  // The same for the cells by position in ids_in_order_.
  std::expected<void, TableError> store_cells(uint64_t row_id, std::span<ColumnValue* const> cells, bool fresh_id);
  // Recomputes first_, ids_in_order_ and columns_in_order_ from the map.
  void refresh_order();

  Columns columns_;
  Column* first_ = nullptr;  // the first column, recomputed when one is added
  // The column ids and columns in map order, recomputed when one is added.
  std::vector<uint64_t> ids_in_order_;
  std::vector<Column*> columns_in_order_;
  // Set once the table was handed a row id the generator could still draw.
  std::atomic<bool> holds_unregistered_ids_{false};
};

}  // namespace vv
