#pragma once

// The bodies of the exported free functions.

#include <expected>
#include <string>

#include <memory>

#include "base/bytes.h"
#include "ffi/ffi_error.h"
#include "ffi/generated/kestrane_types.h"

namespace kestrane::ffi::exported {

inline constexpr std::size_t kPublicKeySize = 32;

// The text address of a 32-byte Ed25519 public key: the first 20 bytes of its
// SHA-256 digest in the canonical address text. Any other length is refused.
std::expected<std::string, FfiError> derive_address(base::ByteView public_key);

// An invite text decoded and, when signed, verified; the codec's refusal as an Mls error.
std::expected<ParsedInvite, FfiError> parse_invite(std::string invite);

// The address an identity assertion asserts once its signature verifies.
std::expected<std::string, FfiError> verify_identity_assertion(base::ByteView assertion);

// The storage conformance probe over the host's provider, on the caller's thread.
std::string run_storage_conformance(std::shared_ptr<ProtocolStateStorageProvider> provider);

}  // namespace kestrane::ffi::exported
