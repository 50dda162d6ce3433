/*
 * Gives the owner of sessions a narrow way into the send road. Messages wait in two places, the
 * pending-session queue and the messages held for a next session, and the failing and listing
 * calls cover both. The view keeps no state beyond its reference to the road.
 */
#include "protocol/session_queue_view.h"

#include <algorithm>
#include <utility>

#include "delivery/send_road.h"

namespace kestrane::protocol {

std::expected<core::MessageId, ProtocolError> SessionQueueView::queue_for_session(std::string_view recipient,
                                                                                core::PendingMessage message,
                                                                                std::string_view source) {
  return send_road_.pending_sessions().queue(recipient, std::move(message), source);
}

void SessionQueueView::fail_session_queue_on_welcome_exhausted(std::string_view recipient) {
  // Held messages are failed before the queued ones are reported, both for the same cause.
  send_road_.fail_held_for_session(std::string(recipient), delivery::pending_reason::kWelcomeExhausted);
  send_road_.pending_sessions().report_welcome_retry_exhausted(recipient);
}

void SessionQueueView::fail_session_queue_on_key_exchange_exhausted(std::string_view recipient) {
  send_road_.fail_held_for_session(std::string(recipient), delivery::pending_reason::kKeyExchangeExhausted);
  send_road_.pending_sessions().report_key_exchange_exhausted(recipient);
}

bool SessionQueueView::has_session_queues() const {
  // May be true with nothing waiting, since an emptied list still counts; peers_awaiting_session
  // skips such lists.
  return !send_road_.pending_sessions().lists().empty() || send_road_.may_hold_for_session();
}

std::expected<void, ProtocolError> SessionQueueView::flush_session_queue(const std::string& peer) {
  send_road_.flush_pending_messages(peer);
  // Success here means only that the flush was run; no outcome of single messages is passed back.
  return {};
}

// Each held recipient is added once: with lists A (2 messages) and B (empty), and A and C held,
// the result is A, C.
std::vector<std::string> SessionQueueView::peers_awaiting_session() const {
  std::vector<std::string> peers;
  for (const auto& [peer, queued] : send_road_.pending_sessions().lists())
    if (!queued.empty()) peers.push_back(peer);
  // A sealed message held for the session that is gone waits for one too.
  for (std::string& peer : send_road_.recipients_held_for_session())
    if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(std::move(peer));
  return peers;
}

}  // namespace kestrane::protocol
