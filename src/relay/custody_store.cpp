/*
 * Keeps held frames in memory together with the figures the quotas are tested against. The entries
 * live in a map by message id, a queue of ids gives their acceptance order, and running sums are
 * kept per depositor and for the whole store. insert, remove and clear change all of these
 * together, so a change to one must be matched in the others. The file also measures a frame's
 * size and converts the stored record to and from JSON.
 */
#include "relay/custody_store.h"

#include <algorithm>
#include <limits>

#include "base/json_record.h"

namespace kestrane::relay {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Testing a against kMax - b finds the overflow without causing it; the sum then stays at the
// maximum.
std::uint64_t store_sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The position of each name is the index from_json switches on, so the two must change together.
constexpr base::json::Field kRecordFields[] = {
    {"version"}, {"depositor"}, {"message"}, {"accepted_at_ms"}, {"class"}};
constexpr base::json::RecordLayout kRecordLayout{"struct CustodyRecord", kRecordFields};

}  // namespace

void bump(std::uint64_t& counter) {
  if (counter != kMax) ++counter;
}

// The values carry no names, so a reader can tell them apart by position alone; moving one changes
// what the others mean.
std::vector<std::uint64_t> CustodyStats::fields() const {
  const CustodyCounters& c = counters;
  return {held_entries,        held_bytes,          c.accepted,          c.delivered,
          c.handed_on,         c.expired,           c.absorbed,          c.evicted,
          c.receipts_sent,     c.receipts_not_sent, c.receipts_recorded, c.receipts_refused,
          c.refused_disabled,  c.refused_no_request, c.refused_unknown_class, c.refused_not_sealed,
          c.refused_unproven_peer, c.refused_not_depositor, c.refused_stranger, c.refused_depositor_full,
          c.refused_store_full, c.refused_battery};
}

// Fixed-size fields and the message id add nothing. A frame with 100 bytes of content, a sender
// and recipient of 10 each, an app id of 5 and one metadata pair of 3 and 4 counts as 132.
std::uint64_t custody_size_of(const core::Message& m) {
  std::uint64_t s = 0;
  s = store_sat_add(s, m.content.size());
  if (m.binary_content) s = store_sat_add(s, m.binary_content->size());
  s = store_sat_add(s, m.sender.as_str().size());
  s = store_sat_add(s, m.recipient.as_str().size());
  s = store_sat_add(s, m.app_id.as_str().size());
  for (const auto& [k, v] : m.metadata) s = store_sat_add(store_sat_add(s, k.size()), v.size());
  if (m.media_metadata) {
    s = store_sat_add(s, m.media_metadata->mime_type.size());
    s = store_sat_add(s, m.media_metadata->file_name.size());
    if (m.media_metadata->thumbnail_base64) s = store_sat_add(s, m.media_metadata->thumbnail_base64->size());
  }
  return s;
}

std::string CustodyRecord::to_json() const {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  base::json::write_member(w, "version", version);
  base::json::write_member(w, "depositor", depositor);
  core::write_stored_message(w, "message", message);
  base::json::write_member(w, "accepted_at_ms", accepted_at_ms);
  base::json::write_member(w, "class", custody_class);
  w.end_object();
  return out;
}

base::json::Result<CustodyRecord> CustodyRecord::from_json(std::string_view text) {
  return base::json::read_whole(text, [](base::json::Reader& r) -> base::json::Result<CustodyRecord> {
    std::optional<std::uint8_t> version;
    std::optional<std::string> depositor;
    std::optional<core::Message> message;
    std::optional<std::uint64_t> accepted;
    std::optional<std::string> cls;
    auto done = base::json::read_record(r, kRecordLayout, [&](std::size_t i) -> base::json::Result<void> {
      switch (i) {
        case 0: return base::json::read_required(r, version);
        case 1: return base::json::read_required(r, depositor);
        case 2: {
          auto m = core::read_stored_message(r);
          if (!m) return std::unexpected(m.error());
          message.emplace(std::move(*m));
          return {};
        }
        case 3: return base::json::read_required(r, accepted);
        default: return base::json::read_required(r, cls);
      }
    });
    if (!done) return std::unexpected(done.error());
    // Every optional has been filled once read_record succeeds, which is what permits these
    // dereferences.
    return CustodyRecord{*version, std::move(*depositor), std::move(*message), *accepted, std::move(*cls)};
  });
}

