#include "engine/container/richtext/tracker/tracker.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/common/fault.h"

namespace vorn {

namespace {

constexpr std::int64_t kCounterEnd = std::numeric_limits<Counter>::max();

VornError out_of_bound(std::uint64_t pos, std::uint64_t len, const char* what) {
  return VornError::OutOfBound{pos, len, what};
}

// An op whose ids or lamports would leave their ranges cannot come from a
// consistent history.
std::expected<void, VornError> check_id_range(Counter counter, Lamport lamport, std::uint32_t len) {
  if (counter < 0 || std::int64_t{counter} + len >= kCounterEnd ||
      std::uint64_t{lamport} + len > std::numeric_limits<Lamport>::max())
    return std::unexpected(VornError::DecodeDataCorruptionError{});
  return {};
}

}  // namespace

void vv_raise(VersionVector& vv, PeerID peer, std::int64_t end) {
  vv.extend_to_include_end_id(ID{peer, static_cast<Counter>(std::min(end, kCounterEnd))});
}

namespace {

// vv_raise on the end held_end found, walked to already; a search when it
// found none.
void raise_held(VersionVector& vv, Counter* held, PeerID peer, std::int64_t end) {
  if (!held) return vv_raise(vv, peer, end);
  *held = std::max(*held, static_cast<Counter>(std::min(end, kCounterEnd)));
}

}  // namespace

Tracker::Tracker() {
  FugueSpan unknown;
  unknown.id = IdFull{FugueSpan::kUnknownPeer, 0, 0};
  unknown.content = RichtextChunk::unknown(kUnknownLen);
  Cursor c = rope_.tree_mut().push(unknown);
  id_to_cursor_.push_whole(ID{FugueSpan::kUnknownPeer, 0}, InsertRuns(InsertRun{c.leaf, kUnknownLen}));
}

void Tracker::set_versions(VersionVector applied, VersionVector current) {
  applied_vv_ = std::move(applied);
  current_vv_ = std::move(current);
}

void Tracker::forward_peer_to(PeerID peer, std::int64_t end) {
  Counter cur = current_vv_.get(peer);
  if (cur >= end) return;
  std::vector<LeafUpdate> u;
  forward_updates(IdSpan{peer, {cur, static_cast<Counter>(end)}}, u);
  batch_update(std::move(u), false);
}

std::expected<void, VornError> Tracker::insert(IdFull op_id, std::uint32_t pos, RichtextChunk content) {
  std::uint32_t n = content.len();
  if (n == 0) return {};
  if (auto ok = check_id_range(op_id.counter, op_id.lamport, n); !ok) return ok;
  Counter c = op_id.counter;
  // Read here and raised once the span is placed, with one walk.
  Counter* applied_end = applied_vv_.held_end(op_id.peer);
  Counter a = applied_end ? *applied_end : applied_vv_.get(op_id.peer);
  if (c < a) {
    // Ops applied before only switch in; the part past them is placed.
    std::int64_t last = std::int64_t{c} + n - 1;
    if (!(current_vv_.get(op_id.peer) > last)) forward_peer_to(op_id.peer, std::int64_t{c} + n);
    if (a > last) {
      vv_raise(current_vv_, op_id.peer, std::int64_t{c} + n);
      return {};
    }
    auto skip = static_cast<std::uint32_t>(a - c);
    op_id.counter += static_cast<Counter>(skip);
    op_id.lamport += skip;
    pos += skip;
    content = content.slice(skip, n);
    n -= skip;
  }
  if (pos > rope_.active_len() && !rope_.tree().is_empty())
    return std::unexpected(out_of_bound(pos, rope_.active_len(), "tracker insert"));
  FugueSpan span;
  span.id = op_id;
  if (op_id.peer != FugueSpan::kUnknownPeer) span.real_id = OptCompactId::of(op_id.id());
  span.content = content;
  auto placed = rope_.insert(pos, span, [this](ID id) { return id_to_cursor_.leaf_of(id); });
  if (!placed) return std::unexpected(placed.error());
  id_to_cursor_.push_insert(op_id.id(), placed->cursor.leaf, n);
  last_insert_ = placed->cursor.leaf;
  if (!placed->split.empty()) update_insert_by_split(placed->split);
  const std::int64_t end = std::int64_t{op_id.counter} + n;
  vv_raise(current_vv_, op_id.peer, end);
  raise_held(applied_vv_, applied_end, op_id.peer, end);
  return {};
}

namespace {

bool span_holds(const FugueSpan* s, ID id) {
  return s && s->id.peer == id.peer && id.counter >= s->id.counter &&
         std::int64_t{id.counter} < std::int64_t{s->id.counter} + s->len();
}

}  // namespace

std::optional<LeafIndex> Tracker::leaf_of(ID id) const {
  // Every element lives in one span, so a span holding the id is its leaf.
  if (last_insert_ && span_holds(rope_.tree().get_elem(*last_insert_), id)) return last_insert_;
  return id_to_cursor_.leaf_of(id);
}

bool Tracker::follows(ID id, Cursor at) const {
  const RopeTree& tree = rope_.tree();
  const FugueSpan* s = tree.get_elem(at.leaf);
  if (!s) return false;
  auto ends_with = [&](const FugueSpan& span, std::int64_t k) {
    return span.id.peer == id.peer && std::int64_t{span.id.counter} + k == id.counter;
  };
  if (at.offset > 0) return ends_with(*s, static_cast<std::int64_t>(at.offset) - 1);
  // A few spans back at most: a peer typing on after its own text lands
  // right after it or past the text it took back there.
  constexpr int kSpansBack = 4;
  ArenaIndex leaf = at.leaf;
  for (int k = 0; k < kSpansBack; ++k) {
    std::optional<ArenaIndex> prev = tree.prev_same_level_node(leaf);
    if (!prev) return false;
    s = tree.get_elem(LeafIndex{prev->index});
    if (!s) return false;
    if (ends_with(*s, std::int64_t{s->len()} - 1)) return true;
    if (s->status.delete_times <= 0) return false;
    leaf = *prev;
  }
  return false;
}

std::expected<void, VornError> Tracker::seed(const std::vector<SeedSpan>& spans) {
  // The id index finds fragments by binary search over each peer's
  // counters, so it takes them ascending; the content comes from a decoded
  // state, so ids that repeat are corrupt data.
  std::vector<IdSpan> ids;
  ids.reserve(spans.size());
  for (const SeedSpan& s : spans) {
    std::uint32_t n = s.content.len();
    if (n == 0) continue;
    if (auto ok = check_id_range(s.id.counter, s.id.lamport, n); !ok) return ok;
    if (s.id.peer == FugueSpan::kUnknownPeer || std::int64_t{s.id.counter} + n > applied_vv_.get(s.id.peer))
      return std::unexpected(VornError::DecodeDataCorruptionError{});
    ids.push_back(IdSpan{s.id.peer, {s.id.counter, static_cast<Counter>(s.id.counter + static_cast<Counter>(n))}});
  }
  auto by_id = [](const IdSpan& a, const IdSpan& b) {
    return std::pair(a.peer, a.counter.start) < std::pair(b.peer, b.counter.start);
  };
  std::sort(ids.begin(), ids.end(), by_id);
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (ids[i].peer == ids[i - 1].peer && ids[i].counter.start < ids[i - 1].counter.end)
      return std::unexpected(VornError::DecodeDataCorruptionError{});

  std::uint32_t pos = 0;
  for (const SeedSpan& s : spans) {
    if (s.content.len() == 0) continue;
    FugueSpan span;
    span.id = s.id;
    span.real_id = OptCompactId::of(s.id.id());
    span.content = s.content;
    // Each span goes right after the one before, at a span boundary: no
    // span is cut, and no future span lies in the way to need the index.
    auto placed = rope_.insert(pos, span, [this](ID id) { return id_to_cursor_.leaf_of(id); });
    if (!placed) return std::unexpected(placed.error());
    if (!placed->split.empty()) fault("seeding a tracker cut a span");
    pos += s.content.len();
  }

  std::vector<std::pair<IdSpan, LeafIndex>> leaves;
  leaves.reserve(ids.size());
  if (auto first = rope_.tree().first_leaf()) {
    auto it = rope_.tree().iter_range_from_leaf(Cursor{*first, 0});
    while (auto item = it.next()) {
      const FugueSpan& s = *item->elem;
      if (s.id.peer == FugueSpan::kUnknownPeer) continue;
      leaves.emplace_back(
          IdSpan{s.id.peer, {s.id.counter, static_cast<Counter>(s.id.counter + static_cast<Counter>(s.len()))}},
          item->leaf);
    }
  }
  std::sort(leaves.begin(), leaves.end(), [&](const auto& a, const auto& b) { return by_id(a.first, b.first); });
  for (const auto& [id, leaf] : leaves)
    id_to_cursor_.push(ID{id.peer, id.counter.start}, InsertRuns(InsertRun{leaf, id.counter.content_len()}));
  return {};
}

std::expected<void, VornError> Tracker::delete_(ID op_id, ID target_start, std::uint32_t pos, std::uint32_t len,
                                                bool reversed) {
  if (len == 0) return {};
  if (auto ok = check_id_range(op_id.counter, 0, len); !ok) return ok;
  if (target_start.counter < 0 || std::int64_t{target_start.counter} + len >= kCounterEnd)
    return std::unexpected(VornError::DecodeDataCorruptionError{});
  Counter c = op_id.counter;
  Counter* applied_end = applied_vv_.held_end(op_id.peer);
  Counter a = applied_end ? *applied_end : applied_vv_.get(op_id.peer);
  std::int64_t last = std::int64_t{c} + len - 1;
  if (c < a) {
    if (!(current_vv_.get(op_id.peer) > last)) forward_peer_to(op_id.peer, std::int64_t{c} + len);
    if (a > last) {
      vv_raise(current_vv_, op_id.peer, std::int64_t{c} + len);
      return {};
    }
    auto skip = static_cast<std::uint32_t>(a - c);
    op_id.counter = a;
    len -= skip;
    if (!reversed) target_start.counter += static_cast<Counter>(skip);
  }
  if (std::uint64_t{pos} + len > rope_.active_len())
    return std::unexpected(out_of_bound(std::uint64_t{pos} + len, rope_.active_len(), "tracker delete"));

  // A reversed delete marks the same elements as a forward one (pos + i
  // gets target + i); only its op ids run from the last element down.
  std::vector<IdSpan>& deleted = deleted_spans_;
  deleted.clear();
  SplitLeaves split = rope_.delete_range(target_start, pos, len, false, [&](const FugueSpan& s) {
    deleted.push_back(IdSpan{s.id.peer, {s.id.counter, static_cast<Counter>(s.id.counter + static_cast<std::int64_t>(s.len()))}});
  });
  Counter k = op_id.counter;
  if (reversed) {
    for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
      id_to_cursor_.push_reversed_run(ID{op_id.peer, k}, *it);
      k = static_cast<Counter>(k + static_cast<std::int64_t>(it->counter.content_len()));
    }
  } else {
    for (const IdSpan& s : deleted) {
      id_to_cursor_.push(ID{op_id.peer, k}, s);
      k = static_cast<Counter>(k + static_cast<std::int64_t>(s.counter.content_len()));
    }
  }
  if (len == 1 && deleted.size() == 1) last_single_delete_.emplace(op_id, ID{deleted[0].peer, deleted[0].counter.start});
  update_insert_by_split(split);
  std::int64_t end = std::int64_t{op_id.counter} + len;
  if (end >= 1) {
    vv_raise(current_vv_, op_id.peer, end);
    raise_held(applied_vv_, applied_end, op_id.peer, end);
  }
  return {};
}

