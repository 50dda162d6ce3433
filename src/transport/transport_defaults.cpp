/*
 * Builds the default Wi-Fi Direct settings and a WebSocket relay URL on the default port for a
 * given host.
 */
#include "transport/transport_defaults.h"

#include <fmt/format.h>

namespace kestrane::transport {

WifiDirectConfig default_wifi_direct_config() { return WifiDirectConfig{"KestraneDevice", 0, 7}; }

std::string default_internet_relay_url(std::string_view host) {
  return fmt::format("ws://{}:{}", host, kDefaultRelayPort);
}

}  // namespace kestrane::transport