std::int64_t CustodyStore::hold_ms() const {
  // The cap is applied before the cast, since a larger unsigned value would turn negative and make
  // every frame look expired.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(config_.hold_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// The id must not be held yet: the sums and the order only grow here, with nothing taken back for
// an entry that is replaced. restore_custody_records tests holds first for this reason.
void CustodyStore::insert(CustodyEntry entry) {
  DepositorUsage& row = per_depositor_[entry.depositor];
  row.count = store_sat_add(row.count, 1);
  row.bytes = store_sat_add(row.bytes, entry.size);
  total_entries_ = store_sat_add(total_entries_, 1);
  total_bytes_ = store_sat_add(total_bytes_, entry.size);
  // Copied before the entry is moved into the map, because its message goes with it.
  const core::MessageId id = entry.message.id;
  order_.push_back(id);
  entries_.insert_or_assign(id, std::move(entry));
}

// Hands the entry back to the caller, or nothing when the id is not held, in which case no figure
// changes.
std::optional<CustodyEntry> CustodyStore::remove(const core::MessageId& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  CustodyEntry entry = std::move(it->second);
  entries_.erase(it);
  if (auto row = per_depositor_.find(entry.depositor); row != per_depositor_.end()) {
    // The last frame takes the whole row with it, so depositors with nothing held leave no rows
    // behind.
    if (row->second.count <= 1) {
      per_depositor_.erase(row);
    } else {
      row->second.count -= 1;
      row->second.bytes = floor_sub(row->second.bytes, entry.size);
    }
  }
  total_entries_ = floor_sub(total_entries_, 1);
  total_bytes_ = floor_sub(total_bytes_, entry.size);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  return entry;
}

// The pointer stays good while other entries come and go, but not past the removal of this one or
// a clear.
CustodyEntry* CustodyStore::find(const core::MessageId& id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<core::MessageId> CustodyStore::oldest(std::optional<std::string_view> depositor) const {
  for (const core::MessageId& id : order_) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    // The order runs from oldest to newest, so the first match is the answer.
    if (!depositor || it->second.depositor == *depositor) return id;
  }
  return std::nullopt;
}

std::vector<core::MessageId> CustodyStore::held_in_order() const {
  std::vector<core::MessageId> out;
  for (const core::MessageId& id : order_)
    if (entries_.contains(id)) out.push_back(id);
  return out;
}

DepositorUsage CustodyStore::usage_of(const std::string& depositor) const {
  auto it = per_depositor_.find(depositor);
  // A depositor without a row has used nothing.
  return it == per_depositor_.end() ? DepositorUsage{} : it->second;
}

void CustodyStore::custody_handed_on(const core::MessageId& id) {
  // offered_to is left alone: the neighbour was entered there when the copy was queued.
  if (CustodyEntry* e = find(id)) e->queued_toward.reset();
  bump(counters_.handed_on);
}

void CustodyStore::release_custody_redelivery(const core::MessageId& id) {
  CustodyEntry* e = find(id);
  if (!e || !e->queued_toward) return;
  // Must come before the reset, which discards the neighbour's name.
  e->offered_to.insert(*e->queued_toward);
  e->queued_toward.reset();
}

std::vector<core::MessageId> CustodyStore::clear() {
  std::vector<core::MessageId> ids;
  ids.reserve(entries_.size());
  // Gathered before the maps are emptied, because erase_custody needs the ids to delete the stored
  // records.
  for (const auto& [id, _] : entries_) ids.push_back(id);
  entries_.clear();
  order_.clear();
  per_depositor_.clear();
  total_entries_ = 0;
  total_bytes_ = 0;
  counters_ = {};
  return ids;
}

CustodyStats CustodyStore::stats() const {
  return CustodyStats{static_cast<std::uint64_t>(entries_.size()), total_bytes_, counters_};
}

}  // namespace kestrane::relay
