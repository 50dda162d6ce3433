// Admitting a peer's key package (the four checks) and contact key packages.

#include "base/log.h"
#include "base/utf8.h"
#include "core/address.h"
#include "core/identifier.h"
#include "mls/canonical_payload.h"
#include "mls/mls_manager.h"
#include "rfc9420/key_package_validation.h"

namespace kestrane::mls {
namespace {

// Compares byte for byte, with no case folding or normalization. The identity comes from the peer
// and may hold arbitrary bytes, so it is made valid UTF-8 before it goes into the error.
MlsResult<void> check_credential_identity(base::ByteView identity, std::string_view expected) {
  if (base::as_chars(identity) == expected) return {};
  return std::unexpected(MlsError::pair(MlsError::Kind::CredentialIdentityMismatch, std::string(expected),
                                        base::to_valid_utf8(base::as_chars(identity))));
}

// Ties the signing key to the claimed address: the address derived from the key is compared with
// the decoded claim as bytes, not as text. On a mismatch the error carries the claimed address
// first and the derived one second.
MlsResult<void> check_key_package_address(base::ByteView signature_key, std::string_view claimed) {
  auto decoded = core::decode_address(claimed);
  if (!decoded) {
    return mls_fail(MlsError::Kind::InvalidUserId,
                    "'" + std::string(claimed) + "' is not an address: " + decoded.error().display());
  }
  auto derived = derive_address_bytes(signature_key);
  if (!derived) return std::unexpected(MlsError::from_sealed(derived.error()));
  if (*derived == *decoded) return {};
  return std::unexpected(MlsError::pair(MlsError::Kind::KeyPackageAddressMismatch, base::encode_address(*decoded),
                                        base::encode_address(*derived)));
}

MlsResult<void> check_window(const rfc9420::KeyPackage& kp) {
  const auto& lifetime = kp.leaf_node.lifetime;
  // A window that ends at or before its start counts as 0, since the unsigned subtraction would
  // otherwise wrap to a huge span.
  const std::uint64_t span = lifetime.not_after > lifetime.not_before ? lifetime.not_after - lifetime.not_before : 0;
  if (span <= kKeyPackageWindowLimitSecs) return {};
  // The limit is written out in the message, so the text has to change along with
  // kKeyPackageWindowLimitSecs.
  return mls_fail(MlsError::Kind::InvalidKeyPackage, "key package validity window is " + std::to_string(span) +
                                                         " seconds, wider than the 7776000 seconds this install admits");
}

}  // namespace

MlsResult<rfc9420::ValidatedKeyPackage> MlsManager::validate_key_package(base::ByteView bytes) const {
  auto kp = rfc9420::decode<rfc9420::KeyPackage>(bytes);
  if (!kp) return mls_fail(MlsError::Kind::InvalidKeyPackage, kp.error().display());
  const std::int64_t clock_ms = env_.wall_clock_ms();
  // A clock before 1970 counts as second 0; otherwise milliseconds are cut to whole seconds, so
  // 1999 becomes 1.
  const std::uint64_t now = clock_ms < 0 ? 0 : static_cast<std::uint64_t>(clock_ms) / 1000;
  // Copied now because kp is moved into the validation call below, and the error path still needs
  // this value.
  const std::uint64_t not_after = kp->leaf_node.lifetime.not_after;
  auto valid = rfc9420::validated_key_package(rfc9420::CipherSuite::suite1(), std::move(*kp), now);
  if (valid) return std::move(*valid);
  if (valid.error().code != rfc9420::ErrorCode::InvalidLifetime) {
    return mls_fail(MlsError::Kind::InvalidKeyPackage, valid.error().display());
  }
  // Only chooses which side of the window to report; the refusal is already decided. With a
  // negative clock the package is never called expired.
  const bool expired = clock_ms >= 0 && now >= not_after;
  return std::unexpected(MlsError::outside_validity_window(expired));
}

// The user ID has to match twice: as the credential identity, and as the address derived from the
// leaf's signature key. Validation runs first, so the later checks read fields of a package that
// has already passed it.
MlsResult<rfc9420::ValidatedKeyPackage> MlsManager::admit_key_package(std::string_view user_id,
                                                                      base::ByteView bytes) const {
  auto kp = validate_key_package(bytes);
  if (!kp) return kp;
  const rfc9420::LeafNode& leaf = kp->key_package().leaf_node;
  if (auto ok = check_credential_identity(leaf.credential.identity, user_id); !ok) return std::unexpected(ok.error());
  if (auto ok = check_key_package_address(leaf.signature_key, user_id); !ok) return std::unexpected(ok.error());
  if (auto ok = check_window(kp->key_package()); !ok) return std::unexpected(ok.error());
  return kp;
}

MlsResult<void> MlsManager::import_contact_key_package(std::string_view user_id, base::ByteView bytes) {
  // The user ID becomes the storage key below, so its form is checked before anything else.
  if (auto ok = core::check_identifier_segment(user_id, "User ID"); !ok) {
    return mls_fail(MlsError::Kind::InvalidUserId, ok.error().display());
  }
  // Only the verdict is used; what gets stored is the bytes as received. A refused package leaves
  // the store untouched.
  if (auto kp = admit_key_package(user_id, bytes); !kp) return std::unexpected(kp.error());
  auto stored = storage_->store(label::kContactKeyPackage, user_id, bytes);
  if (!stored) return std::unexpected(MlsError::storage(stored.error()));
  KLOG_DEBUG("kestrane_mls::manager", "Imported key package for contact", {"user_id", std::string(user_id)});
  return {};
}

}  // namespace kestrane::mls
