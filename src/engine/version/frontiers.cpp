/*
 * Keeps the head ids of a version, one per peer, as nothing, a single id, an inline pair or a
 * shared map. Pushing moves up through these forms as peers are added; removal drops to the single
 * form once one id is left, but a map reduced to two stays a map. Equality therefore has to
 * compare contents across forms. Any write to a map held by others must copy it first, or it would
 * change their heads too.
 */
#include "engine/version/frontiers.h"

#include <algorithm>

#include "base/varint.h"

namespace vorn {

namespace {
constexpr std::size_t kMaxReserve = 65'536;
}

Frontiers Frontiers::from_ids(std::span<const ID> ids) {
  Frontiers f;
  for (const ID& id : ids) f.push(id);
  return f;
}

std::size_t Frontiers::size() const {
  if (empty()) return 0;
  if (is_single()) return 1;
  if (std::holds_alternative<TwoHeads>(v_)) return 2;
  return std::get<2>(v_)->size();
}

std::optional<Counter> Frontiers::get(PeerID peer) const {
  if (const auto* one = std::get_if<ID>(&v_)) {
    if (one->peer == peer) return one->counter;
    return std::nullopt;
  }
  if (const auto* two = std::get_if<TwoHeads>(&v_)) {
    for (int i = 0; i < 2; ++i)
      if (two->peer[i] == peer) return two->counter[i];
    return std::nullopt;
  }
  if (const auto* many = std::get_if<2>(&v_)) {
    auto it = (*many)->find(peer);
    if (it != (*many)->end()) return it->second;
  }
  return std::nullopt;
}

bool Frontiers::contains(ID id) const {
  auto c = get(id.peer);
  // The counter must match exactly: an older op of a peer that is a head is not contained.
  return c && *c == id.counter;
}

void Frontiers::push(ID id) {
  if (empty()) {
    v_ = id;
    return;
  }
  if (auto* one = std::get_if<ID>(&v_)) {
    if (one->peer == id.peer) {
      one->counter = std::max(one->counter, id.counter);
      return;
    }
    // The newer peer goes first, as TwoHeads requires. The pair is complete before the assignment
    // replaces the id that `one` points to.
    v_ = TwoHeads{{id.peer, one->peer}, {id.counter, one->counter}};
    return;
  }
  if (auto* two = std::get_if<TwoHeads>(&v_)) {
    for (int i = 0; i < 2; ++i)
      if (two->peer[i] == id.peer) {
        two->counter[i] = std::max(two->counter[i], id.counter);
        return;
      }
    // The map those two pushes built, then the third peer as it went in.
    auto map = std::make_shared<PeerCounterMap>();
    // Index 1 is the older peer, so it is inserted first.
    map->emplace(two->peer[1], two->counter[1]);
    map->emplace(two->peer[0], two->counter[0]);
    map->emplace(id.peer, id.counter);
    v_ = std::move(map);
    return;
  }
  auto& map = std::get<2>(v_);
  auto it = map->find(id.peer);
  // Tested before the copy below, so a push that changes nothing leaves a shared map shared.
  if (it != map->end() && it->second >= id.counter) return;
  // After this copy `it` still points into the old map, so the write looks the peer up again.
  if (map.use_count() > 1) map = std::make_shared<PeerCounterMap>(*map);
  (*map)[id.peer] = id.counter;
}

void Frontiers::remove(ID id) {
  if (auto* one = std::get_if<ID>(&v_)) {
    if (*one == id) v_ = std::monostate{};
    return;
  }
  if (const auto* two = std::get_if<TwoHeads>(&v_)) {
    for (int i = 0; i < 2; ++i)
      if (two->head(i) == id) {
        v_ = two->head(1 - i);
        return;
      }
    return;
  }
  auto* many = std::get_if<2>(&v_);
  if (!many) return;
  auto it = (*many)->find(id.peer);
  if (it == (*many)->end() || it->second != id.counter) return;
  if ((*many)->size() == 2) {
    // One id is left: no copy of a shared map only to empty it.
    for (const auto& [p, c] : **many)
      if (p != id.peer) {
        // This may free the map being iterated, so the loop must return at once and not touch p or
        // c again.
        v_ = ID{p, c};
        return;
      }
  }
  if (many->use_count() > 1) *many = std::make_shared<PeerCounterMap>(**many);
  (*many)->erase(id.peer);
  if ((*many)->size() == 1) {
    auto [p, c] = *(*many)->begin();
    v_ = ID{p, c};
  } else if ((*many)->empty()) {
    v_ = std::monostate{};
  }
}

void Frontiers::update_beyond_common(ID last_id, const Frontiers& deps) {
  // Above 8 heads the comparison is skipped. Equal sets still end as the single last id, because
  // the removals empty this one before the push.
  if (size() <= 8 && *this == deps) {
    v_ = last_id;
    return;
  }
  // If both share one map, remove detaches this side before changing it, so the loop's map stays
  // intact. With heads {A5, B3, C1}, deps {A5, B3} and last id A6, C1 remains and the result is
  // {A6, C1}.
  deps.for_each([&](ID d) { remove(d); });
  push(last_id);
}

std::vector<ID> Frontiers::ids() const {
  std::vector<ID> out;
  out.reserve(size());
  for_each([&](ID id) { out.push_back(id); });
  return out;
}

std::vector<ID> Frontiers::sorted_ids() const {
  std::vector<ID> out = ids();
  std::stable_sort(out.begin(), out.end());
  return out;
}

bool Frontiers::equal_beyond_single(const Frontiers& a, const Frontiers& b) {
  const auto* a2 = std::get_if<Frontiers::TwoHeads>(&a.v_);
  const auto* b2 = std::get_if<Frontiers::TwoHeads>(&b.v_);
  if (a2 && b2) return same_heads(*a2, *b2);
  // Equal sizes are what make the one-way lookup below sufficient.
  if (a.size() != b.size()) return false;
  if (a.empty() || a.shares_map_with(b)) return true;
  // Each peer heads once: the same size and every head of one found in the
  // other is the same set. Two heads may sit inline on one side and in a
  // map on the other.
  bool same = true;
  // A peer missing from b yields an empty optional, which never equals a counter.
  a.for_each([&](ID id) { same = same && b.get(id.peer) == id.counter; });
  return same;
}

kestrane::base::Bytes Frontiers::encode() const {
  kestrane::base::Bytes out;
  // Sorting makes equal sets encode to the same bytes whatever form holds them. Peer 1 with
  // counter 3 alone becomes 01 01 06: the count, the peer and zigzag 6.
  auto sorted = sorted_ids();
  kestrane::base::write_uvarint(out, sorted.size());
  for (const ID& id : sorted) {
    kestrane::base::write_uvarint(out, id.peer);
    kestrane::base::write_svarint(out, id.counter);
  }
  return out;
}

std::expected<Frontiers, VornError> Frontiers::decode(kestrane::base::ByteView bytes) {
  auto failed = [] { return std::unexpected(VornError(VornError::DecodeError{"Decode Frontiers error"})); };
  std::size_t pos = 0;
  auto count = kestrane::base::read_uvarint(bytes, pos, 64);
  if (!count) return failed();
  std::vector<ID> ids;
  // Each id takes at least two bytes, so a count above the bytes left cannot be met: nothing is
  // reserved and the loop fails when input runs out. The cap limits only the reservation, not how
  // many ids are read.
  if (*count <= bytes.size() - pos) ids.reserve(std::min<std::uint64_t>(*count, kMaxReserve));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto peer = kestrane::base::read_uvarint(bytes, pos, 64);
    if (!peer) return failed();
    auto zz = kestrane::base::read_uvarint(bytes, pos, 32);
    if (!zz) return failed();
    ids.push_back(ID{*peer, static_cast<Counter>(kestrane::base::zigzag_decode(*zz))});
  }
  // Ids need not arrive sorted or unique: repeats of a peer collapse to its largest counter, so
  // the result may hold fewer than the count. A count of 0 gives empty frontiers.
  return from_ids(ids);
}

// Sorted so that the text does not depend on the map's iteration order.
void debug_fmt(DebugFmt& f, const Frontiers& fr) { f.tuple("Frontiers").field(fr.sorted_ids()).finish(); }

}  // namespace vorn
