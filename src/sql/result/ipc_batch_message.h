#pragma once
// The metadata of an Arrow IPC record batch message, encoded without the
// Arrow library: the flatbuffer Message (metadata version V5) whose header
// is a RecordBatch of the given length, field nodes and body buffers, with
// no compression and no variadic buffer counts. The bytes are laid out as
// the flatbuffers builder that Arrow's own writer uses lays them out (built
// back to front, each scalar aligned to its size, a field equal to its
// default left out), so a stream written with them is the one that writer
// writes. Encoding a small answer this way makes no Arrow objects at all.
//
// Plain data and free functions; nothing here is shared between calls.

#include <cstdint>
#include <span>
#include <vector>

namespace vv {

// One column's node: its row count and its null count.
struct IpcFieldNode {
  int64_t length = 0;
  int64_t null_count = 0;
};

// One body buffer: its offset from the body's start and its length in
// bytes (without the padding that follows it).
struct IpcBodyBuffer {
  int64_t offset = 0;
  int64_t length = 0;
};

// The flatbuffer bytes of the message (without the continuation marker,
// the length prefix or the padding that the stream adds around them).
// `body_length` is the body's whole length, padding included.
std::vector<uint8_t> record_batch_metadata(int64_t length, std::span<const IpcFieldNode> nodes,
                                           std::span<const IpcBodyBuffer> buffers, int64_t body_length);

}  // namespace vv
