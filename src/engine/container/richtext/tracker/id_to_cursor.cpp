/*
 * Keeps, for the op ids of each peer, a record of where their effect lives, and answers look-ups
 * by id. A peer's fragments sit in one list in ascending counter order: pushes append at its tail
 * or extend the last fragment, and readers search by counter, then work with the offset inside the
 * fragment found. Updates only rewrite which leaf holds which ids, so fragment counters, lengths
 * and indexes stand still. The runs of an insert fragment go from inline storage to a vector to a
 * tree as cuts add to them. Pushing a peer's ids out of order would break the search.
 */
#include "engine/container/richtext/tracker/id_to_cursor.h"

#include <algorithm>
#include <array>
#include <span>

#include "engine/common/fault.h"

namespace vorn {

namespace {

std::uint32_t span_len(const IdSpan& s) { return s.counter.content_len(); }

// Ascending [lo, hi) of a span in either direction.
std::pair<std::int64_t, std::int64_t> ascending(const IdSpan& s) {
  if (s.counter.start <= s.counter.end) return {s.counter.start, s.counter.end};
  // A reversed span {7, 3} holds 7, 6, 5, 4, its end left out, so both bounds shift up by one to
  // give [4, 8). Widening first keeps the addition from overflowing.
  return {std::int64_t{s.counter.end} + 1, std::int64_t{s.counter.start} + 1};
}

// The last fragment whose counter is at most c; none when all start above.
std::optional<std::size_t> find_fragment(const std::vector<IdFragment>& list, std::int64_t c) {
  const std::size_t n = list.size();
  if (n == 0 || list[0].counter > c) return std::nullopt;
  const std::int64_t first = list[0].counter, last = list[n - 1].counter;
  // This also settles a list of one, so last - first below is above zero and the guess stays under
  // n - 1. The caller still has to check that c lies within the fragment's length.
  if (c >= last) return n - 1;
  // first <= c < last. Most fragments hold a few ids, so a guess from the
  // spread of the counters lands near the answer; a search widening from
  // there brackets it, list[lo] <= c < list[hi], in a few steps.
  const std::size_t g = static_cast<std::size_t>(static_cast<std::uint64_t>(c - first) * (n - 1) /
                                                 static_cast<std::uint64_t>(last - first));
  // With counters 0, 10, 20, 30 and c = 14 the guess is 14 * 3 / 30 = 1; list[1] fits, list[2]
  // starts above c, and the answer is 1 without bisecting.
  std::size_t lo = 0, hi = n - 1;
  if (list[g].counter <= c) {
    lo = g;
    // lo moves only to fragments starting at or below c, so if the steps run out first, hi still
    // stands as the upper bound.
    for (std::size_t step = 1; lo + step < hi; step *= 2) {
      if (list[lo + step].counter > c) {
        hi = lo + step;
        break;
      }
      lo += step;
    }
  } else {
    // g is at least 1 here, since list[0] starts at or below c, and lo = 0 stays a valid lower
    // bound if no step finds a closer one.
    hi = g;
    for (std::size_t step = 1; step < hi; step *= 2) {
      if (list[hi - step].counter <= c) {
        lo = hi - step;
        break;
      }
      hi -= step;
    }
  }
  while (hi - lo > 1) {
    const std::size_t m = lo + (hi - lo) / 2;
    (list[m].counter <= c ? lo : hi) = m;
  }
  return lo;
}

// Judges the targets alone: push itself checks that the ids are adjacent and the size limit. An
// insert joins only as a single id in the same leaf, because merging just grows the last run by
// one.
bool can_merge_targets(const IdTarget& last, const IdTarget& next) {
  if (auto* a = std::get_if<InsertRuns>(&last)) {
    auto* b = std::get_if<InsertRuns>(&next);
    if (!b || a->is_large() || b->is_large() || b->len() != 1) return false;
    if (a->small_view().empty() || b->small_view().empty()) return false;
    return a->small_view().back().leaf == b->small_view().front().leaf;
  }
  if (auto* a = std::get_if<IdSpan>(&last)) {
    auto* b = std::get_if<IdSpan>(&next);
    return b && a->can_join(*b);
  }
  // Moves never join: the length of their fragment is fixed at one id.
  return false;
}

// Needs a yes from can_merge_targets first: the insert branch adds exactly one id without looking
// at next, and the other branch expects two spans.
void merge_targets(IdTarget& last, const IdTarget& next) {
  if (auto* a = std::get_if<InsertRuns>(&last)) {
    a->grow_last();
  } else {
    std::get<IdSpan>(last).join(std::get<IdSpan>(next));
  }
}

// Hands `push` the runs with positions from..to in `leaf`, in order: at
// most two more than there were.
template <class Push>
void overwritten_runs(std::span<const InsertRun> runs, std::uint32_t from, std::uint32_t to, LeafIndex leaf,
                      Push push) {
  std::uint32_t at = 0;
  bool placed = false;
  for (const InsertRun& r : runs) {
    std::uint32_t s = at, e = at + r.len;
    at = e;
    if (e <= from) {
      push(r);
      continue;
    }
    // Runs A5 B5 with 3..7 given to C: A keeps 3 in front, C4 is placed once, B keeps its last 3.
    // The result A3 C4 B3 still adds up to 10.
    if (s < from) push(InsertRun{r.leaf, from - s});
    if (!placed) {
      push(InsertRun{leaf, to - from});
      placed = true;
    }
    // A run wholly past the range has s >= to and keeps its full length; one straddling the
    // range's end keeps the part after it.
    if (e > to) push(InsertRun{r.leaf, e - std::max(s, to)});
  }
}

// Positions from..to of the runs now live in `leaf`; neighbours are not
// joined.
void overwrite_runs(std::vector<InsertRun>& runs, std::uint32_t from, std::uint32_t to, LeafIndex leaf) {
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::uint32_t s = at, e = at + runs[i].len;
    at = e;
    if (e <= from) continue;
    // This is the first run to end past from, so if it also reaches to, the whole range lies
    // inside it.
    if (to <= e) {
      // Inside one run, the common case: cut it in place, with room for
      // both new runs taken at once.
      if (runs.capacity() < runs.size() + 2) runs.reserve(2 * runs.size() + 2);
      InsertRun r = runs[i];
      auto next = runs.begin() + static_cast<std::ptrdiff_t>(i) + 1;
      // A10 with 4..6 given to C becomes A4 C2 A4; a range beginning at the run's own start leaves
      // no piece in front.
      if (s < from) {
        runs[i] = InsertRun{r.leaf, from - s};
        next = runs.insert(next, InsertRun{leaf, to - from}) + 1;
      } else {
        runs[i] = InsertRun{leaf, to - from};
      }
      if (e > to) runs.insert(next, InsertRun{r.leaf, e - to});
      return;
    }
    // The range crosses into later runs. Nothing has been changed yet, so the list can be rebuilt
    // from its old state below.
    break;
  }
  std::vector<InsertRun> out;
  out.reserve(runs.size() + 2);
  overwritten_runs(runs, from, to, leaf, [&](InsertRun r) { out.push_back(r); });
  runs = std::move(out);
}

// Faults on anything but inserts: a move with the caller's text, a delete as unreachable.
InsertRuns& insert_target(IdFragment& f, const char* move_text) {
  if (std::holds_alternative<MoveTarget>(f.target)) fault(fmt::format("internal error: {}", move_text));
  auto* runs = std::get_if<InsertRuns>(&f.target);
  if (!runs) fault(kUnreachable);
  return *runs;
}

}  // namespace

