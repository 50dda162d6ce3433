#pragma once

#include <string_view>

#include "protocol_api/ports/transport_link.h"

namespace kestrane::transport {

using core::TransportType;
using protocol::TransportStatus;

// "internet", "ble", "wifiDirect", "reticulum", "nostr": events and the
// interface defaults' texts.
std::string_view display_name(TransportType kind);
// "Internet", "BLE", "WiFiDirect", "Reticulum", "Nostr": the manager's texts and logs.
std::string_view debug_name(TransportType kind);
// "Available", "Unavailable", "Connecting", "Disconnected", "Error".
std::string_view status_name(TransportStatus status);

}  // namespace kestrane::transport
