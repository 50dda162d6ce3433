#include "engine/container/richtext/tracker/crdt_rope.h"

#include <algorithm>
#include <limits>

#include "engine/common/fault.h"

namespace vorn {

namespace {

Counter saturating_add(Counter c, std::int64_t n) {
  return static_cast<Counter>(std::clamp<std::int64_t>(std::int64_t{c} + n, std::numeric_limits<Counter>::min(),
                                                       std::numeric_limits<Counter>::max()));
}

bool id_in(const IdSpan& s, ID id) {
  if (s.peer != id.peer) return false;
  Counter lo = std::min(s.counter.start, s.counter.end), hi = std::max(s.counter.start, s.counter.end);
  return id.counter >= lo && id.counter < hi;
}

}  // namespace

void debug_fmt(DebugFmt& f, const RopeCache& c) {
  f.record("Cache").field("len", c.active_len).field("changed_num", c.diff_spans).finish();
}

void debug_fmt(DebugFmt& f, const RopeDiffItem& i) {
  switch (i.kind) {
    case RopeDiffItem::Kind::Retain:
      f.tuple("Retain").field(i.len).finish();
      break;
    case RopeDiffItem::Kind::Delete:
      f.tuple("Delete").field(i.len).finish();
      break;
    case RopeDiffItem::Kind::Insert:
      f.record("Insert").field("chunk", i.chunk).field("id", i.id).field("lamport", i.lamport).finish();
      break;
  }
}

std::pair<std::size_t, bool> LeftActiveFinder::choose_child(Arg, std::span<const Child<RopeCache>> children) {
  if (children.empty()) fault(kUnwrapNone);
  for (std::size_t k = 0;; ++k) {
    std::int64_t len = children[k].cache.active_len;
    if (remaining <= len) return {k, true};
    if (k + 1 == children.size()) return {k, false};
    remaining -= len;
  }
}

std::pair<std::uint64_t, bool> LeftActiveFinder::confirm_offset(Arg, const FugueSpan& s) const {
  if (s.is_activated()) return {static_cast<std::uint64_t>(remaining), remaining < s.len()};
  return {0, remaining == 0};
}

std::pair<std::size_t, bool> RightActiveFinder::choose_child(Arg, std::span<const Child<RopeCache>> children) {
  if (children.empty()) fault(kUnwrapNone);
  for (std::size_t k = 0;; ++k) {
    std::int64_t len = children[k].cache.active_len;
    if (remaining < len) return {k, true};
    if (k + 1 == children.size()) return {k, false};
    remaining -= len;
  }
}

std::pair<std::uint64_t, bool> RightActiveFinder::confirm_offset(Arg, const FugueSpan& s) const {
  return {static_cast<std::uint64_t>(remaining), remaining < s.len()};
}

std::optional<QueryResult> CrdtRope::query_left(std::uint32_t pos) const {
  return tree_.query<LeftActiveFinder>(pos).first;
}

std::optional<QueryResult> CrdtRope::query_right(std::uint32_t pos) const {
  return tree_.query<RightActiveFinder>(pos).first;
}

std::expected<RopeInsertResult, VornError> CrdtRope::insert(std::uint32_t pos, const FugueSpan& added,
                                                         LeafOf leaf_of) {
  if (insert_end_ && insert_end_->pos == pos && insert_end_->origin_right)
    if (std::optional<Cursor> grown = grow_end(added)) return RopeInsertResult{*grown, {}};
  // Copied only here: the span grown into the end above needs no origins.
  FugueSpan span = added;
  const std::optional<InsertEnd> last_end = std::exchange(insert_end_, std::nullopt);
  if (tree_.is_empty()) {
    if (pos != 0) fault(fmt::format("assertion `left == right` failed\n  left: {}\n right: 0", pos));
    return RopeInsertResult{tree_.push(std::move(span)), {}};
  }
  Cursor sc;
  const FugueSpan* end_span = last_end && last_end->pos == pos ? tree_.get_elem(last_end->leaf) : nullptr;
  if (end_span) {
    sc = Cursor{last_end->leaf, end_span->len()};
    if (last_end->origin_right) {
      span.origin_left = OptCompactId::of(end_span->id_at(end_span->len() - 1));
      span.origin_right = *last_end->origin_right;
      return place(sc, pos, std::move(span), *last_end->origin_right);
    }
  } else {
    auto start = query_left(pos);
    if (!start) fault(kUnwrapNone);
    sc = start->cursor;
  }

  if (sc.offset == 0) {
    if (auto prev = tree_.prev_same_level_node(ArenaIndex::Leaf(sc.leaf.index))) {
      const FugueSpan& p = this->span(LeafIndex{prev->index});
      span.origin_left = OptCompactId::of(p.id_at(p.len() - 1));
    }
  } else {
    span.origin_left = OptCompactId::of(this->span(sc.leaf).id_at(static_cast<std::uint32_t>(sc.offset) - 1));
  }

  // Future spans up to the first present or deleted element, which is the
  // right origin.
  std::vector<std::pair<LeafIndex, FugueSpan>> between;
  std::optional<LeafIndex> new_parent;
  auto right_origin_at = [&](const FugueSpan& s, std::uint32_t off, LeafIndex leaf) {
    span.origin_right = OptCompactId::of(s.id_at(off));
    if (off > 0 || s.origin_left == span.origin_left) new_parent = leaf;
  };
  // Without concurrent inserts the right origin is the element at the
  // cursor or the first of the next span: no range walk for those.
  bool decided = false;
  {
    const FugueSpan& here = this->span(sc.leaf);
    auto off = static_cast<std::uint32_t>(sc.offset);
    if (off < here.len()) {
      if (!here.status.future) {
        right_origin_at(here, off, sc.leaf);
        decided = true;
      }
    } else if (auto next = tree_.next_same_level_node(ArenaIndex::Leaf(sc.leaf.index))) {
      LeafIndex nl{next->index};
      const FugueSpan& after = this->span(nl);
      if (after.len() > 0 && !after.status.future) {
        right_origin_at(after, 0, nl);
        decided = true;
      }
    } else {
      decided = true;  // nothing follows
    }
  }
  if (!decided) {
    auto it = tree_.iter_range_from_leaf(sc);
    bool first = true;
    while (auto item = it.next()) {
      const FugueSpan& s = *item->elem;
      std::uint32_t off = first ? static_cast<std::uint32_t>(sc.offset) : 0;
      first = false;
      if (off >= s.len()) continue;
      if (s.status.future) {
        between.emplace_back(item->leaf, s);
        continue;
      }
      right_origin_at(s, off, item->leaf);
      break;
    }
  }

  if (decided) {
    const OptCompactId right = span.origin_right;
    return place(sc, pos, std::move(span), right);
  }
  Cursor cursor = sc;
  if (!between.empty()) {
    bool scanning = false;
    std::vector<IdSpan> visited;
    visited.reserve(4);
    for (const auto& entry : between) {
      LeafIndex leaf = entry.first;
      const FugueSpan& other = entry.second;
      bool same_left = other.origin_left == span.origin_left;
      if (!same_left) {
        bool seen = other.origin_left && std::any_of(visited.begin(), visited.end(), [&](const IdSpan& v) {
                      return id_in(v, other.origin_left.to_id());
                    });
        if (!seen) break;
      }
      visited.push_back(IdSpan{other.id.peer, {other.id.counter, saturating_add(other.id.counter, other.len())}});
      if (same_left) {
        if (other.origin_right == span.origin_right) {
          if (other.id.peer > span.id.peer) break;
          scanning = false;
        } else {
          std::optional<LeafIndex> other_parent;
          if (other.origin_right) {
            ID rid = other.origin_right.to_id();
            auto l = leaf_of(rid);
            if (!l) return std::unexpected(VornError::DecodeDataCorruptionError{});
            const FugueSpan& r = this->span(*l);
            std::int64_t off = std::int64_t{rid.counter} - r.id.counter;
            if (r.id.peer != rid.peer || off < 0 || off >= r.len())
              return std::unexpected(VornError::DecodeDataCorruptionError{});
            // The left origin of the element there, as if it began its span.
            OptCompactId its_left = off == 0 ? r.origin_left : OptCompactId::of(r.id_at(static_cast<std::uint32_t>(off) - 1));
            if (its_left == span.origin_left) other_parent = *l;
          }
          auto ord = tree_.compare_leaf_order(other_parent, new_parent);
          if (ord < 0) {
            scanning = true;
          } else if (ord == 0) {
            if (other.id.peer > span.id.peer) break;
            scanning = false;
          } else {
            scanning = false;
          }
        }
      }
      if (!scanning) cursor = Cursor{leaf, other.len()};
    }
  }

  return place(cursor, pos, std::move(span), std::nullopt);
}

// Flattened: a peer typing on comes here for most of its elements, and the
// merge test and the climb cost less inline than called.
[[gnu::flatten]] std::optional<Cursor> CrdtRope::grow_end(const FugueSpan& span) {
  InsertEnd& end = *insert_end_;
  const OptCompactId right = *end.origin_right;
  std::uint32_t n = 0;
  const std::uint32_t added = span.len();
  const bool grown = tree_.change_in_place(end.leaf, [&](FugueSpan& e) -> std::optional<RopeCache> {
    n = e.len();
    // The span's origins would be the end's last element and the
    // remembered right origin: only the rest of the merge test is left.
    if (!(e.origin_right == right) || !FugueSpan::continues(e, n, span)) return std::nullopt;
    // A peer typing on grows its span where it lies: no leaf to create, and
    // the span still ends its leaf. Both spans have one status, so the span's
    // count grows by the new elements when they are active and the number
    // of spans with a diff status stays.
    e.merge_right(span);
    return RopeCache{e.is_activated() ? static_cast<std::int32_t>(added) : 0, 0};
  });
  if (!grown) return std::nullopt;
  end.pos += added;
  return Cursor{end.leaf, n};
}

RopeInsertResult CrdtRope::place(Cursor cursor, std::uint32_t pos, FugueSpan&& span,
                                 std::optional<OptCompactId> next_origin_right) {
  const std::uint32_t n = span.len();
  auto [at, cut] = tree_.insert_at_cursor(cursor, std::move(span));
  // The new span is active, with `pos` active elements before it. The end
  // is built in its place, not built aside and copied in.
  if (at.offset + n == this->span(at.leaf).len())
    insert_end_.emplace(at.leaf, std::uint64_t{pos} + n, next_origin_right);
  RopeInsertResult out{at, {}};
  if (cut) out.split.push_back(*cut);
  return out;
}

SplitLeaves CrdtRope::delete_range(ID target, std::uint32_t pos, std::uint32_t len, bool reversed, OnDeleted on_deleted) {
  const std::optional<InsertEnd> last_end = std::exchange(insert_end_, std::nullopt);
  SplitLeaves out;
  if (len == 0) return out;
  if (reversed && len > 1) {
    // A reversed delete gives the element at pos + i the target id + i, as
    // a forward one does: one pass over the range, not one per element. The
    // callback still sees the elements singly, last first, as they were.
    std::vector<FugueSpan> seen;
    out = delete_range(target, pos, len, false, [&](const FugueSpan& s) { seen.push_back(s); });
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      for (std::uint32_t k = it->len(); k-- > 0;) on_deleted(it->slice(k, k + 1));
    return out;
  }
  // A peer taking back what it just typed deletes up to the remembered end,
  // whose leaf holds the position there: its active span ends at that end.
  std::optional<QueryResult> start;
  if (last_end && last_end->pos == std::uint64_t{pos} + len)
    if (const FugueSpan* e = tree_.get_elem(last_end->leaf); e && e->is_activated() && e->len() >= len)
      start = QueryResult{Cursor{last_end->leaf, e->len() - len}, true};
  if (!start) start = query_right(pos);
  if (!start || !start->found) fault(kUnwrapNone);
  Cursor sc = start->cursor;
  const FugueSpan& first = span(sc.leaf);
  auto offset = static_cast<std::uint32_t>(sc.offset);
  if (first.len() >= offset + len) {
    // Taking back the end of a span (a peer's backspace) leaves the rest
    // ending its leaf, right before the deleted elements: the next insert
    // there, most often the same peer typing on, has them as its right origin.
    const bool tail = offset > 0 && first.len() == offset + len;
    const OptCompactId tail_right = tail ? OptCompactId::of(first.id_at(offset)) : OptCompactId::none();
    SplitLeaves cut = tree_.update_leaf(sc.leaf, [&](FugueSpan& e) {
      VORN_ASSERT(e.is_activated());
      LeafUpdate<FugueSpan> u;
      u.changed = true;
      FugueSpan* del = &e;
      if (offset == 0) {
        if (len < e.len()) u.first = e.split(len);
      } else {
        FugueSpan rest = e.split(offset);
        if (len < rest.len()) u.second = rest.split(len);
        u.first = std::move(rest);
        del = &*u.first;
      }
      on_deleted(*del);
      del->status.add_delete_times(1);
      if (!del->real_id) del->real_id = OptCompactId::of(target);
      return u;
    });
    if (tail) insert_end_.emplace(sc.leaf, pos, tail_right);
    return cut;
  }
  auto end = query_left(pos + len);
  if (!end) fault(kUnwrapNone);
  ID cur = target;
  return tree_.update_cursor_range(sc, end->cursor, [&](FugueSpan& e) -> std::optional<RopeCache> {
    if (!e.is_activated()) return std::nullopt;
    on_deleted(e);
    e.status.add_delete_times(1);
    if (!e.real_id) e.real_id = OptCompactId::of(cur);
    cur.counter = saturating_add(cur.counter, e.len());
    return RopeCache{-static_cast<std::int32_t>(e.len()), 0};
  });
}

void CrdtRope::clear_diff_status() {
  insert_end_.reset();
  tree_.descend_mut(
      [](RopeCache& c) {
        if (c.diff_spans <= 0) return false;
        c.diff_spans = 0;
        return true;
      },
      [](FugueSpan& s) { s.diff_status.reset(); });
}

RopeDiffWalk::RopeDiffWalk(const CrdtRope& rope) : tree_(&rope.tree()) {
  stack_.reserve(16);
  stack_.emplace_back(ArenaIndex::Internal(tree_->root()), 0);
}

std::optional<RopeDiffItem> RopeDiffWalk::next() {
  if (pending_) return std::exchange(pending_, std::nullopt);
  // Depth first, children left to right: the marked leaves in document order.
  while (!stack_.empty()) {
    auto [node, p] = stack_.back();
    stack_.pop_back();
    if (node.is_internal()) {
      const auto* n = tree_->nodes().get(node.index);
      if (!n) fault(kUnwrapNone);
      std::int32_t at = p;
      const std::size_t first = stack_.size();
      for (const auto& c : n->children) {
        if (c.cache.diff_spans > 0) stack_.emplace_back(c.index, at);
        at += c.cache.active_len;
      }
      std::reverse(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
      continue;
    }
    const FugueSpan* s = tree_->get_elem(LeafIndex{node.index});
    if (!s) fault(kUnwrapNone);
    if (!s->diff_status) continue;
    bool from = s->status.is_active(), to = s->diff_status->is_active();
    if (from == to) continue;
    RopeDiffItem item;
    if (to) {
      VORN_ASSERT(s->real_id.has_value());
      item.kind = RopeDiffItem::Kind::Insert;
      item.chunk = s->content;
      item.id = s->real_id.to_id();
      if (s->id.peer != FugueSpan::kUnknownPeer) item.lamport = s->id.lamport;
      if (p > cursor_) {
        pending_ = item;
        auto r = RopeDiffItem::retain(static_cast<std::uint32_t>(p - cursor_));
        cursor_ = p;
        return r;
      }
      return item;
    }
    item = RopeDiffItem::del(s->len());
    std::int32_t gap = p - cursor_;
    cursor_ = p + static_cast<std::int32_t>(s->len());
    if (gap > 0) {
      pending_ = item;
      return RopeDiffItem::retain(static_cast<std::uint32_t>(gap));
    }
    return item;
  }
  return std::nullopt;
}

}  // namespace vorn
