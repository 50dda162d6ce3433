#pragma once

#include "ffi/generated/kestrane_types.h"
#include "protocol/config/protocol_config.h"

namespace kestrane::ffi {

// The core's configuration from the host's record: every value the record
// leaves open takes its default, every value the host cannot set its fixed
// value; nothing is checked here (the core's validation does that).
protocol::ProtocolConfig to_protocol_config(const FfiConfig& config);

}  // namespace kestrane::ffi
