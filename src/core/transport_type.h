#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_record.h"

namespace kestrane::core {

// The kind of link.
enum class TransportType : std::uint8_t { Internet = 0, Ble = 1, WifiDirect = 2, Reticulum = 3, Nostr = 4 };

}  // namespace kestrane::core

// JSON names in value order. Stored records read it as an optional value (null is none).
template <>
struct kestrane::base::json::NamedEnum<kestrane::core::TransportType> {
  static constexpr std::string_view kNames[] = {"internet", "ble", "wifiDirect", "reticulum", "nostr"};
};
