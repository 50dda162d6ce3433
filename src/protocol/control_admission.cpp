#include "protocol/control_admission.h"

#include <array>
#include <string>

#include "base/base64.h"
#include "base/log.h"
#include "protocol/protocol_core.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kCtrlSig = "__ctrl_sig";
constexpr const char* kCtrlPk = "__ctrl_pk";
constexpr std::size_t kMaxBase64FieldBytes = 1'048'576;

constexpr std::array<std::string_view, 6> kRelayOriginatedMarkers = {
    "__GROUP_CREATED__", "__GROUP_MEMBER_ADDED__", "__GROUP_MEMBER_REMOVED__",
    "__GROUP_INFO__",    "__USER_GROUPS__",        "__GROUP_ERROR__",
};

constexpr const char* kIdentityMismatchDetail = "Control message sender does not match transport peer identity";
constexpr const char* kSignatureInvalidDetail =
    "Control message rejected: its signature, signing metadata, or sender/key derivation failed verification";
constexpr const char* kUnsignedDetail =
    "Unsigned control message rejected: control traffic must carry a signature from the key its sender address "
    "derives from";

bool relay_originated(std::string_view content) {
  for (std::string_view m : kRelayOriginatedMarkers)
    if (content.starts_with(m)) return true;
  return false;
}

std::optional<std::string> field(const core::Message& m, const char* key) {
  auto it = m.metadata.find(key);
  if (it == m.metadata.end()) return std::nullopt;
  return it->second;
}

std::expected<base::Bytes, std::string> decode_field(const std::string& text) {
  if (text.size() > kMaxBase64FieldBytes)
    return std::unexpected("base64 payload of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                           std::to_string(kMaxBase64FieldBytes));
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

// The failure text of a signed message's check; nothing when it verified.
std::optional<std::string> check_signature(const std::string& sig, const std::string& pk) {
  auto sig_bytes = decode_field(sig);
  if (!sig_bytes) return "Invalid control signature encoding: " + sig_bytes.error();
  auto pk_bytes = decode_field(pk);
  if (!pk_bytes) return "Invalid control public key encoding: " + pk_bytes.error();
  // No signing identity exists on this side yet, so no signature can be
  // checked: fail closed rather than trust one unchecked.
  return std::string("Control message signature verification failed");
}

}  // namespace

bool exempt_from_admission(std::string_view content) {
  return !has_reserved_prefix(content) || content.starts_with(kMlsEncMarker) || content.starts_with(kGroupMsgMarker);
}

void emit_security_warning_once(ProtocolCore& core, const std::string& peer, SecurityWarningKind kind,
                                std::string detail) {
  if (!core.peers().note_security_warning(peer, static_cast<std::uint8_t>(kind))) return;
  core.emit_event(event::SecurityWarning{peer, kind, std::move(detail)});
}

AdmissionOutcome admit_control_message(ProtocolCore& core, const core::Message& message,
                                       std::optional<TransportType> arrived_on) {
  const std::string sender = message.sender.as_str();
  const std::string id = core::display_message_id(message.id);
  const std::optional<std::string>& peer = message.transport_peer_id;

  // Transport identity: a relayed frame's link peer is its carrier.
  bool identity_ok = true;
  if (peer && message.hop_count != 0) {
    KLOG_DEBUG(kSecurityTarget, "Relayed control message: transport peer is the carrier, not the origin; skipping strict match",
               {"claimed_sender", sender}, {"transport_peer", *peer},
               {"hop_count", std::to_string(message.hop_count)}, {"message_id", id});
  } else if (peer) {
    if (*peer != sender) {
      KLOG_WARN(kSecurityTarget, "Sender identity mismatch: claimed sender does not match transport peer",
                {"claimed_sender", sender}, {"transport_peer", *peer}, {"message_id", id});
      identity_ok = false;
    }
  } else if (core.config().require_transport_identity) {
    KLOG_WARN(kSecurityTarget, "Rejecting control message without transport peer identity (require_transport_identity=true)",
              {"claimed_sender", sender}, {"message_id", id});
    identity_ok = false;
  } else {
    KLOG_DEBUG(kSecurityTarget, "Control message passed without transport peer identity (best-effort)",
               {"sender", sender}, {"message_id", id}, {"require_identity", "false"});
  }
  if (!identity_ok) {
    KLOG_WARN(kSecurityTarget, "Dropping control message: sender/transport identity mismatch or missing",
              {"sender", sender}, {"message_id", id});
    emit_security_warning_once(core, sender, SecurityWarningKind::TransportIdentityMismatch, kIdentityMismatchDetail);
    return {};
  }

  const std::optional<std::string> sig = field(message, kCtrlSig);
  const std::optional<std::string> pk = field(message, kCtrlPk);
  if (sig || pk) {
    std::string failure;
    if (!sig)
      failure = "Control message has public key but missing signature (malformed)";
    else if (!pk)
      failure = "Control message has signature but missing public key";
    else if (auto f = check_signature(*sig, *pk))
      failure = *f;
    KLOG_WARN(kSecurityTarget, "Dropping control message: signature verification failed", {"sender", sender},
              {"message_id", id}, {"error", failure});
    emit_security_warning_once(core, sender, SecurityWarningKind::ControlSignatureInvalid, kSignatureInvalidDetail);
    return {};
  }

  if (!peer && arrived_on == TransportType::Internet && relay_originated(message.content)) {
    KLOG_DEBUG(kSecurityTarget, "Accepting unsigned relay-originated control frame (no peer signs these)",
               {"sender", sender}, {"message_id", id});
    return AdmissionOutcome{true, false, std::nullopt};
  }
  KLOG_WARN(kSecurityTarget, "Dropping unsigned control message: control traffic must be signed", {"sender", sender},
            {"message_id", id});
  emit_security_warning_once(core, sender, SecurityWarningKind::UnsignedControlRejected, kUnsignedDetail);
  return {};
}

}  // namespace kestrane::protocol