std::expected<void, VornError> Tracker::move_item(IdFull op_id, ID deleted_id, std::uint32_t from_pos,
                                                  std::uint32_t to_pos) {
  if (auto ok = check_id_range(op_id.counter, op_id.lamport, 1); !ok) return ok;
  Counter c = op_id.counter;
  if (applied_vv_.get(op_id.peer) > c) {
    if (!(current_vv_.get(op_id.peer) > c)) forward_peer_to(op_id.peer, std::int64_t{c} + 1);
    vv_raise(current_vv_, op_id.peer, std::int64_t{c} + 1);
    return {};
  }
  std::uint32_t n = rope_.active_len();
  if (from_pos >= n) return std::unexpected(out_of_bound(from_pos, n, "tracker move source"));
  if (to_pos >= n) return std::unexpected(out_of_bound(to_pos, n - 1, "tracker move destination"));

  std::optional<ID> source;
  SplitLeaves split =
      rope_.delete_range(deleted_id, from_pos, 1, false, [&](const FugueSpan& s) { source = s.id.id(); });
  if (!source) fault("internal error: move deleted nothing");
  update_insert_by_split(split);

  FugueSpan span;
  span.id = op_id;
  if (op_id.peer != FugueSpan::kUnknownPeer) span.real_id = OptCompactId::of(op_id.id());
  span.content = RichtextChunk::move_anchor();
  auto placed = rope_.insert(to_pos, span, [this](ID id) { return id_to_cursor_.leaf_of(id); });
  // The removal above already happened: a failure here leaves the tracker
  // to be dropped with the import that failed.
  if (!placed) return std::unexpected(placed.error());
  update_insert_by_split(placed->split);
  id_to_cursor_.push(op_id.id(), MoveTarget{*source, placed->cursor.leaf});
  vv_raise(current_vv_, op_id.peer, std::int64_t{c} + 1);
  vv_raise(applied_vv_, op_id.peer, std::int64_t{c} + 1);
  return {};
}

