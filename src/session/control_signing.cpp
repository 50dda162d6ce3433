/*
 * Turns a control message into canonical bytes and signs them with the MLS identity, leaving
 * signature and public key in the metadata. The metadata is not among the signed fields, so adding
 * them does not upset the signature, but sender, recipient and content have to be final before
 * signing. The caller picks the form, and the label keeps the two forms apart.
 */
#include "session/control_signing.h"

#include <array>

#include "base/base64.h"
#include "base/log.h"
#include "mls/canonical_payload.h"

namespace kestrane::session {
namespace {

constexpr const char* kControlSigningTarget = "protocol::security";

}  // namespace

std::expected<base::Bytes, protocol::ProtocolError> control_signing_bytes(const core::Message& m, bool v2) {
  // Needs a name of its own: the fields are views, and this text has to live until build has read
  // them.
  const std::string id = m.id.to_string();
  std::vector<base::ByteView> fields = {base::as_bytes(m.sender.as_str()), base::as_bytes(id),
                                        base::as_bytes(m.recipient.as_str()), base::as_bytes(m.content)};
  std::array<std::uint8_t, 8> stamp{};
  if (v2) {
    const auto t = static_cast<std::uint64_t>(m.timestamp);
    // Highest byte first: a timestamp of 258 ends in the bytes 1, 2 after six zeros.
    for (int i = 0; i < 8; ++i) stamp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
    fields.emplace_back(stamp.data(), stamp.size());
  }
  auto bytes = mls::CanonicalPayload::build(v2 ? "kestrane-ctrl-v2" : "kestrane-ctrl-v1", fields);
  if (!bytes) return std::unexpected(protocol::ProtocolError::internal(bytes.error().display()));
  return std::move(*bytes);
}

std::expected<void, protocol::ProtocolError> sign_control_message_with_identity(core::Message& message,
                                                                               const mls::MlsManager& mls, bool v2) {
  auto key = mls.identity_public_key();
  if (!key) {
    KLOG_ERROR(kControlSigningTarget, "Failed to get identity public key — cannot sign control message",
               {"error", key.error().display()});
    return std::unexpected(
        protocol::ProtocolError::internal("Failed to get identity public key: " + key.error().display()));
  }
  auto bytes = control_signing_bytes(message, v2);
  if (!bytes) return std::unexpected(bytes.error());
  auto signature = mls.sign(*bytes);
  if (!signature) {
    KLOG_ERROR(kControlSigningTarget, "Failed to sign control message", {"error", signature.error().display()});
    return std::unexpected(
        protocol::ProtocolError::internal("Failed to sign control message: " + signature.error().display()));
  }
  // Reached only with both key and signature in hand, so a failure leaves the metadata as it was.
  message.metadata.insert_or_assign(std::string(kControlSignatureKey), base::base64_encode(*signature));
  message.metadata.insert_or_assign(std::string(kControlPublicKeyKey), base::base64_encode(*key));
  return {};
}

}  // namespace kestrane::session
