#pragma once

// The ids this device has seen, received or sent (the deduplicator), and
// the cadence of writing them: a change is counted where the set changes,
// and the set is written once 32 changes gathered or 5 s after the last
// write, at stop, and when the core goes away.
//
// A write stores what changed since the last one (protocol/seen_set_changes.h)
// and the whole record only now and then: at stop, at the first write of a
// life that restored none, and once the changes since the whole record add
// up to its size or number 64, so that a message costs about what it changed
// and a store's checkpoint finds few change records to write out.
//
// One per core; used under the handle's inner lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "persistence/persist_context.h"
#include "persistence/single_value_records.h"
#include "protocol_api/ports/reliability.h"

namespace kestrane::protocol {

class SeenSet {
 public:
  SeenSet(base::Env& env, std::unique_ptr<DuplicateFilter> filter);
  SeenSet(const SeenSet&) = delete;
  SeenSet& operator=(const SeenSet&) = delete;

  DuplicateFilter& filter() { return *filter_; }
  const DuplicateFilter& filter() const { return *filter_; }
  DedupStats stats() const { return filter_->stats(); }

  // A received id, recorded (counted as a change when new).
  void record_inbound(std::string_view id);
  // Takes a received id back, so the next copy is looked at again; true when it was there.
  bool forget(std::string_view id);

  // Changes not yet written; raised, saturating, where the set changes.
  void note_change();
  std::uint32_t changes() const { return changes_; }

  // Writes what changed (or the whole set); false without a store or when
  // the write failed. Only the handle's deduplicator exports its ids; in
  // Bloom mode, or with a stand-in, the record is written empty.
  bool persist(const persistence::PersistContext& ctx);
  // Writes it when due; true when it was written (the changes start over).
  bool persist_if_due(const persistence::PersistContext& ctx);
  // Writes the whole set when anything changed (stop); the changes start
  // over on success. True when what is stored is the set as it stands
  // (nothing changed, or written now).
  bool persist_if_changed(const persistence::PersistContext& ctx);
  // The stored set back into the filter, within the counter's share of
  // deletions for an unusable record.
  void restore(const persistence::PersistContext& ctx, std::uint64_t& pool);

 private:
  bool write(const persistence::PersistContext& ctx, bool whole);
  bool write_whole(const persistence::PersistContext& ctx, std::vector<persistence::DedupSeenEntry> entries);
  // The set as written, by a keyed hash of each id: what a write leaves out.
  void note_written(const std::vector<persistence::DedupSeenEntry>& entries);
  std::uint64_t key_of(std::string_view id) const;

  base::Env& env_;
  std::unique_ptr<DuplicateFilter> filter_;
  std::uint32_t changes_ = 0;
  std::uint64_t persisted_at_ns_ = 0;
  std::uint64_t hash_key_[2] = {0, 0};
  std::unordered_map<std::uint64_t, std::uint64_t> written_;  // id's hash -> seen_at_ms
  // Forgotten since the last write: a restore must not bring them back.
  std::vector<std::string> forgotten_;
  // The whole record last written or restored (empty: none this life), and
  // the change records after it.
  std::string base_;
  std::vector<std::string> change_keys_;
  std::uint64_t next_change_ = 0;
  std::size_t whole_bytes_ = 0;
  std::size_t change_bytes_ = 0;
};

}  // namespace kestrane::protocol
