#pragma once

// What the host passes to enable telemetry, with its defaults and the rules
// that a configuration must pass before a pipe is built from it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol_api/error/protocol_error.h"

namespace kestrane::telemetry {

// Host values 1 to 6, in this order.
enum class TelemetryOs : std::uint8_t { Ios, Android, Linux, Macos, Windows, Other };
// Host values 1 to 3; Inactive changes nothing wherever it is applied.
enum class AppState : std::uint8_t { Foreground, Background, Inactive };
// Host values 1 to 3; only the lowest level is told apart: it records no MLS events.
enum class MlsVerbosity : std::uint8_t { Off, Normal, Verbose };

// "ios", "android", "linux", "macos", "windows", "other": the User-Agent's and the batches' text.
std::string_view os_text(TelemetryOs os);

inline constexpr std::uint64_t kMinFlushIntervalMs = 1'000;
inline constexpr std::uint64_t kMaxBatchBytesLimit = 1'048'576;

struct TelemetryConfig {
  std::string api_key;  // secret: never logged, never in an error text
  std::string app_id;
  TelemetryOs os = TelemetryOs::Other;
  std::uint16_t os_major = 0;
  std::string app_version = "0.0.0";
  bool debug_logging = false;
  std::uint64_t flush_interval_ms = 30'000;
  std::uint64_t max_batch_bytes = 262'144;
  std::uint32_t max_buffered_records = 4'096;
  bool include_device_id = false;
  bool scrub_identifiers = true;
  MlsVerbosity mls_verbosity = MlsVerbosity::Normal;
  std::uint64_t metrics_interval_ms = 5'000;
  bool routing_decisions = false;
  bool mls_events_unthrottled = false;
  // Never set through the host interface; the core's scrub secret is used then.
  std::optional<std::array<std::uint8_t, 16>> scrub_secret_override;
};

// Checks, in this order, api_key, app_id, app_version, max_batch_bytes,
// max_buffered_records and flush_interval_ms; the first failure is the
// error "telemetry config invalid: <field name>".
std::expected<void, protocol::ProtocolError> validate_telemetry_config(const TelemetryConfig& config);

}  // namespace kestrane::telemetry
