#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vorn {

using i128 = __int128;

// The compact serial form: LEB128 integers (zigzag for signed ones), raw u8,
// booleans and option tags as one byte, little-endian doubles, byte strings
// and texts with a u64 length, sequences with a u64 count.
struct SerialError {
  enum class Kind : std::uint8_t { UnexpectedEnd, BadVarint, BadBool, BadUtf8, BadOption, Custom };
  Kind kind = Kind::UnexpectedEnd;
  std::string detail;  // for Custom: a missing field or column, an invalid variant, a failed column

  static SerialError custom(std::string what) { return {Kind::Custom, std::move(what)}; }
  std::string display() const;
};

template <class T>
using Serial = std::expected<T, SerialError>;

class SerialReader {
 public:
  explicit SerialReader(kestrane::base::ByteView data) : data_(data) {}

  // The one-byte cases, most of what a block holds, are read inline.
  Serial<std::uint8_t> u8() {
    if (pos_ < data_.size()) return data_[pos_++];
    return std::unexpected(SerialError{SerialError::Kind::UnexpectedEnd, {}});
  }
  Serial<bool> boolean() {
    if (pos_ < data_.size() && data_[pos_] <= 1) return data_[pos_++] == 1;
    return boolean_long();
  }
  Serial<std::uint32_t> u32() {  // at most 5 bytes, the fifth at most 15
    if (pos_ < data_.size() && !(data_[pos_] & 0x80)) return data_[pos_++];
    return u32_long();
  }
  Serial<std::uint64_t> u64() {  // at most 10 bytes, the tenth 0 or 1
    if (pos_ < data_.size() && !(data_[pos_] & 0x80)) return data_[pos_++];
    return u64_long();
  }
  // Zigzag; a one-byte number, most of what a column holds, is read inline.
  Serial<std::int32_t> i32() {
    if (pos_ < data_.size() && !(data_[pos_] & 0x80)) return unzigzag<std::int32_t>(data_[pos_++]);
    return i32_long();
  }
  Serial<std::int64_t> i64() {
    if (pos_ < data_.size() && !(data_[pos_] & 0x80)) return unzigzag<std::int64_t>(data_[pos_++]);
    return i64_long();
  }
  Serial<i128> i128_() {  // at most 19 bytes, the nineteenth at most 3
    if (pos_ < data_.size() && !(data_[pos_] & 0x80)) return unzigzag<i128>(data_[pos_++]);
    return i128_long();
  }
  Serial<double> f64();
  Serial<bool> option_tag() {  // false: absent, true: present
    if (pos_ < data_.size() && data_[pos_] <= 1) return data_[pos_++] == 1;
    return option_tag_long();
  }
  Serial<kestrane::base::ByteView> bytes() {  // u64 length, then the bytes (a view)
    auto len = u64();
    if (!len) return std::unexpected(len.error());
    return take(*len);
  }
  Serial<std::string_view> text();  // as bytes, then UTF-8 checked
  Serial<kestrane::base::ByteView> take(std::uint64_t n) {
    if (remaining() < n) return std::unexpected(SerialError{SerialError::Kind::UnexpectedEnd, {}});
    auto out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  kestrane::base::ByteView rest() const { return data_.subspan(pos_); }

 private:
  // Unsigned LEB128 of at most `max_bytes`, the last of which may hold only
  // `last_max`.
  Serial<unsigned __int128> uleb(std::size_t max_bytes, std::uint8_t last_max);
  Serial<std::uint32_t> u32_long();
  Serial<std::uint64_t> u64_long();
  Serial<std::int32_t> i32_long();
  Serial<std::int64_t> i64_long();
  Serial<i128> i128_long();
  Serial<bool> boolean_long();
  Serial<bool> option_tag_long();
  // A one-byte value's zigzag decoding.
  template <class T>
  static T unzigzag(std::uint8_t v) {
    return static_cast<T>(v >> 1) ^ -static_cast<T>(v & 1);
  }

  kestrane::base::ByteView data_;
  std::size_t pos_ = 0;
};

class SerialWriter {
 public:
  explicit SerialWriter(kestrane::base::Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void u32(std::uint32_t v) { uleb(v); }
  void u64(std::uint64_t v) { uleb(v); }
  void i32(std::int32_t v) { uleb(static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31))); }
  void i64(std::int64_t v) { uleb((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void i128_(i128 v);
  void f64(double v);
  void bytes(kestrane::base::ByteView b);
  void text(std::string_view s) { bytes(kestrane::base::as_bytes(s)); }
  kestrane::base::Bytes& out() { return out_; }

 private:
  void uleb(unsigned __int128 v);
  kestrane::base::Bytes& out_;
};

// Room to reserve ahead for a count read from the input: at most 1 MiB worth
// of elements, and never more than the unread input could hold.
inline std::size_t bounded_reservation(std::uint64_t count, std::size_t element_size, std::size_t remaining_input,
                                       std::size_t min_encoded_size = 1) {
  std::uint64_t by_input = remaining_input / (min_encoded_size == 0 ? 1 : min_encoded_size);
  std::uint64_t cap = (std::size_t{1} << 20) / (element_size == 0 ? 1 : element_size);
  return static_cast<std::size_t>(std::min({count, by_input, cap}));
}

}  // namespace vorn
