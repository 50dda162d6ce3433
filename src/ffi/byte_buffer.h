#pragma once

// The library's side of KestraneByteBuffer: every buffer's memory comes from
// here and goes back here.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "kestrane/kestrane.h"

namespace kestrane::ffi {

class BufferWriter;

inline constexpr KestraneByteBuffer kEmptyBuffer{0, 0, nullptr};

// A new buffer of `size` zero bytes (len = capacity = size).
KestraneByteBuffer buffer_alloc(std::uint64_t size);
// A new buffer holding a copy of the bytes.
KestraneByteBuffer buffer_from(base::ByteView bytes);
inline KestraneByteBuffer buffer_from(std::string_view text) { return buffer_from(base::as_bytes(text)); }
// What the writer wrote, as a buffer that becomes the host's; the writer is empty afterwards.
KestraneByteBuffer buffer_adopt(BufferWriter& w);
// Grows the buffer so that capacity - len >= additional; contents and len kept.
KestraneByteBuffer buffer_reserve(KestraneByteBuffer buf, std::uint64_t additional);
// Releases the memory of a buffer that passed validation (an empty one: nothing).
void buffer_release(KestraneByteBuffer buf);
// The rules every received buffer must meet; throws LiftError with the reason.
void validate_buffer(const KestraneByteBuffer& buf);
inline base::ByteView buffer_view(const KestraneByteBuffer& buf) {
  return {buf.data, static_cast<std::size_t>(buf.len)};
}

// Owns one buffer the host handed in and releases it on every path, also when
// the call fails before the buffer is read.
class OwnedBuffer {
 public:
  // A secret argument's buffer is overwritten with zeros over its whole
  // capacity before it goes back to the allocator.
  enum class Wipe : bool { No, Yes };
  explicit OwnedBuffer(KestraneByteBuffer buf, Wipe wipe = Wipe::No) : buf_(buf), wipe_(wipe) {}
  ~OwnedBuffer();
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;

  // Validates and returns the bytes, still owned by this object.
  base::ByteView view() const;

 private:
  KestraneByteBuffer buf_;
  Wipe wipe_;
};

}  // namespace kestrane::ffi
