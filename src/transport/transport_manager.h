#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "core/message.h"
#include "protocol_api/event/event_enums.h"
#include "protocol_api/ports/transport_sender.h"
#include "protocol_api/transport/transport_registry.h"
#include "router/dors_router.h"
#include "transport/transport.h"

namespace kestrane::transport {

inline constexpr const char* kManagerLogTarget = "kestrane::transport_manager";
// One triggered escalation per reason in this window.
inline constexpr std::uint64_t kEscalationRepeatNs = 30'000'000'000;
// Peers known to accept the wire frame, at most.
inline constexpr std::size_t kMaxWirePeers = 4096;

// A connected mesh link peer and the transport it is on.
using MeshLinkPeer = protocol::LinkNeighbor;

// The one place where a frame is handed to a transport. It filters the
// transports that can carry traffic now, overlays its own link observations,
// lets the DORS router choose, falls back along the router's ranking when
// the choice fails (reporting a BLE-to-Wi-Fi-Direct escalation on the way)
// and reports every step as events and routing records. It is used under the
// protocol core's lock and takes no lock of its own.
class TransportManager final : public protocol::TransportSender {
 public:
  // Works on the registry, whose router is `dors`; both outlive the manager.
  TransportManager(std::shared_ptr<base::Env> env, protocol::TransportRegistry& registry, router::DorsRouter& dors);

  std::expected<void, protocol::ProtocolError> send(const core::Message& message) override;
  std::expected<void, protocol::ProtocolError> send_via(const core::Message& message, TransportType kind) override;

  // The Available transports with the manager's observations and battery overlaid.
  router::AvailableTransports available_transports() const;
  std::optional<TransportType> available_kind(std::optional<TransportType> kind) const;
  // Wi-Fi Direct peers, then BLE peers not already listed.
  std::vector<MeshLinkPeer> mesh_link_peers() const override;
  // The frame goes in the compact wire form exactly when the peer reads it.
  std::expected<TransportType, protocol::ProtocolError> send_to_link_peer(const std::string& peer,
                                                                          const core::Message& message) override;
  std::vector<std::string> mesh_link_peer_ids() const override;
  // Each peer once, without building the list.
  std::size_t mesh_link_peer_count() const override;
  // Wi-Fi Direct, then BLE, when it is Available and connected to the peer.
  std::optional<TransportType> direct_link_transport(const std::string& peer) const override;
  // The first inbound message of any transport, in registry order.
  std::optional<std::pair<TransportType, core::Message>> receive_next() override;
  bool can_answer_via(TransportType kind, const std::string& peer) const override;
  std::vector<TransportType> available_carrier_kinds() const override;
  std::optional<TransportType> available_hint(std::optional<TransportType> kind) const override {
    return available_kind(kind);
  }
  // A copy carrying the wire mark, for a recipient known to accept it.
  std::optional<core::Message> wire_v1_copy(const core::Message& message) const;

  // An acknowledgement came back over the kind.
  void record_link_success(TransportType kind, std::uint32_t latency_ms, std::uint8_t hop_count) {
    registry_.record_link_success(kind, latency_ms, hop_count, env_->monotonic_ns());
  }
  // A full set is emptied before a newcomer joins: it fills again from the
  // key packages that arrive afterwards.
  void set_wire_v1_peer(const std::string& peer_id, bool supported) override;
  bool is_wire_peer(const std::string& peer_id) const { return wire_peers_.contains(peer_id); }

  void emit_event(protocol::ProtocolEvent event) const;
  // The registered transport of the kind as the full interface, or null.
  Transport* link(TransportType kind) const;
  router::DorsRouter& dors() const { return dors_; }
  protocol::TransportRegistry& registry() const { return registry_; }

 private:
  struct Ranked {
    TransportType kind{};
    float score = 0;
    std::optional<std::array<float, 7>> factors;
  };
  struct Escalation {
    router::EscalationReason reason{};
    std::uint64_t at_ns = 0;  // monotonic
  };

  std::vector<Ranked> ranking(const core::Message& m, const router::AvailableTransports& available) const;
  // Hands a routing record to the observer, when one is installed.
  void report(protocol::RoutingDecision decision, std::int64_t at_ms, std::optional<TransportType> chosen,
              std::optional<TransportType> previous, std::optional<float> score,
              std::optional<std::uint8_t> reason_code, std::vector<protocol::RoutingScore> scores = {}) const;
  void report_switch(std::optional<TransportType> from, TransportType to, protocol::DorsReasonCode reason,
                     std::optional<std::string> detail, float score, std::int64_t at_ms) const;
  void maybe_report_escalation(std::int64_t at_ms);

  std::shared_ptr<base::Env> env_;
  protocol::TransportRegistry& registry_;
  router::DorsRouter& dors_;
  std::set<std::string> wire_peers_;
  std::optional<Escalation> last_escalation_;
};

// The score shown outside: a penalised (negative) score s reads s + 10,000,
// floored at 0.
float display_score(float score);

}  // namespace kestrane::transport
