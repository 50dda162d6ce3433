/*
 * Turns the replication bookkeeping record into JSON text and back, and bounds the list of refused
 * keys. The writer leaves out what is unset and the reader accepts its absence, so a written
 * record reads back equal. The reader gives up at the first error with a display text, while the
 * salvage parses nothing and passes each key it finds through the same duplicate-free, bounded
 * append that a live record uses.
 */
#include "data_sync/sync_record.h"

#include <algorithm>
#include <set>

#include "base/json_error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace kestrane::data_sync {

void SyncRecord::quarantine(const std::string& key) {
  // A listed key keeps its old place instead of moving to the end. The trim is a loop because a
  // list filled by read_sync_record is not bounded there and may be several keys too long.
  if (!is_quarantined(key)) quarantined.push_back(key);
  while (quarantined.size() > kQuarantineLength) quarantined.erase(quarantined.begin());
}

bool SyncRecord::is_quarantined(const std::string& key) const {
  return std::find(quarantined.begin(), quarantined.end(), key) != quarantined.end();
}

// With 40 distinct keys in the text, the first 8 fall out again and the last 32 stay.
SyncRecord salvage_sync_record(std::string_view text) {
  constexpr std::size_t kKeyLength = 32;
  const auto is_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  SyncRecord record;
  for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    // A key needs its 32 characters and a closing quotation mark, so at least 33 must follow;
    // testing the size first keeps the index in range.
    if (rest.size() <= kKeyLength || rest[kKeyLength] != '"') continue;
    const std::string_view key = rest.substr(0, kKeyLength);
    if (!std::all_of(key.begin(), key.end(), is_digit)) continue;
    record.quarantine(std::string(key));
    at += kKeyLength + 1;  // the key's closing quotation mark opens nothing
  }
  return record;
}

std::string write_sync_record(const SyncRecord& record) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  const auto member = [&](std::string_view name, const std::optional<std::string>& v) {
    if (!v) return;
    w.key(name);
    w.string(*v);
  };
  member("in_flight", record.in_flight);
  if (!record.quarantined.empty()) {
    w.key("quarantined");
    w.begin_array();
    for (const auto& k : record.quarantined) w.string(k);
    w.end_array();
  }
  member("doc", record.in_flight_doc);
  member("end", record.in_flight_end);
  member("interrupted", record.interrupted);
  w.end_object();
  return out;
}

std::expected<SyncRecord, std::string> read_sync_record(std::string_view json) {
  namespace js = base::json;
  js::Reader r(json);
  SyncRecord record;
  if (auto b = r.begin_object("a replication record"); !b) return std::unexpected(b.error().display());
  std::set<std::string, std::less<>> seen;
  // An explicit null leaves the slot unset, the same as an absent member.
  const auto optional_string = [&](std::optional<std::string>& slot) -> js::Result<void> {
    if (auto null = r.consume_null(); !null) return std::unexpected(null.error());
    else if (*null) return {};
    auto v = r.read_string();
    if (!v) return std::unexpected(v.error());
    slot = std::move(*v);
    return {};
  };
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error().display());
    if (!*key) break;
    const std::string name(**key);
    // Names are noted before they are matched, so a repeated unknown member refuses the record
    // too.
    if (!seen.insert(name).second) return std::unexpected(js::Error::duplicate_field(name).display());
    js::Result<void> read;
    if (name == "in_flight") {
      read = optional_string(record.in_flight);
    } else if (name == "doc") {
      read = optional_string(record.in_flight_doc);
    } else if (name == "end") {
      read = optional_string(record.in_flight_end);
    } else if (name == "interrupted") {
      read = optional_string(record.interrupted);
    } else if (name == "quarantined") {
      read = r.begin_array("a list of change keys");
      // A failed begin_array skips this loop and reaches the shared error return below.
      while (read) {
        auto more = r.next_element();
        if (!more) {
          read = std::unexpected(more.error());
          break;
        }
        if (!*more) break;
        auto k = r.read_string();
        if (!k) {
          read = std::unexpected(k.error());
          break;
        }
        record.quarantined.push_back(std::move(*k));
      }
    } else {
      read = r.skip();
    }
    if (!read) return std::unexpected(read.error().display());
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error().display());
  return record;
}

}  // namespace kestrane::data_sync
