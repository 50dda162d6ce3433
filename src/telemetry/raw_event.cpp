#include "telemetry/raw_event.h"

#include "base/json_writer.h"

namespace kestrane::telemetry {

void write_raw_event(const RawEvent& event, std::string& out) {
  base::json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(event.type);
  w.key("ts_ms");
  w.signed_int(event.ts_ms);
  w.key("data");
  w.raw(event.data);
  w.end_object();
}

std::string write_raw_event(const RawEvent& event) {
  std::string out;
  write_raw_event(event, out);
  return out;
}

}  // namespace kestrane::telemetry
