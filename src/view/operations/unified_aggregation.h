#pragma once
// Hash aggregation, the engine's GROUP BY: the rows of a table grouped by the
// values of some of its columns, one accumulator per requested aggregate and
// group, and one result row per group in a new VirtualTable2.
//
// Grouping goes by value (a RowKeyTable under ColumnValue's eq): Null
// matches Null (null and missing cells form one group), 0.0 and -0.0 form
// one group, and a NaN matches nothing, so every NaN row is a group of its
// own. The key columns and the inputs are read once each, as stored bits:
// at the listed rows, or, over a whole table whose columns are laid out
// alike and whose aggregates answer alike in any row order (COUNT, MIN, MAX,
// SUM and AVG of integers), all side by side by one aligned scan with no
// row list (Column::scan_aligned). COUNT, SUM, AVG, MIN and MAX run as
// typed loops over those bits with one state array by group, the other
// kinds through AggregateAccumulator.
//
// Integer sums are exact: SUM and AVG accumulate integers in 128 bits; a SUM
// whose result leaves the Int64 range fails instead of wrapping around, and
// AVG never wraps. Float sums add each group's values in ascending row order. MIN and
// MAX compare by the total value order (NaN above every number, -0.0 below
// 0.0), or in text order (view/operations/text_order.h) for an input column
// that holds the name hashes of texts (the aggregate's text_of says so,
// asked once per distinct value).
//
// Without grouping, over a whole table whose columns are laid out alike,
// the aggregates are accumulated as the columns are read, a stretch of rows
// at a time (segment_aggregation.h): the memory taken is the accumulators',
// not the rows'.
//
// Everything runs on the caller's thread and only reads the input table; the
// columns take their own locks, and text_of is called while none is held;
// texts (TextBatch) is called while the cells locks of the scanned columns
// are held for reading. Virtual row ids drawn for result rows stay used even
// when the call then fails.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "table/storage/column_type.h"
#include "table/storage/table2.h"
#include "table/utils/datatypes.h"
#include "table/utils/flat_hash.h"
#include "table/utils/work_limits.h"
#include "view/operations/cell_bits_set.h"
#include "view/operations/search_result.h"
#include "view/virtual_table/rows_in_place.h"
#include "view/virtual_table/unified_table2.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv {

// One byte per aggregate; the values are the kinds' codes.
enum class AggregateKind : uint8_t {
  Count = 0,
  CountDistinct = 1,
  Sum = 2,
  Avg = 3,
  Min = 4,
  Max = 5,
  First = 6,
  Last = 7,
};

// The text a UInt64 cell stands for when its column holds name hashes of
// texts (a "STRING" column), or none for a value without text. The views it
// returns must stay valid until the aggregation that uses it returns.
using TextOf = std::function<std::optional<std::string_view>(uint64_t)>;

// The texts of many name hashes looked up under one hold of their
// dictionary: each(i, text) for hashes[i], in order (none for a hash without
// text); the views are valid only during the call. The whole-table road
// calls it while it holds its input columns' cells locks (read), so it must
// take no lock of a column.
using TextBatch = std::function<void(std::span<const uint64_t> hashes,
                                     const std::function<void(size_t, std::optional<std::string_view>)>& each)>;

// One requested aggregate.
struct AggregateEntry {
  // The input column; none feeds Int64(1) per row (COUNT(*) counts rows).
  std::optional<uint64_t> input;
  AggregateKind kind = AggregateKind::Count;
  // Set when the input column holds name hashes of texts: MIN and MAX then
  // order its cells by their texts, and SUM and AVG are refused.
  TextOf text_of;
  // The same texts looked up many at a time, beside text_of: with it, MIN
  // and MAX of a whole table without grouping compare texts as they read
  // the cells, keeping only the best hash and its text.
  TextBatch texts;
};

