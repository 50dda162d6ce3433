/*
 * Checks the text form of addresses and the normal form of usernames. The helpers build a payload
 * with a chosen version byte, prefix and checksum variant, so a test can encode text that is wrong
 * in one respect and compare the exact refusal. Raw names go through the normaliser, while names
 * in JSON go through a reader that accepts them only if already normal. The two halves meet in the
 * rule that a name shaped like an address is refused.
 */
#include <gtest/gtest.h>

#include "base/bech32.h"
#include "base/hex.h"
#include "core/address.h"
#include "core/username.h"

namespace kestrane::core {
namespace {

// Bytes run from 7 at i = 0 to 19 * 13 + 7 = 254 at i = 19, so none wraps and no two are equal.
Address sample_address() {
  Address a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 13 + 7);
  return a;
}

// bech32(m) text of an arbitrary payload under an arbitrary hrp.
std::string encode_payload(std::string_view hrp, const base::Bytes& payload, base::Bech32Variant v) {
  // Regroups bytes into 5-bit values, filling the last one with zero bits. The 21-byte payload is
  // 168 bits and becomes 34 values. With padding on, whole bytes always convert, so the result is
  // dereferenced unchecked.
  return base::bech32_encode(hrp, *base::convert_bits(payload, 8, 5, true), v);
}

// The version is not checked here, which lets the refusal cases encode 0 and 2 under a valid
// checksum.
base::Bytes payload_of(std::uint8_t version, const Address& a) {
  base::Bytes p(1 + a.size());
  p[0] = version;
  std::copy(a.begin(), a.end(), p.begin() + 1);
  return p;
}

TEST(Address, CanonicalTextRoundTrips) {
  Address a = sample_address();
  std::string text = encode_address(a);
  // Prefix 3, separator 1, data 34 and checksum 6 add up to 44 characters.
  EXPECT_EQ(text.size(), kAddressTextSize);
  EXPECT_TRUE(text.starts_with("kst1"));
  EXPECT_EQ(decode_address(text).value(), a);
  Address zero{};
  EXPECT_EQ(decode_address(encode_address(zero)).value(), zero);
}

TEST(Address, Refusals) {
  Address a = sample_address();
  std::string good = encode_address(a);
  std::string upper = good;
  // Index 10 lies in the data part, which starts at 4. A digit has no upper case, so the next line
  // swaps it for 'Q'; either way the text ends up with exactly one capital letter.
  upper[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[10] == '1' ? 'q' : upper[10])));
  if (upper[10] >= '0' && upper[10] <= '9') upper[10] = 'Q';
  std::string bad_checksum = good;
  // Picks a replacement that differs from the current last character, whatever the checksum came
  // out as.
  bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
  // Non-zero padding bits: the last data character before the checksum carries 4 unused bits.
  auto values = *base::convert_bits(payload_of(1, a), 8, 5, true);
  // Sets a padding bit and encodes again with a fresh checksum, so the payload bytes and checksum
  // are both good and only the canonical-form check can refuse the text. The bit is cleared again
  // before the next case is built.
  values.back() |= 1;
  std::string padded = base::bech32_encode("kst", values, base::Bech32Variant::Bech32m);
  values.back() &= ~1;
  // One extra value would give 175 bits, still 21 whole bytes. Two give 180 bits, which is 22
  // bytes with 4 bits left over.
  values.push_back(0);
  values.push_back(0);
  std::string surplus = base::bech32_encode("kst", values, base::Bech32Variant::Bech32m);
  base::Bytes short_payload = payload_of(1, a);
  short_payload.pop_back();

  // The expected text also pins which check speaks first: "KST1" has no data at all, yet is
  // refused for its case. Limits are hit one past the edge, with a prefix of 84 against 83 and a
  // total of 4 + 1020 = 1024 against 1023. The literal with \xA9 is split because a following '1'
  // would be read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {upper, "address is not lowercase (the canonical form is lowercase-only)"},
      {"KST1", "address is not lowercase (the canonical form is lowercase-only)"},
      {encode_payload("kes", payload_of(1, a), base::Bech32Variant::Bech32m),
       "address has human-readable part 'kes', expected 'kst'"},
      {encode_payload("kst", payload_of(1, a), base::Bech32Variant::Bech32),
       "address is not valid bech32m: invalid checksum: the checksum residue is not valid for the data"},
      {bad_checksum, "address is not valid bech32m: invalid checksum: the checksum residue is not valid for the data"},
      {encode_payload("kst", short_payload, base::Bech32Variant::Bech32m),
       "address payload is 20 bytes, expected 21"},
      {encode_payload("kst", payload_of(0, a), base::Bech32Variant::Bech32m),
       "address version byte is 0x00, expected 0x01"},
      {encode_payload("kst", payload_of(2, a), base::Bech32Variant::Bech32m),
       "address version byte is 0x02, expected 0x01"},
      {padded, "address is a non-canonical encoding of its payload"},
      {"kstqqqq", "address is not valid bech32m: parse failed: character error: missing human-readable separator, \"1\""},
      {"kst1qqbqqqqqqqq",
       "address is not valid bech32m: parse failed: character error: invalid character (code=b)"},
      {"kst1qq\xC3\xA9q", "address is not valid bech32m: parse failed: character error: invalid character (code=\xC3\xA9)"},
      {"1qqqqqqqq", "address is not valid bech32m: parse failed: invalid human-readable part: hrp is empty, must have at least 1 character"},
      {std::string(84, 'k') + "1qqqqqq",
       "address is not valid bech32m: parse failed: invalid human-readable part: hrp is too long, found 84 characters, must be <= 83"},
      {"k\xC3\xA9" "1qqqqqq",
       "address is not valid bech32m: parse failed: invalid human-readable part: found non-ASCII character: \xC3\xA9"},
      {"k t1qqqqqq",
       "address is not valid bech32m: parse failed: invalid human-readable part: byte value is not valid US-ASCII: '20'"},
      {"kst1" + std::string(1020, 'q'),
       "address is not valid bech32m: invalid checksum: string exceeds maximum allowed length: encoded length 1024 "
       "exceeds maximum (code length) 1023"},
      {"kst1qqqqq", "address is not valid bech32m: invalid checksum: the checksummed string is not a valid length"},
  };
  for (const auto& [text, error] : cases) {
    auto d = decode_address(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().display(), error) << text;
  }
  // Two surplus data characters make a 22-byte payload.
  EXPECT_EQ(decode_address(surplus).error().kind(), AddressError::Kind::WrongLength);
}

