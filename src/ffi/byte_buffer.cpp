/*
 * Creates, grows, checks and frees the buffers exchanged with the host. Blocks come from the
 * malloc family throughout, so one made here or taken over from a BufferWriter can later be grown
 * or freed by the other functions. Buffers are passed by value, so once one has been reserved or
 * released, older copies of it must not be used.
 */
#include "ffi/byte_buffer.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/panic.h"
#include "crypto/secret_bytes.h"
#include "ffi/buffer_codec.h"

namespace kestrane::ffi {
namespace {

constexpr std::uint64_t kMaxBufferSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint8_t* allocate(std::uint64_t size, bool zero) {
  if (size > kMaxBufferSize) throw Panic(fmt::format("buffer size {} is beyond the signed 64-bit range", size));
  if (size > std::numeric_limits<std::size_t>::max()) throw Panic(fmt::format("buffer size {} cannot be allocated", size));
  void* p = zero ? std::calloc(static_cast<std::size_t>(size), 1) : std::malloc(static_cast<std::size_t>(size));
  // A size the host asked for that the system cannot give is reported, not fatal.
  if (p == nullptr) throw Panic(fmt::format("failed to allocate a buffer of {} bytes", size));
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

KestraneByteBuffer buffer_alloc(std::uint64_t size) {
  if (size == 0) return kEmptyBuffer;
  // The new buffer counts as full: its length equals its capacity, and the zeroes are its content.
  return {size, size, allocate(size, true)};
}

KestraneByteBuffer buffer_from(base::ByteView bytes) {
  if (bytes.empty()) return kEmptyBuffer;
  KestraneByteBuffer b{bytes.size(), bytes.size(), allocate(bytes.size(), false)};
  std::memcpy(b.data, bytes.data(), bytes.size());
  return b;
}

KestraneByteBuffer buffer_adopt(BufferWriter& w) {
  const BufferWriter::Released r = w.release();
  if (r.size == 0) {
    // A writer given a reserve but never written to still hands over a block, which would leak if
    // only the empty buffer were returned.
    std::free(r.data);
    return kEmptyBuffer;
  }
  return {r.capacity, r.size, r.data};
}

KestraneByteBuffer buffer_reserve(KestraneByteBuffer buf, std::uint64_t additional) {
  // Must come first: the subtraction below would wrap if the length exceeded the capacity. A
  // buffer refused here is not freed, unlike on the later failures.
  validate_buffer(buf);
  if (buf.capacity - buf.len >= additional) return buf;
  if (additional > kMaxBufferSize - buf.len) {
    buffer_release(buf);
    throw Panic(fmt::format("buffer capacity {} + {} is beyond the signed 64-bit range", buf.len, additional));
  }
  // Grow geometrically so that repeated small reserves stay linear.
  std::uint64_t want = buf.len + additional;
  // Length and capacity 100 with 20 more wanted gives 120, raised to 200 by doubling. The test
  // keeps the doubled value within the signed range.
  if (buf.capacity <= kMaxBufferSize / 2) want = std::max(want, buf.capacity * 2);
  auto* p = static_cast<std::uint8_t*>(std::realloc(buf.data, static_cast<std::size_t>(want)));
  if (p == nullptr) {
    // A failed realloc leaves the old block allocated, and the caller gets an exception instead of
    // a buffer, so it is freed here.
    buffer_release(buf);
    throw Panic(fmt::format("failed to allocate a buffer of {} bytes", want));
  }
  return {want, buf.len, p};
}

void buffer_release(KestraneByteBuffer buf) {
  if (buf.data != nullptr) std::free(buf.data);
}

void validate_buffer(const KestraneByteBuffer& buf) {
  if (buf.data == nullptr) {
    if (buf.capacity != 0) throw LiftError("null ByteBuffer had non-zero capacity");
    if (buf.len != 0) throw LiftError("null ByteBuffer had non-zero length");
    return;
  }
  if (buf.len > buf.capacity) throw LiftError("ByteBuffer length exceeds capacity");
}

OwnedBuffer::~OwnedBuffer() {
  // Wipes the whole capacity, since bytes past the length may hold earlier content, and does so
  // before the block is freed.
  if (wipe_ == Wipe::Yes && buf_.data != nullptr && buf_.len <= buf_.capacity)
    crypto::secure_zero({buf_.data, static_cast<std::size_t>(buf_.capacity)});
  buffer_release(buf_);
}

base::ByteView OwnedBuffer::view() const {
  // Checked here because the destructor raises no complaint about a malformed buffer. The view
  // lasts only as long as this object.
  validate_buffer(buf_);
  return buffer_view(buf_);
}

}  // namespace kestrane::ffi
