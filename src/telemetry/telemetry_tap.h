#pragma once

// The telemetry hook that the protocol core and its shared state hold while
// a pipe is enabled: the pipe's sink, its enabled flag, and the recording
// settings that the gates and the scrubbing read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol_api/ports/telemetry.h"
#include "telemetry/scrub.h"

namespace kestrane::telemetry {

// What recording takes from the pipe's configuration.
struct TapSettings {
  // False at the lowest MLS verbosity: no MLS record reaches the sink.
  bool mls_records = true;
  bool mls_events_unthrottled = false;
  bool scrub_identifiers = true;
  std::uint64_t metrics_interval_ms = 5'000;
  // Replaces the core's secret (never set through the host interface).
  std::optional<ScrubSecret> scrub_secret_override;
};

class TelemetryTap {
 public:
  // `core_secret` is the core's scrub secret now; the tap keeps this copy
  // for its whole life.
  TelemetryTap(const TapSettings& settings, std::shared_ptr<protocol::TelemetrySink> sink,
               std::shared_ptr<std::atomic<bool>> enabled, const ScrubSecret& core_secret);

  const TapSettings& settings() const { return settings_; }
  const std::shared_ptr<protocol::TelemetrySink>& sink() const { return sink_; }
  bool enabled() const { return enabled_->load(); }
  const std::shared_ptr<std::atomic<bool>>& enabled_flag() const { return enabled_; }
  const ScrubPair& scrub() const { return scrub_; }

  // The views the core installs: the shared state's (event offers, routing
  // decisions) and the tick's (samples and state changes).
  const std::shared_ptr<protocol::TelemetryDispatch>& dispatch() const { return dispatch_; }
  const std::shared_ptr<protocol::TelemetryRecorder>& recorder() const { return recorder_; }

 private:
  TapSettings settings_;
  std::shared_ptr<protocol::TelemetrySink> sink_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  ScrubPair scrub_;
  std::shared_ptr<protocol::TelemetryDispatch> dispatch_;
  std::shared_ptr<protocol::TelemetryRecorder> recorder_;
};

}  // namespace kestrane::telemetry
