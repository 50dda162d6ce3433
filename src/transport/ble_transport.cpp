/*
 * Carries messages over Bluetooth Low Energy between the program's queues and a host that moves
 * the fragments. Outbound, a send checks the status and the peer, encodes the frame into outbound_
 * and notifies the host, whose pulls take one frame at a time into fragments_ and cut it there.
 * Inbound, fragments go through the reassembler, and completed messages wait in inbound_ for
 * receive(). The status, tables and queues have a mutex apiece, and no method here holds two of
 * them at once. Sends are refused unless the status is Available, and leaving that status empties
 * all link state.
 */
#include "transport/ble_transport.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "transport/transport_text.h"

namespace kestrane::transport {
namespace {

// Every id the writer sees is a hyphenated UUID.
constexpr std::size_t kMessageIdTextLen = 36;

TransportError not_reachable(std::string text) {
  return TransportError(TransportError::Kind::PeerNotReachable, std::move(text));
}

}  // namespace

// Members are built in declaration order: env_ takes its copy before env is moved from, and
// metrics_ exists before the reassembler binds its reference to it. Reordering the fields in the
// class would break both.
BleTransport::BleTransport(std::shared_ptr<base::Env> env, std::string local_id)
    : env_(env), local_id_(std::move(local_id)), reassembler_(std::move(env), metrics_) {}

TransportStatus BleTransport::status() const { return *base::lock_or_recover(status_); }

TransportMetrics BleTransport::metrics() const { return *base::lock_or_recover(metrics_); }

Result<void> BleTransport::status_check() const {
  const TransportStatus s = status();
  if (s == TransportStatus::Available) return {};
  return std::unexpected(TransportError(TransportError::Kind::NotAvailable,
                                        fmt::format("BLE transport is not available (status: {})", status_name(s))));
}

bool BleTransport::is_peer(const std::string& peer) const { return base::lock_or_recover(peers_)->contains(peer); }

// Returns the stored size, or 185 when the peer has none. Only the pull path passes
// count_fallback, so a message is not counted a second time for its size check in enqueue(), and
// an id that is not a connected peer is not counted.
std::size_t BleTransport::fragment_size_for(const std::string& peer, bool count_fallback) {
  {
    auto sizes = base::lock_or_recover(fragment_sizes_);
    if (auto it = sizes->find(peer); it != sizes->end()) return it->second;
  }
  if (count_fallback && is_peer(peer)) ++fallback_count_;
  return kDefaultFragmentSize;
}

// The frame is encoded now, so a message that cannot travel over BLE (too
// large for the peer's fragment size) is refused here, while the manager can
// still fall back to another transport.
Result<void> BleTransport::enqueue(const std::string& peer, const core::Message& message) {
  auto frame = encode_transport_frame(message);
  if (!frame) return std::unexpected(frame.error());
  // The limit follows from the fragment size known now. The pull looks the size up again, because
  // the peer may report another one while the frame waits.
  const std::size_t limit = max_fragmented_frame(fragment_size_for(peer, false), kMessageIdTextLen);
  if (frame->size() > limit) return std::unexpected(TransportError::message_too_large(frame->size(), limit));
  // The frame is queued and counted before the notifier runs, so a host that pulls as soon as it
  // is told finds it there.
  base::lock_or_recover(outbound_)->push_back(QueuedFrame{peer, core::display_message_id(message.id), std::move(*frame)});
  refresh_queue_metrics();
  notifier_.notify();
  return {};
}

Result<void> BleTransport::send(const core::Message& message) {
  if (auto ok = status_check(); !ok) return ok;
  const std::string& recipient = message.recipient.as_str();
  bool known = false;
  std::size_t connected = 0;
  {
    // Both facts come from one look under one lock, so they describe the same peer table; the lock
    // is gone before anything is encoded or logged.
    auto peers = base::lock_or_recover(peers_);
    known = peers->contains(recipient);
    connected = peers->size();
  }
  if (known) return enqueue(recipient, message);
  // With no peer connected at all, a miss is ordinary and goes uncounted. It is counted and logged
  // only when other peers are present.
  if (connected != 0) {
    ++not_among_peers_;
    KLOG_WARN(kBleLogTarget,
              "ble: send recipient is not among the connected BLE peers while other peers are connected — likely a "
              "recipient↔device-id keying mismatch; this send will fall back off BLE",
              {"recipient", recipient}, {"connected_peers", std::to_string(connected)});
  }
  return std::unexpected(not_reachable("BLE: no connected peer for recipient " + recipient));
}

Result<void> BleTransport::send_to_peer(const std::string& peer, const core::Message& message) {
  if (auto ok = status_check(); !ok) return ok;
  if (!is_peer(peer)) return std::unexpected(not_reachable(fmt::format("BLE: {} is not a connected peer", peer)));
  return enqueue(peer, message);
}

// Outside Available the list is empty whatever peers_ holds, which matches has_link_peer() and
// link_peer_count().
std::vector<LinkPeer> BleTransport::connected_peers() const {
  std::vector<LinkPeer> out;
  if (status() != TransportStatus::Available) return out;
  auto peers = base::lock_or_recover(peers_);
  out.reserve(peers->size());
  for (const auto& [id, p] : *peers) out.push_back(LinkPeer{id, p.rssi});
  return out;
}

bool BleTransport::has_link_peer(const std::string& peer) const {
  return status() == TransportStatus::Available && is_peer(peer);
}

std::size_t BleTransport::link_peer_count() const {
  return status() == TransportStatus::Available ? base::lock_or_recover(peers_)->size() : 0;
}

Result<std::optional<core::Message>> BleTransport::receive() { return pop_inbound(inbound_); }

Result<void> BleTransport::start() {
  *base::lock_or_recover(status_) = TransportStatus::Available;
  return {};
}

// Each container is locked, emptied and released in turn. The metrics come last, so that they are
// computed from the emptied queues. Unsent frames and undelivered inbound messages are lost here.
void BleTransport::clear_link_state() {
  base::lock_or_recover(peers_)->clear();
  base::lock_or_recover(fragment_sizes_)->clear();
  reassembler_.clear();
  base::lock_or_recover(outbound_)->clear();
  base::lock_or_recover(fragments_)->reset();
  base::lock_or_recover(inbound_)->clear();
  refresh_queue_metrics();
}

// The status changes first, so a send that begins while the state is being cleared is already
// refused.
Result<void> BleTransport::stop() {
  *base::lock_or_recover(status_) = TransportStatus::Disconnected;
  clear_link_state();
  return {};
}

void BleTransport::set_status(TransportStatus next) {
  TransportStatus old;
  {
    auto s = base::lock_or_recover(status_);
    old = *s;
    *s = next;
  }
  // Only the step out of Available clears; going from Disconnected to Unavailable, say, does
  // nothing more. The old value was read under the same lock that wrote the new one, so one
  // transition clears once.
  if (old == TransportStatus::Available && next != TransportStatus::Available) clear_link_state();
}

Result<std::optional<core::Message>> BleTransport::accept_fragment(base::ByteView fragment) {
  // An empty peer means the link peer is unknown, so these fragments are assembled under an empty
  // peer key, apart from those of named peers.
  auto frame = reassembler_.accept(fragment, {});
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) return std::optional<core::Message>();
  auto message = deserialize_message(**frame);
  if (!message) return std::unexpected(message.error());
  return std::optional<core::Message>(std::move(*message));
}