void debug_fmt(DebugFmt& f, const InsertRun& r) { f.record("Insert").field("leaf", r.leaf).field("len", r.len).finish(); }

// The runs go to the vector even when they would fit inline, so later updates take the vector
// path.
InsertRuns InsertRuns::from_runs(std::vector<InsertRun> runs) {
  InsertRuns out;
  for (const auto& r : runs) out.len_ += r.len;
  out.small_ = std::move(runs);
  return out;
}

std::vector<InsertRun> InsertRuns::runs() const {
  if (!large_) return std::vector<InsertRun>(small_view().begin(), small_view().end());
  std::vector<InsertRun> out;
  for (const InsertRun& r : large_->iter()) out.push_back(r);
  return out;
}

void InsertRuns::grow_last() {
  VORN_ASSERT(!large_ && !small_view().empty());
  // A nonzero inline_len_ marks the inline array as the live form; otherwise the runs are in
  // small_.
  if (inline_len_ != 0) {
    inline_[inline_len_ - 1].len += 1;
  } else {
    small_.back().len += 1;
  }
  // The total is kept beside the runs and must grow with them, or the check for adjacent ids in
  // push goes wrong.
  len_ += 1;
}

std::optional<LeafIndex> InsertRuns::leaf_at(std::uint32_t offset) const {
  if (large_) {
    auto q = large_->query_by_len(offset).first;
    if (!q) return std::nullopt;
    return large_->get_elem(q->cursor.leaf)->leaf;
  }
  // Offset 5 in runs of 5 and 3 lies in the second: the sum 5 is not above it, the sum 8 is. An
  // offset at or past the total finds nothing.
  std::uint64_t sum = 0;
  for (const InsertRun& r : small_view()) {
    sum += r.len;
    if (sum > offset) return r.leaf;
  }
  return std::nullopt;
}

