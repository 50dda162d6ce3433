#pragma once

#include <cstdint>
#include <string>

#include "base/json_error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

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

// The object with members in any order (others skipped; a missing or
// repeated member refused) or the three values as an array in member order.
// `data` comes back written compactly.
base::json::Result<RawEvent> read_raw_event(base::json::Reader& r);

}  // namespace kestrane::telemetry
