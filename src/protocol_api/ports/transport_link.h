#pragma once

// What the protocol core asks of a transport. The transports implement it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/transport_type.h"
#include "protocol_api/error/transport_error.h"

namespace kestrane::protocol {

using core::TransportType;

enum class TransportStatus : std::uint8_t { Available, Unavailable, Connecting, Disconnected, Error };

// The display name of a kind: Internet, BLE, WiFiDirect, Reticulum, Nostr.
std::string_view transport_display_name(TransportType type);

// What a transport reports of its link.
struct TransportMetrics {
  std::optional<std::uint64_t> bandwidth_bps;
  float utilization = 0;
  std::uint64_t queue_depth = 0;
  float congestion = 0;  // queue_depth over the nominal queue size, at most 1
  std::optional<std::int16_t> rssi_dbm;
  std::optional<float> energy_cost;
  std::optional<std::uint8_t> battery_level;  // present when the transport has a battery reading
  bool is_charging = false;
  bool link_active = false;
  std::uint8_t active_links = 0;
  std::uint32_t messages_sent = 0;
  std::uint32_t messages_failed = 0;
  std::optional<float> delivery_ratio;
  std::optional<float> loss_rate;
  // Filled from the manager's link statistics: the smoothed latency in whole
  // milliseconds and the smoothed link quality.
  std::optional<std::uint32_t> latency_ms;
  std::optional<float> link_quality;
};

// Called by the BLE reassembler for each unfinished assembly it evicts.
using EvictionListener = std::function<void(const std::string& message_id, std::uint8_t completion_percent)>;

class BleTransportControl {
 public:
  virtual ~BleTransportControl() = default;
  // Installs the listener, or clears it with an empty one.
  virtual void set_eviction_listener(std::shared_ptr<EvictionListener> listener) = 0;
};

class NostrTransportControl {
 public:
  virtual ~NostrTransportControl() = default;
  virtual void set_peer_key(const std::string& peer_id, const std::string& nostr_pubkey) = 0;
  virtual void remove_peer_key(const std::string& peer_id) = 0;
  // The key this install's events are authored by and frames to it are
  // sealed to (64 lower-case hex digits).
  virtual std::string public_key_hex() const = 0;
  // 0 queued, 1 already queued, 2 discovery off, 3 queue full.
  virtual std::uint8_t queue_lookup(std::string query) = 0;
  virtual void set_transport_flag(bool on) = 0;
  virtual void set_cold_contact_enabled(bool on) = 0;
  virtual void set_username_discovery_enabled(bool on) = 0;
};

class TransportLink {
 public:
  virtual ~TransportLink() = default;
  virtual TransportStatus status() const = 0;
  virtual TransportMetrics metrics() const = 0;
  virtual std::expected<void, TransportError> start() = 0;
  virtual std::expected<void, TransportError> stop() = 0;
  // The concrete transport's controls, when it is the BLE or the Nostr one.
  virtual BleTransportControl* as_ble() { return nullptr; }
  virtual NostrTransportControl* as_nostr() { return nullptr; }
  // A tag naming the family of classes the object belongs to, for a cheap
  // downcast from a link in the registry (0: none); a family sets it once,
  // in its root class.
  virtual std::uint8_t link_family() const { return 0; }
};

}  // namespace kestrane::protocol
