// The handle's transport feeds: frames and fragments the host received, the
// frames it pulls to send, its verdicts on them, and the peers its links see.
// Received data goes to its transport, then the inbound pipeline is drained.

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "ffi/handle_locks.h"
#include "ffi/kestrane_handle.h"
#include "delivery/send_verdicts.h"
#include "protocol_api/event/transport_events.h"
#include "transport/ble_transport.h"
#include "transport/confirmed_frame_transport.h"
#include "transport/frame_codec.h"
#include "transport/wifi_direct_transport.h"

namespace kestrane::ffi {
namespace {

using protocol::TransportStatus;

using transport::kWifiDirectLinkLabel;

// The pointer is borrowed. The owner returned by get_transport is gone at the end of the
// statement, so the pointer is good only while the registry keeps the transport. Callers use it
// under the inner lock and must test it for null, which they treat as a carrier that is not there.
transport::Transport* fed_link_of(protocol::TransportRegistry& transports, core::TransportType kind) {
  return transport::transport_as<transport::Transport>(transports.get_transport(kind).get());
}

template <class T>
T* typed_link(protocol::TransportRegistry& transports, core::TransportType kind) {
  return transport::transport_as<T>(transports.get_transport(kind).get());
}

// A carrier's next frame with the recipient and reply of its message, while
// the host reports the carrier up: as a frame transport kept them beside the
// frame or, from any other transport, read from the frame decoded. A frame
// that does not decode is lost: `lost` says so, the transport is told, and
// nothing is returned. An error is no frame either.
using CarrierFrame = transport::PulledFrame;
using NextCarrierFrame = transport::Result<std::optional<CarrierFrame>>;

// Folds both empty cases into one: a transport error and a successful pull with nothing waiting
// each read as no frame. Only after this returns true may the caller write **next.
bool has_frame(const NextCarrierFrame& next) { return next && next->has_value(); }

template <class Lost>
NextCarrierFrame next_carrier_frame(const protocol::CoreOwners& owners, core::TransportType kind, Lost lost) {
  // Frames wait in the transport while the host reports the carrier down.
  if (!owners.carriers.carrier_connected(kind)) return std::nullopt;
  transport::Transport* t = fed_link_of(owners.transports, kind);
  if (t == nullptr) return std::nullopt;
  // A frame transport already holds the recipient and reply beside the bytes, so nothing is
  // decoded here and `lost` is not called on this path. Its error, if any, is passed on as it is.
  if (auto* framed = transport::transport_as<transport::ConfirmedFrameTransport>(t)) return framed->pull_frame();
  auto next = t->get_next_message();
  if (!next || !next->has_value()) return std::nullopt;
  // Taken out of the result whole, because the bytes are sent on unchanged. The decoding below
  // only serves to read the recipient, the reply and the relay fields.
  transport::OutboundUnit unit = std::move(**next);
  auto message = t->deserialize_message(unit.data);
  if (!message) {
    // `lost` runs first and reads the unit by reference. The transport is then told under the same
    // target, so a callback need not report the failure to it again.
    lost(unit, message.error());
    t->report_send_failure(unit.target);
    return std::nullopt;
  }
  return CarrierFrame{std::move(unit), message->recipient.as_str(), message->reply_to_msg,
                      transport::group_relay_fields(*message)};
}

// The fields every carrier's outbound frame shares.
template <class Frame>
Frame outbound_frame(CarrierFrame& c) {
  // Moves the id, the recipient and the bytes out of c. Afterwards only the fields not moved, such
  // as group_relay, may still be read from c; internet_get_next_message relies on this and takes
  // the recipient from the finished frame.
  Frame frame;
  // The transport's target serves as the message id that the host sees. The host returns that id
  // with its verdict, and carrier_verdict gives it back to the transport.
  frame.message_id = std::move(c.unit.target);
  frame.recipient = std::move(c.recipient);
  frame.data = std::move(c.unit.data);
  if (c.reply_to_msg) frame.reply_to_msg = core::display_message_id(*c.reply_to_msg);
  return frame;
}

}  // namespace

// ---------------------------------------------------------------- shared steps

std::expected<void, FfiError> Kestrane::note_neighbor_seen(const std::string& peer_id, const char* label,
                                                           std::optional<std::int16_t> rssi) {
  // A frame or sighting without a peer id is no error; there is just no neighbour to note.
  if (peer_id.empty()) return {};
  // Both answers are carried out of the locked block so that the event is pushed after the inner
  // lock is released.
  bool blocked = false;
  bool known = false;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    // Read before neighbor_discovered is called, so both describe the peer as it stood before this
    // sighting. A blocked peer is still passed to the edges below but raises no event.
    blocked = (*inner)->owners().peers.is_blocked(peer_id);
    known = (*inner)->owners().peers.known_peers().contains(peer_id);
    (*inner)->owners().edges.neighbor_discovered(peer_id, std::nullopt);
  }
  // Raised on the edge: when the peer is first seen, or seen again after it
  // was lost (or went stale), not for every frame it sends.
  if (!blocked && !known) push_event_json(protocol::event::NeighborDiscovered{peer_id, label, rssi});
  return {};
}

