/*
 * Keeps the ids of received messages in storage, so that duplicates are still recognised after a
 * restart. Storage holds one whole record and a run of numbered change records, each keyed by the
 * digest of the whole record it extends. A write compares the filter's export with written_, a map
 * from hashed id to time that mirrors what storage adds up to, and stores the difference or
 * everything. Restore replays the changes over the whole record and sets the same state, so the
 * next write can carry on from it.
 */
#include "protocol/seen_set.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "base/log.h"
#include "base/siphash.h"
#include "persistence/persist_gate.h"
#include "persistence/read_gate.h"
#include "persistence/record_catalogue.h"
#include "persistence/single_value_records.h"
#include "protocol/seen_set_changes.h"

namespace kestrane::protocol {
namespace {

constexpr std::uint64_t kSeenSetSecondNs = 1'000'000'000ull;
// Compared with <=, so the 32nd change makes a write due at once; fewer wait until five seconds
// have passed since the last one.
constexpr std::uint32_t kDedupChangesBeforeWrite = 31;
constexpr std::uint64_t kDedupWriteIntervalNs = 5 * kSeenSetSecondNs;
constexpr std::string_view kDedupKeyType = "dedup_seen_ids";
// Past this many change records the whole record is written again: a
// checkpoint of the file stores writes each one still standing as a file.
constexpr std::size_t kChangeRecordLimit = 64;
constexpr const char* kSeenSetWriteFailed = "Failed to persist deduplicator seen set";
constexpr const char* kSeenSetCorrupted = "Dropping corrupted deduplicator seen set";

// About the whole record's length: an entry's id and the rest of its object.
std::size_t whole_record_bytes(const std::vector<persistence::DedupSeenEntry>& entries) {
  // An estimate, used to judge when changes stop being the smaller form. Two ids of 36 characters
  // give 32 + 2 * 76 = 184.
  std::size_t n = 32;
  for (const auto& e : entries) n += e.id.size() + 40;
  return n;
}

}  // namespace

SeenSet::SeenSet(base::Env& env, std::unique_ptr<DuplicateFilter> filter)
    : env_(env), filter_(std::move(filter)), persisted_at_ns_(env.monotonic_ns()) {
  // Keyed: ids come from peers, and a collision would leave an id unwritten.
  env_.random_bytes(std::span(reinterpret_cast<std::uint8_t*>(hash_key_), sizeof hash_key_));
}

void SeenSet::record_inbound(std::string_view id) {
  if (filter_->check_and_record_inbound(id)) note_change();
}

// An id gone from the filter leaves no trace in its export, so it is noted in forgotten_ for the
// next change record to name.
bool SeenSet::forget(std::string_view id) {
  if (!filter_->forget(id)) return false;
  forgotten_.emplace_back(id);
  note_change();
  return true;
}

// Stops at the maximum, because wrapping round to 0 would read as nothing to write.
void SeenSet::note_change() {
  if (changes_ < std::numeric_limits<std::uint32_t>::max()) ++changes_;
}

// The hash key is random for each object, so these values have meaning only in memory and are not
// stored.
std::uint64_t SeenSet::key_of(std::string_view id) const {
  base::SipHasher13 h(hash_key_[0], hash_key_[1]);
  h.write(id);
  return h.finish();
}

// Call only when storage holds exactly `entries`. The map is rebuilt and not merged, so ids that
// have left the export leave it too.
void SeenSet::note_written(const std::vector<persistence::DedupSeenEntry>& entries) {
  written_.clear();
  written_.reserve(entries.size());
  for (const auto& e : entries) written_[key_of(e.id)] = e.seen_at_ms;
  forgotten_.clear();
}

// Leaves changes_ as it is; persist_if_due and persist_if_changed reset it themselves after
// success.
bool SeenSet::persist(const persistence::PersistContext& ctx) { return write(ctx, false); }

// Writes the whole record if asked to, if there is no base to extend, or if the change records
// have reached their limit. True can also mean that storage was already up to date.
bool SeenSet::write(const persistence::PersistContext& ctx, bool whole) {
  if (!ctx.state_store) return false;
  std::vector<persistence::DedupSeenEntry> entries;
  // Negative times become 0, since a cast of -1 to unsigned would give the largest time there is.
  for (auto& seen : filter_->export_seen_ids(persistence::kDedupSeenExportLimit))
    entries.push_back({std::move(seen.id), static_cast<std::uint64_t>(std::max<std::int64_t>(seen.seen_at_ms, 0))});
  // Needed before the digest is taken: restore computes it again from the stored entries, and a
  // different order could give a name under which the changes are not found.
  order_as_whole_record(entries);
  // An empty set's whole record is the smallest write there is.
  if (whole || base_.empty() || entries.empty() || change_keys_.size() >= kChangeRecordLimit)
    return write_whole(ctx, std::move(entries));
  SeenSetChanges changes;
  for (const auto& e : entries) {
    auto it = written_.find(key_of(e.id));
    if (it == written_.end() || it->second != e.seen_at_ms) changes.entries.push_back(e);
  }
  // An id forgotten and then seen again is left out, because replay applies the forgotten ids
  // after the entries and would erase it.
  for (auto& id : forgotten_)
    if (!filter_->contains(id)) changes.forgotten.push_back(std::move(id));
  if (changes.entries.empty() && changes.forgotten.empty()) {
    forgotten_.clear();
    return true;
  }
  const std::string text = seen_set_changes_json(changes);
  // With whole_bytes_ at 1,000 and 900 bytes of changes stored, a text of 100 bytes already leads
  // to a whole write.
  if (change_bytes_ + text.size() >= whole_bytes_) return write_whole(ctx, std::move(entries));
  std::string key = seen_set_change_key(base_, next_change_);
  auto stored = persistence::persist_protocol_state_record(ctx, *ctx.state_store, kDedupKeyType, key,
                                                           base::as_bytes(text), persistence::RecordWrite::Unawaited);
  if (!stored) {
    KLOG_WARN(persistence::kStorageLogTarget, kSeenSetWriteFailed, {"error", stored.error().display()});
    return false;
  }
  // Advanced only after the store took the record, so a failed write leaves its number free for
  // the next attempt.
  change_keys_.push_back(std::move(key));
  ++next_change_;
  change_bytes_ += text.size();
  note_written(entries);
  return true;
}

bool SeenSet::write_whole(const persistence::PersistContext& ctx, std::vector<persistence::DedupSeenEntry> entries) {
  std::string digest = seen_set_digest(entries);
  // On failure the old base_ and its change records stay in force.
  if (!persistence::store_dedup_seen_set(ctx, entries)) return false;
  // After the whole record in the store's one sequence: the changes it
  // replaces go once it stands, and left behind they name an older one.
  for (const auto& key : change_keys_) (void)ctx.state_store->remove_unawaited(kDedupKeyType, key);
  change_keys_.clear();
  base_ = std::move(digest);
  next_change_ = 0;
  change_bytes_ = 0;
  whole_bytes_ = whole_record_bytes(entries);
  note_written(entries);
  return true;
}

bool SeenSet::persist_if_due(const persistence::PersistContext& ctx) {
  if (changes_ == 0) return false;
  const std::uint64_t now = env_.monotonic_ns();
  // Counts as 0 if the clock reads earlier than the last write, where the unsigned subtraction
  // would give a huge interval.
  const std::uint64_t since = now > persisted_at_ns_ ? now - persisted_at_ns_ : 0;
  if (changes_ <= kDedupChangesBeforeWrite && since < kDedupWriteIntervalNs) return false;
  // A failure keeps both the count and the time, so the set is still due at the next call.
  if (!persist(ctx)) return false;
  changes_ = 0;
  persisted_at_ns_ = now;
  return true;
}

// Always writes the whole record. True when nothing has changed, where persist_if_due answers
// false.
bool SeenSet::persist_if_changed(const persistence::PersistContext& ctx) {
  if (changes_ == 0) return true;
  if (!write(ctx, true)) return false;
  changes_ = 0;
  persisted_at_ns_ = env_.monotonic_ns();
  return true;
}

void SeenSet::restore(const persistence::PersistContext& ctx, std::uint64_t& pool) {
  using persistence::kStorageLogTarget;
  if (!ctx.state_store) return;
  // This family defers: past its share an unusable record stays for later.
  auto share = persistence::DeleteBudget::from_counter(pool);
  auto drop = [&](std::string_view key_id) {
    if (persistence::DeleteBudget::try_spend(&share)) (void)ctx.state_store->remove(kDedupKeyType, key_id);
  };
  std::map<std::string, std::uint64_t> merged;
  auto read = persistence::load_protocol_state_record(ctx, *ctx.state_store, kDedupKeyType,
                                                      persistence::kCurrentKeyId, &share);
  // A failed read ends the restore. A record that is merely absent goes on with base_ empty, and
  // the changes found below are then dropped.
  if (!read) return;
  if (auto* found = std::get_if<persistence::ReadFound>(&*read)) {
    auto record = persistence::read_dedup_seen_record(base::as_chars(found->value));
    if (!record) {
      KLOG_WARN(kStorageLogTarget, kSeenSetCorrupted, {"error", record.error().display()});
      drop(persistence::kCurrentKeyId);
    } else if (record->version != 1) {
      KLOG_WARN(kStorageLogTarget, "Dropping deduplicator seen set with an unknown record version",
                {"version", std::to_string(record->version)});
      drop(persistence::kCurrentKeyId);
    } else {
      base_ = seen_set_digest(record->entries);
      whole_bytes_ = whole_record_bytes(record->entries);
      for (auto& e : record->entries) merged.emplace(std::move(e.id), e.seen_at_ms);
    }
  }
  // The changes after it, in order; those of another whole record are left
  // over from before it and go.
  if (auto keys = ctx.state_store->list_keys(kDedupKeyType)) {
    std::vector<std::pair<std::uint64_t, std::string>> changes;
    for (auto& key : *keys) {
      // The whole record is stored under the same key type and shows up in this listing.
      if (key == persistence::kCurrentKeyId) continue;
      if (auto n = base_.empty() ? std::nullopt : seen_set_change_number(key, base_))
        changes.emplace_back(*n, std::move(key));
      else
        drop(key);
    }
    // Sorts by the parsed number first, as replay depends on the order of writing.
    std::sort(changes.begin(), changes.end());
    for (auto& [n, key] : changes) {
      auto change = persistence::load_protocol_state_record(ctx, *ctx.state_store, kDedupKeyType, key, &share);
      auto* found = change ? std::get_if<persistence::ReadFound>(&*change) : nullptr;
      // What follows a change that cannot be read would not be a prefix.
      if (!found) break;
      auto parsed = read_seen_set_changes(base::as_chars(found->value));
      if (!parsed) {
        KLOG_WARN(kStorageLogTarget, kSeenSetCorrupted, {"error", parsed.error().display()});
        break;
      }
      // A later change overrides an earlier time for the same id, and its forgotten ids are erased
      // last.
      for (auto& e : parsed->entries) merged.insert_or_assign(std::move(e.id), e.seen_at_ms);
      for (const auto& id : parsed->forgotten) merged.erase(id);
      change_bytes_ += found->value.size();
      change_keys_.push_back(key);
      // If changes 0 to 4 were replayed, the next one written is number 5.
      next_change_ = n + 1;
    }
  }
  // The filter takes back what it can still hold, newest first.
  std::vector<persistence::DedupSeenEntry> stored;
  stored.reserve(merged.size());
  for (auto& [id, at] : merged) stored.push_back({id, at});
  order_as_whole_record(stored);
  std::vector<SeenId> entries;
  entries.reserve(stored.size());
  for (const auto& e : stored) {
    const auto at =
        static_cast<std::int64_t>(std::min<std::uint64_t>(e.seen_at_ms, std::numeric_limits<std::int64_t>::max()));
    entries.push_back({e.id, at});
  }
  // Counted before the list is moved into the filter.
  const std::size_t listed = entries.size();
  const std::uint64_t imported = filter_->restore(std::move(entries), ctx.env->wall_clock_ms());
  // Mirrors what storage holds, not what the filter took back, because the next write is compared
  // with the stored state.
  note_written(stored);
  if (imported > 0)
    KLOG_DEBUG(kStorageLogTarget, "Restored deduplicator seen set from storage", {"imported", std::to_string(imported)},
               {"listed", std::to_string(listed)});
}

}  // namespace kestrane::protocol
