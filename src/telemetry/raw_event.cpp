/*
 * Writes and reads one batch event as JSON, carrying its data member through as text instead of
 * parsing it into a type.
 */
#include "telemetry/raw_event.h"

#include <optional>

#include "base/json_copy.h"
#include "base/json_record.h"

namespace kestrane::telemetry {
namespace {

namespace json = base::json;

constexpr json::Field kRawEventFields[] = {{"type"}, {"ts_ms"}, {"data"}};
constexpr json::RecordLayout kRawEventLayout{"struct RawEvent", kRawEventFields};

}  // namespace

void write_raw_event(const RawEvent& event, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(event.type);
  w.key("ts_ms");
  w.signed_int(event.ts_ms);
  w.key("data");
  // Goes out unescaped, so data must already be one complete JSON value.
  w.raw(event.data);
  w.end_object();
}

std::string write_raw_event(const RawEvent& event) {
  std::string out;
  write_raw_event(event, out);
  return out;
}

json::Result<RawEvent> read_raw_event(json::Reader& r) {
  std::optional<std::string> type;
  std::optional<std::int64_t> ts_ms;
  std::optional<std::string> data;
  auto done = json::read_record(r, kRawEventLayout, [&](std::size_t i) -> json::Result<void> {
    // The index is the member's place in kRawEventFields, so these cases must keep that table's
    // order; the default case is data.
    switch (i) {
      case 0: return json::read_required(r, type);
      case 1: return json::read_required(r, ts_ms);
      default: {
        std::string text;
        json::Writer w(text);
        auto copied = json::copy_value(r, w);
        if (!copied) return copied;
        data = std::move(text);
        return {};
      }
    }
  });
  if (!done) return std::unexpected(done.error());
  // Dereferencing is fine here because read_record has already failed on a missing member.
  return RawEvent{std::move(*type), *ts_ms, std::move(*data)};
}

}  // namespace kestrane::telemetry
