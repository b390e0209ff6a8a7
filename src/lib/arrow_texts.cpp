#include "lib/arrow_texts.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "lib/binding.h"
#include "table/utils/name_hash.h"
#include "table/utils/work_limits.h"

namespace vv::py {

namespace {

// Clears the exception a failed call set when it derives from Exception;
// any other passes.
void clear_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) propagate();
  PyErr_Clear();
}

// A new reference, or none when the call failed with an Exception
// (cleared).
PyRef or_none(PyObject* new_reference) {
  if (new_reference) return PyRef::steal(new_reference);
  clear_exception();
  return {};
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF): what Python's strict decoder takes.
bool is_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t at = 0;
  while (at < size) {
    if (at + 8 <= size) {
      uint64_t word;
      std::memcpy(&word, bytes + at, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    const unsigned char lead = bytes[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    size_t length = 0;
    uint32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    if (at + length > size) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = bytes[at + k];
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    if (length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) return false;
    if (length == 4 && (point < 0x10000 || point > 0x10FFFF)) return false;
    at += length;
  }
  return true;
}

// The codes of distinct name hashes: an open-addressing table whose slots
// hold each hash beside its code, so that a search reads one place of the
// table, which the caller can start loading a few rows ahead (prefetch).
class CodeTable {
 public:
  // Starts loading the slot where the search for the hash begins.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(hash)]);
  }
  // The code of the hash, which becomes `fresh` (then added) when absent.
  std::pair<uint32_t, bool> find_or_add(uint64_t hash, uint32_t fresh) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    for (size_t at = slot_of(hash);; at = (at + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[at];
      if (slot.code == kEmpty) {
        slot = {hash, fresh};
        ++count_;
        return {fresh, true};
      }
      if (slot.hash == hash) return {slot.code, false};
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t code = kEmpty;
  };
  // Name hashes are spread evenly: their top bits pick the slot.
  size_t slot_of(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }
  void grow() {
    const size_t size = slots_.empty() ? 1024 : 2 * slots_.size();
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    shift_ = 64 - std::countr_zero(size);
    for (const Slot& slot : old) {
      if (slot.code == kEmpty) continue;
      size_t at = slot_of(slot.hash);
      while (slots_[at].code != kEmpty) at = (at + 1) & (size - 1);
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  int shift_ = 64;
};

// One Arrow string array's buffers, checked to hold what its length and
// offset say.
struct Chunk {
  const uint8_t* validity = nullptr;  // none: every value present
  const void* offsets = nullptr;
  bool wide = false;  // 64-bit offsets (large_string)
  const char* data = nullptr;
  size_t offset = 0;
  size_t length = 0;

  int64_t offset_at(size_t i) const {
    return wide ? static_cast<const int64_t*>(offsets)[i] : static_cast<const int32_t*>(offsets)[i];
  }
  bool present(size_t i) const { return !validity || (validity[i >> 3] >> (i & 7)) & 1; }
};

// The chunk's buffers, or none when it is not an array of string or
// large_string or its buffers do not hold its values.
std::optional<Chunk> open_chunk(PyObject* array, ArrowTexts& out) {
  const PyRef type = or_none(PyObject_GetAttrString(array, "type"));
  if (!type) return std::nullopt;
  const PyRef type_name = or_none(PyObject_Str(type.get()));
  if (!type_name) return std::nullopt;
  const char* name = PyUnicode_AsUTF8(type_name.get());
  if (!name) {
    clear_exception();
    return std::nullopt;
  }
  Chunk chunk;
  if (std::strcmp(name, "large_string") == 0)
    chunk.wide = true;
  else if (std::strcmp(name, "string") != 0)
    return std::nullopt;
  const Py_ssize_t length = PyObject_Length(array);
  if (length < 0) {
    clear_exception();
    return std::nullopt;
  }
  const PyRef offset = or_none(PyObject_GetAttrString(array, "offset"));
  const PyRef buffers = or_none(PyObject_CallMethod(array, "buffers", nullptr));
  if (!offset || !buffers || !PyList_Check(buffers.get()) || PyList_GET_SIZE(buffers.get()) != 3) return std::nullopt;
  const size_t first = PyLong_AsSize_t(offset.get());
  if (first == static_cast<size_t>(-1) && PyErr_Occurred()) {
    clear_exception();
    return std::nullopt;
  }
  chunk.offset = first;
  chunk.length = static_cast<size_t>(length);
  const size_t end = chunk.offset + chunk.length;
  // Each buffer: its bytes, which must be at least `needed`; a missing one
  // (None) gives null.
  const auto bytes_of = [&](Py_ssize_t index, size_t needed, const void** bytes) {
    PyObject* buffer = PyList_GET_ITEM(buffers.get(), index);
    if (buffer == Py_None) {
      *bytes = nullptr;
      return needed == 0;
    }
    auto held = std::make_unique<PythonBuffer>();
    if (!held->acquire(buffer, PyBUF_SIMPLE) || static_cast<size_t>(held->view().len) < needed) return false;
    *bytes = held->view().buf;
    out.buffers.push_back(std::move(held));
    return true;
  };
  const void* validity = nullptr;
  if (PyList_GET_ITEM(buffers.get(), 0) != Py_None && !bytes_of(0, (end + 7) / 8, &validity)) return std::nullopt;
  chunk.validity = static_cast<const uint8_t*>(validity);
  if (!bytes_of(1, (end + 1) * (chunk.wide ? 8 : 4), &chunk.offsets)) return std::nullopt;
  if (chunk.length == 0) return chunk;
  const int64_t low = chunk.offset_at(chunk.offset);
  const int64_t high = chunk.offset_at(end);
  if (low < 0 || high < low) return std::nullopt;
  const void* data = nullptr;
  if (!bytes_of(2, static_cast<size_t>(high), &data) && high > 0) return std::nullopt;
  chunk.data = static_cast<const char*>(data);
  // Offsets must ascend for every value to lie inside the data.
  for (size_t i = chunk.offset; i < end; ++i)
    if (chunk.offset_at(i + 1) < chunk.offset_at(i)) return std::nullopt;
  return chunk;
}

}  // namespace

std::optional<ArrowTexts> read_arrow_texts(PyObject* column, size_t rows, TextRoom& room) {
  if (rows > ArrowTexts::kMissing) return std::nullopt;
  const PyRef pandas = or_none(PyImport_ImportModule("pandas"));
  if (!pandas) return std::nullopt;
  const PyRef arrays_module = or_none(PyObject_GetAttrString(pandas.get(), "arrays"));
  const PyRef arrow_array_type =
      arrays_module ? or_none(PyObject_GetAttrString(arrays_module.get(), "ArrowExtensionArray")) : PyRef();
  const PyRef array = or_none(PyObject_GetAttrString(column, "array"));
  if (!arrow_array_type || !array) return std::nullopt;
  const int is_arrow = PyObject_IsInstance(array.get(), arrow_array_type.get());
  if (is_arrow < 0) clear_exception();
  if (is_arrow != 1) return std::nullopt;

  ArrowTexts out;
  out.arrays = or_none(PyObject_CallMethod(array.get(), "__arrow_array__", nullptr));
  if (!out.arrays) return std::nullopt;
  const PyRef chunks = or_none(PyObject_GetAttrString(out.arrays.get(), "chunks"));
  if (!chunks || !PyList_Check(chunks.get())) return std::nullopt;
  std::vector<Chunk> opened;
  size_t total = 0;
  for (Py_ssize_t c = 0; c < PyList_GET_SIZE(chunks.get()); ++c) {
    std::optional<Chunk> chunk = open_chunk(PyList_GET_ITEM(chunks.get(), c), out);
    if (!chunk) return std::nullopt;
    total += chunk->length;
    opened.push_back(*chunk);
  }
  if (total != rows) return std::nullopt;

  out.codes.resize(rows);
  PollEvery poll;
  CodeTable code_of;
  // The hashes of the rows a few ahead of the one at hand, whose slots are
  // then loading: rows of many distinct texts would otherwise wait on the
  // table at every row.
  constexpr size_t kAhead = 8;
  uint64_t ahead[kAhead];
  size_t row = 0;
  for (const Chunk& chunk : opened) {
    const size_t end = chunk.offset + chunk.length;
    const auto text_at = [&chunk](size_t i) {
      const int64_t begin = chunk.offset_at(i);
      return std::string_view(chunk.data + begin, static_cast<size_t>(chunk.offset_at(i + 1) - begin));
    };
    const auto hash_ahead = [&](size_t i) {
      if (i >= end || !chunk.present(i)) return;
      const uint64_t hash = name_hash(text_at(i));
      ahead[i % kAhead] = hash;
      code_of.prefetch(hash);
    };
    for (size_t i = chunk.offset; i < std::min(end, chunk.offset + kAhead); ++i) hash_ahead(i);
    for (size_t i = chunk.offset; i < end; ++i, ++row) {
      if (!poll.step()) return std::nullopt;
      if (!chunk.present(i)) {
        out.codes[row] = ArrowTexts::kMissing;
        out.missing_rows.push_back(static_cast<uint32_t>(row));
        hash_ahead(i + kAhead);
        continue;
      }
      const std::string_view text = text_at(i);
      if (!is_utf8(text)) return std::nullopt;
      const uint64_t hash = ahead[i % kAhead];
      hash_ahead(i + kAhead);
      const auto [code, added] = code_of.find_or_add(hash, static_cast<uint32_t>(out.hashes.size()));
      if (added) {
        out.hashes.push_back(hash);
        out.texts.push_back(text);
        out.first_rows.push_back(row);
        room.grown_to(out.hashes.size());
      }
      out.codes[row] = code;
    }
  }
  if (!out.missing_rows.empty()) {
    const PyRef index = check(PyLong_FromSize_t(out.missing_rows.front()));
    out.missing = or_none(PyObject_GetItem(array.get(), index.get()));
    if (!out.missing) return std::nullopt;
  }
  return out;
}

}  // namespace vv::py
