#pragma once

#include "telemetry/telemetry_config.h"

namespace kestrane::telemetry::testing {

// A configuration that passes validation: Android 14, every other field at its default.
inline TelemetryConfig valid_config() {
  TelemetryConfig c;
  c.api_key = "key-123";
  c.app_id = "com.example.app";
  c.os = TelemetryOs::Android;
  c.os_major = 14;
  return c;
}

}  // namespace kestrane::telemetry::testing
