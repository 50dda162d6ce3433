/*
 * Builds the exact bytes that signatures, addresses and session ids are made from. Both sides of
 * an exchange have to arrive at the same bytes on their own, so lengths, order and truncation are
 * fixed here, and changing one of them breaks agreement with existing signatures and ids.
 */
#include "mls/canonical_payload.h"

#include <algorithm>
#include <cstring>

#include "core/address.h"
#include "core/group_id.h"
#include "crypto/sha256.h"
#include "rfc9420/framing.h"

namespace kestrane::mls {

std::expected<base::Bytes, core::SealedError> CanonicalPayload::build(std::string_view label,
                                                                      const std::vector<base::ByteView>& fields) {
  std::size_t total = label.size();
  for (const auto& f : fields) total += 4 + f.size();
  base::Bytes out;
  out.reserve(total);
  out.insert(out.end(), label.begin(), label.end());
  for (const auto& f : fields) {
    // The length has to fit the 32-bit prefix; without this check the cast below would cut it off
    // and two different fields could get the same prefix.
    if (f.size() > 0xFFFF'FFFFu) return std::unexpected(core::SealedError::field_too_large(f.size()));
    const auto n = static_cast<std::uint32_t>(f.size());
    // The highest byte goes first: a field of 300 bytes gets the prefix 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::expected<base::Bytes, core::SealedError> gateway_address_payload(std::string_view user_id, base::ByteView value) {
  auto payload = CanonicalPayload::build(kGatewayAddressLabel, {base::as_bytes(user_id)});
  if (!payload) return std::unexpected(payload.error());
  payload->insert(payload->end(), value.begin(), value.end());
  return std::move(*payload);
}

std::expected<base::AddressBytes, core::SealedError> derive_address_bytes(base::ByteView public_key) {
  if (public_key.size() != 32) {
    return std::unexpected(core::SealedError::invalid_public_key("Ed25519 public key must be 32 bytes, got " +
                                                                 std::to_string(public_key.size())));
  }
  const auto digest = crypto::sha256(public_key);
  base::AddressBytes out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::expected<std::string, core::SealedError> session_group_id(std::string_view a, std::string_view b) {
  bool swap = false;
  auto da = core::decode_address(a);
  auto db = core::decode_address(b);
  if (da && db) {
    // Comparing decoded bytes makes the order independent of how an address is spelled in text. If
    // only one of the two decodes, both are compared as text.
    swap = *db < *da;
  } else {
    swap = b < a;  // bytewise, a proper prefix first
  }
  // After the swap the lower id is in a, so session_group_id gives the same id whichever user
  // comes first: "x" with "y" and "y" with "x" both give "session:x:y" before validation.
  if (swap) std::swap(a, b);
  std::string id = "session:";
  id += a;
  id += ':';
  id += b;
  if (auto ok = core::validate_group_id(id); !ok) return std::unexpected(ok.error());
  return id;
}

bool is_session_id(std::string_view group_id) { return group_id.starts_with(core::kSessionIdPrefix); }

bool is_mls_message(base::ByteView bytes) {
  rfc9420::TlsReader r(bytes);
  rfc9420::MlsMessage::decode(r);
  // Checking r.empty() as well refuses a valid message with bytes after it.
  return r.ok() && r.empty();
}

}  // namespace kestrane::mls
