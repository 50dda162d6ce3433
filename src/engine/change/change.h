#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/id.h"
#include "engine/op/op.h"
#include "engine/rle/rle_vec.h"
#include "engine/version/frontiers.h"
#include "engine/version/version_vector.h"

namespace vorn {

// A run of consecutive ops of one peer, committed together. Op atom i has
// counter id.counter + i and lamport lamport + i.
struct Change {
  // Every member starts itself: a value-initialised change, as a decoder
  // appends, is not zeroed first.
  Change() {}

  RleVec<Op> ops;
  Frontiers deps;
  ID id;
  Lamport lamport = 0;
  std::int64_t timestamp = 0;  // seconds
  std::shared_ptr<const std::string> commit_msg;

  // Counters covered; 0 without ops. A length outside i32 is a fault.
  // Inline: an import and a walk ask it of every change they take.
  std::size_t atom_len() const {
    // One look at where the ops are held.
    const std::span<const Op> items = ops.items();
    if (items.empty()) return 0;
    const Op& last = items.back();
    const std::int64_t len = static_cast<std::int64_t>(last.counter) + static_cast<std::int64_t>(last.atom_len()) -
                             static_cast<std::int64_t>(items.front().counter);
    if (len < 0 || len > std::numeric_limits<Counter>::max()) length_fault();
    return static_cast<std::size_t>(len);
  }
  Counter ctr_end() const { return id.counter + static_cast<Counter>(atom_len()); }
  ID id_end() const { return {id.peer, ctr_end()}; }
  // The last id; the counter saturates.
  ID id_last() const { return id_last_for(atom_len()); }
  // The same for a length already known: atom_len() walks to the last op.
  ID id_last_for(std::size_t len) const {
    const std::int64_t last = static_cast<std::int64_t>(id.counter) + static_cast<std::int64_t>(len) - 1;
    return {id.peer, static_cast<Counter>(std::clamp<std::int64_t>(last, std::numeric_limits<Counter>::min(),
                                                                   std::numeric_limits<Counter>::max()))};
  }
  Lamport lamport_end() const { return lamport + static_cast<Lamport>(atom_len()); }
  Lamport lamport_last() const { return lamport_end() - 1; }
  PeerID peer() const { return id.peer; }

  // Counters id.counter + from .. id.counter + to; from > 0 depends on the
  // change's own previous id.
  Change slice(std::size_t from, std::size_t to) const;
  bool can_merge_right(const Change& next, std::int64_t merge_interval) const;
  // The same for a next change known to start at this one's end, as a
  // change that continues a block's last change does. Inline: an import
  // asks it of every change it appends.
  bool can_merge_adjacent(const Change& next, std::int64_t merge_interval) const;
  // The index of the op covering the counter (the last op starting at or
  // before it); none below the first op or at and past the change's end.
  std::optional<std::size_t> op_index_containing(Counter c) const;
  // The estimated encoded size: ops plus 4 bytes per dependency (at least 4).
  std::size_t estimate_storage_size() const;
  std::size_t deps_estimate() const { return deps.is_many() ? 4 * deps.size() : 4; }

 private:
  [[noreturn]] static void length_fault();
};

bool same_commit_msg(const std::shared_ptr<const std::string>& a, const std::shared_ptr<const std::string>& b);

inline bool Change::can_merge_adjacent(const Change& next, std::int64_t merge_interval) const {
  if (next.id.peer != id.peer) return false;
  auto dep = next.deps.as_single();
  if (!dep || dep->peer != id.peer) return false;
  // Saturating: an overflow never makes a gap look small.
  std::int64_t gap;
  if (__builtin_sub_overflow(next.timestamp, timestamp, &gap)) return false;
  if (gap > merge_interval) return false;
  // Most changes carry no message: no call to compare none with none.
  return (!commit_msg && !next.commit_msg) || same_commit_msg(commit_msg, next.commit_msg);
}

// trim_front for a change that starts before t.
bool cut_front_before(Change& change, Counter t);
// Keeps the part at or after counter t; false when nothing is left. A
// change that starts there, as most do, is left as it is.
inline bool trim_front(Change& change, Counter t) { return change.id.counter >= t || cut_front_before(change, t); }
// Appends the part of the change the version vector does not include.
void collect_changes_after(const VersionVector& vv, const Change& change, std::vector<Change>& out);

struct ChangeMeta {
  Lamport lamport = 0;
  ID id;
  std::int64_t timestamp = 0;
  std::shared_ptr<const std::string> commit_msg;
  Frontiers deps;
  std::size_t len = 0;
  static ChangeMeta from_change(const Change& c);
};

// One op as the diff calculation sees it: cut to [start, end) of the op.
struct RichOp {
  Op op;
  PeerID peer = 0;
  Lamport lamport = 0;
  std::int64_t timestamp = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The ops of one change that overlap counters [s, e).
class RichOpIter {
 public:
  RichOpIter(const Change& change, Counter s, Counter e) : change_(&change), s_(s), e_(e) {}
  std::optional<RichOp> next();

 private:
  const Change* change_;
  std::size_t op_index_ = 0;
  Counter s_, e_;
};

}  // namespace vorn
