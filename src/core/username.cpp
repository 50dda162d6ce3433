/*
 * Brings usernames to one agreed form and refuses those that break the rules. normalize_username
 * changes the text first and then checks the result, returning the first broken rule as a
 * UsernameError. read_normalized_username applies it to a string from a record and accepts that
 * string only if nothing changed.
 */
#include "core/username.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "base/utf8.h"
#include "core/address.h"

namespace kestrane::core {
namespace {

// General categories Cc and Cf, as fixed for usernames (not the running
// Unicode version's tables, so every install agrees).
bool is_control_or_format(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

// Judges by length, prefix and the characters 0-9 and a-z alone, so any text of that form matches,
// whether or not it is a real address.
bool is_address_shaped(std::string_view s) {
  if (s.size() != kAddressTextSize || !s.starts_with("kst1")) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace

std::string UsernameError::display() const {
  switch (kind_) {
    case Kind::Empty: return "username is empty or whitespace after normalization";
    case Kind::TooLong:
      return fmt::format("username is {} bytes after normalization, maximum is {}", length_, kMaxUsernameBytes);
    case Kind::AddressShaped: return "username has the shape of an address, which is not claimable";
    case Kind::ControlOrFormat: return "username contains a control or format character";
  }
  return "username is not valid";
}

bool has_control_or_format_char(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len;
    if (is_control_or_format(base::decode_utf8_at(text, i, len))) return true;
    // Moves on by whole characters, so the later bytes of a multi-byte character aren't judged by
    // themselves.
    i += len;
  }
  return false;
}

std::expected<std::string, UsernameError> normalize_username(std::string_view text) {
  // Comes before all the checks because it can change both the characters and the length.
  std::string normalized = base::to_nfc(base::to_lower_full(text));
  if (normalized.empty() || base::is_all_white_space(normalized))
    return std::unexpected(UsernameError(UsernameError::Kind::Empty));
  // The limit counts bytes, not characters: 33 letters "é" take 66 bytes in UTF-8 and are refused.
  if (normalized.size() > kMaxUsernameBytes)
    return std::unexpected(UsernameError(UsernameError::Kind::TooLong, normalized.size()));
  if (has_control_or_format_char(normalized)) return std::unexpected(UsernameError(UsernameError::Kind::ControlOrFormat));
  if (is_address_shaped(normalized)) return std::unexpected(UsernameError(UsernameError::Kind::AddressShaped));
  return normalized;
}

base::json::Result<std::string> read_normalized_username(base::json::Reader& r) {
  auto text = r.read_string();
  if (!text) return std::unexpected(text.error());
  auto normalized = normalize_username(*text);
  if (!normalized) return std::unexpected(base::json::Error::custom(normalized.error().display()));
  // A differing name is refused, not corrected: "Alice" normalises to "alice", so the record fails
  // to read.
  if (*normalized != *text) return std::unexpected(base::json::Error::custom(std::string(kUsernameNotNormalized)));
  return std::move(*text);
}

}  // namespace kestrane::core
