/*
 * Bodies of free functions that need no protocol handle: each hands its input to the crypto, MLS
 * or storage code and turns a refusal into an FfiError where it can fail.
 */
#include "ffi/exported_functions.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/address_text.h"
#include "core/address.h"
#include "crypto/sha256.h"
#include "ffi/host_storage.h"
#include "file_store/conformance.h"
#include "mls/identity_assertion.h"
#include "mls/invite.h"

namespace kestrane::ffi::exported {

std::expected<std::string, FfiError> derive_address(base::ByteView public_key) {
  // Tested before hashing, because SHA-256 accepts any length and would give a wrong key a
  // plausible address.
  if (public_key.size() != kPublicKeySize)
    return std::unexpected(FfiError::mls(
        fmt::format("Invalid public key length: expected {} bytes, got {}", kPublicKeySize, public_key.size())));
  const auto digest = crypto::sha256(public_key);
  core::Address address{};
  std::copy_n(digest.begin(), address.size(), address.begin());
  return core::encode_address(address);
}

std::expected<ParsedInvite, FfiError> parse_invite(std::string invite) {
  auto parsed = mls::Invite::parse(invite);
  if (!parsed) return std::unexpected(FfiError::mls(parsed.error().display()));
  // The address and key are copied into the host's types, while the petname is moved out of the
  // parsed invite.
  return ParsedInvite{base::encode_address(parsed->address),
                      base::Bytes(parsed->public_key.begin(), parsed->public_key.end()), std::move(parsed->petname),
                      parsed->is_signed};
}

std::expected<std::string, FfiError> verify_identity_assertion(base::ByteView assertion) {
  auto address = mls::verify_identity_assertion(assertion);
  if (!address) return std::unexpected(FfiError::mls(address.error().display()));
  return std::move(*address);
}

std::string run_storage_conformance(std::shared_ptr<ProtocolStateStorageProvider> provider) {
  // The adapter lives in this frame, so the probe must be done with it when it returns.
  HostProtocolStateStorage store(std::move(provider));
  return file_store::run_storage_conformance(store);
}

}  // namespace kestrane::ffi::exported