bool Tracker::switch_to(const VersionVector& vv, bool on_diff_status) {
  if (on_diff_status) rope_.clear_diff_status();
  std::vector<LeafUpdate>& updates = checkout_updates_;
  updates.clear();
  // What each version holds beyond the other, peer by peer, as sub_iter
  // gives it, without its vectors.
  bool differs = false, retreats = false, forwards = false;
  for (const auto& [peer, end] : current_vv_.map()) {
    const Counter a = std::max<Counter>(end, 0), b = std::max<Counter>(vv.get(peer), 0);
    differs = differs || a != b;
    if (a > b) {
      retreats = true;
      retreat_updates(IdSpan{peer, CounterRange{b, a}}, updates);
    }
  }
  // The first local op fed after an import asks for the switch the
  // import's count worked out: a forward switch's updates commute within a
  // leaf, so those, sorted by leaf, switch as the ones collected here.
  bool reuse = !retreats && !on_diff_status && forward_valid_ && forward_cuts_ == leaf_cuts_;
  for (const auto& [peer, end] : vv.map()) {
    const Counter a = std::max<Counter>(end, 0), b = std::max<Counter>(current_vv_.get(peer), 0);
    if (a <= b) {
      differs = differs || a != b;
      continue;
    }
    if (reuse) {
      reuse = false;
      // Nothing retreats: the current version lies within vv.
      collect_forward_spans(vv);
      if (forward_stands()) {
        current_vv_ = vv;
        forward_valid_ = false;
        apply_updates(forward_updates_, false);
        return false;
      }
    }
    differs = true;
    forwards = true;
    forward_updates(IdSpan{peer, CounterRange{b, a}}, updates);
  }
  // A causal replay asks for the version it already stands at before most
  // ops: nothing to switch, and no copy of the version.
  if (!on_diff_status && !differs) return true;
  if (retreats && !forwards && !on_diff_status) seed_forward(vv, updates);
  // A checkout on the diff statuses leaves the version as it was; otherwise
  // the version is copied over the old one's entries.
  if (!on_diff_status) current_vv_ = vv;
  apply_updates(updates, on_diff_status);
  return false;
}

