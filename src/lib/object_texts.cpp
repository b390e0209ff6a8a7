#include "lib/object_texts.h"

#include <cstdint>
#include <utility>

#include "lib/python_values.h"
#include "table/utils/flat_hash.h"
#include "table/utils/name_hash.h"
#include "table/utils/work_limits.h"

namespace vv::py {
namespace {

// Objects known by identity at once, at most: a table of about 8 MB.
constexpr size_t kKnownObjects = size_t{1} << 18;
// Rows between the item at hand and the one whose identity's slot starts
// loading.
constexpr size_t kAhead = 8;

uint64_t identity(PyObject* object) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)); }

}  // namespace

std::optional<ObjectTexts> read_object_texts(PyObject* const* items, size_t count, TextRoom& room) {
  ObjectTexts out;
  out.codes.resize(count);
  FlatHashMap64<uint32_t> code_of_hash;
  FlatHashMap64<uint32_t> code_of_object;
  bool by_identity = true;
  size_t repeats = 0;
  // The code of a text read at row `row`, the text kept when it is the
  // first of its hash.
  const auto code_of_text = [&](size_t row, std::string_view text, std::string* converted) {
    const uint64_t hash = name_hash(text);
    const auto [code, added] = code_of_hash.try_emplace(hash, static_cast<uint32_t>(out.hashes.size()));
    if (added) {
      out.hashes.push_back(hash);
      out.texts.push_back(converted ? std::string_view(out.owned.emplace_back(std::move(*converted))) : text);
      out.first_rows.push_back(row);
      room.grown_to(out.hashes.size());
    }
    return *code;
  };
  PollEvery poll;
  for (size_t i = 0; i < count; ++i) {
    if (!poll.step()) return std::nullopt;
    if (by_identity && i + kAhead < count) code_of_object.prefetch(identity(items[i + kAhead]));
    PyObject* const value = items[i];
    if (value == Py_None) {
      out.none_rows.push_back(static_cast<uint32_t>(i));
      continue;
    }
    // Only exact str objects are entered, so a known identity needs no look
    // at the object itself.
    if (by_identity) {
      if (const uint32_t* code = code_of_object.find(identity(value))) {
        out.codes[i] = *code;
        ++repeats;
        continue;
      }
    }
    if (const std::optional<std::string_view> text = utf8_text(value)) {
      const uint32_t code = code_of_text(i, *text, nullptr);
      out.codes[i] = code;
      if (by_identity && PyUnicode_CheckExact(value)) {
        if (code_of_object.size() == kKnownObjects) {
          by_identity = repeats >= kKnownObjects;
          repeats = 0;
          code_of_object.clear();
        }
        if (by_identity) code_of_object.try_emplace(identity(value), code);
      }
    } else {
      std::string converted = text_of(value);
      out.codes[i] = code_of_text(i, converted, &converted);
    }
  }
  const auto none_code = static_cast<uint32_t>(out.hashes.size());
  for (const uint32_t row : out.none_rows) out.codes[row] = none_code;
  return out;
}

}  // namespace vv::py
