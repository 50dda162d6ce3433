#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane::transport {

// The Wi-Fi Direct transport's configuration. No operation reads the two
// settings yet; they are carried for the host's group formation.
struct WifiDirectConfig {
  std::string device_name;
  std::uint8_t listen_channel = 0;      // 0: the system's choice
  std::uint8_t group_owner_intent = 0;  // 0 to 15
};

WifiDirectConfig default_wifi_direct_config();

inline constexpr std::string_view kDefaultRelayHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultRelayPort = 8080;

// "ws://" + host + ":8080".
std::string default_internet_relay_url(std::string_view host = kDefaultRelayHost);

}  // namespace kestrane::transport