// The argument record of unified_aggregate, which takes it over.
struct AggregationConfig {
  // The rows to aggregate, ascending and distinct; none: every row of the
  // table. A listed row a column lacks reads as Null there.
  std::optional<std::vector<uint64_t>> rows;
  // The grouping columns, in key order.
  std::vector<uint64_t> group_by;
  // The aggregates, in output order.
  std::vector<AggregateEntry> aggregates;
  // Grouping column id -> its id in the result.
  FlatHashMap64<uint64_t> group_by_output_ids;
  // Position in `aggregates` -> its id in the result.
  FlatHashMap64<uint64_t> aggregate_output_ids;
  // Set when only a writer reads the result, never as a table: an
  // aggregation read in place then hands its groups over as cells.
  bool for_writer = false;
};

struct AggregateError {
  // The declaration order is the variant index.
  enum class Kind : uint8_t {
    ColumnNotFound,        // column id
    InvalidAggregation,    // text
    TableError,            // text
    MissingColumnMapping,  // text
  };

  Kind kind;
  std::string text;
  uint64_t column_id = 0;

  static AggregateError column_not_found(uint64_t id) { return {Kind::ColumnNotFound, {}, id}; }
  static AggregateError invalid_aggregation(std::string text) { return {Kind::InvalidAggregation, std::move(text), 0}; }
  static AggregateError table_error(std::string text) { return {Kind::TableError, std::move(text), 0}; }
  // Work its limits stopped (work_limits.h): the stop's text.
  static AggregateError work_stopped() { return table_error(stopped_work_text()); }
  static AggregateError missing_column_mapping(std::string text) {
    return {Kind::MissingColumnMapping, std::move(text), 0};
  }

  // ColumnNotFound(7), MissingColumnMapping("Missing mapping for ..."), ...
  std::string variant_form() const;

  friend bool operator==(const AggregateError&, const AggregateError&) = default;
};

// An integer sum kept exactly until a Float64 value joins it; from then on a
// double.
struct ExactSum {
  bool is_float = false;
  __int128 integer = 0;  // while is_float is false
  double real = 0;       // once is_float is set

  // Adds an Int64, UInt64 (by its unsigned value) or Float64; ignores the
  // other variants.
  void add(const ColumnValue& value);
  // The sum as a double.
  double as_double() const { return is_float ? real : static_cast<double>(integer); }
};

// The running state of one aggregate in one group.
struct AggregateAccumulator {
  struct Count {
    uint64_t n = 0;
  };
  struct CountDistinct {
    std::unordered_set<ColumnValue, ColumnValueHash, ColumnValueEq> values;
  };
  struct Sum {
    ExactSum sum;
  };
  struct Avg {
    uint64_t count = 0;
    ExactSum sum;
  };
  // MIN and MAX: the value kept, with its text when it has one under text_of
  // (null: compare by value).
  struct Extreme {
    std::optional<ColumnValue> held;
    std::optional<std::string_view> held_text;
    const TextOf* text_of = nullptr;
  };
  struct Min : Extreme {};
  struct Max : Extreme {};
  struct First {
    std::optional<ColumnValue> held;
  };
  struct Last {
    std::optional<ColumnValue> held;
  };

  // Alternatives in kind order.
  std::variant<Count, CountDistinct, Sum, Avg, Min, Max, First, Last> state;

  // A fresh accumulator of the kind. input_type is the type of the input
  // column (none without one): a SUM over a Float64 column is a Float64 from
  // the start, so that it stays one when no value arrives. text_of (kept by
  // reference; the caller keeps it alive) makes MIN and MAX compare by text;
  // the other kinds ignore it.
  static AggregateAccumulator create(AggregateKind kind, std::optional<ColumnType> input_type = std::nullopt,
                                     const TextOf* text_of = nullptr);

  AggregateKind kind() const { return static_cast<AggregateKind>(state.index()); }

