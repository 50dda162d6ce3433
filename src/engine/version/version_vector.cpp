/*
 * Keeps each peer's exclusive counter end in two forms: a plain hash map, and flat shared entries
 * that are copied before a write. Merging only raises ends, while set and insert overwrite them.
 * Comparisons and differences read a stored value below 1 as an absent peer, yet encoding and the
 * conversions between the two forms carry such entries over. Order matters as well as content,
 * because encoding follows the map's iteration order and the persistent form lays its entries out
 * in the order of its index map.
 */
#include "engine/version/version_vector.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/varint.h"

namespace vorn {

namespace {

constexpr Counter kCounterMax = std::numeric_limits<Counter>::max();
// Bounds what a decoded count alone can make the map reserve; a longer vector still decodes, with
// the map growing as entries arrive.
constexpr std::size_t kMaxVvReserve = 65'536;

Counter clamp0(Counter c) { return c < 0 ? 0 : c; }

}  // namespace

VersionVector& VersionVector::operator=(const VersionVector& other) {
  if (this == &other) return *this;
  // Equal sizes keep `from` from running past its end below. Matching bucket counts only hint at
  // the same layout, so the peers are still compared node by node.
  if (map_.size() == other.map_.size() && map_.bucket_count() == other.map_.bucket_count()) {
    auto from = other.map_.begin();
    for (auto to = map_.begin(); to != map_.end(); ++to, ++from) {
      // Another peer or order: what was written so far is copied over.
      if (to->first != from->first) {
        map_ = other.map_;
        return *this;
      }
      to->second = from->second;
    }
    return *this;
  }
  map_ = other.map_;
  return *this;
}

std::optional<ID> VersionVector::get_last(PeerID peer) const {
  Counter c = get(peer);
  if (c <= 0) return std::nullopt;
  // The end is exclusive, so an end of 5 gives counter 4 and an end of 1 gives counter 0.
  return ID{peer, c - 1};
}

void VersionVector::merge(const VersionVector& other) {
  for (const auto& [peer, c] : other.map_) {
    if (c < 1) continue;
    // A peer held in a small vector is found by the walk; only a new one
    // is hashed, and goes in where it did before.
    if (Counter* held = walk_to(peer)) {
      if (*held < c) *held = c;
      continue;
    }
    // walk_to also returns null for a vector too large to walk, so the peer may be here already.
    // try_emplace then leaves its end alone and the next line raises it if needed.
    auto [it, inserted] = map_.try_emplace(peer, c);
    if (!inserted && it->second < c) it->second = c;
  }
}

void VersionVector::extend_to_include_vv(const PersistentVersionVector& other) {
  other.for_each([&](PeerID peer, Counter c) {
    if (c < 1) return;
    auto [it, inserted] = map_.try_emplace(peer, c);
    if (!inserted && it->second < c) it->second = c;
  });
}

void VersionVector::extend_to_include_last_id(ID id) {
  if (id.counter < 0) return;
  // The end is one past the id, so counter 7 gives end 8. At the maximum, adding one would
  // overflow, so the end stays there.
  Counter end = id.counter == kCounterMax ? kCounterMax : id.counter + 1;
  extend_to_include_end_id(ID{id.peer, end});
}

Counter VersionVector::get_by_search(PeerID peer) const {
  auto it = map_.find(peer);
  return it == map_.end() ? 0 : it->second;
}

void VersionVector::set_by_search(PeerID peer, Counter end) { map_[peer] = end; }

void VersionVector::extend_by_search(ID end) {
  auto [it, inserted] = map_.try_emplace(end.peer, end.counter);
  if (!inserted && it->second < end.counter) it->second = end.counter;
}

// Gathers evidence in both directions before deciding. {A:3, B:1} against {A:2, C:4} sets greater
// through A and less through C, so the two are incomparable.
VersionOrder VersionVector::partial_cmp(const VersionVector& other) const {
  bool greater = false, less = false;
  for (const auto& [peer, c] : map_) {
    Counter a = clamp0(c), b = clamp0(other.get(peer));
    if (a > b) greater = true;
    if (a < b) less = true;
  }
  for (const auto& [peer, c] : other.map_) {
    // Peers held on both sides were settled in the first loop; those left count as 0 on this side.
    if (map_.count(peer)) continue;
    if (clamp0(c) > 0) less = true;
  }
  if (greater && less) return VersionOrder::Incomparable;
  if (greater) return VersionOrder::Greater;
  if (less) return VersionOrder::Less;
  return VersionOrder::Equal;
}

// Walks only other's entries, since a peer that other lacks cannot make this version fall short.
bool VersionVector::ge(const VersionVector& other) const {
  for (const auto& [peer, c] : other.map_)
    if (c > 0 && get(peer) < c) return false;
  return true;
}

std::vector<IdSpan> VersionVector::sub_iter(const VersionVector& other) const {
  std::vector<IdSpan> out;
  for (const auto& [peer, c] : map_) {
    Counter a = clamp0(c), b = clamp0(other.get(peer));
    // With 7 here and 4 there the span is 4 to 7, covering counters 4, 5 and 6. A peer missing
    // from other starts at 0.
    if (a > b) out.push_back(IdSpan{peer, CounterRange{b, a}});
  }
  return out;
}

VersionVectorDiff VersionVector::diff(const VersionVector& other) const {
  VersionVectorDiff d;
  for (const auto& [peer, c] : map_) {
    Counter a = clamp0(c);
    auto it = other.map_.find(peer);
    if (it != other.map_.end()) {
      Counter b = clamp0(it->second);
      if (a > b) d.self_ahead[peer] = {b, a};
      // The span runs from the lower end to the higher: 2 here and 5 there puts {2, 5} in
      // other_ahead. Equal ends leave no span on either side.
      if (b > a) d.other_ahead[peer] = {a, b};
    } else if (c >= 1) {
      d.self_ahead[peer] = {0, a};
    }
  }
  for (const auto& [peer, b] : other.map_)
    if (b >= 1 && !map_.count(peer)) d.other_ahead[peer] = {0, b};
  return d;
}

VersionVector VersionVector::from_persistent(const PersistentVersionVector& p) {
  VersionVector vv;
  vv.map_.reserve(p.size());
  p.for_each([&](PeerID peer, Counter c) { vv.map_[peer] = c; });
  return vv;
}

// Two equal vectors whose maps iterate differently encode to different bytes, so the output is no
// canonical form to compare or hash.
kestrane::base::Bytes VersionVector::encode() const {
  kestrane::base::Bytes out;
  kestrane::base::write_uvarint(out, map_.size());
  for (const auto& [peer, c] : map_) {
    kestrane::base::write_uvarint(out, peer);
    kestrane::base::write_svarint(out, c);
  }
  return out;
}

std::expected<VersionVector, VornError> VersionVector::decode(kestrane::base::ByteView bytes) {
  auto failed = [] { return std::unexpected(VornError(VornError::DecodeVersionVectorError{})); };
  std::size_t pos = 0;
  auto count = kestrane::base::read_uvarint(bytes, pos, 64);
  if (!count) return failed();
  VersionVector vv;
  vv.map_.reserve(std::min<std::uint64_t>(*count, kMaxVvReserve));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto peer = kestrane::base::read_uvarint(bytes, pos, 64);
    if (!peer) return failed();
    auto zz = kestrane::base::read_uvarint(bytes, pos, 32);
    if (!zz) return failed();
    // The zigzag value is read unsigned and folded back here: raw 4 becomes 2 and raw 3 becomes
    // -2. If a peer occurs twice, its later entry wins.
    vv.map_[*peer] = static_cast<Counter>(kestrane::base::zigzag_decode(*zz));
  }
  return vv;
}

