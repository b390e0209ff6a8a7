#pragma once
// The texts of a pandas column whose values live in Arrow string arrays (the
// "str" and "string" dtypes with pyarrow storage), read straight from the
// arrays' buffers instead of as one Python str per row: per row the code of
// its text's name hash, and per code the hash and the text of its first row,
// which is all that storing the column takes (a "STRING" cell is its text's
// name hash; the first text met of a hash is the one registered). What
// tolist() would give for the column is kept exactly: a row without a value
// reads as the column's missing-value object, and a column holding bytes
// that are not UTF-8 is not read here at all (tolist() would refuse it).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/py_ref.h"
#include "lib/python_buffer.h"
#include "lib/text_room.h"

namespace vv::py {

struct ArrowTexts {
  // Per code, in order of first row: the name hash, the text of that first
  // row (a view into the Arrow buffers held below) and the row.
  std::vector<uint64_t> hashes;
  std::vector<std::string_view> texts;
  std::vector<size_t> first_rows;
  // Per row, its code; kMissing for a row without a value.
  static constexpr uint32_t kMissing = UINT32_MAX;
  std::vector<uint32_t> codes;
  // The rows without a value, ascending, and what tolist() gives for them.
  std::vector<uint32_t> missing_rows;
  PyRef missing;
  // What keeps the views valid.
  PyRef arrays;
  std::vector<std::unique_ptr<PythonBuffer>> buffers;
};

// Reads the column (a pandas Series of `rows` values) when its values live
// in Arrow arrays of type string or large_string whose texts are all UTF-8;
// none otherwise. Exceptions derived from Exception raised while looking are
// cleared and give none; any other passes through. A read the thread's work
// limits stop (table/utils/work_limits.h) also gives none. `room` is told
// of each new distinct text, and what its ask throws passes through.
std::optional<ArrowTexts> read_arrow_texts(PyObject* column, size_t rows, TextRoom& room);

}  // namespace vv::py
