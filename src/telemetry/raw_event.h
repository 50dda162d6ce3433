#pragma once

#include <cstdint>
#include <string>

namespace kestrane::telemetry {

// One element of a batch's "events": the event name, its Unix time in ms and
// its data object, held as the JSON text it is sent with.
struct RawEvent {
  std::string type;
  std::int64_t ts_ms = 0;
  std::string data;

  bool operator==(const RawEvent&) const = default;
};

// Appends {"type":…,"ts_ms":…,"data":…} compactly, members in that order.
void write_raw_event(const RawEvent& event, std::string& out);
std::string write_raw_event(const RawEvent& event);

}  // namespace kestrane::telemetry
