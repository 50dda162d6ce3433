/*
 * Checks Ed25519 signatures, turns keys into addresses, builds the bytes a discovery record's
 * signature covers, reads invite bytes and collects conformance results. The free functions keep
 * no state here, though signature checks go through one shared verifier. An invite is read by
 * successive takes on one cursor, then closed with finish, which refuses leftover bytes.
 */
#include "mls/identity_services.h"

#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "mls/canonical_payload.h"
#include "mls/signature_verifiers.h"

namespace kestrane::mls {

MlsResult<bool> verify_signature(base::ByteView public_key, base::ByteView message, base::ByteView signature) {
  return SignatureVerifiers::shared().verify(public_key, message, signature);
}

MlsResult<base::AddressBytes> derive_address(base::ByteView public_key) {
  auto address = derive_address_bytes(public_key);
  if (!address) return std::unexpected(MlsError::from_sealed(address.error()));
  return *address;
}

// Takes bytes of any length, so unlike derive_address it has no error to return.
std::string derive_user_id(base::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  base::AddressBytes address{};
  std::copy_n(digest.begin(), address.size(), address.begin());
  return base::encode_address(address);
}

MlsResult<base::Bytes> discovery_record_signing_payload(std::string_view username, const base::AddressBytes& address,
                                                        base::ByteView pubkey, base::ByteView nostr_author,
                                                        std::uint64_t issued_at_ms) {
  const std::uint8_t version = 1;
  const std::string address_text = base::encode_address(address);
  std::uint8_t issued[8];
  // Big-endian: i = 0 shifts by 56 and i = 7 by 0, so 258 ends in the bytes 1, 2.
  for (int i = 0; i < 8; ++i) issued[i] = static_cast<std::uint8_t>(issued_at_ms >> (56 - 8 * i));
  // Field order is part of the signed bytes, and the address goes in as text, not as its raw
  // bytes.
  auto payload = CanonicalPayload::build(
      kDiscoveryLabel, {base::ByteView(&version, 1), base::as_bytes(username), base::as_bytes(address_text), pubkey,
                        nostr_author, base::ByteView(issued, 8)});
  if (!payload) return std::unexpected(MlsError::from_sealed(payload.error()));
  return std::move(*payload);
}

MlsResult<base::ByteView> InviteReader::take(std::string_view field, std::size_t n) {
  // Checked first so that pos_ + n below cannot wrap around and pass the bounds test.
  if (n > SIZE_MAX - pos_) return mls_fail(MlsError::Kind::InvalidMessage, "Invite " + std::string(field) + " length overflows");
  if (pos_ + n > bytes_.size()) {
    const std::size_t remain = pos_ > bytes_.size() ? 0 : bytes_.size() - pos_;
    return mls_fail(MlsError::Kind::InvalidMessage, "Invite is truncated: " + std::string(field) + " needs " +
                                                        std::to_string(n) + " bytes, " + std::to_string(remain) +
                                                        " remain");
  }
  // A view into the caller's bytes, not a copy. The cursor moves only on success: with 10 bytes
  // and pos_ at 8, taking 4 fails with 2 remaining and pos_ stays 8.
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

MlsResult<std::uint8_t> InviteReader::read_u8(std::string_view field) {
  auto b = take(field, 1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}

MlsResult<void> InviteReader::finish() const {
  if (pos_ == bytes_.size()) return {};
  return mls_fail(MlsError::Kind::InvalidMessage,
                  "Invite has " + std::to_string(bytes_.size() - pos_) + " trailing bytes");
}

void StorageConformanceReport::record(std::string_view check, const std::optional<std::string>& failure_detail) {
  // Presence decides, not content: an empty detail string still counts as a failure.
  if (!failure_detail) {
    passed.emplace_back(check);
  } else {
    failures.push_back({std::string(check), *failure_detail});
  }
}

}  // namespace kestrane::mls
