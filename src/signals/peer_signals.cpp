/*
 * Checks the presence updates, typing indicators and read receipts that come in and emits one
 * event for each that passes. The handlers share one path: parse the body, refuse a negative time,
 * check the fields that have rules of their own, then log and emit. A signal that fails a step is
 * dropped with a warning, and the peer gets no reply. No state is kept between calls.
 */
#include "signals/peer_signals.h"

#include <optional>
#include <vector>

#include "base/json_record.h"
#include "base/log.h"
#include "core/presence_status.h"
#include "protocol_api/event/service_events.h"
#include "signals/signal_payloads.h"

namespace kestrane::signals {
namespace {

namespace json = base::json;

constexpr const char* kPeerSignalsDispatchTarget = "kestrane::protocol::message_dispatch";

// Equal to kMaxReadReceiptIds, the limit on sending. If this one were lower, receipts that the
// sending side allows would be dropped here.
constexpr std::size_t kMaxReceiptIds = 256;

}  // namespace

void handle_presence(protocol::EventsView& events, const std::string& sender, std::string_view body) {
  auto p = read_presence_payload(body);
  if (!p) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Failed to parse Presence payload");
    return;
  }
  // The time is read as a signed number, so a negative one can get through the parser and needs
  // this check; 0 passes.
  if (p->timestamp_ms < 0) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping presence update with negative timestamp");
    return;
  }
  KLOG_DEBUG(
      kPeerSignalsDispatchTarget, "Received presence update", {"sender", sender},
      {"status", std::string(json::NamedEnum<core::PresenceStatus>::kNames[static_cast<std::size_t>(p->status)])});
  // The source marks the status as the peer's own report, and the time is the one the peer wrote,
  // not the time of arrival.
  events.emit(protocol::event::PresenceUpdated{sender, p->status, p->timestamp_ms, std::nullopt,
                                                protocol::PresenceSource::Peer});
}

void handle_typing_indicator(protocol::EventsView& events, const std::string& sender, std::string_view body) {
  auto p = read_typing_payload(body);
  if (!p) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Failed to parse TypingIndicator payload");
    return;
  }
  if (p->timestamp_ms < 0) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping typing indicator with negative timestamp");
    return;
  }
  // The payload reader has no rule about an empty id, so the check is made here, before the event
  // is built.
  if (p->conversation_id.empty()) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping typing indicator with empty conversation_id");
    return;
  }
  KLOG_DEBUG(kPeerSignalsDispatchTarget, "Received typing indicator", {"sender", sender},
             {"is_typing", p->is_typing ? "true" : "false"});
  events.emit(
      protocol::event::TypingIndicatorReceived{sender, std::move(p->conversation_id), p->is_typing, p->timestamp_ms});
}

void handle_read_receipt(protocol::EventsView& events, const std::string& sender, std::string_view body) {
  auto p = read_receipt_payload(body);
  if (!p) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Failed to parse ReadReceipt payload");
    return;
  }
  if (p->timestamp_ms < 0) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping read receipt with negative timestamp");
    return;
  }
  if (p->message_ids.empty()) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping read receipt with empty message_ids");
    return;
  }
  // Counted before the ids are moved into the event; both the warning and the debug line use it.
  const std::string count = std::to_string(p->message_ids.size());
  // An oversized receipt is dropped whole, not cut to the limit: 256 ids pass, 257 yield no event.
  if (p->message_ids.size() > kMaxReceiptIds) {
    KLOG_WARN(kPeerSignalsDispatchTarget, "Dropping read receipt exceeding max message_ids", {"count", count});
    return;
  }
  KLOG_DEBUG(kPeerSignalsDispatchTarget, "Received read receipt", {"sender", sender}, {"count", count});
  // The whole list travels in one event, with the ids as the peer wrote them.
  events.emit(protocol::event::ReadReceiptReceived{sender, std::move(p->message_ids), p->timestamp_ms});
}

}  // namespace kestrane::signals
