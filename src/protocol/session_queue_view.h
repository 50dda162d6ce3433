#pragma once

// The send road's queue of messages waiting for their recipients' sessions,
// as the owner of sessions feeds and fails it. Over the send road, which
// outlives the view. Runs under the handle's inner lock.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_id.h"
#include "core/pending_message.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::delivery {
class SendRoad;
}  // namespace kestrane::delivery

namespace kestrane::protocol {

class SessionQueueView {
 public:
  explicit SessionQueueView(delivery::SendRoad& send_road) : send_road_(send_road) {}
  SessionQueueView(const SessionQueueView&) = delete;
  SessionQueueView& operator=(const SessionQueueView&) = delete;

  // Queues and stores one message for the recipient's session.
  std::expected<core::MessageId, ProtocolError> queue_for_session(std::string_view recipient,
                                                                core::PendingMessage message,
                                                                std::string_view source);
  // Fails the recipient's messages (queued, or held in the outbox for its
  // next session) once its Welcome ran out of retries.
  void fail_session_queue_on_welcome_exhausted(std::string_view recipient);
  // The same once our key package was pushed as often as retries allow and
  // no session came of it.
  void fail_session_queue_on_key_exchange_exhausted(std::string_view recipient);
  // Whether any recipient has a list, even an emptied one, or may have a
  // message held for its next session.
  bool has_session_queues() const;
  // The peer's queued messages go out on the send road.
  std::expected<void, ProtocolError> flush_session_queue(const std::string& peer);
  // The peers whose messages wait for a one-to-one session, queued or held.
  std::vector<std::string> peers_awaiting_session() const;

 private:
  delivery::SendRoad& send_road_;
};

}  // namespace kestrane::protocol
