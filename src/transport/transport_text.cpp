/*
 * Turns transport kinds and statuses into constant text, by table, by delegation and by switch.
 */
#include "transport/transport_text.h"

#include "core/transport_type.h"

namespace kestrane::transport {

std::string_view display_name(TransportType kind) {
  const auto& names = base::json::NamedEnum<TransportType>::kNames;
  const auto i = static_cast<std::size_t>(kind);
  // The enumerator's number indexes the table, so both must keep one order; a number past the end
  // gives "unknown".
  return i < std::size(names) ? names[i] : std::string_view("unknown");
}

std::string_view debug_name(TransportType kind) { return protocol::transport_display_name(kind); }

std::string_view status_name(TransportStatus status) {
  switch (status) {
    case TransportStatus::Available: return "Available";
    case TransportStatus::Unavailable: return "Unavailable";
    case TransportStatus::Connecting: return "Connecting";
    case TransportStatus::Disconnected: return "Disconnected";
    case TransportStatus::Error: return "Error";
  }
  // Reached by a value that no case names, such as a cast integer.
  return "Error";
}

}  // namespace kestrane::transport
