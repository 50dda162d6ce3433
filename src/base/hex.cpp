/*
 * Converts between bytes and hexadecimal text, two digits a byte with the high half first;
 * decoding returns either the whole result or an error.
 */
#include "base/hex.h"

namespace kestrane::base {

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<Bytes, HexError> from_hex(std::string_view text) {
  // Checked before the digits, so "xyz" reports OddLength, not InvalidDigit.
  if (text.size() % 2 != 0) return std::unexpected(HexError::OddLength);
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    // Both digits must be valid before they are combined, as -1 would spoil the byte; "4f" gives 4
    // << 4 | 15 = 79.
    if (hi < 0 || lo < 0) return std::unexpected(HexError::InvalidDigit);
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace kestrane::base
