/*
 * Signs outgoing control messages and delivery acknowledgements, and checks received ones against
 * the address their sender claims. Signing and checking build the same labelled canonical bytes,
 * so a change to the fields or their order must reach both ends or signatures stop matching. The
 * results travel as base64 text in the message's metadata, outside the bytes they cover. Controls
 * use two forms, with and without the time stamp; acknowledgements have one form that either an
 * identity signature or a session tag can cover. A checker must tie the key to the sender as well
 * as verify the signature, since the key arrives with the message.
 */
#include "protocol/control_signing.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "core/address.h"
#include "crypto/constant_time.h"
#include "mls/canonical_payload.h"
#include "mls/identity_services.h"
#include "mls/mls_manager.h"
#include "protocol/control_admission.h"
#include "protocol/inbound_road.h"
#include "protocol/installation.h"
#include "protocol_api/sealer.h"

namespace kestrane::protocol {
namespace {

// The label goes into the canonical bytes with the fields, so changing its text makes peers that
// still use the old text reject the signature.
constexpr std::string_view kCtrlV1Label = "kestrane-ctrl-v1";
constexpr std::string_view kCtrlV2Label = "kestrane-ctrl-v2";
constexpr std::string_view kAckV1Label = "kestrane-ack-v1";
// A signature's and a key's base64 are 88 and 44 characters.
constexpr std::size_t kMaxAckSignatureFieldBytes = 128;

// Held as std::string because the lookups below take their key by string reference; passing the
// constants directly would build a temporary for each lookup.
const std::string kAckForKey(delivery::kAckFor);
const std::string kAckHopCountKey(delivery::kAckHopCount);
const std::string kAckTransportKey(delivery::kAckTransport);
const std::string kSigKey(kCtrlSigKey);
const std::string kPkKey(kCtrlPkKey);
const std::string kTagKey(kAckTagKey);

// Most significant byte first, so the signed bytes don't depend on the machine's byte order. A
// time stamp of 258 (0x0102) gives six zero bytes, then 1 and 2: i = 6 shifts by 8, i = 7 by 0.
std::array<std::uint8_t, 8> timestamp_field(const core::Message& m) {
  std::array<std::uint8_t, 8> stamp{};
  const auto t = static_cast<std::uint64_t>(m.timestamp);
  for (std::size_t i = 0; i < 8; ++i) stamp[i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  return stamp;
}

// A payload that can't be built becomes an internal error, so callers stop before signing or
// verifying anything.
std::expected<base::Bytes, ProtocolError> canonical(std::string_view label, const std::vector<base::ByteView>& fields) {
  auto bytes = mls::CanonicalPayload::build(label, fields);
  if (!bytes) return std::unexpected(ProtocolError::internal(bytes.error().display()));
  return std::move(*bytes);
}

std::expected<base::Bytes, ProtocolError> signing_bytes(const core::Message& m, bool v2) {
  // The field list holds views, not copies: these locals and the stamp must stay alive until
  // canonical() has returned.
  const std::string sender = m.sender.as_str();
  const std::string id = core::display_message_id(m.id);
  const std::string recipient = m.recipient.as_str();
  const std::array<std::uint8_t, 8> stamp = timestamp_field(m);
  std::vector<base::ByteView> fields = {base::as_bytes(sender), base::as_bytes(id), base::as_bytes(recipient),
                                        base::as_bytes(m.content)};
  // Under v1 the time stamp stays outside the signed bytes, so a valid v1 signature says nothing
  // about when the message was made.
  if (v2) fields.push_back(base::ByteView(stamp));
  return canonical(v2 ? kCtrlV2Label : kCtrlV1Label, fields);
}

// The entry's text, the empty text when absent.
std::string_view metadata_text(const core::Message& m, const std::string& key) {
  // The view points into the message's own metadata and holds only while that entry is left
  // unchanged. An absent entry and an empty one look the same to the caller.
  auto it = m.metadata.find(key);
  return it == m.metadata.end() ? std::string_view() : std::string_view(it->second);
}

// Absent, overlong and undecodable fields all give nothing; a caller that must tell absent from
// malformed tests contains() first. The length limit applies to the base64 text and comes before
// decoding, so oversized input is not decoded.
std::optional<base::Bytes> decoded_field(const core::Message& m, const std::string& key) {
  auto it = m.metadata.find(key);
  if (it == m.metadata.end() || it->second.size() > kMaxAckSignatureFieldBytes) return std::nullopt;
  auto bytes = base::base64_decode(it->second);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The tag of `bytes` under the session with `peer`; nothing without MLS or
// the session.
std::optional<base::Bytes> session_tag(const std::string& peer, const base::Bytes& bytes,
                                       const Installation& installation) {
  // Filled from inside the callback. The result of with_mls is dropped because any failure leaves
  // this empty, which is the answer callers act on.
  std::optional<base::Bytes> tag;
  (void)installation.with_mls([&](mls::MlsManager& manager) {
    if (auto made = manager.session_acknowledgement_tag(peer, bytes)) tag = std::move(*made);
  });
  return tag;
}

// Signs `bytes` under the identity and writes the signature fields.
std::expected<void, ProtocolError> attach_signature(core::Message& message, const mls::MlsManager& manager,
                                                    const base::Bytes& bytes) {
  // Key and signature are both obtained before the metadata is touched, so a failure adds neither
  // field and can't leave a signature without its key.
  auto pk = manager.identity_public_key();
  if (!pk) {
    KLOG_ERROR(kSecurityTarget, "Failed to get identity public key — cannot sign control message",
               {"error", pk.error().display()});
    return std::unexpected(ProtocolError::internal("Failed to get identity public key: " + pk.error().display()));
  }
  auto sig = manager.sign(bytes);
  if (!sig) {
    KLOG_ERROR(kSecurityTarget, "Failed to sign control message", {"error", sig.error().display()});
    return std::unexpected(ProtocolError::internal("Failed to sign control message: " + sig.error().display()));
  }
  // Overwrites fields from an earlier signing, so a message can be signed again after a change.
  // Neither field is part of the signed bytes, so writing them doesn't disturb the signature.
  message.metadata.insert_or_assign(kCtrlSigKey, base::base64_encode(*sig));
  message.metadata.insert_or_assign(kCtrlPkKey, base::base64_encode(*pk));
  return {};
}

}  // namespace

std::expected<base::Bytes, ProtocolError> control_signing_bytes_v1(const core::Message& message) {
  return signing_bytes(message, false);
}

std::expected<base::Bytes, ProtocolError> control_signing_bytes_v2(const core::Message& message) {
  return signing_bytes(message, true);
}

// Must come after the last change to sender, id, recipient or content, and under v2 to the time
// stamp; a later change breaks the signature. The manager must stay valid throughout the call,
// which sign_control_message ensures by holding its lock.
std::expected<void, ProtocolError> sign_control_message_with_identity(core::Message& message,
                                                                      const mls::MlsManager& manager, bool use_v2) {
  auto bytes = signing_bytes(message, use_v2);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return attach_signature(message, manager, *bytes);
}

std::expected<void, ProtocolError> sign_control_message(core::Message& message, const Installation& installation,
                                                       const peers::PeerDirectory& peers, Sealer* sealer) {
  // Success here doesn't mean signed: the message goes back without having gained signature
  // fields.
  if (!installation.has_mls()) {
    KLOG_DEBUG(kSecurityTarget, "MLS not initialized — sending unsigned control message");
    return {};
  }
  // The sessions module knows which peers announced the timestamp-covering form.
  if (sealer) return sealer->sign_control_message(message);
  // Without one, the identity signs in the form the peer directory has seen announced.
  const std::string recipient = message.recipient.as_str();
  // A message to the local user takes v2 whatever the directory holds. Any other recipient gets v2
  // only once announced, so a peer the directory has no announcement from gets v1.
  const bool use_v2 = recipient == installation.local_user_id() || peers.announces_ctrl_v2(recipient);
  // The guard lives until the function returns, keeping the manager pointer valid while it signs.
  auto g = installation.lock_mls();
  if (!g) {
    KLOG_ERROR(kSecurityTarget, "MLS lock poisoned — cannot sign control message", {"error", g.error().display()});
    return std::unexpected(
        ProtocolError::internal("MLS lock poisoned — cannot sign control message: " + g.error().display()));
  }
  const mls::MlsManager* manager = (*g)->get();
  // has_mls() was asked before this lock was taken, so the pointer is tested again under it.
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  return sign_control_message_with_identity(message, *manager, use_v2);
}

std::expected<void, ProtocolError> bind_signing_key_to_sender(InboundRoad& road, const std::string& sender,
                                                              base::ByteView public_key) {
  // Decoding the claim comes first because the comparison below is between address bytes, not
  // their text.
  auto claimed = core::decode_address(sender);
  if (!claimed) {
    road.emit_security_warning_once(sender, SecurityWarningKind::SenderAddressMismatch,
                                   "Control message sender is not an address, so no signing key can be bound to the claim");
    return std::unexpected(ProtocolError::internal(
        fmt::format("Control message sender '{}' is not an address: {}", sender, claimed.error().display())));
  }
  // A key that yields no address fails without a security warning; an unreadable claim and a
  // mismatch do raise one.
  auto derived = mls::derive_address_bytes(public_key);
  if (!derived)
    return std::unexpected(
        ProtocolError::internal("Cannot derive an address from the key: " + derived.error().display()));
  if (*derived == *claimed) return {};
  const std::string derived_text = base::encode_address(*derived);
  KLOG_WARN(kSecurityTarget, "Control message signing key does not derive to the claimed sender", {"sender", sender},
            {"derived", derived_text});
  road.emit_security_warning_once(sender, SecurityWarningKind::SenderAddressMismatch,
                                 "Signing key does not derive to the claimed sender address (impersonation attempt)");
  return std::unexpected(ProtocolError::internal(
      fmt::format("Sender address mismatch: '{}' claimed, key derives to '{}'", sender, derived_text)));
}

// Two layers of result: an error means the check couldn't be run, false means it ran and the
// signature didn't match. Callers must test both. A true result ties the bytes to the key only;
// bind_signing_key_to_sender ties the key to the sender.
std::expected<bool, ProtocolError> verify_control_signature(base::ByteView public_key, base::ByteView bytes,
                                                            base::ByteView signature) {
  auto ok = mls::verify_signature(public_key, bytes, signature);
  if (!ok) return std::unexpected(ProtocolError::internal("Signature verification error: " + ok.error().display()));
  return *ok;
}

// The metadata entries are signed as text, so a hop count rewritten from "2" to "02" no longer
// verifies. A missing entry is signed as empty text. The message content isn't covered.
std::expected<base::Bytes, ProtocolError> acknowledgement_signing_bytes(const core::Message& ack) {
  const std::string sender = ack.sender.as_str();
  const std::string id = core::display_message_id(ack.id);
  const std::string recipient = ack.recipient.as_str();
  const std::array<std::uint8_t, 8> stamp = timestamp_field(ack);
  return canonical(kAckV1Label, {base::as_bytes(sender), base::as_bytes(id), base::as_bytes(recipient),
                                 base::as_bytes(metadata_text(ack, kAckForKey)),
                                 base::as_bytes(metadata_text(ack, kAckHopCountKey)),
                                 base::as_bytes(metadata_text(ack, kAckTransportKey)), base::ByteView(stamp)});
}

std::expected<void, ProtocolError> sign_acknowledgement(core::Message& ack, const Installation& installation,
                                                        bool by_session) {
  if (!installation.has_mls()) return {};
  auto bytes = acknowledgement_signing_bytes(ack);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (by_session) {
    // The session is looked up by the recipient here and by the sender in
    // acknowledgement_from_sender: the two ends name the same session from opposite sides. With a
    // tag made, no identity signature is added.
    if (std::optional<base::Bytes> tag = session_tag(ack.recipient.as_str(), *bytes, installation)) {
      ack.metadata.insert_or_assign(kAckTagKey, base::base64_encode(*tag));
      return {};
    }
    KLOG_DEBUG(kSecurityTarget, "No session to tag an acknowledgement under; signing it under the identity",
               {"ack_to", ack.recipient.as_str()});
  }
  auto g = installation.lock_mls();
  if (!g) {
    KLOG_ERROR(kSecurityTarget, "MLS lock poisoned — cannot sign acknowledgement", {"error", g.error().display()});
    return std::unexpected(
        ProtocolError::internal("MLS lock poisoned — cannot sign acknowledgement: " + g.error().display()));
  }
  const mls::MlsManager* manager = (*g)->get();
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  // Reuses the bytes built for the tag attempt, so tag and signature cover the same form.
  return attach_signature(ack, *manager, *bytes);
}

delivery::AckSignature acknowledgement_from_sender(const core::Message& ack, const Installation& installation) {
  using delivery::AckSignature;
  const AckSignature signature = acknowledgement_signature(ack);
  // A verified signature settles it without needing a session. With no tag either, the signature's
  // verdict stands, be it unsigned or invalid. Otherwise the tag decides, even when the signature
  // was invalid.
  if (signature == AckSignature::Verified || !ack.metadata.contains(kTagKey)) return signature;
  const std::optional<base::Bytes> tag = decoded_field(ack, kTagKey);
  if (!tag) return AckSignature::Invalid;
  auto bytes = acknowledgement_signing_bytes(ack);
  if (!bytes) return AckSignature::Invalid;
  // The tag is checked by making it again locally. If the session is gone there is nothing to
  // compare, and a tagged acknowledgement reads as invalid rather than unsigned.
  const std::optional<base::Bytes> own = session_tag(ack.sender.as_str(), *bytes, installation);
  // Compared in constant time, so the duration doesn't reveal how many leading bytes agreed.
  return own && crypto::constant_time_equal(*own, *tag) ? AckSignature::Verified : AckSignature::Invalid;
}

delivery::AckSignature acknowledgement_signature(const core::Message& ack) {
  using delivery::AckSignature;
  // Unsigned requires both fields to be absent; one without the other falls through and reads as
  // invalid.
  if (!ack.metadata.contains(kSigKey) && !ack.metadata.contains(kPkKey)) return AckSignature::Unsigned;
  const std::optional<base::Bytes> sig = decoded_field(ack, kSigKey);
  const std::optional<base::Bytes> pk = decoded_field(ack, kPkKey);
  if (!sig || !pk) return AckSignature::Invalid;
  auto claimed = core::decode_address(ack.sender.as_str());
  auto derived = mls::derive_address_bytes(*pk);
  // Without this tie to the sender's address, a signature made with any key pair would verify
  // against the key sent beside it.
  if (!claimed || !derived || *derived != *claimed) return AckSignature::Invalid;
  auto bytes = acknowledgement_signing_bytes(ack);
  if (!bytes) return AckSignature::Invalid;
  auto ok = mls::verify_signature(*pk, *bytes, *sig);
  // A check that couldn't run and one that failed both read as invalid here, unlike in
  // verify_control_signature, which keeps them apart.
  return ok && *ok ? AckSignature::Verified : AckSignature::Invalid;
}

}  // namespace kestrane::protocol
