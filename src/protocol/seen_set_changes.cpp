/*
 * Turns the seen set's changes into JSON and back, and builds and parses the keys that tie a
 * change record to its whole record. The ordering and the digest belong together: the digest
 * depends on the order of the entries, so entries are put in the whole record's order before it is
 * taken.
 */
#include "protocol/seen_set_changes.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "base/siphash.h"

namespace kestrane::protocol {
namespace {

constexpr std::string_view kChangeKeyPrefix = "changes-";

}  // namespace

std::string seen_set_changes_json(const SeenSetChanges& changes) {
  // The whole record's form, with the forgotten ids as a member after its own.
  std::string out = persistence::dedup_seen_record_json(changes.entries);
  // Takes off the closing brace so that another member can follow; it is put back at the end.
  out.pop_back();
  out += ",\"forgotten\":";
  base::json::Writer w(out);
  w.begin_array();
  for (const auto& id : changes.forgotten) w.string(id);
  w.end_array();
  out += '}';
  return out;
}

base::json::Result<SeenSetChanges> read_seen_set_changes(std::string_view text) {
  namespace json = base::json;
  // Read twice, as the whole record (which passes over "forgotten") and for
  // the forgotten ids alone.
  auto record = persistence::read_dedup_seen_record(text);
  if (!record) return std::unexpected(record.error());
  // The record reader hands back other versions without an error, so they are refused here.
  if (record->version != 1) return std::unexpected(json::Error::custom(fmt::format("unknown version {}", record->version)));
  static constexpr json::Field kFields[] = {{"forgotten"}};
  static constexpr json::RecordLayout kLayout{"struct SeenSetChanges", kFields};
  SeenSetChanges out;
  out.entries = std::move(record->entries);
  auto forgotten = json::read_whole(text, [&](json::Reader& r) -> json::Result<void> {
    return json::read_record(r, kLayout, [&](std::size_t) { return json::read_into(r, out.forgotten); });
  });
  if (!forgotten) return std::unexpected(forgotten.error());
  return out;
}

void order_as_whole_record(std::vector<persistence::DedupSeenEntry>& entries) {
  // Times 5, 5 and 9 for b, a and c give c, a, b. Sorting comes before the cut, so the oldest
  // entries are the ones dropped.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.seen_at_ms != b.seen_at_ms ? a.seen_at_ms > b.seen_at_ms : a.id < b.id;
  });
  if (entries.size() > persistence::kDedupSeenExportLimit) entries.resize(persistence::kDedupSeenExportLimit);
}

std::string seen_set_digest(const std::vector<persistence::DedupSeenEntry>& entries) {
  // Not a secret: it only tells one whole record from another.
  base::SipHasher13 h;
  // No key is passed to the hasher, unlike in SeenSet::key_of, because the digest must come out
  // the same after a restart. The zero byte marks the end of the id, and the time goes in lowest
  // byte first whatever the machine's byte order.
  for (const auto& e : entries) {
    h.write(e.id);
    h.write_byte(0);
    for (int i = 0; i < 8; ++i) h.write_byte(static_cast<std::uint8_t>(e.seen_at_ms >> (8 * i)));
  }
  return fmt::format("{:016x}", h.finish());
}

std::string seen_set_change_key(std::string_view base, std::uint64_t n) {
  return fmt::format("{}{}-{}", kChangeKeyPrefix, base, n);
}

std::optional<std::uint64_t> seen_set_change_number(std::string_view key_id, std::string_view base) {
  if (!key_id.starts_with(kChangeKeyPrefix)) return std::nullopt;
  key_id.remove_prefix(kChangeKeyPrefix.size());
  // The length is checked before the byte after the base is read, and at least one character must
  // follow the dash.
  if (!key_id.starts_with(base) || key_id.size() <= base.size() + 1 || key_id[base.size()] != '-') return std::nullopt;
  key_id.remove_prefix(base.size() + 1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(key_id.data(), key_id.data() + key_id.size(), n);
  // The whole rest must be a number: "12" gives 12, while "12x" or a value too large for 64 bits
  // is not a change of this base.
  if (ec != std::errc() || end != key_id.data() + key_id.size()) return std::nullopt;
  return n;
}

}  // namespace kestrane::protocol
