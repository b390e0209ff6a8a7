#pragma once
// ParquetError: the error of writing and reading a table data file. Its
// variant form quotes the library's or the system's text and nests the
// table error's form: Io("No such file or directory (os error 2)"),
// Table(ColumnError(DuplicateRowId)), InvalidMetadata("First column must be
// __row_id__").

#include <cstdint>
#include <string>
#include <utility>

#include "table/storage/table_error.h"
#include "table/utils/work_limits.h"

namespace vv {

struct ParquetError {
  // The declaration order is the variant index. ColumnNotFound and
  // TypeMismatch exist as variants; no operation produces them.
  enum class Kind : uint8_t { Parquet, Io, Table, ColumnNotFound, TypeMismatch, InvalidMetadata };

  Kind kind;
  std::string text;          // Parquet, Io, InvalidMetadata
  TableError table_error{};  // Table only
  uint64_t number = 0;       // ColumnNotFound, TypeMismatch

  static ParquetError parquet(std::string text) { return {Kind::Parquet, std::move(text), {}, 0}; }
  static ParquetError io(std::string text) { return {Kind::Io, std::move(text), {}, 0}; }
  // Work its limits stopped (work_limits.h): the stop's text.
  static ParquetError work_stopped() { return io(stopped_work_text()); }
  static ParquetError table(TableError error) { return {Kind::Table, {}, std::move(error), 0}; }
  static ParquetError invalid_metadata(std::string text) { return {Kind::InvalidMetadata, std::move(text), {}, 0}; }

  std::string variant_form() const;

  friend bool operator==(const ParquetError&, const ParquetError&) = default;
};

}  // namespace vv
