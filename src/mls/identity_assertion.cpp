/*
 * Packs and checks a signed statement laid out as key, signature and payload, and ties MLS leaves
 * to addresses derived from their signature keys. verify splits the bytes, checks the signature
 * over the payload and returns the address of the embedded key. leaf_address_mismatch runs the
 * same derivation on a leaf's key and compares the text with the claimed identity.
 */
#include "mls/identity_assertion.h"

#include "base/utf8.h"
#include "crypto/ed25519.h"
#include "mls/canonical_payload.h"

namespace kestrane::mls {

std::expected<base::Bytes, core::SealedError> IdentityAssertion::build(base::ByteView public_key,
                                                                       base::ByteView signature,
                                                                       base::ByteView payload) {
  // split cuts at fixed offsets, so a key or signature of another length would shift everything
  // after it. The signature itself is not verified here.
  if (public_key.size() != 32) {
    return std::unexpected(core::SealedError::invalid_public_key("Ed25519 public key must be 32 bytes, got " +
                                                                 std::to_string(public_key.size())));
  }
  if (signature.size() != 64) {
    return std::unexpected(core::SealedError::serialization("Identity assertion signature must be 64 bytes, got " +
                                                            std::to_string(signature.size())));
  }
  base::Bytes out;
  out.reserve(kAssertionHeaderSize + payload.size());
  out.insert(out.end(), public_key.begin(), public_key.end());
  out.insert(out.end(), signature.begin(), signature.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<IdentityAssertionParts, core::SealedError> IdentityAssertion::split(base::ByteView assertion) {
  if (assertion.size() < kAssertionHeaderSize) {
    return std::unexpected(core::SealedError::deserialization("Identity assertion is " +
                                                              std::to_string(assertion.size()) +
                                                              " bytes, minimum is 96"));
  }
  // The parts are views into the caller's bytes and must not outlive them. An assertion of 100
  // bytes has a payload of 4; one of exactly 96 has an empty payload, which is accepted.
  return IdentityAssertionParts{assertion.subspan(0, 32), assertion.subspan(32, 64), assertion.subspan(96)};
}

MlsResult<base::AddressBytes> IdentityAssertion::verify(base::ByteView assertion) {
  auto parts = split(assertion);
  if (!parts) return std::unexpected(MlsError::from_sealed(parts.error()));
  auto key = crypto::Ed25519PublicKey::from_bytes(parts->public_key);
  if (!key) return mls_fail(MlsError::Kind::InvalidPublicKey, "Invalid Ed25519 public key: signature error");
  if (!crypto::ed25519_verify_strict(*key, parts->payload, parts->signature)) {
    return mls_fail(MlsError::Kind::VerificationFailed,
                    "Identity assertion signature does not verify under its public key");
  }
  // Success shows that the embedded key signed the payload. Whether this is the address the caller
  // expected is left for the caller to compare.
  auto address = derive_address_bytes(parts->public_key);
  if (!address) return std::unexpected(MlsError::from_sealed(address.error()));
  return *address;
}

MlsResult<std::string> verify_identity_assertion(base::ByteView assertion) {
  auto address = IdentityAssertion::verify(assertion);
  if (!address) return std::unexpected(address.error());
  return base::encode_address(*address);
}

std::string truncate_for_display(base::ByteView identity) {
  constexpr std::size_t kShown = 80;
  // The cut is made on bytes, before conversion, so a character split at byte 80 is handled as a
  // bad sequence. An identity of 80 bytes gets no suffix; one of 81 does.
  const auto shown = identity.subspan(0, std::min(identity.size(), kShown));
  std::string out = base::to_valid_utf8(base::as_chars(shown));
  if (identity.size() > kShown) out += "\u2026 (truncated)";
  return out;
}

MlsResult<void> leaf_address_mismatch(base::ByteView identity, base::ByteView signature_key, RosterContext context) {
  auto address = derive_address_bytes(signature_key);
  // A key without an address counts as a mismatch too, with the reason in place of the address.
  if (!address) {
    return std::unexpected(MlsError::leaf_address_mismatch(
        truncate_for_display(identity), "<no address: " + MlsError::from_sealed(address.error()).display() + ">",
        context));
  }
  std::string text = base::encode_address(*address);
  // Despite the function's name, a match is the success case. The comparison is byte for byte, so
  // a difference in letter case alone fails.
  if (base::as_chars(identity) == text) return {};
  return std::unexpected(MlsError::leaf_address_mismatch(truncate_for_display(identity), std::move(text), context));
}

}  // namespace kestrane::mls
