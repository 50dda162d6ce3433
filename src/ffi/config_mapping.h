#pragma once

#include "ffi/generated/kestrane_types.h"
#include "protocol_api/config/protocol_config.h"
#include "telemetry/telemetry_config.h"

namespace kestrane::ffi {

// The core's configuration from the host's record: every value the record
// leaves open takes its default, every value the host cannot set its fixed
// value; nothing is checked here (the core's validation does that).
protocol::ProtocolConfig to_protocol_config(const FfiConfig& config);

// The telemetry configuration: the defaults with every present field laid
// over them; validation is the caller's.
telemetry::TelemetryConfig to_telemetry_config(const FfiTelemetryConfig& config);
telemetry::AppState to_telemetry(AppState state);

}  // namespace kestrane::ffi
