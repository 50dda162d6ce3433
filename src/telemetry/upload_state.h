#pragma once

// A pipe's upload state: what one flush pass reads and leaves for the next,
// guarded by the pipe's upload lock.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrane::telemetry {

struct UploadState {
  bool backoff_active = false;
  std::int64_t retry_not_before_ms = 0;  // Unix ms
  std::string authorization;             // "Bearer <api key>": a secret, never logged
  std::string app_id_header;
  std::string user_agent;  // "kestrane-sdk/{sdk} ({os}/{os_major})"
  std::optional<std::string> last_error;
  std::uint32_t retry_attempts = 0;  // saturating
  bool halted = false;
};

}  // namespace kestrane::telemetry
