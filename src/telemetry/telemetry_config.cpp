/*
 * Gives each operating system its text and checks a configuration field by field, stopping at the
 * first bad one. The error carries the field's name and never its value, which keeps a rejected
 * api_key out of error texts.
 */
#include "telemetry/telemetry_config.h"

namespace kestrane::telemetry {
namespace {

// One or more bytes, each printable ASCII (0x20..0x7E).
bool printable_ascii(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Bytes of non-ASCII text read as 128 to 255 whatever the signedness of char, so they exceed
    // 0x7E and are refused.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

std::expected<void, protocol::ProtocolError> refuse(const char* field) {
  return std::unexpected(protocol::ProtocolError::with_text(protocol::ProtocolError::Kind::TelemetryConfig, field));
}

}  // namespace

std::string_view os_text(TelemetryOs os) {
  switch (os) {
    case TelemetryOs::Ios: return "ios";
    case TelemetryOs::Android: return "android";
    case TelemetryOs::Linux: return "linux";
    case TelemetryOs::Macos: return "macos";
    case TelemetryOs::Windows: return "windows";
    case TelemetryOs::Other: return "other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "other";
}

std::expected<void, protocol::ProtocolError> validate_telemetry_config(const TelemetryConfig& config) {
  if (!printable_ascii(config.api_key)) return refuse("api_key");
  if (!printable_ascii(config.app_id)) return refuse("app_id");
  if (config.app_version.empty()) return refuse("app_version");
  // Both ends are allowed: 1 and 1,048,576 pass, 0 and 1,048,577 do not.
  if (config.max_batch_bytes < 1 || config.max_batch_bytes > kMaxBatchBytesLimit) return refuse("max_batch_bytes");
  if (config.max_buffered_records == 0) return refuse("max_buffered_records");
  if (config.flush_interval_ms < kMinFlushIntervalMs) return refuse("flush_interval_ms");
  return {};
}

}  // namespace kestrane::telemetry
