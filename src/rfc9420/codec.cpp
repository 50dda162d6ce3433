/*
 * Writes and reads the wire format. TlsWriter appends to one growing buffer; TlsReader advances a
 * position over a borrowed view, and its reads check the input left through need() before touching
 * data. After a failure the position stays put and reads yield zeros or empty values, so a result
 * means something only while ok() holds.
 */
#include "rfc9420/codec.h"

#include <algorithm>

#include "base/panic.h"

namespace rfc9420 {

void TlsWriter::u16(std::uint16_t v) {
  buf_.push_back(static_cast<std::uint8_t>(v >> 8));
  buf_.push_back(static_cast<std::uint8_t>(v));
}

void TlsWriter::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void TlsWriter::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void TlsWriter::varint(std::uint64_t v) {
  // The top two bits give the size: 00 for one byte, 01 for two, 10 for four. Each range leaves
  // those bits clear, so OR can set them: 63 is 3f, 64 is 40 40, and 20000 is 80 00 4e 20.
  if (v < (1u << 6)) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 14)) {
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v <= kMaxVarint) {
    u32(static_cast<std::uint32_t>(0x80000000u | v));
  } else {
    // Nothing this library builds comes near 1 GiB.
    kestrane::panic("MLS varint value exceeds 2^30-1");
  }
}

void TlsWriter::opaque(ByteView bytes) {
  varint(bytes.size());
  raw(bytes);
}

// Example: start 10 and a 100-byte body make the buffer 114 long. The prefix 40 64 fills offsets
// 10 and 11, and erasing 12 and 13 moves the body down against it.
void TlsWriter::prefix_length(std::size_t start) {
  const std::size_t len = buf_.size() - start - kLongestPrefix;
  TlsWriter prefix;
  prefix.varint(len);
  const auto at = buf_.begin() + static_cast<std::ptrdiff_t>(start);
  std::copy(prefix.buf_.begin(), prefix.buf_.end(), at);
  const auto written = static_cast<std::ptrdiff_t>(prefix.buf_.size());
  if (written < static_cast<std::ptrdiff_t>(kLongestPrefix)) buf_.erase(at + written, at + kLongestPrefix);
}

void TlsReader::fail(std::string message) {
  // Later failures are mostly consequences of the first, so they don't replace it. The offset
  // counts from the start of this reader's own input, which for a sub-reader is the vector body.
  if (!error_->has_value()) {
    *error_ = Failure{ErrorCode::Decode, std::move(message) + " at offset " + std::to_string(pos_)};
  }
}

bool TlsReader::need(std::size_t n) {
  if (!ok()) return false;
  if (remaining() < n) {
    fail("input ends early (" + std::to_string(n) + " bytes needed, " + std::to_string(remaining()) + " left)");
    return false;
  }
  return true;
}

std::uint8_t TlsReader::u8() {
  if (!need(1)) return 0;
  return data_[pos_++];
}

std::uint16_t TlsReader::u16() {
  if (!need(2)) return 0;
  const std::uint16_t v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

std::uint32_t TlsReader::u32() {
  if (!need(4)) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 4;
  return v;
}

std::uint64_t TlsReader::u64() {
  if (!need(8)) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  return v;
}

std::uint64_t TlsReader::varint() {
  if (!need(1)) return 0;
  const std::uint8_t first = data_[pos_];
  const unsigned prefix = first >> 6;
  if (prefix == 3) {
    fail("varint with reserved 8-byte prefix");
    return 0;
  }
  // Prefixes 0, 1 and 2 give lengths 1, 2 and 4. The first byte is only peeked at, and pos_ moves
  // once every check has passed; 40 05 is refused because 5 fits in one byte.
  const std::size_t len = std::size_t{1} << prefix;
  if (!need(len)) return 0;
  std::uint64_t v = first & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_ + i];
  // Shortest form only: a value that fits a smaller encoding must use it.
  if ((len == 2 && v < (1u << 6)) || (len == 4 && v < (1u << 14))) {
    fail("varint not in its shortest form");
    return 0;
  }
  pos_ += len;
  return v;
}

ByteView TlsReader::raw_view(std::size_t n) {
  if (!need(n)) return {};
  const ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

ByteView TlsReader::opaque_view() {
  const std::uint64_t len = varint();
  // A failed varint also returns 0, so ok() is what separates it from a genuine empty vector.
  if (!ok()) return {};
  if (len > remaining()) {
    fail("vector length " + std::to_string(len) + " exceeds remaining input");
    return {};
  }
  return raw_view(static_cast<std::size_t>(len));
}

Bytes TlsReader::raw(std::size_t n) {
  const ByteView in = raw_view(n);
  return Bytes(in.begin(), in.end());
}

Bytes TlsReader::opaque() {
  const ByteView in = opaque_view();
  return Bytes(in.begin(), in.end());
}

TlsReader TlsReader::sub() {
  const std::uint64_t len = varint();
  if (ok() && len > remaining()) fail("vector length " + std::to_string(len) + " exceeds remaining input");
  // The empty reader shares the error slot, so a loop over it ends at once and the failure reaches
  // the root.
  if (!ok()) return TlsReader(ByteView{}, error_);
  const std::size_t start = pos_;
  pos_ += static_cast<std::size_t>(len);
  return TlsReader(data_.subspan(start, static_cast<std::size_t>(len)), error_);
}

Bytes encode_opaque(ByteView bytes) {
  TlsWriter w;
  w.opaque(bytes);
  return w.take();
}

}  // namespace rfc9420
