#include "protocol/control_dispatch.h"

#include <array>

#include "protocol/connection_handlers.h"
#include "protocol/control_admission.h"
#include "protocol/peer_signals.h"
#include "protocol/service_dispatch.h"
#include "protocol/protocol_core.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {
namespace {

constexpr std::array<std::string_view, 5> kGroupControlMarkers = {
    "__GRP_MLS_WELCOME__", "__GRP_MLS_COMMIT__", "__GRP_MLS_LEAVE__", "__GRP_ROLE_CHG__", "__GRP_RENAME__",
};
constexpr std::array<std::string_view, 7> kRelayGroupMarkers = {
    "__GROUP_CREATED__", "__GROUP_MSG__",   "__GROUP_MEMBER_ADDED__", "__GROUP_MEMBER_REMOVED__",
    "__GROUP_INFO__",    "__USER_GROUPS__", "__GROUP_ERROR__",
};

bool starts(std::string_view content, std::string_view marker) { return content.starts_with(marker); }

}  // namespace

DispatchOutcome ProtocolCore::dispatch_control_message(const core::Message& message, std::uint8_t transport_code) {
  const std::string_view content = message.content;
  bool is_signed = false;
  std::optional<std::uint64_t> signed_timestamp;
  if (!exempt_from_admission(content)) {
    std::optional<TransportType> arrived_on;
    if (transport_code <= static_cast<std::uint8_t>(TransportType::Nostr))
      arrived_on = static_cast<TransportType>(transport_code);
    const AdmissionOutcome a = admit_control_message(message, arrived_on);
    if (!a.admitted) return DispatchOutcome::rejected();
    is_signed = a.is_signed;
    signed_timestamp = a.signed_timestamp;
  }
  if (content.size() < 6 || !content.starts_with("__")) return DispatchOutcome::not_control();

  const std::string sender = message.sender.as_str();
  auto body = [&](std::string_view marker) { return content.substr(marker.size()); };
  CoreServices& s = services_;

  if (starts(content, "__MLS_KEY_PKG__")) {
    s.session->handle_key_package(sender, body("__MLS_KEY_PKG__"), is_signed, signed_timestamp);
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__MLS_CONFIRM_PROBE__")) {
    handle_confirmation_probe(sender);
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__MLS_CONFIRM_ACK__")) {
    handle_confirmation_ack(sender);
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__MLS_WELCOME__")) {
    s.session->handle_session_welcome(sender, body("__MLS_WELCOME__"));
    return DispatchOutcome::consumed();
  }
  if (starts(content, kMlsEncMarker) && !starts(content, "__MLS_ENC_CONFIRM__")) {
    DispatchOutcome o = s.session->handle_encrypted_message(sender, body(kMlsEncMarker), message, transport_code);
    if (o.kind == DispatchOutcome::Kind::NotControl) return DispatchOutcome::consumed();
    return o;
  }
  if (starts(content, "__CONN_REQ__")) {
    handle_connection_request(*this, sender, body("__CONN_REQ__"));
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__CONN_ACC__")) {
    handle_connection_accepted(*this, sender, body("__CONN_ACC__"));
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__CONN_REJ__")) {
    handle_connection_rejected(*this, sender);
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__CONN_CAN__")) {
    handle_connection_cancelled(*this, sender);
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__PRESENCE__")) {
    handle_presence(*this, sender, body("__PRESENCE__"));
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__TYPING__")) {
    handle_typing_indicator(*this, sender, body("__TYPING__"));
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__READ_RECEIPT__")) {
    handle_read_receipt(*this, sender, body("__READ_RECEIPT__"));
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__CUSTODY_RECEIPT__")) {
    record_custody_receipt(sender, body("__CUSTODY_RECEIPT__"),
                           message.timestamp < 0 ? 0 : static_cast<std::uint64_t>(message.timestamp));
    return DispatchOutcome::consumed();
  }
  if (starts(content, "__GRP_MLS_MSG__")) return s.group->handle_group_message(message, sender, body("__GRP_MLS_MSG__"));
  for (std::string_view marker : kGroupControlMarkers) {
    if (!starts(content, marker)) continue;
    s.group->handle_group_control(marker, core::display_message_id(message.id), sender, body(marker));
    return DispatchOutcome::consumed();
  }
  for (std::string_view marker : kRelayGroupMarkers) {
    if (!starts(content, marker)) continue;
    s.group->handle_relay_group_event(sender, content, transport_code);
    return DispatchOutcome::consumed();
  }
  if (starts(content, kServiceMarker)) {
    dispatch_service_message(message);
    return DispatchOutcome::consumed();
  }
  return DispatchOutcome::not_control();
}

std::string_view relay_group_error_code(std::string_view error) {
  if (error == "Only admins can sync this group") return "sync_denied";
  if (error == "Group not found") return "not_found";
  return "error";
}

std::string truncate_for_log(std::string_view text) {
  constexpr std::size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026 (truncated)";
}

}  // namespace kestrane::protocol