Result<std::optional<core::Message>> BleTransport::accept_fragment_from(base::ByteView fragment,
                                                                        const std::string& peer) {
  auto frame = reassembler_.accept(fragment, peer);
  if (!frame) return std::unexpected(frame.error());
  if (!*frame) return std::optional<core::Message>();
  auto message = deserialize_message(**frame);
  if (!message) return std::unexpected(message.error());
  // The link peer is attached to the message only after decoding. If that fails, the whole message
  // is refused, although its frame was complete.
  if (auto ok = message->with_transport_peer_id(peer); !ok) return std::unexpected(TransportError(ok.error()));
  return std::optional<core::Message>(std::move(*message));
}

// Ends the inbound path: an error is logged and dropped, an incomplete message is only noted, and
// a complete one joins inbound_. The receive callbacks therefore report success to the host even
// for a bad fragment.
void BleTransport::deliver(Result<std::optional<core::Message>> completed, bool with_peer) {
  if (!completed) {
    KLOG_WARN(kBleLogTarget, "Error processing fragment, dropping bad fragment", {"error", completed.error().display()});
    return;
  }
  if (!*completed) {
    KLOG_DEBUG(kBleLogTarget, "Fragment received, more needed for complete message");
    return;
  }
  // The id is taken before the message is moved into the queue, since the log lines below still
  // need it.
  const std::string id = core::display_message_id((*completed)->id);
  base::lock_or_recover(inbound_)->push_back(std::move(**completed));
  if (with_peer)
    KLOG_DEBUG(kBleLogTarget, "Complete message assembled from fragments (with peer identity)", {"message_id", id});
  else
    KLOG_DEBUG(kBleLogTarget, "Complete message assembled from fragments", {"message_id", id});
}

