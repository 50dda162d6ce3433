/*
 * Gives a telemetry record its numeric tag and hands records to a sink without letting the sink's
 * exceptions reach the caller.
 */
#include "protocol/ports/telemetry.h"

#include <exception>

#include "base/log.h"

namespace kestrane::protocol {

std::uint8_t TelemetryRecord::tag() const {
  // Indexed by the alternative held in value, so index 1 gives 8; the table must follow the order
  // of the alternatives.
  static constexpr std::uint8_t kTags[] = {6, 8, 9, 10, 11};
  return kTags[value.index()];
}

void dispatch_to_telemetry_sink(TelemetrySink& sink, const TelemetryRecord& record) {
  static constexpr const char* kTarget = "kestrane::telemetry::dispatch";
  static constexpr const char* kMessage =
      "TelemetrySink panicked; record dropped. Sinks must not panic — see the TelemetrySink docstring.";
  try {
    sink.record(record);
  } catch (const std::exception& e) {
    KLOG_ERROR(kTarget, kMessage, {"panic", e.what()});
  } catch (...) {
    KLOG_ERROR(kTarget, kMessage, {"panic", "<non-string panic payload>"});
  }
}

}  // namespace kestrane::protocol
