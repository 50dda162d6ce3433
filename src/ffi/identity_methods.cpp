// The identity's own calls: invites, assertions, signatures and the address.
// Each holds the manager's read lock, never the inner lock with it.

#include <algorithm>
#include <type_traits>

#include "ffi/handle_locks.h"
#include "ffi/kestrane_handle.h"
#include "crypto/sha256.h"
#include "base/address_text.h"
#include "mls/identity_services.h"
#include "mls/invite.h"
#include "mls/mls_manager.h"

namespace kestrane::ffi {
namespace {

constexpr std::string_view kIdentityMlsManagerSlot = "mls_manager";

}  // namespace

// Runs `call` on the manager under its read lock, the inner lock let go.
template <class Call>
static auto with_identity(Kestrane& h, Call call)
    -> std::expected<typename std::invoke_result_t<Call, mls::MlsManager&>::value_type, FfiError> {
  // The shared pointer is fetched under the inner lock, which is free again before the read lock
  // is taken. Declared before `guard`, it keeps the manager alive until that lock is let go.
  auto holder = h.mls_manager_handle();
  if (!holder) return std::unexpected(std::move(holder.error()));
  auto guard = (*holder)->read();
  if (guard.was_poisoned()) return std::unexpected(poisoned_error(kIdentityMlsManagerSlot));
  mls::MlsManager* manager = guard->get();
  if (!manager) return std::unexpected(FfiError::mls("MLS manager is not the MLS layer's"));
  auto result = call(*manager);
  if (!result) return std::unexpected(FfiError::mls(result.error().display()));
  return std::move(*result);
}

// Key, address and signature are taken in one `with_identity` call, so they come from one manager
// under one read lock. The first failing step ends the call with its error.
std::expected<std::string, FfiError> Kestrane::create_invite(std::optional<std::string> petname, bool sign) {
  return with_identity(*this, [&](mls::MlsManager& m) -> mls::MlsResult<std::string> {
    auto key = m.identity_public_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto address = mls::derive_address(*key);
    if (!address) return std::unexpected(std::move(address.error()));
    std::optional<base::Bytes> signature;
    if (sign) {
      // The payload is built from the same address, key and petname that `encode` receives below,
      // so the signature matches what the invite carries. Without `sign`, `signature` stays empty.
      auto payload = mls::invite_signing_payload(*address, *key, petname);
      if (!payload) return std::unexpected(std::move(payload.error()));
      auto signed_payload = m.sign(*payload);
      if (!signed_payload) return std::unexpected(std::move(signed_payload.error()));
      signature = std::move(*signed_payload);
    }
    return mls::Invite::encode(*address, *key, petname, signature);
  });
}

std::expected<base::Bytes, FfiError> Kestrane::identity_assertion(base::Bytes signed_data) {
  return with_identity(*this, [&](mls::MlsManager& m) { return m.identity_assertion(signed_data); });
}

std::expected<base::Bytes, FfiError> Kestrane::sign_data(base::Bytes data) {
  return with_identity(*this, [&](mls::MlsManager& m) { return m.sign(data); });
}

std::expected<base::Bytes, FfiError> Kestrane::get_identity_public_key() {
  return with_identity(*this, [](mls::MlsManager& m) { return m.identity_public_key(); });
}

// Needs neither the manager nor a lock, so it works before MLS is initialised. A result of false
// is a successful call; only an error from the verifier becomes an FfiError.
std::expected<bool, FfiError> Kestrane::verify_signature(base::Bytes public_key, base::Bytes data,
                                                         base::Bytes signature) {
  auto verified = mls::verify_signature(public_key, data, signature);
  if (!verified) return std::unexpected(FfiError::mls(verified.error().display()));
  return *verified;
}

// Reads the installation under the inner lock, not through the manager; the recovering form still
// answers after a poisoned lock. Until an identity is established the result is empty.
std::optional<std::string> Kestrane::local_address() {
  auto inner = lock_inner_recovering();
  const protocol::Installation& installation = inner->owners().installation;
  if (!installation.identity_established()) return std::nullopt;
  return installation.local_user_id();
}

std::string Kestrane::derive_user_id_from_public_key(base::ByteView public_key) {
  const auto digest = crypto::sha256(public_key);
  base::AddressBytes address{};
  // The address is the leading `address.size()` bytes of the SHA-256 digest, so it can be no
  // longer than the digest's 32 bytes.
  std::copy_n(digest.begin(), address.size(), address.begin());
  return base::encode_address(address);
}

}  // namespace kestrane::ffi
