#pragma once

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/sync.h"
#include "transport/frame_codec.h"
#include "transport/transport.h"
#include "transport/transport_defaults.h"

namespace kestrane::transport {

inline constexpr std::size_t kWifiDirectNominalQueue = 20;
// Proved streams kept at most; a newcomer past it is refused until one goes.
inline constexpr std::size_t kMaxWifiDirectStreams = 1024;

// The transport for Wi-Fi Direct links. The host reports each peer whose
// stream is up and each that goes away, feeds received frames whole and pulls
// outbound frames when told. The host's Available is not enough: until a
// peer stream is proved the transport reports Connecting, and it only queues
// for peers whose stream is proved.
class WifiDirectTransport final : public Transport {
 public:
  explicit WifiDirectTransport(std::string local_id, WifiDirectConfig config = default_wifi_direct_config());

  TransportType transport_type() const override { return TransportType::WifiDirect; }
  TransportStatus status() const override;
  TransportMetrics metrics() const override { return *base::lock_or_recover(metrics_); }
  Result<void> send(const core::Message& message) override;
  Result<void> send_to_peer(const std::string& peer, const core::Message& message) override;
  std::vector<LinkPeer> connected_peers() const override;
  bool has_link_peer(const std::string& peer) const override;
  std::size_t link_peer_count() const override;
  Result<std::optional<core::Message>> receive() override { return pop_inbound(inbound_); }
  Result<void> stop() override;
  void set_status(TransportStatus status) override;
  Result<void> on_data_received(base::ByteView data) override { return push_received_frame(inbound_, data); }
  Result<void> on_data_received_from(base::ByteView data, std::string peer) override {
    return push_received_frame_from(inbound_, data, std::move(peer));
  }
  Result<std::optional<OutboundUnit>> get_next_message() override;
  void set_on_messages_available(std::shared_ptr<OutboundNotifier> notifier) override {
    notifier_.set(std::move(notifier));
  }

  // A peer whose stream the host reports up; an empty id is not a peer.
  // False when it is not kept: empty, or new while the table is full.
  bool update_peer(const std::string& peer_id);
  bool remove_peer(const std::string& peer_id);
  void notify_outbound_available() { notifier_.notify(); }

  const std::string& local_id() const { return local_id_; }
  const WifiDirectConfig& config() const { return config_; }

 private:
  TransportStatus stored_status() const { return *base::lock_or_recover(status_); }
  Result<void> enqueue(const std::string& peer, const core::Message& message, const char* unreachable_format);
  void clear_link_state();

  const std::string local_id_;
  const WifiDirectConfig config_;
  mutable base::Mutex<TransportStatus> status_{TransportStatus::Unavailable};
  // Ordered, so a look-up is logarithmic and the list comes out sorted.
  mutable base::Mutex<std::set<std::string>> streams_;
  InboundQueue inbound_;
  base::Mutex<std::deque<std::pair<std::string, core::Message>>> outbound_;
  mutable base::Mutex<TransportMetrics> metrics_;
  NotifierSlot notifier_;
};

}  // namespace kestrane::transport