// Changes leaves but not the total, so len_ is left alone. The storage form moves one way here:
// inline, vector, tree.
void InsertRuns::update(std::uint32_t from, std::uint32_t to, LeafIndex leaf) {
  // An empty range would otherwise leave a run of length zero.
  if (from == to) return;
  if (inline_len_ == 1 && to <= inline_[0].len) {
    // One run, what most fragments hold, cut where it lies: at most three
    // runs, which stay inline.
    const InsertRun r = inline_[0];
    std::uint8_t n = 0;
    if (from > 0) inline_[n++] = InsertRun{r.leaf, from};
    inline_[n++] = InsertRun{leaf, to - from};
    if (r.len > to) inline_[n++] = InsertRun{r.leaf, r.len - to};
    inline_len_ = n;
    return;
  }
  if (inline_len_ != 0) {
    // Built aside because the runs being read are the inline array itself. Two extra places are
    // enough for what one overwrite can add.
    std::array<InsertRun, kInline + 2> out;
    std::size_t n = 0;
    overwritten_runs(small_view(), from, to, leaf, [&](InsertRun r) { out[n++] = r; });
    if (n <= kInline) {
      std::copy_n(out.begin(), n, inline_.begin());
      inline_len_ = static_cast<std::uint8_t>(n);
      return;
    }
    small_.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    // Switches small_view over to small_, which now holds the runs.
    inline_len_ = 0;
    return;
  }
  // Checked before the cut, so a vector of 31 runs may grow to 33 and becomes a tree only at the
  // next update.
  if (!large_ && small_.size() >= kSmallLimit) {
    large_ = std::make_unique<BTree<IdToCursorSpec>>();
    for (const InsertRun& r : small_) large_->push(r);  // push joins runs of one leaf
    small_.clear();
  }
  if (large_) {
    // A run's cached value is its length, which a new leaf does not alter, so the callback has no
    // cache change to report.
    large_->update_range(from, to, [&](InsertRun& r) -> std::optional<std::int32_t> {
      r.leaf = leaf;
      return std::nullopt;
    });
    return;
  }
  overwrite_runs(small_, from, to, leaf);
}

std::uint32_t IdFragment::len() const {
  if (auto* r = std::get_if<InsertRuns>(&target)) return r->len();
  if (auto* s = std::get_if<IdSpan>(&target)) return span_len(*s);
  return 1;
}

const std::vector<IdFragment>* IdToCursor::list_of(PeerID peer) const {
  // The pointer is tested as well because last_peer_ starts as 0, which alone would match a peer 0
  // never looked up.
  if (last_list_ && last_peer_ == peer) return last_list_;
  auto it = map_.find(peer);
  if (it == map_.end()) return nullptr;
  last_list_ = &it->second;
  last_peer_ = peer;
  return last_list_;
}

// Unlike list_of, this adds an empty list for an unseen peer, so a caller that must not create one
// asks list_of first.
std::vector<IdFragment>& IdToCursor::list_mut(PeerID peer) {
  // The remembered list is this index's own, which is not const here.
  if (last_list_ && last_peer_ == peer) return const_cast<std::vector<IdFragment>&>(*last_list_);
  std::vector<IdFragment>& list = map_[peer];
  last_list_ = &list;
  last_peer_ = peer;
  return list;
}

void IdToCursor::push_whole(ID id, IdTarget target) { list_mut(id.peer).push_back(IdFragment{id.counter, std::move(target)}); }

