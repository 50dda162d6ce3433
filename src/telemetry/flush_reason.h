#pragma once

// Why the worker is asked for a flush pass; several bits may be set at once.

#include <cstdint>

namespace kestrane::telemetry {

namespace flush_reason {
inline constexpr std::uint8_t kTimer = 0x01;
inline constexpr std::uint8_t kRecorderRequest = 0x02;
inline constexpr std::uint8_t kFlushRequest = 0x04;
inline constexpr std::uint8_t kInternetAvailable = 0x08;
inline constexpr std::uint8_t kWentBackground = 0x10;
inline constexpr std::uint8_t kShutdown = 0x20;
inline constexpr std::uint8_t kStoreAttach = 0x40;
// Reasons a low battery never defers.
inline constexpr std::uint8_t kUrgent = kFlushRequest | kWentBackground | kShutdown;
}  // namespace flush_reason

}  // namespace kestrane::telemetry
