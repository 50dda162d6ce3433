/*
 * Creates, prints and parses 16-byte UUIDs. Parsing first tries one table-driven pass over the
 * plain 36-character form; whatever that rejects goes to a slower parser, which accepts the other
 * spellings and words the error. Printing has its own table of digit pairs. Both tables are
 * constexpr, so they are ready before any code runs.
 */
#include "base/uuid.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/utf8.h"

namespace kestrane::base {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

}  // namespace

Uuid Uuid::new_v4(Env& env) {
  Bytes16 b;
  env.random_bytes(b);
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant: random bytes of 0xFF turn into 0x4F and 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

namespace {

// Each byte's two lowercase hexadecimal digits.
struct UuidHexPairs {
  char text[256][2];
  constexpr UuidHexPairs() : text() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      text[b][0] = kDigits[b >> 4];
      text[b][1] = kDigits[b & 0xF];
    }
  }
};
constexpr UuidHexPairs kUuidHexPairs;

}  // namespace

// Fills exactly 36 characters and adds no terminating NUL, so a caller has to carry the length.
void Uuid::write_text(char (&out)[kTextLength]) const {
  // Where each byte's digits go in the 8-4-4-4-12 form.
  static constexpr std::uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 16; ++i) std::memcpy(out + kAt[i], kUuidHexPairs.text[bytes_[i]], 2);
  out[8] = out[13] = out[18] = out[23] = '-';
}

std::string Uuid::to_string() const {
  // Message ids are shown at every step of a message's way: one buffer, one copy.
  char text[kTextLength];
  write_text(text);
  return std::string(text, sizeof text);
}

namespace {

// A hexadecimal digit's value, or 16 for any other byte.
struct UuidDigitTable {
  std::uint8_t value[256];
  constexpr UuidDigitTable() : value() {
    // 16 is bit 4, which no digit value from 0 to 15 has, so a reader can OR many lookups together
    // and test that one bit.
    for (int c = 0; c < 256; ++c) value[c] = 16;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  }
};
constexpr UuidDigitTable kUuidDigits;

// The hyphenated form every id on the wire takes, read in one pass; any
// other text is left to the full parser, which names its fault.
std::optional<Uuid> parse_hyphenated(std::string_view text) {
  if (text.size() != Uuid::kTextLength || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return std::nullopt;
  static constexpr std::uint8_t kPairAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  Uuid::Bytes16 b;
  unsigned bad = 0;
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t hi = kUuidDigits.value[static_cast<unsigned char>(text[kPairAt[i]])];
    const std::uint8_t lo = kUuidDigits.value[static_cast<unsigned char>(text[kPairAt[i] + 1])];
    // Faults are collected instead of branched on, so b may hold meaningless bytes until the test
    // after the loop has passed.
    bad |= (hi | lo) & 16u;
    b[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 15u));
  }
  if (bad != 0) return std::nullopt;
  return Uuid(b);
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  if (auto quick = parse_hyphenated(text)) return *quick;
  // Without this check an empty text would reach the empty-inner test below and be reported as a
  // group count fault.
  if (text.empty()) return std::unexpected("invalid length: expected length 32 for simple format, found 0");

  std::string_view inner = text;
  std::size_t offset = 0;  // of `inner` within `text`
  bool wrapped = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    offset = 1;
    wrapped = true;
  } else if (text.starts_with(kUrnPrefix)) {
    inner = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    wrapped = true;
  }
  // Reached by "{}" and by a bare "urn:uuid:".
  if (inner.empty()) return std::unexpected("invalid group count: expected 5, found 1");

  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '-') {
      ++hyphens;
      continue;
    }
    // This scan leaves only hex digits and hyphens, which the conversions below rely on, as they
    // do not check for a negative value. The reported position counts bytes from 1 in the whole
    // text, wrapper included: "{g}" gives offset 1 + index 0 + 1 = 2.
    if (hex_digit_value(c) < 0) {
      std::size_t len;
      char32_t cp = decode_utf8_at(inner, i, len);
      std::string shown;
      append_utf8(shown, cp);
      return std::unexpected(fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
          shown, offset + i + 1));
    }
  }

  // Only bare text may omit the hyphens; 32 digits inside braces fall through and fail as one
  // group.
  if (hyphens == 0 && !wrapped) {
    if (inner.size() != 32)
      return std::unexpected(fmt::format("invalid length: expected length 32 for simple format, found {}", text.size()));
    Bytes16 b;
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(hex_digit_value(inner[2 * i]) << 4 | hex_digit_value(inner[2 * i + 1]));
    return Uuid(b);
  }
  if (hyphens != 4) return std::unexpected(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));

  static constexpr std::size_t kHyphenAt[4] = {8, 13, 18, 23};
  static constexpr std::size_t kGroupStart[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  // Exactly four hyphens are known to be present here, so the array is filled and k cannot run
  // past it.
  std::size_t found_at[4];
  for (std::size_t i = 0, k = 0; i < inner.size(); ++i)
    if (inner[i] == '-') found_at[k++] = i;
  for (int g = 0; g < 4; ++g) {
    // Hyphens are checked from the left, so the earlier ones are already in place and the
    // subtraction below cannot wrap. A first hyphen at index 7 reports group 0: expected 8, found
    // 7.
    if (found_at[g] != kHyphenAt[g])
      return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLen[g],
                                         found_at[g] - kGroupStart[g]));
  }
  if (inner.size() != 36)
    return std::unexpected(
        fmt::format("invalid group length in group 4: expected 12, found {}", inner.size() - kGroupStart[4]));

  Bytes16 b;
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Every group has an even length, so a hyphen can stand before a digit pair but not inside
    // one.
    if (inner[pos] == '-') ++pos;
    b[i] = static_cast<std::uint8_t>(hex_digit_value(inner[pos]) << 4 | hex_digit_value(inner[pos + 1]));
    pos += 2;
  }
  return Uuid(b);
}

}  // namespace kestrane::base
