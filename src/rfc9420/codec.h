#pragma once

// The TLS presentation language as RFC 9420 uses it: big-endian integers and
// vectors whose byte length is a QUIC-style variable-length integer.
//
// Decoding is strict: a varint must use its shortest form, a vector's length
// is checked against the input left before anything is allocated, and a
// whole-message decode refuses trailing bytes. The TlsReader keeps the first
// failure and turns every later read into a no-op, so decoders read straight
// through and check once at the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "rfc9420/error.h"

namespace rfc9420 {

using Bytes = kestrane::base::Bytes;
using ByteView = kestrane::base::ByteView;

// Largest value a varint can carry (30 bits).
inline constexpr std::uint64_t kMaxVarint = (1u << 30) - 1;

class TlsWriter {
 public:
  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void varint(std::uint64_t v);
  void raw(ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // Room for `n` more bytes, written without reallocating.
  void reserve(std::size_t n) { buf_.reserve(buf_.size() + n); }
  // opaque data<V>
  void opaque(ByteView bytes);

  // A vector<V> whose body `fill` writes; the length prefix goes in front.
  // Room for the longest prefix is left first, so that a body of 16 KiB or
  // more (a ratchet tree) is never moved; a shorter prefix closes the gap.
  template <class F>
  void vector(F&& fill) {
    const std::size_t start = buf_.size();
    buf_.resize(start + kLongestPrefix);
    fill();
    prefix_length(start);
  }
  template <class T>
  void vector_of(const std::vector<T>& items) {
    vector([&] {
      for (const auto& item : items) item.encode(*this);
    });
  }
  template <class T>
  void optional(const std::optional<T>& item) {
    u8(item ? 1 : 0);
    if (item) item->encode(*this);
  }

  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  static constexpr std::size_t kLongestPrefix = 4;
  // Writes the length of the body after the room at `start`.
  void prefix_length(std::size_t start);
  Bytes buf_;
};

class TlsReader {
 public:
  explicit TlsReader(ByteView input) : data_(input), error_(&own_error_) {}
  // Sub-readers point at their root's error slot, so readers never move.
  TlsReader(const TlsReader&) = delete;
  TlsReader& operator=(const TlsReader&) = delete;

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::uint64_t varint();
  Bytes raw(std::size_t n);
  // opaque data<V>
  Bytes opaque();
  // The same as views into the input, which must outlive them.
  ByteView raw_view(std::size_t n);
  ByteView opaque_view();

  // vector<V>: calls `each(reader)` on a reader over the vector's body until
  // the body is used up or something fails.
  template <class F>
  void vector(F&& each) {
    TlsReader body = sub();
    while (ok() && !body.empty()) {
      const std::size_t before = body.pos_;
      each(body);
      if (ok() && body.pos_ == before) fail("vector element consumed no input");
    }
  }
  template <class T>
  std::vector<T> vector_of() {
    std::vector<T> out;
    vector([&](TlsReader& r) { out.push_back(T::decode(r)); });
    return out;
  }
  template <class T>
  std::optional<T> optional() {
    switch (u8()) {
      case 0: return std::nullopt;
      case 1: return T::decode(*this);
      default:
        fail("optional presence byte is neither 0 nor 1");
        return std::nullopt;
    }
  }

  // A reader over the next varint-prefixed body; this reader skips past it.
  TlsReader sub();

  bool ok() const { return !error_->has_value(); }
  bool empty() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // Records the first failure; later reads return zeros.
  void fail(std::string message);
  const std::optional<Failure>& error() const { return *error_; }

 private:
  TlsReader(ByteView input, std::optional<Failure>* shared) : data_(input), error_(shared) {}
  bool need(std::size_t n);

  ByteView data_;
  std::size_t pos_ = 0;
  std::optional<Failure> own_error_;
  std::optional<Failure>* error_;
};

// Whole-value helpers: T has `void encode(TlsWriter&) const` and
// `static T decode(TlsReader&)`.
template <class T>
Bytes encode(const T& value) {
  TlsWriter w;
  value.encode(w);
  return w.take();
}

// Fails on malformed input and on trailing bytes.
template <class T>
Result<T> decode(ByteView input) {
  TlsReader r(input);
  T value = T::decode(r);
  if (r.ok() && !r.empty()) r.fail("trailing bytes after value");
  if (!r.ok()) return std::unexpected(*r.error());
  return value;
}

// Encodes a bare opaque<V>: a varint length then the bytes.
Bytes encode_opaque(ByteView bytes);

}  // namespace rfc9420
