#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_record.h"

namespace kestrane::core {

// A peer's presence.
enum class PresenceStatus : std::uint8_t { Online = 0, Away = 1, Offline = 2 };

}  // namespace kestrane::core

// JSON names in value order. Required wherever it is read (null is refused).
template <>
struct kestrane::base::json::NamedEnum<kestrane::core::PresenceStatus> {
  static constexpr std::string_view kNames[] = {"online", "away", "offline"};
};
