/*
 * Sets up the state of the inbound road and sends delivery acknowledgements for received messages.
 * acknowledge_taken_in puts a durability check in front of acknowledge_or_log, which does the
 * sending, and record_spent_reset_mark writes through the context that capability_records builds
 * afresh on each call.
 */
#include "protocol/inbound_road.h"

#include "base/log.h"
#include "core/message_id.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::protocol {

InboundRoad::InboundRoad(InboundLinks links)
    : env_(links.env),
      config_(links.config),
      installation_(links.installation),
      peers_(links.peers),
      events_(links.events),
      shared_(links.shared),
      seen_(links.seen),
      send_road_(links.send_road),
      modules_(links.modules),
      messages_(links.messages),
      pending_decrypt_queue_(links.config.encryption.pending_queue) {}

void InboundRoad::acknowledge_or_log(const core::Message& m, std::optional<TransportType> kind, const char* target,
                                     const char* failure) {
  if (!kind || !m.requires_ack) return;
  if (auto r = send_road_.send_delivery_ack(m, *kind); !r)
    KLOG_ERROR(target, failure, {"message_id", core::display_message_id(m.id)}, {"error", r.error().display()});
}

void InboundRoad::acknowledge_taken_in(const core::Message& m, std::optional<TransportType> kind, const char* target,
                                       const char* failure) {
  // Only a sealed frame that will be acknowledged needs the mark; the short-circuit keeps others
  // from touching the ledger. The mark must precede the send: were the acknowledgement to leave
  // first, a crash could forget the id.
  if (kind && m.requires_ack && m.content.starts_with(kMlsEncMarker) &&
      !events_.handover().kept_as_seen(core::display_message_id(m.id)))
    return;
  acknowledge_or_log(m, kind, target, failure);
}

CapabilityRecordContext InboundRoad::capability_records() {
  return CapabilityRecordContext{peers_, installation_.persist_context_with_secure_store()};
}

void InboundRoad::record_spent_reset_mark(const std::string& peer, std::uint64_t mark) {
  protocol::record_spent_reset_mark(capability_records(), peer, mark);
}

}  // namespace kestrane::protocol
