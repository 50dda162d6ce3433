#pragma once

// The serialised form of values inside a byte buffer: big-endian integers,
// one-byte booleans and option tags, i32-prefixed strings, byte strings and
// sequences, records field by field, enumerations as i32 indexes from 1.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/malloc_text.h"

namespace kestrane::ffi {

// A value that cannot be read from the host's encoding; the text is the
// reason alone, without the argument's name.
class LiftError : public std::runtime_error {
 public:
  explicit LiftError(const std::string& reason) : std::runtime_error(reason) {}
};

inline constexpr const char* kInvalidUtf8Reason = "invalid UTF-8 in string";

// Bytes of a buffer that do not follow the value's form (cut short, left
// over, a flag, tag or index out of range, text that is not UTF-8): the
// host wrote the value wrongly, which an argument's lift reports as a bad
// argument rather than a failure of the library.
class MalformedValueError : public LiftError {
 public:
  explicit MalformedValueError(const std::string& reason) : LiftError(reason) {}
};

class BufferReader {
 public:
  explicit BufferReader(base::ByteView data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  // Fails unless `n` more bytes are there.
  void need(std::size_t n) const;
  // Fails unless every byte has been read.
  void finish() const;

  std::uint8_t u8();
  std::uint16_t u16() { return static_cast<std::uint16_t>(be(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
  std::uint64_t u64() { return be(8); }
  bool boolean();
  // An option's tag: false absent, true present.
  bool option_tag();
  // A length or count; negative values are refused.
  std::size_t length();
  // An enumeration's index, checked against 1..count; the name goes into the refusal.
  std::int32_t enum_index(std::string_view enum_name, std::size_t count);
  std::string string();
  base::Bytes bytes();
  // The same bytes as a view into the buffer being read.
  base::ByteView bytes_view();

 private:
  std::uint64_t be(std::size_t width);

  base::ByteView data_;
  std::size_t pos_ = 0;
};

// Writes into memory from malloc, so that what it wrote can become a host
// buffer as it stands (`release`), without a further copy.
class BufferWriter {
 public:
  BufferWriter() = default;
  explicit BufferWriter(std::size_t reserve) { grow(reserve); }
  ~BufferWriter() { std::free(data_); }
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;

  void u8(std::uint8_t v) {
    make_room(1);
    data_[size_++] = v;
  }
  void u16(std::uint16_t v) { be(v, 2); }
  void u32(std::uint32_t v) { be(v, 4); }
  void u64(std::uint64_t v) { be(v, 8); }
  void i32(std::int32_t v) { be(static_cast<std::uint32_t>(v), 4); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  // An i32 length or count; a size beyond i32 is a broken invariant.
  void length(std::size_t n);
  void string(std::string_view s);
  void bytes(base::ByteView b);

  base::ByteView view() const { return {data_, size_}; }
  base::Bytes take() const { return base::Bytes(data_, data_ + size_); }

  // The memory written, handed over; the writer is empty afterwards.
  using Released = base::MallocBlock<std::uint8_t>;
  Released release() {
    Released r{data_, size_, capacity_};
    data_ = nullptr;
    size_ = capacity_ = 0;
    return r;
  }

 private:
  void be(std::uint64_t v, std::size_t width) {
    make_room(width);
    for (std::size_t i = width; i-- > 0;) data_[size_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void make_room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
  }
  void grow(std::size_t n);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One specialisation per type that travels in a buffer; the generator adds
// those of the described records and enumerations.
template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static bool read(BufferReader& r) { return r.boolean(); }
  static void write(BufferWriter& w, bool v) { w.boolean(v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  using U = std::make_unsigned_t<T>;
  static T read(BufferReader& r) {
    if constexpr (sizeof(T) == 1) return static_cast<T>(r.u8());
    if constexpr (sizeof(T) == 2) return static_cast<T>(r.u16());
    if constexpr (sizeof(T) == 4) return static_cast<T>(r.u32());
    if constexpr (sizeof(T) == 8) return static_cast<T>(r.u64());
  }
  static void write(BufferWriter& w, T v) {
    const auto u = static_cast<U>(v);
    if constexpr (sizeof(T) == 1) w.u8(u);
    if constexpr (sizeof(T) == 2) w.u16(u);
    if constexpr (sizeof(T) == 4) w.u32(u);
    if constexpr (sizeof(T) == 8) w.u64(u);
  }
};

template <>
struct Codec<float> {
  static float read(BufferReader& r) { return std::bit_cast<float>(r.u32()); }
  static void write(BufferWriter& w, float v) { w.u32(std::bit_cast<std::uint32_t>(v)); }
};

template <>
struct Codec<double> {
  static double read(BufferReader& r) { return std::bit_cast<double>(r.u64()); }
  static void write(BufferWriter& w, double v) { w.u64(std::bit_cast<std::uint64_t>(v)); }
};

template <>
struct Codec<std::string> {
  static std::string read(BufferReader& r) { return r.string(); }
  static void write(BufferWriter& w, const std::string& v) { w.string(v); }
};

// `bytes` and `sequence<u8>` share one form: an i32 count, then the bytes.
template <>
struct Codec<base::Bytes> {
  static base::Bytes read(BufferReader& r) { return r.bytes(); }
  static void write(BufferWriter& w, const base::Bytes& v) { w.bytes(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(BufferReader& r) {
    if (!r.option_tag()) return std::nullopt;
    return Codec<T>::read(r);
  }
  static void write(BufferWriter& w, const std::optional<T>& v) {
    w.boolean(v.has_value());
    if (v) Codec<T>::write(w, *v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(BufferReader& r) {
    const std::size_t n = r.length();
    std::vector<T> out;
    // Each element takes at least one byte: never reserve beyond what is there.
    out.reserve(std::min(n, r.remaining()));
    for (std::size_t i = 0; i < n; ++i) out.push_back(Codec<T>::read(r));
    return out;
  }
  static void write(BufferWriter& w, const std::vector<T>& v) {
    w.length(v.size());
    for (const auto& e : v) Codec<T>::write(w, e);
  }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
  static std::map<K, V> read(BufferReader& r) {
    const std::size_t n = r.length();
    std::map<K, V> out;
    for (std::size_t i = 0; i < n; ++i) {
      K k = Codec<K>::read(r);
      V v = Codec<V>::read(r);
      out.insert_or_assign(std::move(k), std::move(v));
    }
    return out;
  }
  static void write(BufferWriter& w, const std::map<K, V>& m) {
    w.length(m.size());
    for (const auto& [k, v] : m) {
      Codec<K>::write(w, k);
      Codec<V>::write(w, v);
    }
  }
};

// Reads one whole value: bytes left over are refused.
template <class T>
T read_exactly(base::ByteView data) {
  BufferReader r(data);
  T v = Codec<T>::read(r);
  r.finish();
  return v;
}

template <class T>
base::Bytes write_value(const T& v) {
  BufferWriter w;
  Codec<T>::write(w, v);
  return w.take();
}

}  // namespace kestrane::ffi