// Raises its event on every call, with no test of whether the peer was known. Deciding that a peer
// really went out of reach is left to the caller, here the edge rules behind raise_link_edges.
std::expected<void, FfiError> Kestrane::declare_peer_lost(const std::string& peer_id) {
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    (*inner)->owners().edges.peer_lost(peer_id);
  }
  push_event_json(protocol::event::NeighborLost{peer_id});
  return {};
}

// Call this with the inner lock free, since the first two cases take it again for each edge. Edges
// are handled in order and the first failure ends the loop: with three edges and an error on the
// second, the first one's effects stay and the third is not raised.
std::expected<void, FfiError> Kestrane::raise_link_edges(const transport::LinkEdges& edges) {
  for (const transport::LinkEdge& e : edges) {
    switch (e.kind) {
      case transport::LinkEdge::Kind::InReach:
        if (auto r = note_neighbor_seen(e.peer, e.label, e.rssi); !r) return r;
        break;
      case transport::LinkEdge::Kind::OutOfReach:
        if (auto r = declare_peer_lost(e.peer); !r) return r;
        break;
      case transport::LinkEdge::Kind::Switched:
        // Dereferenced without a test, so an edge of this kind must carry its event.
        push_event_json(*e.switched);
        break;
    }
  }
  return {};
}

// Looks both links up afresh on each call and returns unowned pointers, so the result must not be
// kept beyond the lock hold it was made under.
transport::MeshLinks Kestrane::mesh_links(const protocol::CoreOwners& owners) {
  return transport::MeshLinks{typed_link<transport::BleTransport>(owners.transports, core::TransportType::Ble),
                              typed_link<transport::WifiDirectTransport>(owners.transports, core::TransportType::WifiDirect)};
}

// Runs a link rule in two phases. The rule updates the edge state under the inner lock and returns
// what changed; the changes are raised only after the lock is released, because raising them takes
// it again. A rule should therefore return its edges and not push events itself.
template <class Rule>
std::expected<void, FfiError> Kestrane::on_mesh_links(Rule rule) {
  transport::LinkEdges edges;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    // mesh_link_edges_ is shared with wifi_direct_get_next_message and ble_get_peer_count, which
    // also hold the inner lock when they read it.
    edges = rule(mesh_link_edges_, mesh_links((*inner)->owners()));
  }
  return raise_link_edges(edges);
}

