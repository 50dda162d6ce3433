#pragma once

// The pure codecs signed and sealed structures rest on: the canonical
// payload that is ever signed, the address of a key, the session group id
// of two users, and whether bytes are exactly one MLS message.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/address_text.h"
#include "base/bytes.h"
#include "core/sealed_error.h"

namespace kestrane::mls {

inline constexpr std::string_view kInviteLabel = "kestrane-invite-v1";
inline constexpr std::string_view kDiscoveryLabel = "kestrane-disc-v1";
inline constexpr std::string_view kGatewayAddressLabel = "kestrane-gateway-addr-v1";

struct CanonicalPayload {
  // The label's bytes, then each field as a 32-bit big-endian length and
  // its bytes. A field of 2^32 bytes or more is FieldTooLarge.
  static std::expected<base::Bytes, core::SealedError> build(std::string_view label,
                                                             const std::vector<base::ByteView>& fields);
};

// The user id as the one field under the gateway label, then the declared
// value with no length: only its fixed width keeps the bytes unambiguous.
std::expected<base::Bytes, core::SealedError> gateway_address_payload(std::string_view user_id, base::ByteView value);

// The first 20 bytes of SHA-256 over a 32-byte Ed25519 public key.
std::expected<base::AddressBytes, core::SealedError> derive_address_bytes(base::ByteView public_key);

// "session:" + the lower id + ":" + the higher: by decoded address bytes
// when both decode, else by text bytes; then validated as a group id.
std::expected<std::string, core::SealedError> session_group_id(std::string_view a, std::string_view b);

// Whether the id lies in the reserved one-to-one namespace.
bool is_session_id(std::string_view group_id);

// Exactly one MLS message, nothing left over.
bool is_mls_message(base::ByteView bytes);

}  // namespace kestrane::mls