  // Feeds one value: none when the input column has no cell for the row,
  // Null for a null cell. Every kind ignores none; COUNT, COUNT DISTINCT,
  // SUM, AVG, MIN and MAX ignore Null; SUM ignores texts, and AVG counts
  // them but adds nothing. Never fails.
  void update(const std::optional<ColumnValue>& value);

  // The result, without changing the state: COUNT and COUNT DISTINCT an
  // Int64; SUM a Float64 once a Float64 joined it, else an Int64, or
  // InvalidAggregation("SUM overflow: result does not fit in Int64"); AVG
  // Null without values, else the Float64 sum divided by the count; MIN,
  // MAX, FIRST and LAST the value kept, or Null.
  std::expected<ColumnValue, AggregateError> finalize() const;
};

// Groups the table's rows (the first column's row ids) by the values of the
// group_by columns and computes the aggregates per group.
//
// Checks, in this order, each over its list in order: every group_by id is a
// column (ColumnNotFound with the id); every aggregate input is a column
// (ColumnNotFound); every group_by id has an output id (MissingColumnMapping
// "Missing mapping for group by column {}"); every aggregate position has
// one ("Missing mapping for aggregate at index {}"); no SUM or AVG has
// text_of (InvalidAggregation "SUM over a text column is not supported",
// "AVG over a text column is not supported").
//
// A cell the grouping column lacks groups as Null. Without group_by every
// row falls in one group, which exists even without rows, so the result
// then has exactly one row. The result table has, in this order, one column
// per group_by id (the source column's type) and one per aggregate: Int64
// for COUNT and COUNT DISTINCT; SUM Float64 over a Float64 column, else
// Int64; AVG Float64; MIN, MAX, FIRST and LAST the input column's type, or
// String without input (whose Int64(1) per row it then refuses). Failures of
// adding or filling a result column are TableError with the table's text
// ("Column {} already exists" when two output ids coincide); a failed
// finalize ends the call with its error.
//
// The result: table the groups' rows (column_order and row_order empty),
// row_ids their virtual ids in an unspecified group order, column_ids the
// group_by output ids then the aggregate output ids, count the number of
// groups, elapsed_ms the call's time. With for_writer the groups come back
// as cells instead: its table's columns are empty, row_ids too, and cells
// holds each column's cells per group (no row id is drawn, no index built).
template <UnifiedTable2 T>
std::expected<SearchResultWithTable, AggregateError> unified_aggregate(const T& table, AggregationConfig config);

// unified_aggregate over rows read in place (rows_in_place.h), such as a
// join's, which then needs no table of its own: the config's column ids
// are output ids of `rows`' columns, each read at its own row list (or
// from the cells its producer read), and config.rows must be none. The
// same checks, errors, groups and values as unified_aggregate over a table
// holding those rows in their output order (float sums add in that order).
// With for_writer the groups always come back as cells. None when the rows
// are not served (a column of String cells, or one stored column read at
// two different row lists, as a table joined to itself reads it): the
// caller then builds the table.
std::optional<std::expected<SearchResultWithTable, AggregateError>> aggregate_rows_in_place(const RowsInPlace& rows,
                                                                                            AggregationConfig config);

// unified_aggregate over the rows of a whole stored table that pass a row
// test (segment_aggregation.h), read in place in one scan that probes each
// row's tested cell: the same checks, errors, groups and values as
// unified_aggregate over the table with config.rows the passing rows.
// config.rows must be none. None when the rows are not served so (grouping
// by more than one column, by text or by floats, a float sum, an aggregate the scan
// does not take, or columns not laid out alike): the caller then lists the
// passing rows and aggregates them.
std::optional<std::expected<SearchResultWithTable, AggregateError>> aggregate_tested_rows(const Table2& table,
                                                                                          AggregationConfig config,
                                                                                          const RowTest& test);

// The type of an aggregate's result column, as unified_aggregate builds it,
// over an input column of type `input` (none: without input).
ColumnType aggregate_column_type(AggregateKind kind, std::optional<ColumnType> input);

}  // namespace vv