// The common road for whole frames from Internet, Reticulum and Wi-Fi Direct. The order matters:
// input must be admitted, then the transport takes the bytes, then the pipeline is drained, and
// only then is it known whether the sender counts as a neighbour. failure_text is put directly
// before the error text, so it has to end with its own separator.
std::expected<void, FfiError> Kestrane::frame_received(core::TransportType kind, const std::string& sender,
                                                       base::ByteView data, const char* failure_text,
                                                       const char* label) {
  bool admitted = false;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    // Asked before the transport sees the frame, so refused input leaves nothing behind in it. The
    // refusal goes back to the host unchanged, without failure_text.
    if (auto admitted_input = (*inner)->admit_input(); !admitted_input) return admitted_input;
    const protocol::CoreOwners& owners = (*inner)->owners();
    // Without a transport of this kind the frame goes nowhere and no error is returned, but the
    // pipeline is still drained.
    if (transport::Transport* t = fed_link_of(owners.transports, kind)) {
      // Refused by its size before its bytes are copied.
      if (data.size() > transport::kMaxInboundFrameBytes)
        return std::unexpected(FfiError(
            FfiError::Kind::Transport,
            fmt::format("{}{}", failure_text,
                        protocol::TransportError::message_too_large(data.size(), transport::kMaxInboundFrameBytes)
                            .display())));
      // The Internet relay may hand a frame without a sender; the links always name one.
      // The transport decodes the host's bytes where they lie.
      auto handed = kind == core::TransportType::Internet && sender.empty() ? t->on_data_received(data)
                                                                            : t->on_data_received_from(data, sender);
      if (!handed)
        return std::unexpected(
            FfiError(FfiError::Kind::Transport, fmt::format("{}{}", failure_text, handed.error().display())));
    }
    drain_inbound(*inner);
    // Must follow the drain: the sender is looked up among the peers admitted while queued frames
    // were processed, and this frame is among those only after it has been through the pipeline.
    admitted = (*inner)->core().take_admitted_link_peers().contains(sender);
  }
  // Only a frame that decoded and passed admission makes its sender a
  // neighbour: a stranger's junk costs no peer entry and no key package.
  if (!admitted) return {};
  // These carriers report no signal strength here, hence the empty rssi. The call takes the inner
  // lock itself, which is why it stands outside the block above.
  return note_neighbor_seen(sender, label, std::nullopt);
}

// Settles one pulled frame. The send road hears the verdict first, then the transport; an error
// from the send road is only logged, so it does not keep the transport from being told. Nothing is
// returned to the host. The Internet flag changes the log text and, for failures, whether the
// transport is told at all.
void Kestrane::carrier_verdict(core::TransportType kind, const std::string& message_id, bool sent,
                               const std::optional<std::string>& reason) {
  const bool internet = kind == core::TransportType::Internet;
  // Only a relay push leaves the Internet transport's confirmation open.
  const bool report_to_transport = !internet || delivery::is_delivery_failure_reason(reason);
  auto inner = lock_inner_recovering();
  const protocol::CoreOwners& owners = inner->owners();
  if (sent) {
    if (auto r = owners.send_road.handle_confirm_sent(message_id); !r)
      KLOG_WARN(kHostbindTarget,
                internet ? "Failed to apply welcome lifecycle transport confirmation"
                         : "Failed to apply welcome lifecycle transport confirmation (reticulum)",
                {"message_id", message_id}, {"error", r.error().display()});
    if (transport::Transport* t = fed_link_of(owners.transports, kind)) t->confirm_sent(message_id);
    return;
  }
  // The failure names its carrier and reason, while the confirmation above needs only the message
  // id.
  if (auto r = owners.send_road.handle_send_failed(message_id, reason, kind); !r)
    KLOG_WARN(kHostbindTarget,
              internet ? "Failed to apply welcome lifecycle transport failure"
                       : "Failed to apply welcome lifecycle transport failure (reticulum)",
              {"message_id", message_id}, {"error", r.error().display()});
  // A Reticulum failure always gets here. An Internet failure does so only when
  // is_delivery_failure_reason accepts its reason, whether that is the host's text, the fixed text
  // of internet_send_failed or none.
  if (report_to_transport)
    if (transport::Transport* t = fed_link_of(owners.transports, kind)) t->report_send_failure(message_id);
}

// ---------------------------------------------------------------- Internet

std::expected<void, FfiError> Kestrane::internet_message_received(std::string sender, base::ByteView data) {
  return frame_received(core::TransportType::Internet, sender, data, "Failed to process internet message: ",
                        "Internet");
}

