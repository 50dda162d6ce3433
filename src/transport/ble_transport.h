#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/env.h"
#include "base/sync.h"
#include "transport/ble_fragment.h"
#include "transport/ble_reassembler.h"
#include "transport/frame_codec.h"
#include "transport/transport.h"

namespace kestrane::transport {

// Fragment size for a peer that never reported one, and the smallest report kept.
inline constexpr std::size_t kDefaultFragmentSize = 185;
// A larger report is kept as this.
inline constexpr std::size_t kMaxFragmentSize = 512;
inline constexpr std::size_t kBleNominalQueue = 50;
// Peers with a stored fragment size, at most; newcomers past it use the default size.
inline constexpr std::size_t kMaxPeerMtus = 4096;
// Link peers kept at most; a newcomer past it is refused until one is lost.
inline constexpr std::size_t kMaxBlePeers = 1024;

struct BlePeer {
  std::string peer_id;
  std::int16_t rssi = 0;
};

// The transport for Bluetooth Low Energy links. The host reports the peers
// it sees, how large a write each accepts and every fragment it receives, and
// pulls outbound fragments when told that data waits. Messages are queued
// whole, as their encoded frames, and cut into fragments one message at a
// time as the host pulls.
class BleTransport final : public Transport, public protocol::BleTransportControl {
 public:
  BleTransport(std::shared_ptr<base::Env> env, std::string local_id);

  TransportType transport_type() const override { return TransportType::Ble; }
  TransportStatus status() const override;
  TransportMetrics metrics() const override;
  Result<void> send(const core::Message& message) override;
  Result<void> send_to_peer(const std::string& peer, const core::Message& message) override;
  std::vector<LinkPeer> connected_peers() const override;
  bool has_link_peer(const std::string& peer) const override;
  std::size_t link_peer_count() const override;
  Result<std::optional<core::Message>> receive() override;
  Result<void> start() override;
  Result<void> stop() override;
  void set_status(TransportStatus status) override;
  Result<void> on_fragment_received(base::ByteView fragment) override;
  Result<void> on_fragment_received_from(base::ByteView fragment, std::string peer) override;
  Result<std::optional<OutboundUnit>> get_next_fragment() override;
  void set_on_messages_available(std::shared_ptr<OutboundNotifier> notifier) override { notifier_.set(std::move(notifier)); }
  void set_peer_mtu(const std::string& peer, std::size_t max_payload) override;
  void clear_peer_mtu(const std::string& peer) override;
  protocol::BleTransportControl* as_ble() override { return this; }

  // False when the peer is not kept: new while the table is full.
  bool peer_discovered(BlePeer peer);
  void peer_lost(const std::string& peer_id);
  void set_eviction_listener(std::shared_ptr<protocol::EvictionListener> listener) override;

  // A completed message, nothing yet, or why the fragment was refused.
  Result<std::optional<core::Message>> accept_fragment(base::ByteView fragment);
  Result<std::optional<core::Message>> accept_fragment_from(base::ByteView fragment, const std::string& peer);

  std::uint64_t undersized_mtu_reports() const { return undersized_reports_.load(); }
  std::uint64_t fragment_fallback_count() const { return fallback_count_.load(); }
  std::uint64_t recipient_not_among_peers_count() const { return not_among_peers_.load(); }
  const std::string& local_id() const { return local_id_; }

 private:
  // A message waiting to be cut: its frame, encoded when it was sent.
  struct QueuedFrame {
    std::string peer;
    std::string message_id;
    base::Bytes frame;
  };

  // The message being handed out: its fragments are cut one per pull, and
  // those not yet cut are the fragment queue. Built in place and never
  // moved, since the writer views the frame.
  struct Cutting {
    explicit Cutting(QueuedFrame q) : queued(std::move(q)) {}
    Cutting(const Cutting&) = delete;
    Cutting& operator=(const Cutting&) = delete;
    QueuedFrame queued;
    FragmentWriter writer;
  };

  Result<void> enqueue(const std::string& peer, const core::Message& message);
  std::size_t fragment_size_for(const std::string& peer, bool count_fallback);
  std::size_t fragment_size_to(const std::string& peer);
  void refresh_queue_metrics();
  void clear_link_state();
  bool is_peer(const std::string& peer) const;
  Result<void> status_check() const;
  void deliver(Result<std::optional<core::Message>> completed, bool with_peer);

  std::shared_ptr<base::Env> env_;
  const std::string local_id_;
  mutable base::Mutex<TransportStatus> status_{TransportStatus::Unavailable};
  // Ordered, so a look-up is logarithmic and the list comes out sorted.
  mutable base::Mutex<std::map<std::string, BlePeer>> peers_;
  InboundQueue inbound_;
  base::Mutex<std::deque<QueuedFrame>> outbound_;
  base::Mutex<std::optional<Cutting>> fragments_;
  mutable base::Mutex<TransportMetrics> metrics_;
  base::Mutex<std::unordered_map<std::string, std::size_t>> fragment_sizes_;
  FragmentReassembler reassembler_;
  std::atomic<std::uint64_t> undersized_reports_{0};
  std::atomic<std::uint64_t> fallback_count_{0};
  std::atomic<std::uint64_t> not_among_peers_{0};
  NotifierSlot notifier_;
};

}  // namespace kestrane::transport
