/*
 * Wires one sink and one enabled flag into the dispatch and the recorder, so a single store to the
 * flag switches both. A null flag is replaced by a new one set to false. Scrubbing is installed
 * only when the settings ask for it, and an override secret takes precedence over the core's.
 */
#include "telemetry/telemetry_tap.h"

#include <algorithm>

namespace kestrane::telemetry {
namespace {

// Longer intervals would overflow the nanosecond duration; this is decades.
constexpr std::uint64_t kLongestIntervalMs = 1'000'000'000'000;

}  // namespace

TelemetryTap::TelemetryTap(const TapSettings& settings, std::shared_ptr<protocol::TelemetrySink> sink,
                           std::shared_ptr<std::atomic<bool>> enabled, const ScrubSecret& core_secret)
    : settings_(settings),
      sink_(std::move(sink)),
      enabled_(enabled ? std::move(enabled) : std::make_shared<std::atomic<bool>>(false)),
      scrub_{settings.scrub_identifiers, settings.scrub_secret_override.value_or(core_secret)} {
  dispatch_ = std::make_shared<protocol::TelemetryDispatch>();
  dispatch_->sink = sink_;
  dispatch_->enabled = enabled_;
  if (scrub_.on) {
    // Captured by value because the tap can be moved or destroyed while the dispatch lives on.
    const ScrubSecret secret = scrub_.secret;
    dispatch_->scrub = [secret](std::string_view id) -> std::optional<std::string> {
      return scrub_identifier(id, secret);
    };
  }
  recorder_ = std::make_shared<protocol::TelemetryRecorder>();
  recorder_->sink = sink_;
  recorder_->enabled = enabled_;
  recorder_->mls_records = settings.mls_records;
  // At the cap, 10^12 ms is 10^18 ns, which still fits a signed 64-bit count of about 9.2 * 10^18.
  const std::uint64_t capped = std::min<std::uint64_t>(settings.metrics_interval_ms, kLongestIntervalMs);
  recorder_->sampling_interval = std::chrono::milliseconds(static_cast<std::int64_t>(capped));
}

}  // namespace kestrane::telemetry