// An empty result does not prove that the queue is empty. It also stands for withheld outputs, a
// carrier that is down, a missing transport, a transport error and a frame that was just lost,
// after which more frames may still wait.
std::optional<InternetOutboundFrame> Kestrane::internet_get_next_message() {
  auto inner = lock_inner_recovering();
  // Checked before anything is pulled, so a withheld frame stays in the transport and is not taken
  // out and dropped.
  if (inner->outputs_withheld()) return std::nullopt;
  const protocol::CoreOwners& owners = inner->owners();
  auto next = next_carrier_frame(owners, core::TransportType::Internet, [&](const transport::OutboundUnit& unit,
                                                                     const auto& error) {
    KLOG_WARN(kHostbindTarget,
              "Dropping internet outbox frame: failed to deserialize a frame the transport itself serialized — "
              "message is permanently lost",
              {"message_id", unit.target}, {"data_len", std::to_string(unit.data.size())},
              {"error", error.display()});
    // Settles only the send road's side, because next_carrier_frame reports the failure to the
    // transport as soon as this callback returns.
    if (auto r = owners.send_road.handle_send_failed_without_transport(
            unit.target, std::string(delivery::kUndecodableOutboxFrame));
        !r)
      KLOG_WARN(kHostbindTarget,
                "Failed to apply transport-failure to pending welcome lifecycle (frame may not be a welcome)",
                {"message_id", unit.target}, {"error", r.error().display()});
  });
  if (!has_frame(next)) return std::nullopt;
  auto frame = outbound_frame<InternetOutboundFrame>(**next);
  // group_relay was not moved by outbound_frame, so it can still be read here. The relay kind and
  // payload are filled in together, and only when the classifier recognises the frame; otherwise
  // both keep their defaults.
  if (const auto& fields = (*next)->group_relay) {
    if (auto relay = delivery::classify_group_relay_frame(owners.installation.local_user_id(), fields->sender,
                                                          frame.recipient, fields->hop_count, fields->content)) {
      frame.relay_kind = std::move(relay->first);
      frame.relay_payload = std::move(relay->second);
    }
  }
  return frame;
}

void Kestrane::internet_confirm_sent(std::string message_id) {
  carrier_verdict(core::TransportType::Internet, message_id, true, std::nullopt);
}

// Supplies a fixed reason, which carrier_verdict tests like a reason given by the host.
void Kestrane::internet_send_failed(std::string message_id) {
  carrier_verdict(core::TransportType::Internet, message_id, false, std::string("Internet transport send failed"));
}

void Kestrane::internet_send_failed_with_reason(std::string message_id, std::optional<std::string> reason) {
  carrier_verdict(core::TransportType::Internet, message_id, false, reason);
}

// ---------------------------------------------------------------- Reticulum

std::expected<void, FfiError> Kestrane::reticulum_message_received(std::string sender, base::ByteView data) {
  return frame_received(core::TransportType::Reticulum, sender, data, "Failed to process reticulum message: ",
                        "Reticulum");
}

std::optional<ReticulumOutboundFrame> Kestrane::reticulum_get_next_message() {
  auto inner = lock_inner_recovering();
  if (inner->outputs_withheld()) return std::nullopt;
  // This callback only logs. The transport hears of the lost frame from next_carrier_frame
  // afterwards.
  auto next = next_carrier_frame(inner->owners(), core::TransportType::Reticulum, [](const transport::OutboundUnit& unit,
                                                                            const auto& error) {
    KLOG_ERROR(kHostbindTarget,
               "Failed to deserialize reticulum message — message permanently lost, reporting failure",
               {"message_id", unit.target}, {"error", error.display()});
  });
  if (!has_frame(next)) return std::nullopt;
  return outbound_frame<ReticulumOutboundFrame>(**next);
}

void Kestrane::reticulum_confirm_sent(std::string message_id) {
  carrier_verdict(core::TransportType::Reticulum, message_id, true, std::nullopt);
}

void Kestrane::reticulum_send_failed(std::string message_id) {
  carrier_verdict(core::TransportType::Reticulum, message_id, false, std::string("Reticulum transport send failed"));
}

void Kestrane::reticulum_send_failed_with_reason(std::string message_id, std::optional<std::string> reason) {
  carrier_verdict(core::TransportType::Reticulum, message_id, false, reason);
}

std::expected<void, FfiError> Kestrane::reticulum_gateway_capabilities(std::vector<std::string> capabilities) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  (*inner)->owners().carriers.set_gateway_capabilities(capabilities);
  return {};
}

// ---------------------------------------------------------------- Wi-Fi Direct

std::expected<void, FfiError> Kestrane::wifi_direct_message_received(std::string sender, base::ByteView data) {
  return frame_received(core::TransportType::WifiDirect, sender, data,
                        "Failed to process WiFi Direct message: ", kWifiDirectLinkLabel);
}

