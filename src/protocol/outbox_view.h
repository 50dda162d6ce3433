#pragma once

// The send road's outbox as a module moves it: direct sends outside the
// reliable path, retirement, the flushes and holds for a peer, chunk
// messages and what the outbox holds. Over the send road, which outlives
// the view. Runs under the handle's inner lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "core/message_id.h"
#include "core/transport_type.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::delivery {
class SendRoad;
}  // namespace kestrane::delivery

namespace kestrane::protocol {

class OutboxView {
 public:
  explicit OutboxView(delivery::SendRoad& send_road) : send_road_(send_road) {}
  OutboxView(const OutboxView&) = delete;
  OutboxView& operator=(const OutboxView&) = delete;

  // Straight to the transports: false when the id was handed off before; an
  // accepted frame goes to the neighbours when the peer is out of direct
  // reach, a refused one is deferred for retry and its error returned.
  std::expected<bool, ProtocolError> send_direct_once(const core::Message& message);
  // Hands the message to the transports, or to the mesh neighbours as its
  // `resend`-th hand-off when no transport reaches the peer; nothing is kept
  // for retry (the send road's hand_to_transports).
  std::expected<void, ProtocolError> hand_to_transports(const core::Message& message, std::uint32_t resend);
  // Sends a chunk message on `kind` alone, recorded in the chunk outbox and
  // awaiting its acknowledgement; a refused send is deferred for retry.
  std::expected<void, ProtocolError> send_chunk_message(const core::Message& message, core::TransportType kind);
  // Chunk messages the chunk outbox takes before it would evict one.
  std::size_t chunk_outbox_room() const;
  // Forgets the message in the outbox, the retry queue and the pending
  // acknowledgements (the send road's retire).
  void retire_message(const core::MessageId& id);
  // Retires every outbox entry to the peer whose content begins with the marker.
  void retire_outbox_messages(const std::string& peer, std::string_view marker);
  // The outbox messages `which` picks fail now with `reason` (the send road's give_up_outbox_messages).
  void give_up_outbox_messages(const std::function<bool(const core::Message&)>& which, std::string_view reason);
  // The peer's outbox messages are handed to sending again, preferring `kind`.
  void flush_outbox_for_peer(const std::string& peer, std::optional<core::TransportType> kind);
  // The peer's session is gone: its sealed outbox messages wait for the next
  // one, which seals them anew; how many wait.
  std::size_t hold_for_session(const std::string& peer);
  // Recipients of outbox messages no acknowledgement is awaited for, in outbox order, once each.
  std::vector<std::string> outbox_recipients_not_in_flight() const;
  // The outbox holds the message (sent, not yet acknowledged or given up).
  bool outbox_holds(const core::MessageId& id) const;
  // The plaintext a sealed message was sealed from while the send road holds
  // it: waiting for its session, about to be sent, or kept by its outbox
  // entry; none otherwise.
  std::optional<std::string_view> queued_plaintext(const core::Message& message) const;

 private:
  delivery::SendRoad& send_road_;
};

}  // namespace kestrane::protocol