bool operator==(const VersionVector& a, const VersionVector& b) {
  // Inclusion both ways means equal ends for every peer with something included, so {A:0} equals
  // an empty vector.
  return a.same_in_order(b) || (a.ge(b) && b.ge(a));
}

PersistentVersionVector PersistentVersionVector::from_vv(const VersionVector& vv) {
  PersistentVersionVector p;
  for (const auto& [peer, c] : vv) p.insert(peer, c);
  return p;
}

PersistentVersionVector::Rep& PersistentVersionVector::mutate() {
  if (!rep_) {
    rep_ = std::make_shared<Rep>();
    rep_->index = std::make_shared<PeerCounterMap>();
  } else if (rep_.use_count() > 1) {
    // Copies the entries but only the pointer to the index, which stays shared with the old
    // holder. A caller that changes the index must therefore unshare it separately, as add_peer
    // does.
    rep_ = std::make_shared<Rep>(*rep_);
  }
  return *rep_;
}

void PersistentVersionVector::insert(PeerID peer, Counter end) {
  if (const Entry* e = find(peer)) {
    // Kept as an offset because mutate may replace rep_, leaving `e` in the block other holders
    // still use. The copy has the same order, so the offset fits it.
    const auto at = e - rep_->entries();
    mutate().entries()[at].end = end;
    return;
  }
  add_peer(peer, end);
}

// The map is copied when shared (a copy keeps its order and buckets) and
// the peer inserted as into the map of ends itself; the entries are then
// laid out again in the map's new order.
void PersistentVersionVector::add_peer(PeerID peer, Counter end) {
  Rep& rep = mutate();
  if (rep.index.use_count() > 1) rep.index = std::make_shared<PeerCounterMap>(*rep.index);
  PeerCounterMap& index = *rep.index;
  // Existing indexes run from 0 to size - 1, so the old size marks the new peer during the walk.
  // If C joins [A, B] it gets 2; should the map now iterate C, A, B, the entries become [C, A, B]
  // and the indexes 0, 1, 2.
  const auto was = static_cast<Counter>(rep.size);
  index[peer] = was;
  std::vector<Entry> laid;
  laid.reserve(index.size());
  // entries() chooses its storage by size, so size must keep its old value until every old entry
  // has been copied.
  const Entry* old = rep.entries();
  for (auto& [p, at] : index) {
    laid.push_back(at == was ? Entry{peer, end} : old[static_cast<std::size_t>(at)]);
    at = static_cast<Counter>(laid.size() - 1);
  }
  rep.size = static_cast<std::uint32_t>(laid.size());
  if (rep.size > kHeld) {
    // The fifth peer moves all entries into `more`, not just the one that overflows; `held` is no
    // longer read from then on.
    rep.more = std::move(laid);
  } else {
    std::copy(laid.begin(), laid.end(), rep.held.begin());
  }
}

void PersistentVersionVector::extend_to_include_vv(const PersistentVersionVector& other) {
  // One look-up per entry: an end already as far is left, and only a write
  // copies shared entries.
  other.for_each([&](PeerID peer, Counter c) {
    if (c < 1) return;
    if (const Entry* e = find(peer)) {
      if (std::max<Counter>(e->end, 0) >= c) return;
      const auto at = e - rep_->entries();
      mutate().entries()[at].end = c;
      return;
    }
    add_peer(peer, c);
  });
}

void debug_fmt(DebugFmt& f, const VersionVector& vv) {
  // Sorted by peer first, so the printed text does not depend on hash order.
  std::map<PeerID, Counter> entries(vv.begin(), vv.end());
  f.tuple("VersionVector").field(entries).finish();
}

}  // namespace vorn
