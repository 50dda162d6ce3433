#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "engine/common/debug.h"
#include "engine/common/error.h"
#include "engine/common/hash.h"
#include "engine/common/id.h"

namespace vorn {

struct PeerHash {
  std::size_t operator()(PeerID p) const { return hash_mix(p); }
};
using PeerCounterMap = std::unordered_map<PeerID, Counter, PeerHash>;

// A half-open run of counters.
struct CounterSpan {
  Counter start = 0;
  Counter end = 0;
  friend bool operator==(const CounterSpan&, const CounterSpan&) = default;
};

// The partial order of two versions; callers test "before or beside" as a
// value above 0xFD and inclusion as a value below 0xFE.
enum class VersionOrder : std::uint8_t { Equal = 0, Greater = 1, Incomparable = 0xFE, Less = 0xFF };

struct VersionVectorDiff {
  std::unordered_map<PeerID, CounterSpan, PeerHash> self_ahead;
  std::unordered_map<PeerID, CounterSpan, PeerHash> other_ahead;
};

class PersistentVersionVector;

// For every peer the exclusive end of its included counters. A stored value
// below 1 carries no information: it compares and merges like an absent peer.
class VersionVector {
 public:
  VersionVector() = default;
  VersionVector(const VersionVector&) = default;
  VersionVector(VersionVector&&) noexcept = default;
  VersionVector& operator=(VersionVector&&) noexcept = default;
  // A version saved over the one it replaces most often holds the same
  // peers in the same order, only further on: with the same bucket count
  // too, the ends are overwritten in place, which leaves the map exactly as
  // a full copy would (order, buckets, growth), with no node rebuilt.
  VersionVector& operator=(const VersionVector& other);

  // A handful of peers is found sooner by walking the nodes than by hashing
  // and dividing for a bucket; the walk only reads, so no order changes.
  // The search is out of line, so that callers inline the walk.
  Counter get(PeerID peer) const {
    if (map_.size() > kWalkedPeers) return get_by_search(peer);
    for (const auto& [p, c] : map_)
      if (p == peer) return c;
    return 0;
  }
  // Overwrites. A peer already held in a small vector is found by the walk;
  // a new one goes in as before, so the entries' order is the same.
  void set(PeerID peer, Counter end) {
    if (Counter* c = walk_to(peer)) {
      *c = end;
      return;
    }
    set_by_search(peer, end);
  }
  void erase(PeerID peer) { map_.erase(peer); }
  void merge(const VersionVector& other);
  void extend_to_include_vv(const PersistentVersionVector& other);
  void extend_to_include_last_id(ID id);
  // self[peer] = max(self[peer], end) for an exclusive end. A peer held in
  // a small vector is found by the walk, in place.
  void extend_to_include_end_id(ID end) {
    if (Counter* c = walk_to(end.peer)) {
      if (*c < end.counter) *c = end.counter;
      return;
    }
    extend_by_search(end);
  }
  // The peer's end moved from `from` on to `to` when it is `from` (then at
  // least `to`, as extend_to_include_end_id leaves it); false, nothing
  // changed, when it is not. One look-up for the check and the write.
  bool advance(PeerID peer, Counter from, Counter to) {
    if (Counter* c = walk_to(peer)) {
      if (*c != from) return false;
      if (*c < to) *c = to;
      return true;
    }
    if (get(peer) != from) return false;
    extend_by_search(ID{peer, to});
    return true;
  }
  // The stored end of a peer held in a small vector, for a caller that
  // reads it and raises it later: one walk for both. None when the vector
  // is larger or lacks the peer. It stays valid until the peer is erased.
  Counter* held_end(PeerID peer) { return walk_to(peer); }
  bool includes_id(ID id) const { return id.counter < get(id.peer); }
  // The last included id of a peer, none when nothing is included.
  std::optional<ID> get_last(PeerID peer) const;

  VersionOrder partial_cmp(const VersionVector& other) const;
  // partial_cmp is Equal or Greater: nothing of other is missing here.
  bool ge(const VersionVector& other) const;
  // The spans self has beyond other, one per peer.
  std::vector<IdSpan> sub_iter(const VersionVector& other) const;
  VersionVectorDiff diff(const VersionVector& other) const;