void IdToCursor::push(ID id, IdTarget target) {
  auto& list = list_mut(id.peer);
  IdFragment probe{id.counter, std::move(target)};
  std::uint32_t n = probe.len();
  if (!list.empty()) {
    IdFragment& last = list.back();
    // The new ids must start right where the last fragment ends: offsets count from its counter,
    // so a gap would shift them.
    if (std::int64_t{last.counter} + last.len() == id.counter && can_merge_targets(last.target, probe.target) &&
        last.len() + n <= kMaxMerged) {
      merge_targets(last.target, probe.target);
      return;
    }
  }
  auto* runs = std::get_if<InsertRuns>(&probe.target);
  if (runs && !runs->is_large() && runs->len() > kMaxPushedInsert) {
    // The pieces below all name one leaf, so the target may hold only one run.
    VORN_ASSERT(runs->small_view().size() == 1);
    LeafIndex leaf = runs->small_view().front().leaf;
    // 600 ids at counter 10 become fragments at 10, 266 and 522 with 256, 256 and 88 ids.
    for (std::uint32_t off = 0; off < n; off += kMaxPushedInsert) {
      std::uint32_t part = std::min(kMaxPushedInsert, n - off);
      list.push_back(IdFragment{static_cast<Counter>(id.counter + static_cast<std::int64_t>(off)),
                                InsertRuns(InsertRun{leaf, part})});
    }
    return;
  }
  list.push_back(std::move(probe));
}

void IdToCursor::push_insert(ID id, LeafIndex leaf, std::uint32_t len) {
  if (len > kMaxPushedInsert) {
    push(id, InsertRuns(InsertRun{leaf, len}));
    return;
  }
  // What push would do, with one look-up of the peer: only a single id
  // can join the last fragment, and anything else is a fragment of its own.
  std::vector<IdFragment>& list = list_mut(id.peer);
  // These conditions mirror push and can_merge_targets and must change together with them. A
  // fragment of 254 ids still takes one more, one of 255 does not.
  if (len == 1 && !list.empty()) {
    IdFragment& last = list.back();
    auto* runs = std::get_if<InsertRuns>(&last.target);
    if (runs && !runs->is_large() && !runs->small_view().empty() && runs->small_view().back().leaf == leaf &&
        std::int64_t{last.counter} + runs->len() == id.counter && runs->len() + 1 <= kMaxMerged) {
      runs->grow_last();
      return;
    }
  }
  list.emplace_back(id.counter, InsertRun{leaf, len});
}

void IdToCursor::push_reversed_run(ID id, const IdSpan& run) {
  // x is the next id to record, counting down to lo. For run [3, 8) at op 20 the first push
  // records {7, 6}, then one step moves its end to 2: {7, 2} holds ids 7 down to 3 for ops 20 to
  // 24.
  std::int64_t lo = run.counter.start, x = std::int64_t{run.counter.end} - 1;
  auto& list = list_mut(id.peer);
  std::int64_t k = id.counter;
  while (x >= lo) {
    // While the last fragment runs down to x, each single push would only
    // extend it: take those in one step, up to the merge limit.
    if (!list.empty()) {
      IdFragment& last = list.back();
      auto* s = std::get_if<IdSpan>(&last.target);
      if (s && s->peer == run.peer) {
        std::uint32_t n = span_len(*s);
        // A span of one id has no settled direction, so its start alone decides; a longer one must
        // already run downward with x as its excluded end.
        bool runs_down = n == 1 ? s->counter.start == x + 1 : s->counter.start > s->counter.end && s->counter.end == x;
        if (runs_down && std::int64_t{last.counter} + n == k && n < kMaxMerged) {
          // n is below the limit and x is not below lo, so m is at least 1 and the loop moves on.
          std::int64_t m = std::min<std::int64_t>(x - lo + 1, kMaxMerged - n);
          // The end is excluded, so it lands one below the last id taken, which is -1 when the run
          // reaches counter 0.
          s->counter.end = static_cast<Counter>(x - m);
          x -= m;
          k += m;
          continue;
        }
      }
    }
    // Nothing to extend: this single id goes through push, and the next pass can usually extend
    // the fragment it lands in.
    push(ID{id.peer, static_cast<Counter>(k)}, IdSpan{run.peer, {static_cast<Counter>(x), static_cast<Counter>(x - 1)}});
    --x;
    ++k;
  }
}

const std::vector<IdFragment>* IdToCursor::fragments(PeerID peer) const { return list_of(peer); }