// Differs from the other two pulls: the frame is not decoded, so the packet carries just the
// target and the bytes, with no recipient or reply. A transport error looks the same as an empty
// queue to the host.
std::optional<OutboundPacket> Kestrane::wifi_direct_get_next_message() {
  auto inner = lock_inner_recovering();
  if (inner->outputs_withheld()) return std::nullopt;
  // The link state comes from the mesh edges here, not from the carriers' own flag as in
  // next_carrier_frame. While it is down, frames stay in the transport.
  if (!mesh_link_edges_.wifi_direct_connected()) return std::nullopt;
  transport::Transport* t = fed_link_of(inner->owners().transports, core::TransportType::WifiDirect);
  if (t == nullptr) return std::nullopt;
  auto next = t->get_next_message();
  if (!next || !next->has_value()) return std::nullopt;
  return OutboundPacket{std::move((*next)->target), std::move((*next)->data)};
}

std::expected<void, FfiError> Kestrane::wifi_direct_peer_connected(std::string peer_id) {
  // Capturing peer_id by reference is fine because on_mesh_links runs the rule before it returns
  // and does not keep it.
  return on_mesh_links([&](transport::MeshLinkEdges& edges, const transport::MeshLinks& links) {
    return edges.wifi_direct_peer_connected(links, peer_id);
  });
}

std::expected<void, FfiError> Kestrane::wifi_direct_peer_disconnected(std::string peer_id) {
  return on_mesh_links([&](transport::MeshLinkEdges& edges, const transport::MeshLinks& links) {
    return edges.wifi_direct_peer_disconnected(links, peer_id);
  });
}

std::expected<void, FfiError> Kestrane::wifi_direct_status_changed(bool is_connected) {
  return on_mesh_links([&](transport::MeshLinkEdges& edges, const transport::MeshLinks& links) {
    // Updates the same edge object that wifi_direct_get_next_message asks before it pulls a frame.
    return edges.wifi_direct_status_changed(links, is_connected);
  });
}

// ---------------------------------------------------------------- BLE

std::expected<void, FfiError> Kestrane::ble_peer_discovered(std::string peer_id, std::int16_t rssi) {
  return on_mesh_links([&](transport::MeshLinkEdges& edges, const transport::MeshLinks& links) {
    // The signal strength goes into the rule. If the rule answers with an InReach edge, that
    // edge's own rssi is what ends up in the NeighborDiscovered event.
    return edges.ble_peer_discovered(links, peer_id, rssi);
  });
}

std::expected<void, FfiError> Kestrane::ble_peer_lost(std::string peer_id) {
  return on_mesh_links([&](transport::MeshLinkEdges& edges, const transport::MeshLinks& links) {
    return edges.ble_peer_lost(links, peer_id);
  });
}

std::expected<void, FfiError> Kestrane::ble_status_changed(bool is_available) {
  return on_mesh_links([&](transport::MeshLinkEdges& edges, const transport::MeshLinks& links) {
    return edges.ble_status_changed(links, is_available);
  });
}

// Works in two stages with the lock released between them: the fragment is handed to the BLE
// transport, then the pipeline is run until it has nothing more to give. A refused fragment
// returns at once and skips the second stage. Unlike frame_received, this does not note the sender
// as a neighbour.
std::expected<void, FfiError> Kestrane::ble_fragment_received(std::string peer_id, base::ByteView fragment) {
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    if (auto admitted = (*inner)->admit_input(); !admitted) return admitted;
    if (transport::Transport* t = fed_link_of((*inner)->owners().transports, core::TransportType::Ble)) {
      // The host's bytes are read in place; only their payload is kept.
      auto handed = t->on_fragment_received_from(fragment, std::move(peer_id));
      if (!handed)
        return std::unexpected(FfiError(FfiError::Kind::Transport,
                                        fmt::format("Fragment processing failed: {}", handed.error().display())));
    }
  }
  // One pipeline call per inner-lock hold, so other calls interleave.
  for (;;) {
    auto inner = lock_inner();
    // An error here may come after the fragment was accepted and some events were already handled,
    // so it does not mean that the fragment was refused.
    if (!inner) return std::unexpected(std::move(inner.error()));
    // The rest waits for input to be admitted again: one failed sync per fragment.
    if ((*inner)->outputs_withheld()) break;
    if (!(*inner)->core().receive_into_event()) break;
  }
  return {};
}

std::uint32_t Kestrane::ble_get_peer_count() {
  // The guard looks unused but is needed: it keeps the link rules, which change mesh_link_edges_
  // under the same lock, from running during the read.
  auto inner = lock_inner_recovering();
  return mesh_link_edges_.ble_peer_count();
}

}  // namespace kestrane::ffi
