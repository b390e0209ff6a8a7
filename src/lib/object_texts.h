#pragma once
// The texts of a column of Python objects (a DataFrame column of dtype
// object stored as "STRING"), coded as storing the column needs them: per
// row the code of its text's name hash, and per code the hash and the text
// of its first row (a "STRING" cell is its text's name hash; the first text
// met of a hash is the one registered). A row holding None is Null.
//
// Object columns often hold one str object in many rows (a frame built by
// indexing an array of labels): an exact str met again takes its code from
// its identity, so its text is read and hashed once. Only exact str objects
// are known by identity, since no code can change their text; any other
// object is read as text at each of its rows. While reading, objects are
// known by identity up to a bound; when a stretch of that many objects
// brings more new objects than repeats, the rest of the column is read
// without it.
//
// The caller keeps every object alive and in place while reading and for as
// long as it uses the texts: a text of a str is a view into the object's own
// UTF-8, and an identity stays one object's only while that object lives.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/py_ref.h"
#include "lib/text_room.h"

namespace vv::py {

struct ObjectTexts {
  // Per code, in order of first row: the name hash, the text of that first
  // row and the row.
  std::vector<uint64_t> hashes;
  std::vector<std::string_view> texts;
  std::vector<size_t> first_rows;
  // Per row, its code; the rows holding None, ascending, are coded
  // hashes.size() (one past the texts).
  std::vector<uint32_t> codes;
  std::vector<uint32_t> none_rows;
  // The texts of objects that are no str (their str(), converted), which
  // `texts` views.
  std::deque<std::string> owned;
};

// Reads items[0, count) (count below 2^32). Values' own methods may run
// (the str() of an object that is no str); an exception other than an
// Exception raised there passes through (PythonErrorSet). None when the
// thread's work limits (table/utils/work_limits.h) stopped the read. `room`
// is told of each new distinct text, and what its ask throws passes through.
std::optional<ObjectTexts> read_object_texts(PyObject* const* items, size_t count, TextRoom& room);

}  // namespace vv::py
