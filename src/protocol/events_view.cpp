/*
 * Passes what modules raise on to the event road and the peer edges. A group message is raised
 * whether or not the ledger kept it, and the answer only decides its acknowledgement, while a file
 * that could not be kept is not raised at all.
 */
#include "protocol/events_view.h"

#include <utility>

#include "protocol/event_road.h"
#include "protocol/peer_edges.h"

namespace kestrane::protocol {

void EventsView::emit(ProtocolEvent event) { events_.emit(std::move(event)); }

void EventsView::emit_or_defer(ProtocolEvent event) { events_.emit_or_defer(std::move(event)); }

bool EventsView::raise_group_message(const std::string& carrying_id, bool ack_due, event::GroupMessageReceived event) {
  // The ledger reads `event` before the next line moves it away; with no acknowledgement due
  // nothing is written and the answer is true.
  const bool kept = !ack_due || events_.handover().kept_for_acknowledgement(carrying_id, event);
  events_.emit(ProtocolEvent(std::move(event)));
  return kept;
}

bool EventsView::raise_file(event::FileReceived& event, std::string_view checksum) {
  HandoverLedger& ledger = events_.handover();
  // Where the ledger cannot hold anything, the file is raised without being kept.
  if (ledger.may_hold() && !ledger.hold_file(event, checksum)) return false;
  events_.emit(ProtocolEvent(std::move(event)));
  return true;
}

std::optional<std::string> EventsView::kept_file(std::string_view sender, std::string_view file_id) {
  return events_.handover().kept_file(sender, file_id);
}

void EventsView::session_confirmed(const std::string& peer) { edges_.session_confirmed(peer); }

void EventsView::neighbor_discovered(const std::string& peer, std::optional<core::TransportType> hint) {
  edges_.neighbor_discovered(peer, hint);
}

}  // namespace kestrane::protocol