Result<void> BleTransport::on_fragment_received(base::ByteView fragment) {
  deliver(accept_fragment(fragment), false);
  return {};
}

Result<void> BleTransport::on_fragment_received_from(base::ByteView fragment, std::string peer) {
  if (peer.empty()) return on_fragment_received(fragment);
  deliver(accept_fragment_from(fragment, peer), true);
  return {};
}

std::size_t BleTransport::fragment_size_to(const std::string& peer) {
  const std::size_t size = fragment_size_for(peer, true);
  KLOG_TRACE(kBleLogTarget, "ble: selected fragment payload size", {"peer", peer}, {"mtu", std::to_string(size)});
  return size;
}

// One message is cut per call, and all its fragments leave before the next
// is cut. Its fragments are cut as they are pulled rather than all at once:
// the host gets the same units in the same order, and the queue figures
// count the fragments not yet pulled as queued.
Result<std::optional<OutboundUnit>> BleTransport::get_next_fragment() {
  // Cuts the next fragment of the current message, or returns nothing when none is being cut. The
  // unit is built before the reset, because the reset destroys the peer name and the frame that
  // the writer reads.
  auto take_fragment = [this]() -> std::optional<OutboundUnit> {
    auto f = base::lock_or_recover(fragments_);
    if (!*f) return std::nullopt;
    Cutting& c = **f;
    OutboundUnit unit{c.queued.peer, c.writer.next()};
    if (c.writer.done()) f->reset();
    return unit;
  };
  // A message already being cut goes first, so outbound_ is not touched until its last fragment
  // has left.
  if (auto unit = take_fragment()) {
    refresh_queue_metrics();
    return unit;
  }
  std::optional<QueuedFrame> next;
  {
    auto q = base::lock_or_recover(outbound_);
    if (!q->empty()) {
      next = std::move(q->front());
      q->pop_front();
    }
  }
  if (!next) {
    refresh_queue_metrics();
    return std::nullopt;
  }
  // The size is fixed here for the whole message; a later MTU report affects only messages not yet
  // cut. The call locks other tables, so it stays outside the fragments_ lock.
  const std::size_t size = fragment_size_to(next->peer);
  {
    auto f = base::lock_or_recover(fragments_);
    // The writer views the frame where it stays, inside the cutting state.
    Cutting& c = f->emplace(std::move(*next));
    auto writer = FragmentWriter::create(c.queued.frame, c.queued.message_id, size);
    if (!writer) {
      // Without the reset, the next pull would find a cutting state that has no usable writer. The
      // frame has left outbound_, so it is not tried again.
      f->reset();
      return std::unexpected(writer.error());
    }
    c.writer = *writer;
  }
  refresh_queue_metrics();
  // The lock was released after the writer was set, so a stop() in between may have emptied
  // fragments_; the pull then returns nothing.
  auto unit = take_fragment();
  refresh_queue_metrics();
  return unit;
}

