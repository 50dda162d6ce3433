/*
 * Writes an invite as text and reads it back. Both directions share one record layout: version,
 * flags, public key, length-prefixed address, then an optional length-prefixed petname and an
 * optional signature. Encoding checks its inputs before building the record. Parsing trims the
 * text, decodes it, walks the record in layout order, and checks that the address derives from the
 * key before it looks at the signature. Both sides of a signature have to build their payload with
 * invite_signing_payload, and a change to the layout has to be made in the writer and the reader
 * together.
 */
#include "mls/invite.h"

#include <algorithm>

#include "base/base64.h"
#include "base/utf8.h"
#include "core/address.h"
#include "mls/canonical_payload.h"
#include "mls/identity_services.h"

namespace kestrane::mls {
namespace {

// The version goes into both the record and the signed payload, so raising it also changes what
// signatures cover.
constexpr std::uint8_t kVersion = 1;
// Flag bits say which optional parts follow: a petname alone gives 1, a signature alone 2, both
// give 3.
constexpr std::uint8_t kPetnameFlag = 1;
constexpr std::uint8_t kSignatureFlag = 2;

// Expects valid UTF-8, so callers test is_valid_utf8 first. The decoder sets len, which carries
// the loop from one character to the next.
bool has_control_or_format(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = base::decode_utf8_at(text, i, len);
    if (is_control_or_format(c)) return true;
    i += len;
  }
  return false;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode White_Space at both ends (ASCII white space only when the
// text is not UTF-8, which the base64 step then refuses anyway).
std::string_view trim(std::string_view text) {
  // Decided once for the whole text: stepping by characters makes sense only if the text decodes.
  // Otherwise both loops go byte by byte and stop at the first byte of 0x80 or above.
  const bool utf8 = base::is_valid_utf8(text);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 1;
    const char32_t c = utf8 ? base::decode_utf8_at(text, start, len) : static_cast<unsigned char>(text[start]);
    if (!is_white_space(c) || (!utf8 && c >= 0x80)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    // Walks back over continuation bytes to the lead byte of the last character. For U+3000,
    // stored as E3 80 80, begin moves from the last 80 to E3, and the three bytes go together.
    if (utf8) {
      while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    }
    std::size_t len = 1;
    const char32_t c = utf8 ? base::decode_utf8_at(text, begin, len) : static_cast<unsigned char>(text[begin]);
    if (!is_white_space(c) || (!utf8 && c >= 0x80)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace

// Tab and line feed count as controls here, so a petname with a line break is refused.
bool is_control_or_format(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  // Both ends of a range are included, and a single character is written as a range of one.
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  return std::any_of(std::begin(kFormat), std::end(kFormat),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// An absent petname and an empty one give the same payload, in line with encode, which drops an
// empty petname. The address goes in as its text form, as in the record.
MlsResult<base::Bytes> invite_signing_payload(const base::AddressBytes& address, base::ByteView public_key,
                                              const std::optional<std::string>& petname) {
  const std::string address_text = base::encode_address(address);
  const std::string name = petname.value_or("");
  auto payload = CanonicalPayload::build(
      kInviteLabel, {base::ByteView(&kVersion, 1), base::as_bytes(address_text), public_key, base::as_bytes(name)});
  if (!payload) return std::unexpected(MlsError::from_sealed(payload.error()));
  return std::move(*payload);
}

// A signature is checked here only for its length. It has to be made over invite_signing_payload
// for the same address, key and petname, or parse will refuse the resulting invite.
MlsResult<std::string> Invite::encode(const base::AddressBytes& address, base::ByteView public_key,
                                      const std::optional<std::string>& petname,
                                      const std::optional<base::Bytes>& signature) {
  using K = MlsError::Kind;
  auto derived = derive_address(public_key);
  if (!derived) return std::unexpected(derived.error());
  // parse makes the same comparison, so a mismatched pair fails here rather than at the recipient.
  if (*derived != address) return mls_fail(K::Serialization, "Invite address is not the address this public key derives to");
  const bool has_petname = petname && !petname->empty();
  if (has_petname) {
    if (petname->size() > kMaxPetnameBytes) {
      return mls_fail(K::Serialization, "Invite petname is " + std::to_string(petname->size()) + " bytes, maximum is 64");
    }
    // The UTF-8 test comes first because the character scan relies on it.
    if (!base::is_valid_utf8(*petname) || has_control_or_format(*petname)) {
      return mls_fail(K::Serialization, "Invite petname contains a control or format character");
    }
  }
  if (signature && signature->size() != 64) {
    return mls_fail(K::Serialization, "Invite signature must be 64 bytes, got " + std::to_string(signature->size()));
  }
  const std::string address_text = base::encode_address(address);
  base::Bytes record{kVersion, static_cast<std::uint8_t>((has_petname ? kPetnameFlag : 0) |
                                                         (signature ? kSignatureFlag : 0))};
  record.insert(record.end(), public_key.begin(), public_key.end());
  record.push_back(static_cast<std::uint8_t>(address_text.size()));
  record.insert(record.end(), address_text.begin(), address_text.end());
  if (has_petname) {
    record.push_back(static_cast<std::uint8_t>(petname->size()));
    record.insert(record.end(), petname->begin(), petname->end());
  }
  if (signature) record.insert(record.end(), signature->begin(), signature->end());
  return base::base64url_encode_nopad(record);
}

MlsResult<Invite> Invite::parse(std::string_view text) {
  using K = MlsError::Kind;
  // Trimming lets an invite pasted with spaces or line breaks around it still decode.
  auto bytes = base::base64url_decode_nopad(trim(text));
  if (!bytes) return mls_fail(K::InvalidMessage, "Invite is not base64url: " + bytes.error().display());
  InviteReader r(*bytes);
  auto version = r.read_u8("version");
  if (!version) return std::unexpected(version.error());
  if (*version != kVersion) {
    return mls_fail(K::InvalidMessage, "Unsupported invite version " + std::to_string(*version) + ", expected 1");
  }
  auto flags = r.read_u8("flags");
  if (!flags) return std::unexpected(flags.error());
  // The two known bits add up to 3, so a larger value has an unknown bit set; 4 is reported as
  // 0b00000100. A new flag needs this bound raised.
  if (*flags > 3) {
    std::string binary = "0b";
    for (int bit = 7; bit >= 0; --bit) binary += ((*flags >> bit) & 1) ? '1' : '0';
    return mls_fail(K::InvalidMessage, "Invite carries unknown flag bits: " + binary);
  }
  Invite invite;
  auto key = r.take("public key", 32);
  if (!key) return std::unexpected(key.error());
  // The 32 bytes taken match the size of the array, so the copy fills it exactly.
  std::copy(key->begin(), key->end(), invite.public_key.begin());
  auto address_length = r.read_u8("address length");
  if (!address_length) return std::unexpected(address_length.error());
  auto address_bytes = r.take("address", *address_length);
  if (!address_bytes) return std::unexpected(address_bytes.error());
  const std::string_view address_text = base::as_chars(*address_bytes);
  if (!base::is_valid_utf8(address_text)) return mls_fail(K::InvalidMessage, "Invite address is not UTF-8");
  auto address = core::decode_address(address_text);
  if (!address) return mls_fail(K::InvalidMessage, "Invite address is invalid: " + address.error().display());
  invite.address = *address;
  if (*flags & kPetnameFlag) {
    auto length = r.read_u8("petname length");
    if (!length) return std::unexpected(length.error());
    // encode leaves the flag clear for an empty petname, so refusing this form leaves a single way
    // to say that there is none.
    if (*length == 0) return mls_fail(K::InvalidMessage, "Invite sets the petname flag but carries an empty petname");
    if (*length > kMaxPetnameBytes) {
      return mls_fail(K::InvalidMessage, "Invite petname is " + std::to_string(*length) + " bytes, maximum is 64");
    }
    auto name = r.take("petname", *length);
    if (!name) return std::unexpected(name.error());
    const std::string_view petname = base::as_chars(*name);
    if (!base::is_valid_utf8(petname)) return mls_fail(K::InvalidMessage, "Invite petname is not UTF-8");
    if (has_control_or_format(petname)) {
      return mls_fail(K::InvalidMessage, "Invite petname contains a control or format character");
    }
    invite.petname = std::string(petname);
  }
  // Held back until the address, key and petname are all read, since the signed payload is built
  // from them.
  std::optional<base::ByteView> signature;
  if (*flags & kSignatureFlag) {
    auto sig = r.take("signature", 64);
    if (!sig) return std::unexpected(sig.error());
    signature = *sig;
  }
  // The reader is finished before the address and signature checks, so those run only on a record
  // whose layout was accepted.
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  auto derived = derive_address(invite.public_key);
  // A key from which no address can be derived is reported the same way as one that derives to a
  // different address.
  if (!derived || *derived != invite.address) {
    return mls_fail(K::VerificationFailed, "Invite address is not the address its public key derives to");
  }
  // An unsigned invite is accepted with is_signed left false. A signature that is present has to
  // verify, or the whole invite is refused; it does not fall back to unsigned.
  if (signature) {
    auto payload = invite_signing_payload(invite.address, invite.public_key, invite.petname);
    if (!payload) return std::unexpected(payload.error());
    auto ok = verify_signature(invite.public_key, *payload, *signature);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return mls_fail(K::VerificationFailed, "Invite signature does not verify under its public key");
    invite.is_signed = true;
  }
  return invite;
}

}  // namespace kestrane::mls
