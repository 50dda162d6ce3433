#pragma once

// The ids this device has seen, received or sent (the deduplicator), and
// the cadence of writing them: a change is counted where the set changes,
// and the set is written once 32 changes gathered or 5 s after the last
// write, at stop, and when the core goes away.
//
// One per core; used under the handle's inner lock.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/env.h"
#include "persistence/persist_context.h"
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

  // Writes the set; false without a store or when the write failed. Only the
  // handle's deduplicator exports its ids; in Bloom mode, or with a
  // stand-in, the record is written empty.
  bool persist(const persistence::PersistContext& ctx);
  // Writes it when due; true when it was written (the changes start over).
  bool persist_if_due(const persistence::PersistContext& ctx);
  // Writes it when anything changed (stop); the changes start over on success.
  void persist_if_changed(const persistence::PersistContext& ctx);
  // The stored set back into the filter, within the counter's share of
  // deletions for an unusable record.
  void restore(const persistence::PersistContext& ctx, std::uint64_t& pool);

 private:
  base::Env& env_;
  std::unique_ptr<DuplicateFilter> filter_;
  std::uint32_t changes_ = 0;
  std::uint64_t persisted_at_ns_ = 0;
};

}  // namespace kestrane::protocol
