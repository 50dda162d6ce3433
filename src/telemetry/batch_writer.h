#pragma once

// Cutting buffered telemetry events into upload batches and writing each
// batch's JSON text.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/uuid.h"
#include "telemetry/queued_batch.h"
#include "telemetry/queued_event.h"
#include "telemetry/raw_event.h"

namespace kestrane::telemetry {

inline constexpr const char* kWireLogTarget = "kestrane::telemetry::pipe::wire";
inline constexpr const char* kWireEventLogged = "telemetry wire event";
inline constexpr std::string_view kSdkVersion = "0.28.0";
inline constexpr std::int64_t kWireVersion = 1;
// Room left in every batch for its own members.
inline constexpr std::uint64_t kBatchAllowanceBytes = 256;

// What a batch takes from the pipe's configuration.
struct BatchSettings {
  std::uint64_t max_batch_bytes = 262'144;
  bool debug_logging = false;
  // The install id, when the configuration asks for it and one exists.
  std::optional<std::string> device_id;
  std::string app_version = "0.0.0";
  std::string os = "other";  // "ios", "android", "linux", "macos", "windows" or "other"
  std::uint16_t os_major = 0;
};

// The event's element of "events".
RawEvent raw_event_of(const QueuedEvent& event);

// Writes one batch of the events (all of one telemetry session) under a new
// batch id and appends it to `out`; does nothing for no events.
void write_batch(const BatchSettings& settings, std::span<const RawEvent> events, const base::Uuid& session_id,
                 std::int64_t created_at_ms, base::Env& env, std::vector<QueuedBatch>& out);

// Cuts the events, oldest first, into batches that never mix telemetry
// sessions and keep the allowance plus their events' lengths within
// max_batch_bytes unless they hold a single event; appends them to `out` in order.
void cut_batches(const BatchSettings& settings, const std::deque<QueuedEvent>& events, std::int64_t created_at_ms,
                 base::Env& env, std::vector<QueuedBatch>& out);

}  // namespace kestrane::telemetry
