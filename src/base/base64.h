#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kestrane::base {

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string base64_encode(ByteView bytes);

// The length of the base64 text of `n` bytes.
constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

// The base64 text of bytes that come in parts, written straight into `out`,
// which has room for base64_length of their total: a large text is then
// written once, where it is to stay.
class Base64Writer {
 public:
  explicit Base64Writer(char* out) : out_(out) {}
  void feed(ByteView bytes);
  // The last group, padded; the end of the text.
  char* finish();

 private:
  char* out_;
  std::uint8_t held_[2] = {0, 0};
  std::size_t held_count_ = 0;
};

class Base64Error {
 public:
  enum class Kind : std::uint8_t { InvalidSymbol, InvalidLastSymbol, InvalidPadding, InvalidLength };

  static Base64Error invalid_symbol(std::uint8_t byte, std::size_t offset) { return {Kind::InvalidSymbol, byte, offset}; }
  static Base64Error invalid_last_symbol(std::uint8_t byte, std::size_t offset) {
    return {Kind::InvalidLastSymbol, byte, offset};
  }
  static Base64Error invalid_padding() { return {Kind::InvalidPadding, 0, 0}; }
  static Base64Error invalid_length(std::size_t length) { return {Kind::InvalidLength, 0, length}; }

  Kind kind() const { return kind_; }
  // "Invalid symbol {byte}, offset {offset}.", "Invalid last symbol {byte}, offset {offset}.",
  // "Invalid padding", "Invalid input length: {length}"
  std::string display() const;
  bool operator==(const Base64Error&) const = default;

 private:
  Base64Error(Kind k, std::uint8_t b, std::size_t n) : kind_(k), byte_(b), number_(n) {}
  Kind kind_;
  std::uint8_t byte_;
  std::size_t number_;
};

// Strict decoding: accepts exactly the texts base64_encode produces (no white
// space, no URL-safe alphabet, canonical padding, zero unused bits).
std::expected<Bytes, Base64Error> base64_decode(std::string_view text);

// URL-safe base64 ("-" and "_") without padding, as invites are written.
// Decoding refuses "=" (Invalid padding), the standard alphabet's "+" and
// "/", and nonzero unused bits of the last symbol.
std::string base64url_encode_nopad(ByteView bytes);
std::expected<Bytes, Base64Error> base64url_decode_nopad(std::string_view text);

}  // namespace kestrane::base
