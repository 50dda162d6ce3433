// Switching spans in and out of a version in batches.

#include <algorithm>
#include <vector>

#include "engine/common/fault.h"
#include "engine/container/richtext/tracker/tracker.h"

namespace vorn {

namespace {

bool leaf_less(const LeafIndex& a, const LeafIndex& b) {
  if (a.index.slot != b.index.slot) return a.index.slot < b.index.slot;
  return a.index.generation.value < b.index.generation.value;
}

IdSpan single(ID id) { return IdSpan{id.peer, {id.counter, static_cast<Counter>(id.counter + 1)}}; }

// A stable sort that, for the handful of items a switch between nearby
// versions or a delete mostly gives, sorts by insertion: no buffer, which
// stable_sort takes every time.
template <typename T, typename Less>
void tracker_stable_sort(std::vector<T>& items, Less less) {
  constexpr std::size_t kFew = 16;
  if (items.size() > kFew) {
    // Sorted already, as a switch seeded from a sorted retreat is.
    if (!std::is_sorted(items.begin(), items.end(), less)) std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i)
    for (std::size_t k = i; k > 0 && less(items[k], items[k - 1]); --k) std::swap(items[k], items[k - 1]);
}

void apply_update(FugueSpan& s, const Tracker::LeafUpdate& u, bool on_diff_status) {
  Status* st = &s.status;
  if (on_diff_status) {
    if (!s.diff_status) s.diff_status = s.status;
    st = &*s.diff_status;
  }
  if (u.set_future) st->future = *u.set_future;
  st->add_delete_times(u.delete_times_diff);
}

// The offsets inside a leaf's span, from `s` for `len` elements, that an
// update's ids cover, clamped to the span.
std::pair<std::int64_t, std::int64_t> leaf_range(const Tracker::LeafUpdate& u, std::int64_t s, std::int64_t len) {
  std::int64_t a = u.id_span.counter.start, b = u.id_span.counter.end;
  if (a > b) std::tie(a, b) = std::pair{b + 1, a + 1};
  return {std::clamp<std::int64_t>(a - s, 0, len), std::clamp<std::int64_t>(b - s, 0, len)};
}

// Whether leaves lie after one leaf in the rope, that leaf's ancestors and
// its place under each looked up once for all the questions. The same climb
// counts the elements active before the leaf.
class AfterLeaf {
 public:
  AfterLeaf(const RopeTree& tree, LeafIndex at, std::vector<std::pair<Index, std::uint8_t>>& chain)
      : tree_(tree), at_(at), chain_(chain) {
    chain_.clear();
    const auto* leaf = tree.leaves().get(at.index);
    if (!leaf) fault(kUnwrapNone);
    Index node = leaf->parent;
    const ArenaIndex below_leaf = ArenaIndex::Leaf(at.index);
    bool found = false;
    for (;;) {
      const auto* n = tree.nodes().get(node);
      if (!n) fault(kUnwrapNone);
      // The children before the one the climb came from.
      if (chain_.empty()) {
        for (const auto& c : n->children) {
          if (c.index == below_leaf) {
            found = true;
            break;
          }
          active_before_ += static_cast<std::uint32_t>(c.cache.active_len);
        }
        if (!found) fault(kUnwrapNone);
      } else {
        const std::uint8_t slot = chain_.back().second;
        if (slot >= n->children.size()) fault(kUnwrapNone);
        for (std::size_t k = 0; k < slot; ++k) active_before_ += static_cast<std::uint32_t>(n->children[k].cache.active_len);
      }
      chain_.emplace_back(node, n->parent_slot);
      if (!n->parent) break;
      node = *n->parent;
    }
  }

  // The elements active before the leaf's first, at the rope's version.
  std::uint64_t active_before() const { return active_before_; }

  bool operator()(LeafIndex u) const {
    const auto* leaf = tree_.leaves().get(u.index);
    if (!leaf) fault(kUnwrapNone);
    if (leaf->parent == chain_[0].first) {
      const auto* n = tree_.nodes().get(leaf->parent);
      for (const auto& c : n->children) {
        if (c.index == ArenaIndex::Leaf(at_.index)) return true;
        if (c.index == ArenaIndex::Leaf(u.index)) return false;
      }
      fault(kUnwrapNone);
    }
    // Every leaf lies at one depth: u's ancestors meet the chain level by
    // level.
    const auto* x = tree_.nodes().get(leaf->parent);
    for (std::size_t k = 1; x && k < chain_.size(); ++k) {
      if (!x->parent) break;
      if (*x->parent == chain_[k].first) return x->parent_slot > chain_[k - 1].second;
      x = tree_.nodes().get(*x->parent);
    }
    fault(kUnwrapNone);
  }