RopeDiffWalk Tracker::diff(const VersionVector& from, const VersionVector& to) {
  checkout(from, false);
  checkout(to, true);
  return rope_.diff_walk();
}

std::optional<std::vector<RopeDiffItem>> Tracker::diff_from_empty(const VersionVector& to) {
  // Nothing is active at the empty version, so no retain or delete comes
  // between the inserts: no retreat over the whole rope and back.
  checkout(to, false);
  std::vector<RopeDiffItem> out;
  // The unknown content stands at every version: where it is kept whole it
  // adds nothing, unless inserts follow it (a retain the walk would give).
  bool after_unknown = false;
  for (const FugueSpan& s : rope_.tree().iter()) {
    if (s.id.peer == FugueSpan::kUnknownPeer) {
      if (!s.status.is_active()) return std::nullopt;
      after_unknown = after_unknown || s.len() > 0;
      continue;
    }
    if (!s.status.is_active()) continue;
    if (after_unknown) return std::nullopt;
    VORN_ASSERT(s.real_id.has_value());
    RopeDiffItem item;
    item.kind = RopeDiffItem::Kind::Insert;
    item.chunk = s.content;
    item.id = s.real_id.to_id();
    item.lamport = s.id.lamport;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<FugueSpan> Tracker::active_spans() const {
  std::vector<FugueSpan> out;
  for (const FugueSpan& s : rope_.tree().iter()) {
    if (s.is_activated() && s.id.peer != FugueSpan::kUnknownPeer) out.push_back(s);
  }
  return out;
}

}  // namespace vorn