// Keeps sizes from 185 to 512: a report of 600 is stored as 512, and 185 is stored as it is. A
// report of 184 is counted as undersized and erases any earlier entry, so the peer falls back to
// 185.
void BleTransport::set_peer_mtu(const std::string& peer, std::size_t max_payload) {
  if (max_payload >= kDefaultFragmentSize) {
    const std::size_t clamped = std::min(max_payload, kMaxFragmentSize);
    KLOG_DEBUG(kBleLogTarget, "ble: stored per-peer MTU", {"peer", peer}, {"raw", std::to_string(max_payload)},
               {"clamped", std::to_string(clamped)});
    auto sizes = base::lock_or_recover(fragment_sizes_);
    // A full table leaves newcomers on the default size, which every peer takes.
    if (sizes->size() >= kMaxPeerMtus && !sizes->contains(peer)) return;
    (*sizes)[peer] = clamped;
    return;
  }
  ++undersized_reports_;
  KLOG_WARN(kBleLogTarget, "ble: undersized MTU report; dropping stored entry and falling back", {"peer", peer},
            {"max_payload", std::to_string(max_payload)}, {"floor", std::to_string(kDefaultFragmentSize)});
  base::lock_or_recover(fragment_sizes_)->erase(peer);
}

void BleTransport::clear_peer_mtu(const std::string& peer) {
  KLOG_DEBUG(kBleLogTarget, "ble: cleared per-peer MTU", {"peer", peer});
  base::lock_or_recover(fragment_sizes_)->erase(peer);
}

// Queue depth adds whole waiting messages to the uncut fragments of the current one. With 3
// messages and 7 fragments it is 10, and congestion is 10 / 50 = 0.2; from 50 upwards congestion
// stays at 1.
void BleTransport::refresh_queue_metrics() {
  const std::size_t messages = base::lock_or_recover(outbound_)->size();
  const std::size_t fragments = [this] {
    auto f = base::lock_or_recover(fragments_);
    return *f ? (*f)->writer.remaining() : 0;
  }();
  auto m = base::lock_or_recover(metrics_);
  m->queue_depth = messages + fragments;
  m->congestion = std::min(1.0f, static_cast<float>(m->queue_depth) / static_cast<float>(kBleNominalQueue));
}

bool BleTransport::peer_discovered(BlePeer peer) {
  auto peers = base::lock_or_recover(peers_);
  // A known peer is updated even when the table is full; the limit applies only to new ids.
  if (auto it = peers->find(peer.peer_id); it != peers->end()) {
    it->second = std::move(peer);
    return true;
  }
  if (peers->size() >= kMaxBlePeers) {
    KLOG_DEBUG(kBleLogTarget, "ble: peer table is full; refusing a new peer", {"peer", peer.peer_id},
              {"limit", std::to_string(kMaxBlePeers)});
    return false;
  }
  std::string id = peer.peer_id;
  peers->emplace(std::move(id), std::move(peer));
  return true;
}

// The stored size goes with the peer, so if the same id returns it starts at the default until it
// reports again.
void BleTransport::peer_lost(const std::string& peer_id) {
  base::lock_or_recover(peers_)->erase(peer_id);
  base::lock_or_recover(fragment_sizes_)->erase(peer_id);
}

void BleTransport::set_eviction_listener(std::shared_ptr<protocol::EvictionListener> listener) {
  reassembler_.set_eviction_listener(std::move(listener));
}

}  // namespace kestrane::transport
