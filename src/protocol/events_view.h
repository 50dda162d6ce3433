#pragma once

// What a module raises: events for the host (now, or held while the core
// is not running), a received group message or file whose acknowledgement
// waits until it is kept for the host, and the peer edges a module reports (a confirmed session,
// a peer that showed itself). Over the event road and the peer edges,
// which outlive the view. Runs under the handle's inner lock.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "core/transport_type.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/event/group_events.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::protocol {

class EventRoad;
class PeerEdges;

class EventsView {
 public:
  EventsView(EventRoad& events, PeerEdges& edges) : events_(events), edges_(edges) {}
  EventsView(const EventsView&) = delete;
  EventsView& operator=(const EventsView&) = delete;

  // Delivered to the host after the handle's lock is let go.
  void emit(ProtocolEvent event);
  // Delivered while running; otherwise held until start or resume.
  void emit_or_defer(ProtocolEvent event);
  // Raises a received group message; when the acknowledgement of the frame
  // that carried it (`carrying_id`) is due, it is kept until the host has it
  // (protocol/handover_ledger.h). Whether that acknowledgement may leave.
  bool raise_group_message(const std::string& carrying_id, bool ack_due, event::GroupMessageReceived event);
  // Raises a received file, kept first until the host has it; the event is
  // taken (moved out) when raised. False when it could not be kept: it is
  // not raised then, `event` is left as it was (its bytes the caller's
  // again), and the acknowledgement of its last chunk must not leave.
  bool raise_file(event::FileReceived& event, std::string_view checksum);
  // The checksum of a file from `sender` under `file_id` that was kept so
  // lately that a chunk of it is a copy, if any.
  std::optional<std::string> kept_file(std::string_view sender, std::string_view file_id);
  // The sessions module's word that the peer's session is confirmed: every
  // module after it hears the Confirmed edge.
  void session_confirmed(const std::string& peer);
  // The peer showed itself (a presence report): as a neighbour on a link.
  void neighbor_discovered(const std::string& peer, std::optional<core::TransportType> hint);

 private:
  EventRoad& events_;
  PeerEdges& edges_;
};

}  // namespace kestrane::protocol