TEST(Username, Normalisation) {
  // Letters are lowered and a combining accent is composed, but outer spaces stay. The name with a
  // hyphen is 44 characters long like an address; the hyphen alone keeps it from being taken for
  // one, as the refused list shows. 64 bytes is still allowed.
  const std::pair<std::string, std::string> accepted[] = {
      {"Alice", "alice"},
      {"ALICE", "alice"},
      {"e\xCC\x81", "\xC3\xA9"},
      {" bob ", " bob "},
      {"kst1" + std::string(19, 'a') + "-" + std::string(20, 'a'), "kst1" + std::string(19, 'a') + "-" + std::string(20, 'a')},
      {std::string(64, 'a'), std::string(64, 'a')},
  };
  for (const auto& [in, out] : accepted) {
    auto n = normalize_username(in);
    ASSERT_TRUE(n) << in << ": " << n.error().display();
    EXPECT_EQ(*n, out);
  }
  // Length is measured after normalisation, so a name that fits as typed can still be too long.
  // The ideographic space with a tab is reported as whitespace, not as a control character, so
  // that check comes first. Capitals do not get around the address rule.
  const std::pair<std::string, std::string> refused[] = {
      {"", "username is empty or whitespace after normalization"},
      {"   ", "username is empty or whitespace after normalization"},
      {"\xE3\x80\x80\t", "username is empty or whitespace after normalization"},
      {std::string(65, 'a'), "username is 65 bytes after normalization, maximum is 64"},
      // 32 × U+0130 is 64 bytes; lower-cased each becomes "i" + U+0307 (3 bytes): 96.
      {[] { std::string s; for (int i = 0; i < 32; ++i) s += "\xC4\xB0"; return s; }(),
       "username is 96 bytes after normalization, maximum is 64"},
      {"ali\xC2\xAD" "ce", "username contains a control or format character"},
      {"a\xE2\x80\x8D" "b", "username contains a control or format character"},
      {"a\x01", "username contains a control or format character"},
      {"kst1" + std::string(40, 'a'), "username has the shape of an address, which is not claimable"},
      {"KST1" + std::string(40, 'A'), "username has the shape of an address, which is not claimable"},
  };
  for (const auto& [in, error] : refused) {
    auto n = normalize_username(in);
    ASSERT_FALSE(n) << in;
    EXPECT_EQ(n.error().display(), error) << in;
  }
  EXPECT_TRUE(has_control_or_format_char("x\xF3\xA0\x80\x81"));  // U+E0001
  EXPECT_FALSE(has_control_or_format_char("x\xC2\xA0"));          // U+00A0 is white space, not Cf
}

// The reader verifies and does not repair: "Alice" would normalise well, yet is refused because it
// differs from its normal form.
TEST(Username, RecordsRefuseUnnormalisedNames) {
  base::json::Reader ok(R"("alice")");
  EXPECT_EQ(read_normalized_username(ok).value(), "alice");
  base::json::Reader upper(R"("Alice")");
  EXPECT_EQ(read_normalized_username(upper).error().display(), "username is not in normalized form");
  base::json::Reader empty(R"("")");
  EXPECT_EQ(read_normalized_username(empty).error().display(), "username is empty or whitespace after normalization");
}

}  // namespace
}  // namespace kestrane::core
