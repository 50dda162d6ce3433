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
std::expected<std::string, FfiError> derive_address(base::Bytes public_key);

// The storage conformance probe over the host's provider, on the caller's thread.
std::string run_storage_conformance(std::shared_ptr<ProtocolStateStorageProvider> provider);

}  // namespace kestrane::ffi::exported