std::optional<LeafIndex> IdToCursor::leaf_of(ID id) const {
  const std::vector<IdFragment>* list = list_of(id.peer);
  if (!list) return std::nullopt;
  auto k = find_fragment(*list, id.counter);
  if (!k) return std::nullopt;
  const IdFragment& f = (*list)[*k];
  std::int64_t off = std::int64_t{id.counter} - f.counter;
  // find_fragment looks only at where fragments start, so an id in a gap or past the last fragment
  // is turned away here.
  if (off >= f.len()) return std::nullopt;
  if (auto* r = std::get_if<InsertRuns>(&f.target)) return r->leaf_at(static_cast<std::uint32_t>(off));
  if (auto* m = std::get_if<MoveTarget>(&f.target)) return m->to;
  fault("internal error: leaf_of on a delete op id");
}

void IdToCursor::update_insert(const IdSpan& span, LeafIndex leaf) {
  auto [from, to] = ascending(span);
  if (from >= to) return;
  // list_mut would quietly add an empty list for an unknown peer, so a missing one is caught
  // first.
  if (!list_of(span.peer)) fault(kUnwrapNone);
  std::vector<IdFragment>& list = list_mut(span.peer);
  // If no fragment starts at or before from, the walk begins at the first one and the assertion on
  // f.counter covers that case.
  std::size_t k = find_fragment(list, from).value_or(0);
  if (k < list.size()) {
    // A cut leaf's span mostly lies in one fragment of inserts.
    IdFragment& f = list[k];
    auto* runs = std::get_if<InsertRuns>(&f.target);
    if (runs && from >= f.counter && to <= std::int64_t{f.counter} + runs->len()) {
      runs->update(static_cast<std::uint32_t>(from - f.counter), static_cast<std::uint32_t>(to - f.counter), leaf);
      return;
    }
  }
  // With fragments at 0 holding 256 ids and at 256 holding 100, the span [250, 260) updates
  // offsets 250..256 of the first and 0..4 of the second.
  for (; from < to && k < list.size(); ++k) {
    IdFragment& f = list[k];
    std::int64_t end = std::int64_t{f.counter} + f.len();
    // A gap in the ids stops the walk with from short of to, which the closing assertion checks.
    if (from >= end) break;
    VORN_ASSERT(from >= f.counter);
    auto lo = static_cast<std::uint32_t>(from - f.counter);
    auto hi = static_cast<std::uint32_t>(std::min<std::int64_t>(f.len(), to - f.counter));
    insert_target(f, "update_insert on Move").update(lo, hi, leaf);
    from = f.counter + std::int64_t{hi};
  }
  VORN_ASSERT(from == to);
}

void IdToCursor::update_insert_many(const std::vector<std::pair<IdSpan, LeafIndex>>& updates) {
  struct Change {
    PeerID peer;
    std::size_t k;  // the fragment
    std::uint32_t lo, hi;
    LeafIndex leaf;
  };
  // One pass turns the spans into offsets within fragments, a second applies them. The stored
  // indexes stay right in between because updating runs never adds, drops or moves a fragment.
  std::vector<Change> changes;
  changes.reserve(updates.size() + 2);
  for (const auto& [span, leaf] : updates) {
    auto [from, to] = ascending(span);
    if (from >= to) continue;
    auto it = map_.find(span.peer);
    if (it == map_.end()) fault(kUnwrapNone);
    const auto& list = it->second;
    std::size_t k = find_fragment(list, from).value_or(0);
    for (; from < to && k < list.size(); ++k) {
      const IdFragment& f = list[k];
      std::int64_t end = std::int64_t{f.counter} + f.len();
      if (from >= end) break;
      VORN_ASSERT(from >= f.counter);
      auto lo = static_cast<std::uint32_t>(from - f.counter);
      auto hi = static_cast<std::uint32_t>(std::min<std::int64_t>(f.len(), to - f.counter));
      changes.push_back(Change{span.peer, k, lo, hi, leaf});
      from = f.counter + std::int64_t{hi};
    }
    VORN_ASSERT(from == to);
  }
  // Fragments are independent; within one, later changes win.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return std::pair(a.peer, a.k) < std::pair(b.peer, b.k); });
  // Each round takes the changes i up to j, which all belong to one fragment.
  for (std::size_t i = 0; i < changes.size();) {
    std::size_t j = i + 1;
    while (j < changes.size() && changes[j].peer == changes[i].peer && changes[j].k == changes[i].k) ++j;
    IdFragment& f = map_.find(changes[i].peer)->second[changes[i].k];
    InsertRuns& runs = insert_target(f, "update_insert_many on Move");
    if (j - i == 1) {
      runs.update(changes[i].lo, changes[i].hi, changes[i].leaf);
    } else if (runs.len() <= kRewriteLimit) {
      // Rewritten and packed: neighbouring runs of one leaf become one.
      std::vector<InsertRun> cur = runs.runs();
      // A10 with 4..6 and then 6..8 given to C becomes A4 C2 C2 A2, which is packed below to A4 C4
      // A2.
      for (std::size_t c = i; c < j; ++c) overwrite_runs(cur, changes[c].lo, changes[c].hi, changes[c].leaf);
      std::vector<InsertRun> packed;
      packed.reserve(cur.size());
      for (const InsertRun& r : cur) {
        if (r.len == 0) continue;
        if (!packed.empty() && packed.back().leaf == r.leaf) {
          packed.back().len += r.len;
        } else {
          packed.push_back(r);
        }
      }
      // The total is unchanged, so the fragment covers the same ids as before; a tree form goes
      // back to a vector here.
      runs = InsertRuns::from_runs(std::move(packed));
    } else {
      for (std::size_t c = i; c < j; ++c) runs.update(changes[c].lo, changes[c].hi, changes[c].leaf);
    }
    i = j;
  }
}

