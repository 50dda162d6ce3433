// The handle's transport feeds and controls whose bodies need only the
// transports: outbound BLE fragments, BLE payload sizes and counters, and the
// Internet and Reticulum carriers' link status.

#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "ffi/handle_locks.h"
#include "ffi/kestrane_handle.h"
#include "transport/ble_transport.h"

namespace kestrane::ffi {
namespace {

using protocol::TransportStatus;

// The registered transport of the kind as the full interface, or null.
transport::Transport* link_of(protocol::TransportRegistry& transports, core::TransportType kind) {
  // The raw pointer shares no ownership: it is good only while the registry keeps the transport,
  // so callers use it under the inner lock and do not store it.
  return transport::transport_as<transport::Transport>(transports.get_transport(kind).get());
}

transport::BleTransport* ble_of(protocol::TransportRegistry& transports) {
  return transport::transport_as<transport::BleTransport>(transports.get_transport(core::TransportType::Ble).get());
}

}  // namespace

// Gives the host the next outbound fragment. An empty result covers four cases the host cannot
// tell apart: outputs are withheld, no BLE transport is registered, the transport's call failed,
// or it had nothing to send.
std::optional<OutboundPacket> Kestrane::ble_get_next_fragment() {
  auto inner = lock_inner_recovering();
  // Tested before the transport is touched, so a withheld pull neither marks the link available
  // nor takes a fragment from it.
  if (inner->outputs_withheld()) return std::nullopt;
  transport::BleTransport* ble = ble_of(inner->owners().transports);
  if (ble == nullptr) return std::nullopt;
  // A host that pulls has a working link.
  if (ble->status() != TransportStatus::Available) ble->set_status(TransportStatus::Available);
  auto next = ble->get_next_fragment();
  // Two layers are tested: the outer one says whether the call worked, the inner one whether there
  // was a fragment. Both must hold before the double dereference below.
  if (!next || !next->has_value()) return std::nullopt;
  return OutboundPacket{std::move((*next)->target), std::move((*next)->data)};
}

std::expected<void, FfiError> Kestrane::ble_set_peer_mtu(std::string peer_id, std::uint32_t mtu) {
  // Refused before the lock is requested, so an empty id never waits for it.
  if (peer_id.empty()) return std::unexpected(FfiError::invalid_argument(kEmptyPeerId));
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  transport::BleTransport* ble = ble_of((*inner)->owners().transports);
  if (ble == nullptr) {
    // A missing BLE transport gives a warning and success, so the caller cannot learn from the
    // result that the MTU was dropped.
    KLOG_WARN(kHostbindTarget, "ble_set_peer_mtu: BLE transport not registered; ignoring");
    return {};
  }
  ble->set_peer_mtu(peer_id, mtu);
  return {};
}

std::expected<void, FfiError> Kestrane::ble_clear_peer_mtu(std::string peer_id) {
  auto inner = lock_inner();
  if (!inner) return std::unexpected(std::move(inner.error()));
  transport::BleTransport* ble = ble_of((*inner)->owners().transports);
  if (ble == nullptr) {
    KLOG_WARN(kHostbindTarget, "ble_clear_peer_mtu: BLE transport not registered; ignoring");
    return {};
  }
  ble->clear_peer_mtu(peer_id);
  return {};
}

// Runs read on the BLE transport under the inner lock. A result of 0 means either that the counter
// stands at zero or that no BLE transport is registered.
template <class Read>
std::uint64_t Kestrane::ble_counter(Read read) {
  auto inner = lock_inner_recovering();
  transport::BleTransport* ble = ble_of(inner->owners().transports);
  return ble == nullptr ? 0 : read(*ble);
}

std::uint64_t Kestrane::ble_fragment_fallback_count() {
  return ble_counter([](const transport::BleTransport& b) { return b.fragment_fallback_count(); });
}

std::uint64_t Kestrane::ble_recipient_not_among_peers_count() {
  return ble_counter([](const transport::BleTransport& b) { return b.recipient_not_among_peers_count(); });
}

std::uint64_t Kestrane::ble_undersized_mtu_reports() {
  return ble_counter([](const transport::BleTransport& b) { return b.undersized_mtu_reports(); });
}

std::expected<void, FfiError> Kestrane::carrier_status_changed(core::TransportType kind, bool is_connected) {
  // Declared outside the block so that the events outlive the lock: they are collected under it
  // and pushed after its release. Pushing inside the block would hold the inner lock for as long
  // as the pushes take.
  std::vector<protocol::ProtocolEvent> events;
  {
    auto inner = lock_inner();
    if (!inner) return std::unexpected(std::move(inner.error()));
    // The link status is set before the carriers are told, so they already find the new one.
    // Without a registered transport only this step is skipped; the carriers still hear of the
    // change and may return events.
    if (transport::Transport* t = link_of((*inner)->owners().transports, kind))
      t->set_status(is_connected ? TransportStatus::Available : TransportStatus::Disconnected);
    events = (*inner)->owners().carriers.carrier_status_changed(kind, is_connected);
  }
  for (const protocol::ProtocolEvent& e : events) push_event_json(e);
  return {};
}

std::expected<void, FfiError> Kestrane::internet_status_changed(bool is_connected) {
  return carrier_status_changed(core::TransportType::Internet, is_connected);
}

std::expected<void, FfiError> Kestrane::reticulum_status_changed(bool is_connected) {
  return carrier_status_changed(core::TransportType::Reticulum, is_connected);
}

// Neither parameter is read, hence no names. The flag is static and so shared by all handles in
// the process: the first call logs the warning, and later or concurrent calls add none.
void Kestrane::update_transport_metrics(TransportType, TransportMetricsReport) {
  static std::once_flag warned;
  std::call_once(warned, [] {
    KLOG_WARN(kHostbindTarget,
              "update_transport_metrics is a no-op retained for source/ABI compat and discards every field (including "
              "the 12 extended optional ones). Read live metrics via `get_transport_metrics(...)`. This method is "
              "scheduled for removal in the v1.0 release.");
  });
}

}  // namespace kestrane::ffi
