#pragma once

// A space's replication bookkeeping, stored under "data_sync": the blob
// whose apply has started and not returned ("in_flight", with the document
// and the version the blob reaches, so a later run can tell an apply that
// returned and was stored from one that did not), the blob whose apply did
// not return once ("interrupted"), and the blobs refused for good after a
// second such apply ("quarantined", oldest first).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::data_sync {

inline constexpr std::size_t kQuarantineLength = 32;

struct SyncRecord {
  std::optional<std::string> in_flight;
  std::optional<std::string> in_flight_doc;
  std::optional<std::string> in_flight_end;
  std::optional<std::string> interrupted;
  std::vector<std::string> quarantined;
  bool operator==(const SyncRecord&) const = default;

  void clear_mark() {
    in_flight.reset();
    in_flight_doc.reset();
    in_flight_end.reset();
  }
  // Appends the key unless listed; the oldest go past the length.
  void quarantine(const std::string& key);
  bool is_quarantined(const std::string& key) const;
};

std::string write_sync_record(const SyncRecord& record);
// Members are optional and unknown ones ignored; one given twice refuses
// the record.
std::expected<SyncRecord, std::string> read_sync_record(std::string_view json);
// What is kept of a record that does not read: every change key its text
// still names (a quoted run of 32 lower-case hexadecimal digits), in the
// order named, quarantined. A record is unreadable anywhere, its list
// included; a key that was only in flight or given one more try is kept
// quarantined too, which refuses that one blob rather than lose the rest.
SyncRecord salvage_sync_record(std::string_view text);

}  // namespace kestrane::data_sync
