#pragma once

// Identity assertions (key, Ed25519 signature, payload) and the check that
// an MLS leaf is the address its credential claims.

#include <string>

#include "base/address_text.h"
#include "base/bytes.h"
#include "mls/mls_error.h"

namespace kestrane::mls {

inline constexpr std::size_t kAssertionHeaderSize = 96;

struct IdentityAssertionParts {
  base::ByteView public_key;
  base::ByteView signature;
  base::ByteView payload;
};

struct IdentityAssertion {
  static std::expected<base::Bytes, core::SealedError> build(base::ByteView public_key, base::ByteView signature,
                                                             base::ByteView payload);
  static std::expected<IdentityAssertionParts, core::SealedError> split(base::ByteView assertion);
  // Strict Ed25519 over the payload; the signer's address.
  static MlsResult<base::AddressBytes> verify(base::ByteView assertion);
};

// The signer's address text.
MlsResult<std::string> verify_identity_assertion(base::ByteView assertion);

// At most 80 bytes as UTF-8 (bad sequences replaced), "… (truncated)" after.
std::string truncate_for_display(base::ByteView identity);

// Succeeds when `identity` is exactly the address text of `signature_key`.
MlsResult<void> leaf_address_mismatch(base::ByteView identity, base::ByteView signature_key, RosterContext context);

}  // namespace kestrane::mls
