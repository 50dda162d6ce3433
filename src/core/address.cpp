/*
 * Decodes an address from its bech32m text and words each refusal. The decoder rejects ASCII
 * capitals, lets a helper find the separator and check the prefix, length and checksum, then
 * compares the human-readable part, unpacks the 5-bit characters into bytes and checks their
 * number and version. It ends by encoding the result again and comparing that with the input, so
 * one address has one accepted text. The order of the checks decides which error a text with
 * several faults gets.
 */
#include "core/address.h"

#include <fmt/format.h>

#include "base/bech32.h"
#include "base/utf8.h"

namespace kestrane::core {
namespace {

constexpr std::size_t kMaxHrpBytes = 83;
constexpr std::size_t kMaxCodeLength = 1023;
constexpr std::size_t kChecksumChars = 6;

std::string parse_failed(std::string_view middle, std::string_view inner) {
  return fmt::format("parse failed: {}{}", middle, inner);
}

// The bech32 parse of steps 2 to 5: on success the position of the separator.
std::expected<std::size_t, std::string> check_bech32m(std::string_view text) {
  // Backwards from the end to the last "1": every character a data character.
  std::size_t sep = std::string_view::npos;
  // The data alphabet has no "1", so one inside the prefix is harmless: "abc1de1qqq" splits at the
  // second. Testing before the decrement lets index 0 be visited without the unsigned counter
  // wrapping into the loop.
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '1') {
      sep = i;
      break;
    }
    if (base::bech32_char_value(text[i]) < 0) {
      // Report the whole character, which may be several bytes long.
      std::size_t start = i;
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      std::size_t len;
      char32_t cp = base::decode_utf8_at(text, start, len);
      std::string shown;
      base::append_utf8(shown, cp);
      return std::unexpected(parse_failed("character error: ", fmt::format("invalid character (code={})", shown)));
    }
  }
  if (sep == std::string_view::npos)
    return std::unexpected(parse_failed("character error: ", "missing human-readable separator, \"1\""));

  std::string_view hrp = text.substr(0, sep);
  if (hrp.empty())
    return std::unexpected(parse_failed("invalid human-readable part: ", "hrp is empty, must have at least 1 character"));
  if (hrp.size() > kMaxHrpBytes)
    return std::unexpected(parse_failed("invalid human-readable part: ",
                                        fmt::format("hrp is too long, found {} characters, must be <= 83", hrp.size())));
  for (std::size_t i = 0; i < hrp.size();) {
    unsigned char b = static_cast<unsigned char>(hrp[i]);
    if (b >= 0x80) {
      std::size_t len;
      char32_t cp = base::decode_utf8_at(hrp, i, len);
      std::string shown;
      base::append_utf8(shown, cp);
      return std::unexpected(
          parse_failed("invalid human-readable part: ", fmt::format("found non-ASCII character: {}", shown)));
    }
    // Non-ASCII bytes have returned already, so this leaves 0x21 to 0x7E; a space is refused and
    // shown as '20'.
    if (b < 0x21 || b == 0x7F)
      return std::unexpected(
          parse_failed("invalid human-readable part: ", fmt::format("byte value is not valid US-ASCII: '{:x}'", b)));
    ++i;
  }

  if (text.size() > kMaxCodeLength)
    return std::unexpected(fmt::format(
        "invalid checksum: string exceeds maximum allowed length: encoded length {} exceeds maximum (code length) {}",
        text.size(), kMaxCodeLength));
  std::string_view data = text.substr(sep + 1);
  if (data.size() < kChecksumChars) return std::unexpected("invalid checksum: the checksummed string is not a valid length");
  std::vector<std::uint8_t> values;
  values.reserve(data.size());
  // The backward scan has proved every character after the separator valid, so no negative value
  // is cast here.
  for (char c : data) values.push_back(static_cast<std::uint8_t>(base::bech32_char_value(c)));
  // The residue covers the prefix and all data, the six checksum characters included. Plain bech32
  // ends in a different constant, so such a text fails here even when otherwise intact.
  if (base::bech32_polymod(hrp, values) != base::kBech32mConst)
    return std::unexpected("invalid checksum: the checksum residue is not valid for the data");
  return sep;
}

}  // namespace

std::string AddressError::display() const {
  switch (kind_) {
    case Kind::NotLowercase: return "address is not lowercase (the canonical form is lowercase-only)";
    case Kind::InvalidBech32: return "address is not valid bech32m: " + text_;
    case Kind::WrongHrp: return fmt::format("address has human-readable part '{}', expected '{}'", text_, kAddressHrp);
    case Kind::WrongLength:
      return fmt::format("address payload is {} bytes, expected {}", number_, kAddressPayloadBytes);
    case Kind::WrongVersion:
      return fmt::format("address version byte is 0x{:02x}, expected 0x{:02x}", number_, kAddressVersion);
    case Kind::NonCanonical: return "address is a non-canonical encoding of its payload";
  }
  return "address is not valid";
}

std::expected<Address, AddressError> decode_address(std::string_view text) {
  // A capital anywhere outranks the other faults, so a capitalised prefix is not reported as a
  // wrong one.
  for (char c : text)
    if (c >= 'A' && c <= 'Z') return std::unexpected(AddressError::not_lowercase());
  auto sep = check_bech32m(text);
  if (!sep) return std::unexpected(AddressError::invalid_bech32(std::move(sep.error())));
  std::string_view hrp = text.substr(0, *sep);
  if (hrp != kAddressHrp) return std::unexpected(AddressError::wrong_hrp(std::string(hrp)));

  // The helper has ensured at least six characters after the separator, so this length cannot
  // wrap.
  std::string_view data = text.substr(*sep + 1, text.size() - *sep - 1 - kChecksumChars);
  // 5-bit groups to bytes, dropping the bits that do not fill a byte.
  std::vector<std::uint8_t> payload;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (char c : data) {
    acc = (acc << 5) | static_cast<std::uint32_t>(base::bech32_char_value(c));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // Values 31 and 0 make acc 0x3E0 with 10 bits; the byte is 0x3E0 >> 2 = 0xF8, and 2 bits
      // stay for the next round. At most 7 bits are ever carried over, so acc cannot overflow.
      payload.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (payload.size() != kAddressPayloadBytes) return std::unexpected(AddressError::wrong_length(payload.size()));
  // The size check above guarantees that payload[0] exists.
  if (payload[0] != kAddressVersion) return std::unexpected(AddressError::wrong_version(payload[0]));
  Address address;
  std::copy(payload.begin() + 1, payload.end(), address.begin());
  // The unpacking drops leftover bits without looking at them. A 21-byte payload has 168 bits but
  // needs 34 characters, or 170 bits, so a text with either spare bit set and a matching checksum
  // gets this far and is refused only here.
  if (encode_address(address) != text) return std::unexpected(AddressError::non_canonical());
  return address;
}

}  // namespace kestrane::core