  static VersionVector from_persistent(const PersistentVersionVector& p);

  // LEB128 count, then per entry (iteration order) LEB128 peer and zigzag
  // LEB128 counter.
  kestrane::base::Bytes encode() const;
  static std::expected<VersionVector, VornError> decode(kestrane::base::ByteView bytes);

  const PeerCounterMap& map() const { return map_; }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }

  // Whether the two hold the same entries in the same order, which makes
  // them equal: a version compared with a copy of itself is mostly found so,
  // with no look-ups. False says nothing.
  bool same_in_order(const VersionVector& other) const {
    if (size() != other.size()) return false;
    for (auto x = begin(), y = other.begin(); x != end(); ++x, ++y)
      if (!(*x == *y)) return false;
    return true;
  }
  // Tries same_in_order first.
  friend bool operator==(const VersionVector& a, const VersionVector& b);

 private:
  static constexpr std::size_t kWalkedPeers = 6;
  // get, set and extend_to_include_end_id past the walk.
  Counter get_by_search(PeerID peer) const;
  void set_by_search(PeerID peer, Counter end);
  void extend_by_search(ID end);
  // The stored end of a peer in a small vector; none when the vector is
  // larger or lacks the peer.
  Counter* walk_to(PeerID peer) {
    if (map_.size() <= kWalkedPeers)
      for (auto& [p, c] : map_)
        if (p == peer) return &c;
    return nullptr;
  }
  PeerCounterMap map_;
};

// The same mapping with constant-time copies: the entries are shared and
// copied before a write when another holder exists. Holds exactly what was
// put in.
//
// The entries are held flat, in the order a hash map built by the same
// inserts iterates them, beside that map: it maps each peer to its entry
// and fixes where a new peer goes. A DAG node's version is its parent's
// with ends moved on, so a copy that only moves ends shares the map and
// copies a few entries in one allocation; only a new peer copies the map.
class PersistentVersionVector {
 public:
  PersistentVersionVector() = default;
  static PersistentVersionVector from_vv(const VersionVector& vv);

  Counter get(PeerID peer) const {
    const Entry* e = find(peer);
    return e ? e->end : 0;
  }
  void insert(PeerID peer, Counter end);
  void extend_to_include_vv(const PersistentVersionVector& other);
  std::size_t size() const { return rep_ ? rep_->size : 0; }
  bool empty() const { return size() == 0; }
  template <class F>
  void for_each(F&& f) const {
    if (!rep_) return;
    const Entry* e = rep_->entries();
    for (std::uint32_t i = 0; i < rep_->size; ++i) f(e[i].peer, e[i].end);
  }
  bool shares_with(const PersistentVersionVector& o) const { return rep_ && rep_ == o.rep_; }

 private:
  struct Entry {
    PeerID peer = 0;
    Counter end = 0;
  };
  static constexpr std::uint32_t kHeld = 4;
  struct Rep {
    // Peer to its entry's index; the order and buckets are those of the
    // map the same inserts would have built.
    std::shared_ptr<PeerCounterMap> index;
    std::uint32_t size = 0;
    std::array<Entry, kHeld> held{};
    std::vector<Entry> more;  // all the entries, past kHeld of them
    Entry* entries() { return size > kHeld ? more.data() : held.data(); }
    const Entry* entries() const { return size > kHeld ? more.data() : held.data(); }
  };

  const Entry* find(PeerID peer) const {
    if (!rep_) return nullptr;
    if (rep_->size <= kHeld) {
      for (std::uint32_t i = 0; i < rep_->size; ++i)
        if (rep_->held[i].peer == peer) return &rep_->held[i];
      return nullptr;
    }
    auto it = rep_->index->find(peer);
    return it == rep_->index->end() ? nullptr : &rep_->more[static_cast<std::size_t>(it->second)];
  }
  // The entries, unshared, for a write.
  Rep& mutate();
  void add_peer(PeerID peer, Counter end);
  std::shared_ptr<Rep> rep_;
};

void debug_fmt(DebugFmt& f, const VersionVector& vv);

}  // namespace vorn
