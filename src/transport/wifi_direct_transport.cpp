/*
 * Queues outbound messages for peers with a proved stream and hands them to the host one encoded
 * frame at a time. A send checks the stored status, then the peer set, then appends to the queue
 * and notifies; a later pull takes the front entry and encodes it. Status, streams, queue and
 * metrics sit behind separate mutexes, and leaving Available or stopping empties the link state.
 */
#include "transport/wifi_direct_transport.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"

namespace kestrane::transport {

WifiDirectTransport::WifiDirectTransport(std::string local_id, WifiDirectConfig config)
    : local_id_(std::move(local_id)), config_(std::move(config)) {}

TransportStatus WifiDirectTransport::status() const {
  const TransportStatus s = stored_status();
  if (s != TransportStatus::Available) return s;
  // The stored value stays Available, so the reported one follows the stream set without another
  // status call.
  return base::lock_or_recover(streams_)->empty() ? TransportStatus::Connecting : TransportStatus::Available;
}

// Shared by send and send_to_peer, which differ in where the peer id comes from and in the error
// text. The format is not checked at compile time, so it must be valid for a single string
// argument.
Result<void> WifiDirectTransport::enqueue(const std::string& peer, const core::Message& message,
                                          const char* unreachable_format) {
  if (stored_status() != TransportStatus::Available)
    return std::unexpected(
        TransportError(TransportError::Kind::NotAvailable, "Wi-Fi Direct transport is not available"));
  if (!base::lock_or_recover(streams_)->contains(peer))
    return std::unexpected(
        TransportError(TransportError::Kind::PeerNotReachable, fmt::format(fmt::runtime(unreachable_format), peer)));
  {
    // The metrics lock is taken while the queue lock is held, so the depth matches the size just
    // reached. Code that needs both must keep this order or risk a deadlock.
    auto q = base::lock_or_recover(outbound_);
    q->emplace_back(peer, message);
    auto m = base::lock_or_recover(metrics_);
    m->queue_depth = q->size();
    // Five queued messages give 5 / 20 = 0.25; from 20 on the value stays at 1.0 while the queue
    // can still grow.
    m->congestion = std::min(1.0f, static_cast<float>(q->size()) / static_cast<float>(kWifiDirectNominalQueue));
  }
  // Called once both locks are released, so a pull set off by the notice does not wait on them.
  notify_outbound_available();
  return {};
}

Result<void> WifiDirectTransport::send(const core::Message& message) {
  return enqueue(message.recipient.as_str(), message, "peer stream: no stream has proved {}");
}

Result<void> WifiDirectTransport::send_to_peer(const std::string& peer, const core::Message& message) {
  return enqueue(peer, message, "Wi-Fi Direct: {} is not a connected peer");
}

std::vector<LinkPeer> WifiDirectTransport::connected_peers() const {
  std::vector<LinkPeer> out;
  if (stored_status() != TransportStatus::Available) return out;
  auto streams = base::lock_or_recover(streams_);
  out.reserve(streams->size());
  for (const std::string& p : *streams) out.push_back(LinkPeer{p, std::nullopt});
  return out;
}

bool WifiDirectTransport::has_link_peer(const std::string& peer) const {
  return stored_status() == TransportStatus::Available && base::lock_or_recover(streams_)->contains(peer);
}

std::size_t WifiDirectTransport::link_peer_count() const {
  return stored_status() == TransportStatus::Available ? base::lock_or_recover(streams_)->size() : 0;
}

Result<std::optional<OutboundUnit>> WifiDirectTransport::get_next_message() {
  std::optional<std::pair<std::string, core::Message>> next;
  {
    auto q = base::lock_or_recover(outbound_);
    if (q->empty()) return std::nullopt;
    next = std::move(q->front());
    q->pop_front();
  }
  // Encoding runs outside the queue lock. The message has already left the queue, so one that
  // fails to encode does not block those behind it.
  auto frame = encode_transport_frame(next->second);
  if (!frame) return std::unexpected(frame.error());
  return OutboundUnit{std::move(next->first), std::move(*frame)};
}

void WifiDirectTransport::clear_link_state() {
  base::lock_or_recover(streams_)->clear();
  base::lock_or_recover(outbound_)->clear();
  base::lock_or_recover(inbound_)->clear();
  auto m = base::lock_or_recover(metrics_);
  m->queue_depth = 0;
  m->congestion = 0;
}

void WifiDirectTransport::set_status(TransportStatus next) {
  TransportStatus old;
  {
    auto s = base::lock_or_recover(status_);
    old = *s;
    *s = next;
  }
  // Only leaving Available clears: a move from Connecting to Available keeps the peers reported
  // before it.
  if (old == TransportStatus::Available && next != TransportStatus::Available) clear_link_state();
}

Result<void> WifiDirectTransport::stop() {
  *base::lock_or_recover(status_) = TransportStatus::Disconnected;
  // Unlike set_status, this clears whatever the earlier status was.
  clear_link_state();
  return {};
}

bool WifiDirectTransport::update_peer(const std::string& peer_id) {
  if (peer_id.empty()) return false;
  auto streams = base::lock_or_recover(streams_);
  // With 1024 streams held, a known peer still passes, and inserting it again changes nothing.
  if (streams->size() >= kMaxWifiDirectStreams && !streams->contains(peer_id)) {
    KLOG_DEBUG(kCommonLogTarget, "Wi-Fi Direct stream table is full; refusing a new peer",
              {"peer", peer_id}, {"limit", std::to_string(kMaxWifiDirectStreams)});
    return false;
  }
  streams->insert(peer_id);
  return true;
}

bool WifiDirectTransport::remove_peer(const std::string& peer_id) {
  return base::lock_or_recover(streams_)->erase(peer_id) != 0;
}

}  // namespace kestrane::transport
