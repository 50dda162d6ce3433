#pragma once

namespace kestrane::telemetry {

// The module target of the pipe's log events.
inline constexpr const char* kPipeLogTarget = "kestrane::telemetry::pipe";

}  // namespace kestrane::telemetry
