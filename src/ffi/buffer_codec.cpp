/*
 * Turns values into big-endian, length-prefixed bytes and back. The reader moves one position
 * forward through a view it does not own and throws MalformedValueError on bad input; the writer
 * appends to memory it owns and throws Panic when a length or an allocation fails. Both sides must
 * handle members in the same order, as the bytes carry no field names.
 */
#include "ffi/buffer_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/panic.h"
#include "base/utf8.h"

namespace kestrane::ffi {

void BufferReader::need(std::size_t n) const {
  if (remaining() < n)
    throw MalformedValueError(fmt::format("not enough bytes remaining in buffer ({} < {})", remaining(), n));
}

void BufferReader::finish() const {
  if (remaining() != 0)
    throw MalformedValueError(fmt::format("junk data left in buffer after lifting (count: {})", remaining()));
}

std::uint64_t BufferReader::be(std::size_t width) {
  need(width);
  std::uint64_t v = 0;
  // Each byte pushes the earlier ones up by eight bits: 01 02 gives 1, then 258.
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += width;
  return v;
}

std::uint8_t BufferReader::u8() {
  need(1);
  return data_[pos_++];
}

bool BufferReader::boolean() {
  const std::uint8_t b = u8();
  if (b > 1) throw MalformedValueError("unexpected byte for Boolean");
  return b == 1;
}

bool BufferReader::option_tag() {
  const std::uint8_t b = u8();
  if (b > 1) throw MalformedValueError("unexpected tag byte for Option");
  return b == 1;
}

std::size_t BufferReader::length() {
  // Read as signed, so FF FF FF FF is -1 and is refused instead of becoming a huge size.
  const auto n = static_cast<std::int32_t>(u32());
  if (n < 0) throw MalformedValueError(fmt::format("unexpected negative length or count: {}", n));
  return static_cast<std::size_t>(n);
}

std::int32_t BufferReader::enum_index(std::string_view enum_name, std::size_t count) {
  const auto index = static_cast<std::int32_t>(u32());
  // Indexes start at 1, so a count of 3 admits 1, 2 and 3. Testing for less than 1 first keeps
  // negative values out of the unsigned cast.
  if (index < 1 || static_cast<std::size_t>(index) > count)
    throw MalformedValueError(fmt::format("Invalid {} enum value: {}", enum_name, index));
  return index;
}

std::string BufferReader::string() {
  const std::size_t n = length();
  need(n);
  std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  if (!base::is_valid_utf8(s)) throw MalformedValueError(kInvalidUtf8Reason);
  return s;
}

base::ByteView BufferReader::bytes_view() {
  const std::size_t n = length();
  // Byte strings are read byte by byte: a short one fails on its first missing byte.
  if (remaining() < n) {
    // With the position at the end, need(1) is certain to throw, and its message says 0 < 1
    // instead of giving the full shortfall.
    pos_ = data_.size();
    need(1);
  }
  const base::ByteView b = data_.subspan(pos_, n);
  pos_ += n;
  return b;
}

base::Bytes BufferReader::bytes() {
  const base::ByteView b = bytes_view();
  return base::Bytes(b.begin(), b.end());
}

void BufferWriter::length(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw Panic(fmt::format("length {} does not fit the interface's i32", n));
  i32(static_cast<std::int32_t>(n));
}

void BufferWriter::grow(std::size_t n) {
  // Doubling keeps many small writes linear; a little to spare after a long
  // run keeps the small members that follow it from moving it all again.
  std::size_t want = std::max(capacity_ * 2, size_ + n + 256);
  // realloc of null acts as malloc, which serves the first growth. On failure the old block stays
  // in data_ for the destructor to free.
  void* p = std::realloc(data_, want);
  if (p == nullptr) throw Panic(fmt::format("failed to allocate a buffer of {} bytes", want));
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = want;
}

void BufferWriter::string(std::string_view s) {
  length(s.size());
  make_room(s.size());
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(data_ + size_, s.data(), s.size());
  size_ += s.size();
}

void BufferWriter::bytes(base::ByteView b) {
  length(b.size());
  make_room(b.size());
  if (!b.empty()) std::memcpy(data_ + size_, b.data(), b.size());
  size_ += b.size();
}

}  // namespace kestrane::ffi