std::vector<IdCursorItem> IdToCursor::iter(const IdSpan& span) const {
  std::vector<IdCursorItem> out;
  append_items(span, out);
  return out;
}

void IdToCursor::append_items(const IdSpan& span, std::vector<IdCursorItem>& out) const {
  // Plain names, not a structured binding: the run visitor below captures them.
  const std::pair<std::int64_t, std::int64_t> range = ascending(span);
  const std::int64_t lo = range.first, hi = range.second;
  if (lo >= hi) return;
  const std::vector<IdFragment>* found = list_of(span.peer);
  if (!found) return;
  const std::vector<IdFragment>& list = *found;
  // A span that starts before the first fragment begins there; ids without a fragment simply give
  // no item.
  std::size_t k = find_fragment(list, lo).value_or(0);
  // A span of a few ops meets a few fragments: one allocation, not several.
  if (out.capacity() == 0) out.reserve(8);
  for (; k < list.size() && list[k].counter < hi; ++k) {
    const IdFragment& f = list[k];
    std::int64_t end = std::int64_t{f.counter} + f.len();
    // The fragment found starts at or before lo but may stop short of it.
    if (end <= lo) continue;
    if (auto* r = std::get_if<InsertRuns>(&f.target)) {
      std::int64_t base = f.counter;
      // Whether runs after this one may still reach the span.
      auto take = [&](const InsertRun& run) {
        // Runs of 5 and 5 from base 100 with the span [103, 107) give the items [103, 105) and
        // [105, 107).
        std::int64_t a = std::max(base, lo), b = std::min(base + run.len, hi);
        if (a < b) {
          IdCursorItem item;
          item.kind = IdCursorItem::Kind::Insert;
          item.leaf = run.leaf;
          item.span = IdSpan{span.peer, {static_cast<Counter>(a), static_cast<Counter>(b)}};
          out.push_back(item);
        }
        // Advances for runs that gave no item too, since the next run's ids start there.
        base += run.len;
        return base < hi;
      };
      // The small form is read in place; only the tree form is copied out.
      if (!r->is_large()) {
        for (const InsertRun& run : r->small_view())
          if (!take(run)) break;
      } else {
        for (const InsertRun& run : r->runs())
          if (!take(run)) break;
      }
    } else if (auto* d = std::get_if<IdSpan>(&f.target)) {
      // Clipped as offsets, because op counters and deleted ids are numbered apart: a fragment at
      // op 20 and the span [22, 24) give offsets 2..4 into the deleted ids.
      std::int64_t a = std::max<std::int64_t>(lo - f.counter, 0), b = std::min<std::int64_t>(f.len(), hi - f.counter);
      if (a < b) {
        IdCursorItem item;
        item.kind = IdCursorItem::Kind::Delete;
        item.span = IdSpan{d->peer, d->counter.slice(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b))};
        out.push_back(item);
      }
    } else {
      const auto& m = std::get<MoveTarget>(f.target);
      if (f.counter >= lo) {
        IdCursorItem item;
        item.kind = IdCursorItem::Kind::Move;
        item.leaf = m.to;
        item.from_id = m.from;
        item.op_id = ID{span.peer, f.counter};
        out.push_back(item);
      }
    }
  }
}

}  // namespace vorn
