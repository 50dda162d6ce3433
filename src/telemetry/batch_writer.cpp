/*
 * Turns buffered events into the JSON bodies of upload batches. cut_batches converts each queued
 * event to a raw one, measures its JSON text and collects events until the session changes or the
 * size limit would be passed. write_batch then wraps the collected run in one object under a fresh
 * id. Batches are only appended to the output, so they keep the order of the events.
 */
#include "telemetry/batch_writer.h"

#include <limits>

#include "base/json_writer.h"
#include "base/log.h"

namespace kestrane::telemetry {

RawEvent raw_event_of(const QueuedEvent& event) {
  return RawEvent{std::string(event.event.name()), event.ts_ms, encode_telemetry_event(event.event)};
}

void write_batch(const BatchSettings& settings, std::span<const RawEvent> events, const base::Uuid& session_id,
                 std::int64_t created_at_ms, base::Env& env, std::vector<QueuedBatch>& out) {
  if (events.empty()) return;
  const base::Uuid batch_id = base::Uuid::new_v4(env);
  const std::string batch_text = batch_id.to_string();
  const std::string session_text = session_id.to_string();
  if (settings.debug_logging) {
    for (const RawEvent& e : events)
      KLOG_DEBUG(kWireLogTarget, kWireEventLogged, {"batch_id", batch_text}, {"session_id", session_text},
                 {"event_type", e.type}, {"ts_ms", std::to_string(e.ts_ms)}, {"data", e.data});
  }

  std::string body;
  base::json::Writer w(body);
  w.begin_object();
  w.key("batch_id");
  w.string(batch_text);
  w.key("session_id");
  w.string(session_text);
  if (settings.device_id) {
    w.key("device_id");
    w.string(*settings.device_id);
  }
  w.key("wire_version");
  w.signed_int(kWireVersion);
  w.key("app_version");
  w.string(settings.app_version);
  w.key("os");
  w.string(settings.os);
  w.key("os_major");
  w.unsigned_int(settings.os_major);
  w.key("sdk_version");
  w.string(kSdkVersion);
  w.key("events");
  w.begin_array();
  std::string element;
  for (const RawEvent& e : events) {
    element.clear();
    write_raw_event(e, element);
    w.raw(element);
  }
  w.end_array();
  w.end_object();

  // The count is clamped to the 32-bit maximum, because a plain cast would wrap to a small number.
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(events.size(), std::numeric_limits<std::uint32_t>::max()));
  out.push_back(QueuedBatch{std::nullopt, std::move(body), batch_id, created_at_ms, count});
}

void cut_batches(const BatchSettings& settings, const std::deque<QueuedEvent>& events, std::int64_t created_at_ms,
                 base::Env& env, std::vector<QueuedBatch>& out) {
  std::vector<RawEvent> current;
  base::Uuid current_session;
  std::uint64_t running = kBatchAllowanceBytes;
  std::string text;
  for (const QueuedEvent& e : events) {
    RawEvent raw = raw_event_of(e);
    text.clear();
    write_raw_event(raw, text);
    const std::uint64_t u = text.size();
    // The size is tested with the new event included: with a limit of 262,144, events of 200,000
    // and 70,000 bytes give 256 + 270,000 and are split. An empty run skips the test, so one
    // oversized event still forms a batch alone.
    if (!current.empty() && (e.session_id != current_session || running + u > settings.max_batch_bytes)) {
      write_batch(settings, current, current_session, created_at_ms, env, out);
      current.clear();
      running = kBatchAllowanceBytes;
    }
    if (current.empty()) current_session = e.session_id;
    current.push_back(std::move(raw));
    running += u;
  }
  // The last run is still open when the loop ends and is written here; for an empty deque this
  // call adds nothing.
  write_batch(settings, current, current_session, created_at_ms, env, out);
}

}  // namespace kestrane::telemetry
