/*
 * Holds the longer paths of the compact serial form: multi-byte integers, doubles, checked text
 * and the error texts. The reader's inline methods handle one-byte values and fall through to the
 * functions ending in _long, which start again from the same unread byte. Unsigned integers of
 * every width share one variable-length routine on each side, and signed ones are zigzag-mapped
 * around it.
 */
#include "engine/columnar/serial.h"

#include <cstring>

#include "base/utf8.h"

namespace vorn {

std::string SerialError::display() const {
  switch (kind) {
    case Kind::UnexpectedEnd: return "unexpected end of input";
    case Kind::BadVarint: return "varint is too long or out of range";
    case Kind::BadBool: return "invalid boolean";
    case Kind::BadUtf8: return "invalid UTF-8";
    case Kind::BadOption: return "invalid option tag";
    case Kind::Custom: return detail;
  }
  return detail;
}

// Collects 7 bits per byte, lowest group first, until a byte without the high bit. The bytes AC 02
// give 44 + (2 << 7) = 300.
Serial<unsigned __int128> SerialReader::uleb(std::size_t max_bytes, std::uint8_t last_max) {
  // Most values fit one byte.
  if (max_bytes > 1 && pos_ < data_.size() && !(data_[pos_] & 0x80)) return data_[pos_++];
  unsigned __int128 v = 0;
  for (std::size_t i = 0;; ++i) {
    if (pos_ >= data_.size()) return std::unexpected(SerialError{SerialError::Kind::UnexpectedEnd, {}});
    if (i == max_bytes) return std::unexpected(SerialError{SerialError::Kind::BadVarint, {}});
    std::uint8_t b = data_[pos_++];
    // The limit rejects both value bits beyond the target width and a continuation bit on the last
    // allowed byte.
    if (i + 1 == max_bytes && b > last_max) return std::unexpected(SerialError{SerialError::Kind::BadVarint, {}});
    v |= static_cast<unsigned __int128>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
}

// Reached when the input has ended or the next byte is above 1, so u8() tells the two errors
// apart.
Serial<bool> SerialReader::boolean_long() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(SerialError{SerialError::Kind::BadBool, {}});
  return *b == 1;
}

Serial<bool> SerialReader::option_tag_long() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(SerialError{SerialError::Kind::BadOption, {}});
  return *b == 1;
}

Serial<std::uint32_t> SerialReader::u32_long() {
  // Four bytes carry 28 bits, which leaves 4 for the fifth, hence at most 15.
  auto v = uleb(5, 15);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Serial<std::uint64_t> SerialReader::u64_long() {
  // Nine bytes carry 63 bits, so the tenth may add just one.
  auto v = uleb(10, 1);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint64_t>(*v);
}

Serial<std::int32_t> SerialReader::i32_long() {
  auto v = u32();
  if (!v) return std::unexpected(v.error());
  // Undoes the zigzag: the low bit is the sign and turns into a mask of all zeros or all ones. So
  // 3 becomes 1 with every bit flipped, which is -2.
  return static_cast<std::int32_t>((*v >> 1) ^ (0u - (*v & 1)));
}

Serial<std::int64_t> SerialReader::i64_long() {
  auto v = u64();
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int64_t>((*v >> 1) ^ (0ull - (*v & 1)));
}

Serial<i128> SerialReader::i128_long() {
  // Eighteen bytes carry 126 bits, leaving two for the nineteenth.
  auto v = uleb(19, 3);
  if (!v) return std::unexpected(v.error());
  unsigned __int128 u = *v;
  return static_cast<i128>((u >> 1) ^ (static_cast<unsigned __int128>(0) - (u & 1)));
}

Serial<double> SerialReader::f64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  std::uint64_t bits = 0;
  // Builds the number from the last byte down, so the result does not depend on the byte order of
  // the machine.
  for (int i = 7; i >= 0; --i) bits = bits << 8 | (*b)[static_cast<std::size_t>(i)];
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

Serial<std::string_view> SerialReader::text() {
  auto b = bytes();
  if (!b) return std::unexpected(b.error());
  std::string_view s = kestrane::base::as_chars(*b);
  // The check runs after the bytes are consumed, so a failure leaves the reader past the text.
  if (!kestrane::base::is_valid_utf8(s)) return std::unexpected(SerialError{SerialError::Kind::BadUtf8, {}});
  return s;
}

void SerialWriter::uleb(unsigned __int128 v) {
  while (v >= 0x80) {
    // The cast keeps the low 8 bits. Setting bit 7 loses nothing, because the shift by 7 leaves
    // that bit for the next byte: 300 is written as AC, then 02.
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void SerialWriter::i128_(i128 v) {
  auto u = static_cast<unsigned __int128>(v);
  // Shifting right by 127 gives all ones for a negative number and zero otherwise, so -1 maps to 1
  // and 1 to 2. The left shift is done unsigned so the top bit can drop out.
  uleb((u << 1) ^ static_cast<unsigned __int128>(v >> 127));
}

void SerialWriter::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void SerialWriter::bytes(kestrane::base::ByteView b) {
  // The length goes first so a reader knows where to stop; an empty string is a single zero byte.
  u64(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

}  // namespace vorn
