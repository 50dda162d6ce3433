/*
 * Proves that a stored body is still one complete batch while keeping only its id and its number
 * of events. A field table drives the record reader, which passes each field's index to a lambda;
 * the other values are decoded just so that a malformed one fails the read. Errors travel up as
 * results and end as an empty optional, so the caller learns that the body is unusable but not
 * why.
 */
#include "telemetry/stored_batch.h"

#include <array>
#include <limits>
#include <string>

#include "base/json_record.h"
#include "base/json_types.h"
#include "telemetry/raw_event.h"

namespace kestrane::telemetry {
namespace {

namespace json = base::json;

// The switch in read_stored_batch goes by position in this table, so the two must change together:
// os is 5, and events, at 8, is taken by the default branch.
constexpr json::Field kBatchFields[] = {
    {"batch_id"},     {"session_id"}, {"device_id", json::Presence::Defaulted},
    {"wire_version"}, {"app_version"}, {"os"},
    {"os_major"},     {"sdk_version"}, {"events"},
};
constexpr json::RecordLayout kBatchLayout{"struct Batch", kBatchFields};

// Must hold each text os_text can return; a name missing here would make batches carrying it
// unreadable.
constexpr std::array<std::string_view, 6> kOsNames = {"ios", "android", "linux", "macos", "windows", "other"};

// Matches exactly, case included, so "iOS" is an error. The name is checked but not kept.
json::Result<void> read_os(json::Reader& r, bool& seen) {
  auto text = r.read_string();
  if (!text) return std::unexpected(text.error());
  for (auto name : kOsNames)
    if (*text == name) {
      seen = true;
      return {};
    }
  return std::unexpected(json::Error::unknown_variant(*text, kOsNames));
}

// Reads every element as a full event instead of skipping over it, so one bad event rejects the
// whole batch. An empty array is accepted and counts 0.
json::Result<std::uint32_t> count_events(json::Reader& r) {
  if (auto b = r.begin_array("a sequence"); !b) return std::unexpected(b.error());
  std::uint64_t count = 0;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto event = read_raw_event(r);
    if (!event) return std::unexpected(event.error());
    ++count;
  }
  // Clamped because a bare cast would wrap: 4,294,967,296 events would come out as 0 instead of
  // 4,294,967,295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::optional<StoredBatchSummary> read_stored_batch(std::string_view body) {
  auto summary = json::read_whole(body, [](json::Reader& r) -> json::Result<StoredBatchSummary> {
    std::optional<base::Uuid> batch_id, session_id;
    std::optional<std::string> device_id, app_version, sdk_version;
    std::optional<std::uint32_t> wire_version, events;
    std::optional<std::uint16_t> os_major;
    bool os = false;
    auto done = json::read_record(r, kBatchLayout, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: return json::read_required(r, batch_id);
        case 1: return json::read_required(r, session_id);
        case 2: return json::read_into(r, device_id);
        case 3: return json::read_required(r, wire_version);
        case 4: return json::read_required(r, app_version);
        case 5: return read_os(r, os);
        case 6: return json::read_required(r, os_major);
        case 7: return json::read_required(r, sdk_version);
        default: {
          auto count = count_events(r);
          if (!count) return std::unexpected(count.error());
          events = *count;
          return {};
        }
      }
    });
    if (!done) return std::unexpected(done.error());
    // Both dereferences rely on read_record having failed already if a field not marked Defaulted
    // was absent.
    return StoredBatchSummary{*batch_id, *events};
  });
  if (!summary) return std::nullopt;
  return *summary;
}

}  // namespace kestrane::telemetry
