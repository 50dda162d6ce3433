/*
 * Cuts changes by counter and walks their ops. slice does the cutting: cut_front_before and
 * collect_changes_after turn a counter into an offset from id.counter and hand it over. The
 * lookups rely on ops being in counter order without gaps. RichOpIter leaves the change as it is
 * and reports each overlapping op with offsets into it.
 */
#include "engine/change/change.h"

#include <algorithm>
#include <limits>
#include <span>

#include "engine/common/fault.h"

namespace vorn {

namespace {

// Sums in 64 bits and clamps, so a start of 2147483640 plus 10 gives 2147483647 instead of
// overflowing the counter.
Counter sat_add(Counter a, std::int64_t b) {
  std::int64_t s = static_cast<std::int64_t>(a) + b;
  if (s > std::numeric_limits<Counter>::max()) return std::numeric_limits<Counter>::max();
  if (s < std::numeric_limits<Counter>::min()) return std::numeric_limits<Counter>::min();
  return static_cast<Counter>(s);
}

}  // namespace

void Change::length_fault() { fault("change length does not fit a counter"); }

std::optional<std::size_t> Change::op_index_containing(Counter c) const {
  if (ops.empty() || c < ops[0].counter || c >= ctr_end()) return std::nullopt;
  auto items = ops.items();
  if (items.size() == 1) return 0;
  // upper_bound finds the first op starting after c, so the one before it covers c. With ops
  // starting at 10, 15 and 20, c = 17 gives index 2 and the result 1. The range check above keeps
  // the subtraction from going below 0.
  auto it = std::upper_bound(items.begin(), items.end(), c, [](Counter x, const Op& op) { return x < op.counter; });
  return static_cast<std::size_t>(it - items.begin()) - 1;
}

Change Change::slice(std::size_t from, std::size_t to) const {
  std::size_t len = atom_len();
  if (from >= to || to > len) fault("change slice out of range");
  Counter f = sat_add(id.counter, static_cast<std::int64_t>(from));
  Counter e = sat_add(id.counter, static_cast<std::int64_t>(to));
  auto items = ops.items();
  std::size_t i = 0;
  // With fewer than 8 ops the loop below skips the leading ones itself; the binary search only
  // saves those steps.
  if (items.size() >= 8) {
    i = static_cast<std::size_t>(std::partition_point(items.begin(), items.end(),
                                                      [&](const Op& op) { return op.ctr_end() <= f; }) -
                                 items.begin());
  }
  Change out;
  for (; i < items.size() && items[i].counter < e; ++i) {
    const Op& op = items[i];
    if (op.ctr_end() <= f) continue;
    // Offsets are relative to the op: for an op at 10 of length 5 and a range 12 to 20, ls is 2
    // and le is min(10, 5) = 5.
    std::size_t ls = f > op.counter ? static_cast<std::size_t>(f - op.counter) : 0;
    std::size_t le = std::min<std::size_t>(static_cast<std::size_t>(e - op.counter), op.atom_len());
    if (ls >= le) fault("empty op piece in a change slice");
    out.ops.push(op.slice(ls, le));
  }
  // Catches ops that do not reach both ends of the range, which would leave the new id and length
  // disagreeing with the ops.
  if (out.ops.empty() || out.ops[0].counter != f || out.ops[out.ops.size() - 1].ctr_end() != e)
    fault("change slice pieces do not cover the range");
  out.deps = from == 0 ? deps : Frontiers(ID{id.peer, f - 1});
  out.id = {id.peer, f};
  out.lamport = static_cast<Lamport>(std::min<std::int64_t>(static_cast<std::int64_t>(lamport) + from,
                                                            std::numeric_limits<Counter>::max()));
  out.timestamp = timestamp;
  out.commit_msg = commit_msg;
  return out;
}

bool same_commit_msg(const std::shared_ptr<const std::string>& a, const std::shared_ptr<const std::string>& b) {
  // No message and an empty message are different: two nulls match, a null and a string do not.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool Change::can_merge_right(const Change& next, std::int64_t merge_interval) const {
  if (static_cast<std::int64_t>(next.id.counter) != static_cast<std::int64_t>(id.counter) + static_cast<std::int64_t>(atom_len())) return false;
  return can_merge_adjacent(next, merge_interval);
}

std::size_t Change::estimate_storage_size() const {
  std::size_t n = deps_estimate();
  for (const Op& op : ops.items()) n += op.estimate_storage_size();
  return n;
}

// The change must start before t, or the subtraction turns into a huge offset and slice faults.
// For counters 10 to 20 and t = 13 it keeps slice(3, 10). On false the change is left uncut, and
// the caller has to drop it.
bool cut_front_before(Change& change, Counter t) {
  if (change.ctr_end() > t) {
    change = change.slice(static_cast<std::size_t>(t - change.id.counter), change.atom_len());
    return true;
  }
  return false;
}

// The vector's counter for the peer is the first one not included: a change starting there or
// later is copied whole, one that straddles it is cut, and one ending at or before it adds
// nothing.
void collect_changes_after(const VersionVector& vv, const Change& change, std::vector<Change>& out) {
  Counter t = vv.get(change.id.peer);
  if (change.id.counter >= t) {
    out.push_back(change);
  } else if (change.ctr_end() > t) {
    out.push_back(change.slice(static_cast<std::size_t>(t - change.id.counter), change.atom_len()));
  }
}

ChangeMeta ChangeMeta::from_change(const Change& c) {
  return {c.lamport, c.id, c.timestamp, c.commit_msg, c.deps, c.atom_len()};
}

std::optional<RichOp> RichOpIter::next() {
  auto items = change_->ops.items();
  while (op_index_ < items.size()) {
    const Op& op = items[op_index_++];
    auto len = static_cast<std::int64_t>(op.atom_len());
    // Clamping gives an op outside the range equal ends, both 0 or both len, so it is skipped. An
    // op at 10 of length 5 with s = 12 and e = 20 gives 2 and 5.
    std::int64_t start = std::clamp<std::int64_t>(static_cast<std::int64_t>(s_) - op.counter, 0, len);
    std::int64_t end = std::clamp<std::int64_t>(static_cast<std::int64_t>(e_) - op.counter, 0, len);
    if (start == end) continue;
    // This is the lamport of the op's first atom, not of the cut; a reader adds start to get the
    // latter.
    Lamport lp = change_->lamport + static_cast<Lamport>(op.counter - change_->id.counter);
    return RichOp{op, change_->id.peer, lp, change_->timestamp, static_cast<std::size_t>(start),
                  static_cast<std::size_t>(end)};
  }
  return std::nullopt;
}

}  // namespace vorn
