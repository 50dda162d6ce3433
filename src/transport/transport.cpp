/*
 * Gives each optional transport operation a fallback behaviour, so that a concrete link overrides
 * only what its technology can do. The fallbacks keep no state: refusals come back as errors of
 * kind Other, peer queries describe an empty table, pulls find nothing queued, and the notifier,
 * confirmation and MTU hooks log and return. NotifierSlot is the stateful part, a locked holder
 * that lets one thread replace the callback while another is running it.
 */
#include "transport/transport.h"

#include <fmt/format.h>

#include "base/log.h"
#include "transport/frame_codec.h"
#include "transport/transport_text.h"

namespace kestrane::transport {
namespace {

TransportError other_error(std::string text) { return TransportError(TransportError::Kind::Other, std::move(text)); }

}  // namespace

// The refusal is an ordinary error value, so TransportManager::send_to_link_peer keeps its text
// and goes on to the next link.
Result<void> Transport::send_to_peer(const std::string& peer, const core::Message&) {
  return std::unexpected(other_error(fmt::format("{} transport cannot address peer {} independently of the recipient",
                                           display_name(transport_type()), peer)));
}

// These three defaults agree with each other. A transport that overrides one must override all
// three, because the manager's peer count adds the sizes and subtracts the matches found by
// has_link_peer.
std::vector<LinkPeer> Transport::connected_peers() const { return {}; }
bool Transport::has_link_peer(const std::string&) const { return false; }
std::size_t Transport::link_peer_count() const { return 0; }

Result<void> Transport::start() { return {}; }

Result<void> Transport::on_data_received(base::ByteView) {
  return std::unexpected(other_error(fmt::format(
      "{} transport does not accept whole-message data; use the transport's fragment/event ingress instead",
      display_name(transport_type()))));
}

// The qualified call skips virtual dispatch: a transport that overrides only on_data_received
// still refuses data arriving with a peer id.
Result<void> Transport::on_data_received_from(base::ByteView data, std::string) {
  return Transport::on_data_received(data);
}

Result<void> Transport::on_fragment_received(base::ByteView) {
  return std::unexpected(other_error(fmt::format("{} transport does not reassemble fragments; use on_data_received instead",
                                           display_name(transport_type()))));
}

Result<void> Transport::on_fragment_received_from(base::ByteView, std::string) {
  return std::unexpected(
      other_error(fmt::format("{} transport does not reassemble fragments; use on_data_received_from instead",
                        display_name(transport_type()))));
}

// An empty optional inside a successful result means nothing is queued, which a polling host can
// tell apart from an error.
Result<std::optional<OutboundUnit>> Transport::get_next_message() { return std::nullopt; }

Result<std::optional<OutboundUnit>> Transport::get_next_fragment() { return std::nullopt; }

void Transport::set_on_messages_available(std::shared_ptr<OutboundNotifier>) {
  KLOG_WARN(kTraitsLogTarget, "set_on_messages_available: transport has no outbound-available callback; callback dropped",
            {"transport", std::string(display_name(transport_type()))});
}

void Transport::confirm_sent(const std::string& message_id) {
  KLOG_DEBUG(kTraitsLogTarget, "confirm_sent: transport has no confirmation loop; ignoring",
             {"transport", std::string(display_name(transport_type()))}, {"message_id", message_id});
}

void Transport::report_send_failure(const std::string& message_id) {
  KLOG_DEBUG(kTraitsLogTarget, "report_send_failure: transport has no confirmation loop; ignoring",
             {"transport", std::string(display_name(transport_type()))}, {"message_id", message_id});
}

void Transport::set_peer_mtu(const std::string& peer, std::size_t max_payload) {
  KLOG_WARN(kTraitsLogTarget, "set_peer_mtu: transport is not MTU-aware; ignoring",
            {"transport", std::string(display_name(transport_type()))}, {"peer", peer},
            {"max_payload", std::to_string(max_payload)});
}

void Transport::clear_peer_mtu(const std::string& peer) {
  KLOG_DEBUG(kTraitsLogTarget, "clear_peer_mtu: transport is not MTU-aware; ignoring",
             {"transport", std::string(display_name(transport_type()))}, {"peer", peer});
}

// The namespace qualifier picks the free decoder; without it the name would resolve to this member
// and recurse.
Result<core::Message> Transport::deserialize_message(base::ByteView data) const {
  return transport::deserialize_message(data);
}

// A null notifier empties the slot, after which notify does nothing.
void NotifierSlot::set(std::shared_ptr<OutboundNotifier> notifier) {
  auto slot = base::lock_or_recover(notifier_);
  *slot = std::move(notifier);
}

void NotifierSlot::notify() const {
  std::shared_ptr<OutboundNotifier> n;
  {
    auto slot = base::lock_or_recover(notifier_);
    n = *slot;
  }
  // Two checks are needed: the slot may hold null, and a non-null pointer may hold an empty
  // function, which throws when called.
  if (n && *n) (*n)();
}

}  // namespace kestrane::transport
