#include "sql/result/ipc_batch_message.h"

#include <algorithm>
#include <cstring>

namespace vv {
namespace {

static_assert(sizeof(IpcFieldNode) == 16 && sizeof(IpcBodyBuffer) == 16,
              "field nodes and buffers are written as the format's 16-byte structs");

// A flatbuffer written from its end towards its start, as the flatbuffers
// builder writes one: every position is counted from the buffer's end, a
// table's vtable goes right before it (or is shared with an equal one
// written earlier), and the padding bytes are zeros.
class BackToFront {
 public:
  // `capacity`: the most bytes the buffer will hold; `fields` and `tables`:
  // the most fields one table has and the most tables it holds.
  BackToFront(size_t capacity, size_t fields, size_t tables) : bytes_(capacity) {
    fields_.reserve(fields);
    vtables_.reserve(tables);
  }

  // The bytes written, moved to the front of the storage.
  std::vector<uint8_t> take() && {
    bytes_.erase(bytes_.begin(), bytes_.end() - static_cast<std::ptrdiff_t>(size_));
    return std::move(bytes_);
  }

  template <class T>
  size_t push(T value) {
    align(sizeof(T));
    size_ += sizeof(T);
    std::memcpy(at(size_), &value, sizeof(T));
    return size_;
  }

  // A vector of 16-byte structs aligned to 8 bytes: their bytes, then their
  // count in front of them.
  template <class T>
  size_t vector_of(std::span<const T> items) {
    const size_t bytes = items.size_bytes();
    pre_align(bytes, sizeof(uint32_t));
    pre_align(bytes, 8);
    size_ += bytes;
    if (bytes) std::memcpy(at(size_), items.data(), bytes);
    return push(static_cast<uint32_t>(items.size()));
  }

  void start_table() {
    table_start_ = size_;
    fields_.clear();
    max_voffset_ = 0;
  }

  // A scalar field, left out when it equals its default.
  template <class T>
  void add(int id, T value, T default_value) {
    if (value == default_value) return;
    track_field(id, push(value));
  }

  // A field referring to something written before (nearer the end).
  void add_offset(int id, size_t target) {
    align(sizeof(uint32_t));
    track_field(id, push(static_cast<uint32_t>(size_ - target + sizeof(uint32_t))));
  }

  size_t end_table() {
    const size_t table = push(int32_t{0});
    max_voffset_ = std::max<size_t>(max_voffset_ + sizeof(uint16_t), voffset(0));
    size_ += max_voffset_;
    uint8_t* vtable = at(size_);
    write16(vtable, max_voffset_);
    write16(vtable + 2, table - table_start_);
    for (const auto& [field_voffset, field_at] : fields_) write16(vtable + field_voffset, table - field_at);
    size_t used = size_;
    for (const size_t earlier : vtables_) {
      const uint8_t* other = at(earlier);
      if (std::memcmp(other, vtable, 2) == 0 && std::memcmp(other, vtable, max_voffset_) == 0) {
        std::memset(vtable, 0, max_voffset_);
        size_ = table;
        used = earlier;
        break;
      }
    }
    if (used == size_) vtables_.push_back(used);
    const auto to_vtable = static_cast<int32_t>(static_cast<int64_t>(used) - static_cast<int64_t>(table));
    std::memcpy(at(table), &to_vtable, sizeof(to_vtable));
    return table;
  }

  // The root offset in front of everything, the whole buffer aligned to its
  // largest scalar.
  void finish(size_t root) {
    pre_align(sizeof(uint32_t), min_align_);
    align(sizeof(uint32_t));
    push(static_cast<uint32_t>(size_ - root + sizeof(uint32_t)));
  }

 private:
  static size_t voffset(int id) { return sizeof(uint16_t) * (2 + static_cast<size_t>(id)); }
  static size_t padding(size_t size, size_t alignment) { return (~size + 1) & (alignment - 1); }
  static void write16(uint8_t* to, size_t value) {
    const auto v = static_cast<uint16_t>(value);
    std::memcpy(to, &v, sizeof(v));
  }

  uint8_t* at(size_t from_end) { return bytes_.data() + (bytes_.size() - from_end); }
  void align(size_t alignment) {
    min_align_ = std::max(min_align_, alignment);
    size_ += padding(size_, alignment);
  }
  void pre_align(size_t length, size_t alignment) {
    if (length == 0) return;
    min_align_ = std::max(min_align_, alignment);
    size_ += padding(size_ + length, alignment);
  }
  void track_field(int id, size_t field_at) {
    fields_.emplace_back(voffset(id), field_at);
    max_voffset_ = std::max(max_voffset_, voffset(id));
  }

  std::vector<uint8_t> bytes_;  // zeros until written
  size_t size_ = 0;
  size_t min_align_ = 1;
  size_t table_start_ = 0;
  size_t max_voffset_ = 0;
  std::vector<std::pair<size_t, size_t>> fields_;  // (voffset, position)
  std::vector<size_t> vtables_;
};

// Field ids of the format's Message and RecordBatch tables.
constexpr int kMessageVersion = 0, kMessageHeaderType = 1, kMessageHeader = 2, kMessageBodyLength = 3;
constexpr int kBatchLength = 0, kBatchNodes = 1, kBatchBuffers = 2;
constexpr int16_t kMetadataV5 = 4;
constexpr uint8_t kHeaderRecordBatch = 3;

}  // namespace

std::vector<uint8_t> record_batch_metadata(int64_t length, std::span<const IpcFieldNode> nodes,
                                           std::span<const IpcBodyBuffer> buffers, int64_t body_length) {
  // The structs, two tables with their vtables, the root offset and the
  // alignment padding between them.
  BackToFront out(nodes.size_bytes() + buffers.size_bytes() + 128, 4, 2);
  const size_t nodes_at = out.vector_of(nodes);
  const size_t buffers_at = out.vector_of(buffers);
  out.start_table();
  out.add(kBatchLength, length, int64_t{0});
  out.add_offset(kBatchBuffers, buffers_at);
  out.add_offset(kBatchNodes, nodes_at);
  const size_t batch = out.end_table();
  out.start_table();
  out.add(kMessageBodyLength, body_length, int64_t{0});
  out.add_offset(kMessageHeader, batch);
  out.add(kMessageVersion, kMetadataV5, int16_t{0});
  out.add(kMessageHeaderType, kHeaderRecordBatch, uint8_t{0});
  out.finish(out.end_table());
  return std::move(out).take();
}

}  // namespace vv
