/*
 * Gives each telemetry record a numeric tag and a dotted name, both chosen by the alternative its
 * variant holds, and hands records to the host's sink. An exception from the sink ends here as a
 * logged error that carries the record's name, so the caller carries on.
 */
#include "protocol_api/ports/telemetry.h"

#include <exception>

#include "base/log.h"
#include "protocol_api/event/protocol_event.h"

namespace kestrane::protocol {

std::uint8_t TelemetryRecord::tag() const {
  if (const auto* mls = std::get_if<MlsTelemetryRecord>(&value)) return static_cast<std::uint8_t>(mls->kind);
  // Indexed by the alternative's place in the variant: the order must match, and the MLS record,
  // answered above by its own kind, must come after these five. The third alternative, index 2,
  // gets tag 9.
  static constexpr std::uint8_t kTags[] = {6, 8, 9, 10, 11};
  return kTags[value.index()];
}

std::string_view TelemetryRecord::name() const {
  static constexpr std::string_view kMlsNames[] = {"mls.initialized",     "mls.encryption_used",
                                                    "mls.decryption_failed", "mls.session_missing",
                                                    "mls.session_establishing", "mls.session_ready"};
  struct Name {
    std::string_view operator()(const ProtocolEventRecord& r) const {
      // A record without an event still gets a name, the generic one.
      return r.event ? r.event->telemetry_name() : std::string_view("protocol.event");
    }
    std::string_view operator()(const NetworkSampleRecord&) const { return "protocol.metrics.snapshot"; }
    std::string_view operator()(const TransportStatusChangedRecord&) const { return "protocol.transport.state_changed"; }
    std::string_view operator()(const RoutingReportRecord&) const { return "protocol.routing.decision"; }
    std::string_view operator()(const PowerStateChangedRecord&) const { return "protocol.device.capability_changed"; }
    std::string_view operator()(const MlsTelemetryRecord& r) const {
      const auto i = static_cast<std::size_t>(r.kind);
      // Six names cover kinds 0 to 5; kind 6 would read past the table, so it becomes mls.unknown.
      return i < std::size(kMlsNames) ? kMlsNames[i] : std::string_view("mls.unknown");
    }
  };
  return std::visit(Name{}, value);
}

void dispatch_to_telemetry_sink(TelemetrySink& sink, const TelemetryRecord& record) {
  static constexpr const char* kTarget = "kestrane::telemetry::dispatch";
  static constexpr const char* kMessage =
      "TelemetrySink panicked; record dropped. Sinks must not panic — see the TelemetrySink docstring.";
  try {
    sink.record(record);
  } catch (const std::exception& e) {
    KLOG_ERROR(kTarget, kMessage, {"telemetry_record", std::string(record.name())}, {"panic", e.what()});
  } catch (...) {
    // Catches what doesn't derive from std::exception and so has no text to log.
    KLOG_ERROR(kTarget, kMessage, {"telemetry_record", std::string(record.name())},
               {"panic", "<non-string panic payload>"});
  }
}

}  // namespace kestrane::protocol