 private:
  const RopeTree& tree_;
  LeafIndex at_;
  std::vector<std::pair<Index, std::uint8_t>>& chain_;
  std::uint64_t active_before_ = 0;
};

std::int32_t active_len_of(const FugueSpan& s) { return s.is_activated() ? static_cast<std::int32_t>(s.len()) : 0; }

}  // namespace

// Updates for the elements a delete (or a move's removal) names: the leaves
// holding them, or the anchor a move placed there.
void Tracker::add_target_updates(const IdSpan& target, std::int16_t diff, std::vector<LeafUpdate>& out) const {
  target_items_.clear();
  id_to_cursor_.append_items(target, target_items_);
  for (const IdCursorItem& t : target_items_) {
    switch (t.kind) {
      case IdCursorItem::Kind::Insert:
        out.push_back(LeafUpdate{t.leaf, t.span, std::nullopt, diff});
        break;
      case IdCursorItem::Kind::Move:
        out.push_back(LeafUpdate{t.leaf, single(t.op_id), std::nullopt, diff});
        break;
      case IdCursorItem::Kind::Delete:
        fault(kUnreachable);
    }
  }
}

void Tracker::collect(const IdSpan& span, bool forward, std::vector<LeafUpdate>& out) const {
  auto sign = static_cast<std::int16_t>(forward ? 1 : -1);
  span_items_.clear();
  id_to_cursor_.append_items(span, span_items_);
  for (const IdCursorItem& item : span_items_) {
    switch (item.kind) {
      case IdCursorItem::Kind::Insert:
        out.push_back(LeafUpdate{item.leaf, item.span, !forward, 0});
        break;
      case IdCursorItem::Kind::Delete:
        add_target_updates(item.span, sign, out);
        break;
      case IdCursorItem::Kind::Move: {
        std::size_t before = out.size();
        add_target_updates(single(item.from_id), sign, out);
        if (!forward && out.size() == before) fault("assertion failed: visited");
        out.push_back(LeafUpdate{item.leaf, single(item.op_id), !forward, 0});
        break;
      }
    }
  }
}

void Tracker::forward_updates(const IdSpan& span, std::vector<LeafUpdate>& out) const { collect(span, true, out); }

void Tracker::retreat_updates(const IdSpan& span, std::vector<LeafUpdate>& out) const { collect(span, false, out); }

void Tracker::batch_update(std::vector<LeafUpdate> updates, bool on_diff_status) {
  apply_updates(updates, on_diff_status);
}

void Tracker::apply_updates(std::vector<LeafUpdate>& updates, bool on_diff_status) {
  if (updates.empty()) return;
  auto by_leaf = [](const LeafUpdate& a, const LeafUpdate& b) { return leaf_less(a.leaf, b.leaf); };
  tracker_stable_sort(updates, by_leaf);
  RopeTree& tree = rope_.tree_mut();
  // The leaves' cache changes: up to a few dozen go up one by one (a walk
  // of the tree's depth each, which costs less than the map); many meet
  // level by level in a map.
  std::vector<std::pair<LeafIndex, RopeCache>>& diffs = leaf_diffs_;
  diffs.clear();
  // The pieces cut off each leaf's span, leaf by leaf in order, and the
  // leaves they land in.
  std::vector<std::pair<LeafIndex, FugueSpan>>& set_aside = set_aside_;
  set_aside.clear();

  for (std::size_t i = 0; i < updates.size();) {
    std::size_t j = i;
    while (j < updates.size() && updates[j].leaf == updates[i].leaf) ++j;
    LeafIndex leaf = updates[i].leaf;
    FugueSpan* span = tree.get_elem_mut(leaf);
    if (!span) fault(kUnwrapNone);
    std::int64_t s = span->id.counter;
    std::int64_t len = span->len();
    // Updates that each cover the leaf's whole span, the common case of
    // replayed ops (a local run typed, or typed and taken back): no cuts to
    // work out.
    auto whole = [&](const LeafUpdate& u) {
      std::int64_t a = u.id_span.counter.start, b = u.id_span.counter.end;
      if (a > b) std::tie(a, b) = std::pair{b + 1, a + 1};
      return a <= s && s + len <= b;
    };
    if (std::all_of(updates.begin() + static_cast<std::ptrdiff_t>(i), updates.begin() + static_cast<std::ptrdiff_t>(j),
                    whole)) {
      RopeCache old{active_len_of(*span), span->diff_status ? 1 : 0};
      for (std::size_t k = i; k < j; ++k) apply_update(*span, updates[k], on_diff_status);
      RopeCache now{active_len_of(*span), span->diff_status ? 1 : 0};
      if (!(now == old)) diffs.emplace_back(leaf, CrdtRopeSpec::cache_diff(now, old));
      i = j;
      continue;
    }
    std::vector<LocalUpdate>& local = local_updates_;
    std::vector<std::int64_t>& cuts = cuts_;
    local.clear();
    cuts.clear();
    for (std::size_t k = i; k < j; ++k) {
      const IdSpan& ids = updates[k].id_span;
      std::int64_t a = ids.counter.start, b = ids.counter.end;
      if (a > b) std::tie(a, b) = std::pair{b + 1, a + 1};
      a = std::clamp<std::int64_t>(a - s, 0, len);
      b = std::clamp<std::int64_t>(b - s, 0, len);
      local.push_back(LocalUpdate{a, b, &updates[k]});
      for (std::int64_t x : {a, b})
        if (x != 0 && x != len) cuts.push_back(x);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    RopeCache old{active_len_of(*span), span->diff_status ? 1 : 0};
    if (cuts.empty()) {
      for (const LocalUpdate& l : local) {
        VORN_ASSERT(l.lo == 0 && l.hi == len);
        apply_update(*span, *l.u, on_diff_status);
      }
    } else {
      // Cut right to left so the span keeps its first piece.
      const auto first = static_cast<std::ptrdiff_t>(set_aside.size());
      for (auto it = cuts.rbegin(); it != cuts.rend(); ++it)
        set_aside.emplace_back(leaf, span->split(static_cast<std::uint32_t>(*it)));
      std::reverse(set_aside.begin() + first, set_aside.end());
      std::int64_t first_end = cuts.front();
      for (const LocalUpdate& l : local)
        if (l.lo == 0 && l.hi >= first_end) apply_update(*span, *l.u, on_diff_status);
      std::int64_t at = first_end;
      for (auto p = set_aside.begin() + first; p != set_aside.end(); ++p) {
        std::int64_t end = at + p->second.len();
        for (const LocalUpdate& l : local)
          if (l.lo <= at && end <= l.hi) apply_update(p->second, *l.u, on_diff_status);
        at = end;
      }
    }
    RopeCache now{active_len_of(*span), span->diff_status ? 1 : 0};
    diffs.emplace_back(leaf, CrdtRopeSpec::cache_diff(now, old));
    i = j;
  }
  constexpr std::size_t kFewLeaves = 64;
  if (diffs.size() <= kFewLeaves) {
    tree.apply_leaf_diffs(diffs);
  } else {
    CacheDiffMap<RopeCache> map;
    map.reserve(diffs.size());
    for (const auto& [leaf, d] : diffs) map.insert_or_assign(ArenaIndex::Leaf(leaf.index), d);
    tree.propagate_diff_map(std::move(map));
  }

  std::vector<LeafIndex>& moved = moved_leaves_;
  moved.clear();
  Cursor at;
  for (std::size_t k = 0; k < set_aside.size(); ++k) {
    auto& [leaf, p] = set_aside[k];
    // A leaf's pieces go after it, each after the one before.
    if (k == 0 || !(set_aside[k - 1].first == leaf)) at = Cursor{leaf, tree.get_elem(leaf)->len()};
    std::uint32_t n = p.len();
    auto [c, cut] = tree.insert_at_cursor(at, std::move(p));
    VORN_ASSERT(!cut);
    if (moved.empty() || !(moved.back() == c.leaf)) moved.push_back(c.leaf);
    at = Cursor{c.leaf, c.offset + n};
  }
  update_insert_by_split(moved);
}

bool Tracker::forward_spans_to(const VersionVector& to) {
  for (const auto& [peer, end] : current_vv_.map())
    if (to.get(peer) < std::max<Counter>(end, 0)) return false;
  collect_forward_spans(to);
  return true;
}

void Tracker::collect_forward_spans(const VersionVector& to) {
  std::vector<IdSpan>& spans = forward_spans_;
  spans.clear();
  for (const auto& [peer, end] : to.map()) {
    const Counter a = std::max<Counter>(end, 0), b = std::max<Counter>(current_vv_.get(peer), 0);
    if (a > b) spans.push_back(IdSpan{peer, CounterRange{b, a}});
  }
  // Mostly one peer's span: no sort to call.
  if (spans.size() > 1)
    std::sort(spans.begin(), spans.end(), [](const IdSpan& a, const IdSpan& b) { return a.peer < b.peer; });
}

void Tracker::seed_forward(const VersionVector& to, std::vector<LeafUpdate>& retreat) {
  // The switch back over what a retreat takes away names the same elements
  // the other way: an import made beside local edits counts its position
  // with it, and the next local op switches forward with it, neither
  // looking the edits up again.
  std::vector<IdSpan>& spans = forward_for_;
  spans.clear();
  for (const auto& [peer, end] : current_vv_.map()) {
    const Counter a = std::max<Counter>(end, 0);
    if (const Counter b = std::max<Counter>(to.get(peer), 0); a > b)
      spans.push_back(IdSpan{peer, CounterRange{b, a}});
  }
  if (spans.size() > 1)
    std::sort(spans.begin(), spans.end(), [](const IdSpan& a, const IdSpan& b) { return a.peer < b.peer; });
  // Sorted once for both: the retreat then finds its updates in order.
  tracker_stable_sort(retreat, [](const LeafUpdate& a, const LeafUpdate& b) { return leaf_less(a.leaf, b.leaf); });
  std::vector<LeafUpdate>& updates = forward_updates_;
  updates.assign(retreat.begin(), retreat.end());
  for (LeafUpdate& u : updates) {
    if (u.set_future) u.set_future = !*u.set_future;
    u.delete_times_diff = static_cast<std::int16_t>(-u.delete_times_diff);
  }
  forward_cuts_ = leaf_cuts_;
  forward_valid_ = true;
}

bool Tracker::forward_stands() const {
  // A run of imports beside the same unseen local edits asks for the same
  // switch each time: it stands while no leaf was cut since.
  return forward_valid_ && forward_cuts_ == leaf_cuts_ && forward_spans_ == forward_for_;
}

bool Tracker::collect_forward_to(const VersionVector& to) {
  if (!forward_spans_to(to)) return false;
  if (forward_stands()) return true;
  const std::vector<IdSpan>& spans = forward_spans_;
  std::vector<LeafUpdate>& updates = forward_updates_;
  updates.clear();
  for (const IdSpan& span : spans) forward_updates(span, updates);
  std::sort(updates.begin(), updates.end(), [](const LeafUpdate& a, const LeafUpdate& b) { return leaf_less(a.leaf, b.leaf); });
  forward_for_ = spans;
  forward_cuts_ = leaf_cuts_;
  forward_valid_ = true;
  return true;
}

std::optional<std::uint64_t> Tracker::active_before_at(const VersionVector& to, Cursor at) {
  if (!collect_forward_to(to)) return std::nullopt;
  return count_before(at);
}

std::optional<std::uint64_t> Tracker::count_before(Cursor at) {
  const std::vector<LeafUpdate>& updates = forward_updates_;
  const RopeTree& tree = rope_.tree();
  const AfterLeaf after(tree, at.leaf, order_chain_);
  const FugueSpan* at_span = tree.get_elem(at.leaf);
  if (!at_span) fault(kUnwrapNone);
  std::uint64_t before = after.active_before() + (at_span->is_activated() ? at.offset : 0);
  // Each switched leaf counts what apply_updates would leave active in it,
  // piece by piece, less what is active now.
  std::vector<std::int64_t>& cuts = cuts_;
  for (std::size_t i = 0; i < updates.size();) {
    std::size_t j = i;
    while (j < updates.size() && updates[j].leaf == updates[i].leaf) ++j;
    const LeafIndex leaf = updates[i].leaf;
    if (leaf == at.leaf) {
      // Nothing of the leaf lies before its start.
      if (at.offset != 0) return std::nullopt;
      i = j;
      continue;
    }
    const FugueSpan* span = tree.get_elem(leaf);
    if (!span) fault(kUnwrapNone);
    if (after(leaf)) {
      i = j;
      continue;
    }
    const std::int64_t s = span->id.counter, len = span->len();
    auto range_of = [&](const LeafUpdate& u) { return leaf_range(u, s, len); };
    auto switched = [&](Status st, std::int64_t lo, std::int64_t hi) {
      for (std::size_t k = i; k < j; ++k) {
        auto [a, b] = range_of(updates[k]);
        if (a > lo || hi > b) continue;
        if (updates[k].set_future) st.future = *updates[k].set_future;
        st.add_delete_times(updates[k].delete_times_diff);
      }
      return st.is_active();
    };
    const std::int64_t was = span->is_activated() ? len : 0;
    std::int64_t now = 0;
    // Most switched leaves are switched whole: one op's span, or a span
    // typed and taken back whole.
    auto whole = [&](const LeafUpdate& u) { return range_of(u) == std::pair<std::int64_t, std::int64_t>{0, len}; };
    if (std::all_of(updates.begin() + static_cast<std::ptrdiff_t>(i), updates.begin() + static_cast<std::ptrdiff_t>(j),
                    whole)) {
      now = switched(span->status, 0, len) ? len : 0;
    } else {
      cuts.clear();
      cuts.push_back(0);
      cuts.push_back(len);
      for (std::size_t k = i; k < j; ++k) {
        auto [a, b] = range_of(updates[k]);
        cuts.push_back(a);
        cuts.push_back(b);
      }
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      for (std::size_t c = 0; c + 1 < cuts.size(); ++c)
        if (switched(span->status, cuts[c], cuts[c + 1])) now += cuts[c + 1] - cuts[c];
    }
    before = static_cast<std::uint64_t>(static_cast<std::int64_t>(before) + now - was);
    i = j;
  }
  return before;
}

bool Tracker::deleted_runs_at(const VersionVector& to, const IdSpan& op, std::vector<DeletedRun>& out) {
  out.clear();
  const Counter op_len = op.counter.end - op.counter.start;
  if (op_len <= 0 || to.get(op.peer) < op.counter.end) return false;
  if (!collect_forward_to(to)) return false;
  // The elements the op deleted, as retreating it would name them.
  std::vector<LeafUpdate>& targets = op_updates_;
  targets.clear();
  span_items_.clear();
  id_to_cursor_.append_items(op, span_items_);
  std::int64_t covered = 0;
  for (const IdCursorItem& item : span_items_) {
    if (item.kind != IdCursorItem::Kind::Delete) return false;
    covered += item.span.counter.content_len();
    target_items_.clear();
    id_to_cursor_.append_items(item.span, target_items_);
    for (const IdCursorItem& t : target_items_) {
      if (t.kind != IdCursorItem::Kind::Insert) return false;
      targets.push_back(LeafUpdate{t.leaf, t.span, std::nullopt, -1});
    }
  }
  if (covered != op_len) return false;
  auto by_leaf = [](const LeafUpdate& a, const LeafUpdate& b) { return leaf_less(a.leaf, b.leaf); };
  std::sort(targets.begin(), targets.end(), by_leaf);
  const RopeTree& tree = rope_.tree();
  std::vector<std::int64_t>& cuts = cuts_;
  for (std::size_t i = 0; i < targets.size();) {
    std::size_t j = i;
    while (j < targets.size() && targets[j].leaf == targets[i].leaf) ++j;
    const LeafIndex leaf = targets[i].leaf;
    const FugueSpan* span = tree.get_elem(leaf);
    if (!span) fault(kUnwrapNone);
    const std::int64_t s = span->id.counter, len = span->len();
    std::optional<std::uint64_t> before = count_before(Cursor{leaf, 0});
    if (!before) return false;
    // The checkouts of a rope difference cut the leaf where the op's
    // elements and the switch to `to` begin and end, and the walk gives a
    // delete for each piece the op takes away.
    auto [lo, hi] = std::equal_range(forward_updates_.begin(), forward_updates_.end(), targets[i], by_leaf);
    cuts.clear();
    cuts.push_back(0);
    cuts.push_back(len);
    for (std::size_t k = i; k < j; ++k) {
      auto [a, b] = leaf_range(targets[k], s, len);
      cuts.push_back(a);
      cuts.push_back(b);
    }
    for (auto u = lo; u != hi; ++u) {
      auto [a, b] = leaf_range(*u, s, len);
      cuts.push_back(a);
      cuts.push_back(b);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      const std::int64_t p0 = cuts[c], p1 = cuts[c + 1];
      Status at_to = span->status;
      for (auto u = lo; u != hi; ++u) {
        auto [a, b] = leaf_range(*u, s, len);
        if (a > p0 || p1 > b) continue;
        if (u->set_future) at_to.future = *u->set_future;
        at_to.add_delete_times(u->delete_times_diff);
      }
      bool deleted = false;
      for (std::size_t k = i; k < j && !deleted; ++k) {
        auto [a, b] = leaf_range(targets[k], s, len);
        deleted = a <= p0 && p1 <= b;
      }
      if (deleted) {
        // `to` without the op, and back again.
        Status at_from = at_to;
        at_from.add_delete_times(-1);
        Status back = at_from;
        back.add_delete_times(1);
        if (at_from.is_active() && !back.is_active())
          out.push_back(DeletedRun{*before, static_cast<std::uint32_t>(p1 - p0), leaf});
      }
      if (at_to.is_active()) *before += static_cast<std::uint64_t>(p1 - p0);
    }
    i = j;
  }
  // A leaf's pieces are in order already; leaves go by their place.
  auto in_order = [&](const DeletedRun& a, const DeletedRun& b) {
    if (a.before != b.before) return a.before < b.before;
    if (a.leaf == b.leaf) return false;
    return tree.compare_leaf_order(a.leaf, b.leaf) == std::strong_ordering::less;
  };
  tracker_stable_sort(out, in_order);
  return true;
}

bool Tracker::deleted_just(const IdSpan& op, ID target) const {
  if (const auto& last = last_single_delete_;
      last && op.counter.end - op.counter.start == 1 && ID{op.peer, op.counter.start} == last->first)
    return last->second == target;
  span_items_.clear();
  id_to_cursor_.append_items(op, span_items_);
  if (span_items_.size() != 1 || span_items_[0].kind != IdCursorItem::Kind::Delete) return false;
  // A one-element delete recorded from a reversed one runs down.
  const IdSpan& d = span_items_[0].span;
  const std::int64_t first = d.counter.start <= d.counter.end ? d.counter.start : std::int64_t{d.counter.end} + 1;
  return d.peer == target.peer && d.counter.content_len() == 1 && first == target.counter;
}

bool Tracker::carry_forward(const IdSpan& ids, LeafIndex to, bool& moved) {
  std::vector<LeafUpdate>& updates = forward_updates_;
  const Counter lo = ids.counter.start, hi = ids.counter.end;
  if (lo > hi) return false;
  for (std::size_t k = 0, n = updates.size(); k < n; ++k) {
    const IdSpan& span = updates[k].id_span;
    const Counter c = span.counter.start, d = span.counter.end;
    if (c > d) return false;
    if (span.peer != ids.peer || d <= lo || hi <= c || updates[k].leaf == to) continue;
    const Counter a = std::max(c, lo), b = std::min(d, hi);
    // The update's elements before and after the moved ones stay where
    // they were.
    const LeafUpdate u = updates[k];
    moved = true;
    updates[k].leaf = to;
    updates[k].id_span.counter = CounterRange{a, b};
    for (const CounterRange& rest : {CounterRange{c, a}, CounterRange{b, d}}) {
      if (rest.start >= rest.end) continue;
      LeafUpdate stays = u;
      stays.id_span.counter = rest;
      updates.push_back(stays);
    }
  }
  return true;
}

void Tracker::update_insert_by_split(std::span<const LeafIndex> leaves) {
  if (leaves.empty()) return;
  // A forward switch that stands follows the elements the cut moves: the
  // next count or checkout over the same spans need not collect it again.
  bool carried = forward_valid_ && forward_cuts_ == leaf_cuts_, moved = false;
  ++leaf_cuts_;
  auto ids_of = [&](LeafIndex l) {
    const FugueSpan& s = rope_.span(l);
    return IdSpan{s.id.peer, {s.id.counter, static_cast<Counter>(s.id.counter + static_cast<std::int64_t>(s.len()))}};
  };
  if (leaves.size() == 1) {
    const IdSpan ids = ids_of(leaves[0]);
    id_to_cursor_.update_insert(ids, leaves[0]);
    carried = carried && carry_forward(ids, leaves[0], moved);
  } else {
    std::vector<std::pair<IdSpan, LeafIndex>> many;
    many.reserve(leaves.size());
    for (LeafIndex l : leaves) {
      many.emplace_back(ids_of(l), l);
      carried = carried && carry_forward(many.back().first, l, moved);
    }
    id_to_cursor_.update_insert_many(many);
  }
  if (!carried) return;
  forward_cuts_ = leaf_cuts_;
  if (moved)
    std::sort(forward_updates_.begin(), forward_updates_.end(),
              [](const LeafUpdate& a, const LeafUpdate& b) { return leaf_less(a.leaf, b.leaf); });
}

}  // namespace vorn
