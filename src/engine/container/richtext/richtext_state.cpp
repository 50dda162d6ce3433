/*
 * Edits and queries a rich text held as a tree of text chunks and style anchors, with a separate
 * map of style ranges over the same entity positions. A position in another unit is first turned
 * into an entity index by descending the tree, and the edit then works on entities. Each insert or
 * removal must change the tree and the style map alike, or later style lookups land on the wrong
 * text. The last leaf touched is cached with its start, so that neighbouring edits skip the
 * descent. The loader gathers elements in document order and builds the tree and its styles in one
 * go.
 */
#include "engine/container/richtext/richtext_state.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/common/fault.h"

namespace vorn {

namespace {

struct UnitPos {
  std::uint64_t pos = 0;
  PosType unit = PosType::Entity;
};

// Descends by one unit's cached length. The element reached holds unit
// position `pos`; the offset handed back is in entity units.
struct UnitFinder {
  using Arg = UnitPos;
  // Units still to go from the start of the children being examined; it shrinks as whole children
  // are skipped.
  std::uint64_t remaining = 0;

  static UnitFinder begin(const Arg& a) { return UnitFinder{a.pos}; }

  // Children of zero length in the unit are passed over, since the test is strict. With lengths 3,
  // 0 and 4 and position 3, the first child leaves 0, the second cannot hold it, and the third is
  // chosen at 0. Past the end, the last child is returned with false and its length is not
  // subtracted.
  std::pair<std::size_t, bool> choose_child(const Arg& a, std::span<const Child<PosCache>> children) {
    if (children.empty()) fault(kUnwrapNone);
    for (std::size_t k = 0;; ++k) {
      auto len = static_cast<std::uint64_t>(children[k].cache.get(a.unit));
      if (remaining < len) return {k, true};
      if (k + 1 == children.size()) return {k, false};
      remaining -= len;
    }
  }

  // Only the offset of the conversion is used; whether the position was found is judged by the
  // element's length in the searched unit.
  std::pair<std::uint64_t, bool> confirm_offset(const Arg& a, const RichtextElem& e) const {
    bool in = remaining < elem_len(e, a.unit);
    return {elem_unit_to_offset(e, remaining, a.unit).offset, in};
  }
};

// A null or false value is how a style op takes a style away.
bool is_unmark(const StyleOp& s) {
  return s.value.kind() == VornValue::Kind::Null ||
         (s.value.kind() == VornValue::Kind::Bool && !s.value.as_bool());
}

// Whether new text stops before this anchor rather than passing it.
bool stops_before(const StyleAnchor& a) {
  const StyleOp& s = *a.style;
  // Text at a Start anchor stays outside the style unless the style expands before. At an End
  // anchor the sense turns round: stopping before it keeps the text inside, which is what
  // expanding after means.
  if (a.anchor_type == AnchorType::Start) return is_unmark(s) || !s.info.expand_before();
  return s.info.expand_after();
}

std::size_t unit_slot(PosType u) { return static_cast<std::size_t>(u); }

}  // namespace

std::vector<RichtextElem> RichtextState::elems() const {
  std::vector<RichtextElem> out;
  for (const RichtextElem& e : tree_.iter()) out.push_back(e);
  return out;
}

std::string RichtextState::to_string() const {
  std::string s;
  s.reserve(len(PosType::Bytes));
  for (const RichtextElem& e : tree_.iter())
    if (const TextChunk* t = as_text(e)) s += t->as_str();
  return s;
}

StyleRangeMap& RichtextState::get_or_create_style_ranges() {
  if (!style_ranges_) {
    style_ranges_ = std::make_unique<StyleRangeMap>();
    clear_cache();
  }
  return *style_ranges_;
}

// Adds up the whole subtrees and leaves before the cursor's leaf, then the part of that leaf
// before the cursor. For "ab", an anchor and "cd", a cursor at offset 1 in "cd" gives 2 + 1 + 1 =
// 4 entities but 3 Unicode scalars.
std::uint64_t RichtextState::prefix(Cursor c, PosType unit) const {
  std::uint64_t sum = 0;
  tree_.prefix_cache_before_leaf(
      c, [&](const PosCache& cache) { sum += static_cast<std::uint64_t>(cache.get(unit)); },
      [&](const RichtextElem& e, std::uint64_t off) {
        if (off != 0) sum += elem_offset_to_unit(e, off, unit);
      });
  return sum;
}

bool RichtextState::next_is_anchor(LeafIndex leaf) const {
  auto next = tree_.next_same_level_node(ArenaIndex::Leaf(leaf.index));
  if (!next) return false;
  const RichtextElem* e = tree_.get_elem(LeafIndex{next->index});
  return e && as_anchor(*e);
}

[[gnu::hot]] void RichtextState::set_cache(LeafIndex leaf, std::uint64_t entity_start) {
  // The starts in other units belong to the old leaf, so a new leaf drops them all; for the same
  // leaf they are kept.
  if (cache_leaf_ != leaf) cache_start_ = {};
  cache_leaf_ = leaf;
  cache_start_[unit_slot(PosType::Entity)] = entity_start;
}

// Requires a cached leaf. Unicode and Event share a slot because both count scalars and ignore
// anchors; a missing start is summed once and then kept.
std::uint64_t RichtextState::cached_start(PosType unit) {
  auto& slot = cache_start_[unit_slot(unit == PosType::Event ? PosType::Unicode : unit)];
  if (!slot) slot = prefix(Cursor{*cache_leaf_, 0}, unit);
  return *slot;
}

// Hits only strictly inside the cached leaf or at its end; its start is left
// to the descent, which knows about anchors before it.
[[gnu::hot]] std::optional<Cursor> RichtextState::cached_cursor(std::uint64_t pos, PosType unit) {
  if (!cache_leaf_) return std::nullopt;
  const RichtextElem* e = tree_.get_elem(*cache_leaf_);
  // The cached leaf may have left the tree since it was stored, so a failed lookup drops the cache
  // and leaves the work to the descent.
  if (!e) {
    clear_cache();
    return std::nullopt;
  }
  std::uint64_t s = cached_start(unit);
  std::uint64_t n = elem_len(*e, unit);
  if (pos <= s || pos > s + n) return std::nullopt;
  if (pos == s + n) {
    // In text units the places before and after an anchor have the same number, so the choice is
    // left to the walk over the anchors. Entity positions tell the two apart.
    if (unit != PosType::Entity && next_is_anchor(*cache_leaf_)) return std::nullopt;
    return Cursor{*cache_leaf_, elem_entity_len(*e)};
  }
  ElemOffset o = elem_unit_to_offset(*e, pos - s, unit);
  // A position inside a character, such as between two halves of a surrogate pair, gives no
  // cursor.
  if (!o.exact) return std::nullopt;
  return Cursor{*cache_leaf_, o.offset};
}

// Finds the entity that begins at the position, so the leaf's start counts and its end does not,
// unlike the lookup for inserts. It never fills a missing start, being const.
std::optional<Cursor> RichtextState::cached_entity_cursor(std::uint64_t pos) const {
  const std::optional<std::uint64_t>& start = cache_start_[unit_slot(PosType::Entity)];
  if (!cache_leaf_ || !start || pos < *start) return std::nullopt;
  const RichtextElem* e = tree_.get_elem(*cache_leaf_);
  if (!e || pos - *start >= elem_entity_len(*e)) return std::nullopt;
  return Cursor{*cache_leaf_, pos - *start};
}

// Looks up the entity before the index and stands just after it, so an index on a boundary belongs
// to the end of the left leaf. With "ab" before an anchor, index 2 finds entity 1 in "ab" and
// returns offset 2 there. The index must not exceed the entity length.
std::optional<Cursor> RichtextState::entity_insert_cursor(std::uint64_t e) const {
  if (tree_.is_empty()) return std::nullopt;
  if (e == 0) return Cursor{*tree_.first_leaf(), 0};
  auto q = tree_.query_by_len(e - 1).first;
  if (!q) fault(kUnwrapNone);
  return Cursor{q->cursor.leaf, q->cursor.offset + 1};
}

// Chooses where typed text goes when anchors share its position. Take "ab", an End anchor and
// "cd", with an insert at Unicode 2 and nothing cached: the search finds offset 2 in "ab", entity
// 2. If the style does not expand after, the anchor is passed and the answer is entity 3; if it
// does, the answer stays 2, inside the style. A cache hit returns before any of this.
RichtextState::InsertPos RichtextState::get_entity_index_for_text_insert(std::uint64_t pos, PosType unit) {
  if (tree_.is_empty()) return {0, std::nullopt};
  if (auto c = cached_cursor(pos, unit)) return {cached_start(PosType::Entity) + c->offset, c};

  std::optional<LeafIndex> walk_from;
  std::uint64_t entity = 0;
  Cursor answer{};
  if (pos == 0) {
    LeafIndex first = *tree_.first_leaf();
    if (as_text(*tree_.get_elem(first))) {
      set_cache(first, 0);
      return {0, Cursor{first, 0}};
    }
    walk_from = first;
  } else {
    auto q = tree_.query<UnitFinder>(UnitPos{pos - 1, unit}).first;
    if (!q) fault(kUnwrapNone);
    LeafIndex l = q->cursor.leaf;
    const RichtextElem& e = *tree_.get_elem(l);
    std::uint64_t off = q->cursor.offset + 1;
    std::uint64_t start = prefix(Cursor{l, 0}, PosType::Entity);
    entity = start + off;
    answer = Cursor{l, off};
    // Inside the element, or with no anchor next, there is just one place for the text and no walk
    // is needed.
    if (off < elem_entity_len(e) || !next_is_anchor(l)) {
      set_cache(l, start);
      return {entity, answer};
    }
    walk_from = LeafIndex{tree_.next_same_level_node(ArenaIndex::Leaf(l.index))->index};
  }
  // The run of anchors: pass each unless it asks for text before it.
  std::optional<LeafIndex> at = walk_from;
  bool passed = false;
  while (at) {
    const RichtextElem& e = *tree_.get_elem(*at);
    const StyleAnchor* a = as_anchor(e);
    if (!a || stops_before(*a)) break;
    answer = Cursor{*at, 1};
    passed = true;
    ++entity;
    auto next = tree_.next_same_level_node(ArenaIndex::Leaf(at->index));
    at = next ? std::optional<LeafIndex>(LeafIndex{next->index}) : std::nullopt;
  }
  // The first anchor asked for text before it, so the cursor goes to its front; no earlier element
  // exists to stand after.
  if (!passed && pos == 0) answer = Cursor{*walk_from, 0};
  // Taking the offset off the entity index gives the start of the answer's leaf: entity 3 at
  // offset 1 of a passed anchor means that anchor starts at 2.
  set_cache(answer.leaf, entity - answer.offset);
  return {entity, answer};
}

// The bytes must be valid UTF-8, or the call faults before anything changes. The style map grows
// by the chunk's scalar count at the same index, so ranges after it stay aligned with the tree.
[[gnu::hot]] Cursor RichtextState::insert_at_entity_index(std::uint64_t entity_index, BytesSlice text, IdFull id) {
  auto chunk = TextChunk::try_from_bytes(std::move(text), id);
  if (!chunk) fault("called `Result::unwrap()` on an `Err` value: Utf8Error");
  std::uint64_t n = chunk->unicode_len;
  if (style_ranges_) style_ranges_->insert(entity_index, n);
  if (tree_.is_empty()) {
    Cursor c = tree_.push(std::move(*chunk));
    set_cache(c.leaf, 0);
    return c;
  }
  std::optional<Cursor> at = cached_entity_insert_cursor(entity_index);
  if (!at) at = entity_insert_cursor(entity_index);
  Cursor c = tree_.insert_at_cursor(*at, std::move(*chunk)).first;
  // The chunk may have merged into a neighbour, so the leaf can start before the inserted text. An
  // insert at 3 that lands at offset 3 gives a leaf start of 0; in a leaf of its own, offset 0
  // gives 3.
  set_cache(c.leaf, entity_index - c.offset);
  return c;
}

// Shared body of the reporting and quiet inserts. A null event or styles pointer skips that
// result, which saves the quiet callers a prefix sum.
template <class E>
[[gnu::always_inline]] inline void RichtextState::insert_elem(std::uint64_t entity_index, E&& elem, std::uint64_t* event, Styles* styles) {
  // Appending (a diff from the empty text is nothing else): the event
  // position is the whole length, the place after the last element.
  const auto length = static_cast<std::uint64_t>(tree_.root_cache().entity_len);
  const bool at_end = entity_index == length;
  std::optional<Cursor> at;
  if (entity_index < length) {
    // A text with entities is not empty. Inside the cached leaf or at its
    // end, the cache names the place the descent would find: a run of
    // inserts one after another (a remote author's typing, imported change
    // by change) descends once.
    at = cached_entity_insert_cursor(entity_index);
    if (!at) at = entity_insert_cursor(entity_index);
  } else if (!at_end && !tree_.is_empty()) {
    fault(fmt::format("entity index {} past the end {}", entity_index, length));
  }
  // The place found once serves the event index and the insert.
  if (event) *event = at_end ? len(PosType::Event) : (entity_index == 0 || !at) ? 0 : prefix(*at, PosType::Event);
  if (style_ranges_) {
    // The map returns the styles over the new range while it makes room for it, so no second
    // lookup is needed.
    Styles over = style_ranges_->insert(entity_index, elem_entity_len(elem));
    if (styles) *styles = std::move(over);
  }
  // A text chunk is made the tree's element only for a leaf of its own: a
  // chunk the cursor's leaf takes is merged as it is.
  const Cursor c = at ? tree_.insert_at_cursor(*at, std::forward<E>(elem)).first
                      : tree_.push(RichtextElem(std::forward<E>(elem)));
  set_cache(c.leaf, entity_index - c.offset);
}

std::pair<std::uint64_t, Styles> RichtextState::insert_elem_at_entity_index(std::uint64_t entity_index,
                                                                            RichtextElem elem) {
  std::uint64_t event = 0;
  Styles styles;
  insert_elem(entity_index, std::move(elem), &event, &styles);
  return {event, std::move(styles)};
}

void RichtextState::insert_elem_at_entity_index_quietly(std::uint64_t entity_index, RichtextElem elem) {
  insert_elem(entity_index, std::move(elem), nullptr, nullptr);
}

void RichtextState::insert_elem_at_entity_index_quietly(std::uint64_t entity_index, TextChunk&& text) {
  insert_elem(entity_index, std::move(text), nullptr, nullptr);
}

// Anchors before the position add nothing except in entity units. Position 0 and an empty tree
// give 0, and a position past the end faults.
std::uint64_t RichtextState::entity_to_unit_index(std::uint64_t entity_pos, PosType unit) const {
  if (entity_pos == 0 || tree_.is_empty()) return 0;
  if (entity_pos > len_entity()) fault(fmt::format("entity index {} past the end {}", entity_pos, len_entity()));
  return prefix(*entity_insert_cursor(entity_pos), unit);
}

std::uint64_t RichtextState::index_to_event_index(std::uint64_t pos, PosType unit) const {
  if (unit == PosType::Event) return pos;
  if (unit == PosType::Entity) return entity_to_unit_index(pos, PosType::Event);
  if (pos == 0 || tree_.is_empty()) return 0;
  if (pos > len(unit)) fault(fmt::format("position {} past the end {}", pos, len(unit)));
  // Finding the unit before the position and stepping one entity past it keeps the cursor on the
  // left of any anchors. For "a", a surrogate pair and "b", UTF-16 position 4 looks up 3, which is
  // entity offset 2, and the step gives event position 3.
  auto q = tree_.query<UnitFinder>(UnitPos{pos - 1, unit}).first;
  return prefix(Cursor{q->cursor.leaf, q->cursor.offset + 1}, PosType::Event);
}

std::uint64_t RichtextState::unicode_to_unit_index(std::uint64_t unicode_pos, PosType unit) const {
  if (unicode_pos == 0 || tree_.is_empty()) return 0;
  if (unit == PosType::Unicode || unit == PosType::Event) return unicode_pos;
  if (unicode_pos > len(PosType::Unicode))
    fault(fmt::format("position {} past the end {}", unicode_pos, len(PosType::Unicode)));
  auto q = tree_.query<UnitFinder>(UnitPos{unicode_pos - 1, PosType::Unicode}).first;
  return prefix(Cursor{q->cursor.leaf, q->cursor.offset + 1}, unit);
}

// Returns the place right after the unit before p, so anchors sitting at p stay to its right. For
// "ab", an anchor and "cd", Unicode 2 becomes entity 2 and Unicode 3 becomes entity 4.
std::uint64_t RichtextState::range_entity_of(std::uint64_t p, PosType unit) const {
  // Without anchors every entity is a Unicode scalar: no walk to convert.
  const bool plain_unicode =
      (unit == PosType::Unicode || unit == PosType::Event) && len(PosType::Entity) == len(PosType::Unicode);
  if (unit == PosType::Entity || p == 0 || plain_unicode) return p;
  auto q = tree_.query<UnitFinder>(UnitPos{p - 1, unit}).first;
  return prefix(Cursor{q->cursor.leaf, 0}, PosType::Entity) + q->cursor.offset + 1;
}

std::optional<TextEntityRange> RichtextState::text_entity_range_in_one_chunk(std::uint64_t pos, std::uint64_t n,
                                                                            PosType unit) const {
  if (tree_.is_empty() || n == 0 || pos + n > len(unit)) return std::nullopt;
  std::uint64_t start = range_entity_of(pos, unit), end = range_entity_of(pos + n, unit);
  std::optional<Cursor> at = cached_entity_cursor(start);
  if (!at) {
    auto q = tree_.query_by_len(start).first;
    if (!q) return std::nullopt;
    at = q->cursor;
  }
  const RichtextElem* first = tree_.get_elem(at->leaf);
  const TextChunk* t = first ? as_text(*first) : nullptr;
  // A range that begins on an anchor or runs beyond the chunk is declined, and the caller walks
  // the leaves instead.
  if (!t || start >= end || at->offset + (end - start) > t->unicode_len) return std::nullopt;
  // An entity's id is the chunk's first counter plus its offset. The sum is made in 64 bits and
  // capped, so the narrowing cannot overflow.
  ID id{t->id.peer, static_cast<Counter>(std::min<std::int64_t>(
                        static_cast<std::int64_t>(t->id.counter) + static_cast<std::int64_t>(at->offset),
                        std::numeric_limits<Counter>::max()))};
  return TextEntityRange{id, start, end, end - start};
}

// Splits a range at the anchors, which are left out of the result. For "ab", an anchor and "cd",
// two scalars from Unicode 1 cover entities 1 to 4 and come back as [1, 2) and [3, 4).
std::vector<TextEntityRange> RichtextState::get_text_entity_ranges(std::uint64_t pos, std::uint64_t n,
                                                                    PosType unit) const {
  std::vector<TextEntityRange> out;
  if (tree_.is_empty() || n == 0 || pos + n > len(unit)) return out;
  // Most deletions lie inside one chunk: no walk over the leaves.
  if (auto one = text_entity_range_in_one_chunk(pos, n, unit)) {
    out.push_back(*one);
    return out;
  }
  std::uint64_t start = range_entity_of(pos, unit), end = range_entity_of(pos + n, unit);
  auto q = tree_.query_by_len(start).first;
  if (!q) return out;
  // The walk starts at the front of the first leaf, so the index steps back by the offset; each
  // element is then clipped to the range.
  std::uint64_t idx = start - q->cursor.offset;
  auto cover = tree_.iter_range_from_leaf(Cursor{q->cursor.leaf, 0});
  while (idx < end) {
    auto item = cover.next();
    if (!item) break;
    const RichtextElem& e = *item->elem;
    std::uint64_t l = elem_entity_len(e);
    std::uint64_t from = std::max(idx, start), to = std::min(idx + l, end);
    if (const TextChunk* t = as_text(e); t && from < to) {
      std::uint64_t off = from - idx;
      ID id{t->id.peer, static_cast<Counter>(std::min<std::int64_t>(
                            static_cast<std::int64_t>(t->id.counter) + static_cast<std::int64_t>(off),
                            std::numeric_limits<Counter>::max()))};
      TextEntityRange r{id, from, to, to - from};
      if (!out.empty()) {
        TextEntityRange& last = out.back();
        std::int64_t next_counter = static_cast<std::int64_t>(last.id_start.counter) + static_cast<std::int64_t>(last.len);
        // Neighbours join only if they touch in entities, share a peer and have counters that run
        // on. [1, 2) at counter 11 and [2, 4) at counter 12 become [1, 4) with length 3, while an
        // anchor between them would break the touch.
        if (last.entity_end == from && last.id_start.peer == id.peer && next_counter == id.counter) {
          last.entity_end = to;
          last.len += to - from;
          idx += l;
          continue;
        }
      }
      out.push_back(r);
    }
    idx += l;
  }
  return out;
}

// Removes n entities from pos, moves them to the sink if there is one, and reports the event range
// removed and any surviving text whose style changed.
DrainInfo RichtextState::drain_by_entity_index(std::uint64_t pos, std::uint64_t n, std::vector<RichtextElem>* sink,
                                               bool event_range) {
  if (pos + n > len_entity()) fault(fmt::format("pos: {}, len: {}, self.len(): {}", pos, n, len_entity()));
  // A deletion inside the cached leaf that leaves some of it keeps the
  // leaf where it starts: the cache stays, and typing on needs no descent.
  const std::optional<Cursor> cached = cached_entity_cursor(pos);
  clear_cache();
  DrainInfo info;
  if (event_range) {
    // Both ends are converted before the removal, while the entities they refer to are still in
    // the tree.
    info.deleted_event_start = entity_to_unit_index(pos, PosType::Event);
    info.deleted_event_end = entity_to_unit_index(pos + n, PosType::Event);
  }
  if (n == 0) return info;

  // What goes is kept only for the sink or for the style ranges: plain
  // text with no sink drops it at once.
  std::vector<RichtextElem> removed;
  // Style ranges need the removed elements even without a sink, because the End anchors among them
  // are looked up below.
  const bool keep = sink || style_ranges_;
  auto take = [&](RichtextElem&& e) {
    if (keep) removed.push_back(std::move(e));
  };
  std::optional<Cursor> at = cached;
  if (!at) {
    auto q = tree_.query_by_len(pos).first;
    if (!q) fault(kUnwrapNone);
    at = q->cursor;
  }
  const RichtextElem& first = *tree_.get_elem(at->leaf);
  std::uint64_t off = at->offset;
  if (off + n <= elem_entity_len(first)) {
    // One element covers the range: shrink it in place.
    if (as_anchor(first) || (off == 0 && n == elem_entity_len(first))) {
      take(*tree_.remove_leaf(at->leaf));
    } else {
      tree_.update_leaf(at->leaf, [&](RichtextElem& e) {
        TextChunk& t = std::get<TextChunk>(e);
        LeafUpdate<RichtextElem> u;
        u.changed = true;
        auto o = static_cast<std::uint32_t>(off), m = static_cast<std::uint32_t>(n);
        if (o == 0) {
          // A split leaves the front in the chunk and returns the tail, so the front is taken and
          // the tail moves into its place.
          TextChunk rest = t.split(m);
          take(std::move(t));
          t = std::move(rest);
        } else if (o + m == t.unicode_len) {
          // A backspace at the chunk's end: the tail is built only to be kept.
          if (keep) {
            take(t.split(o));
          } else {
            t.truncate(o);
          }
        } else {
          // A cut in the middle makes two pieces. For "abcde" with offset 1 and length 2, "a"
          // stays in the leaf, "bc" is taken and "de" is handed back to the tree as a further
          // element.
          TextChunk mid = t.split(o);
          TextChunk right = mid.split(m);
          take(std::move(mid));
          u.first = RichtextElem(std::move(right));
        }
        return u;
      });
      if (cached) {
        cache_leaf_ = cached->leaf;  // the rest of the cached leaf, at the same start
      }
    }
  } else {
    auto drain = tree_.drain_by_len(pos, pos + n);
    while (auto e = drain.next()) take(std::move(*e));
    drain.finish();
  }

  // Removed End anchors take their style off the text they closed.
  std::uint64_t running = pos;
  // These positions count entities as they were before the removal, so the loop must finish before
  // the style map drops the range.
  std::uint64_t earliest = pos, latest = pos;
  bool any_end = false;
  for (const RichtextElem& e : removed) {
    if (const StyleAnchor* a = as_anchor(e); a && a->anchor_type == AnchorType::End && style_ranges_) {
      std::uint64_t from = style_ranges_->remove_style_backwards(running, a->style);
      earliest = std::min(earliest, from);
      latest = std::max(latest, running);
      any_end = true;
    }
    running += elem_entity_len(e);
  }
  if (style_ranges_) style_ranges_->remove(pos, pos + n);
  // Text from pos on was removed or closed up, so only what lies before pos can have changed
  // style. Deleting an End anchor at 4 whose style is taken off from 0 reports 0 to 4; if the
  // style began at pos itself, the range is empty and nothing is reported.
  std::uint64_t cs = std::min(pos, earliest), ce = std::min(pos, latest);
  if (any_end && cs < ce) {
    info.styles_changed = true;
    info.changed_entity_start = cs;
    info.changed_entity_end = ce;
    info.changed_event_start = entity_to_unit_index(cs, PosType::Event);
    info.changed_event_end = entity_to_unit_index(ce, PosType::Event);
  }
  if (sink) {
    // The elements move out last, since the loop above still reads their anchors.
    for (RichtextElem& e : removed) sink->push_back(std::move(e));
  }
  return info;
}

// The End anchor goes in first so that it does not shift the start index. Marking 1 to 3 in "abcd"
// puts End at 3, then Start at 1, which pushes End to 4. The style range is therefore [1, 5), end
// + 2, and covers both anchors. An empty tree is refused before anything is inserted.
std::expected<void, VornError> RichtextState::mark(std::uint64_t start, std::uint64_t end, StyleOpPtr style) {
  clear_cache();
  if (tree_.is_empty()) return std::unexpected(VornError::Unknown{kCannotMarkEmptyTree});
  insert_elem_at_entity_index(end, StyleAnchor{style, AnchorType::End});
  insert_elem_at_entity_index(start, StyleAnchor{style, AnchorType::Start});
  get_or_create_style_ranges().annotate(start, end + 2, style);
  return {};
}

TextDelta RichtextState::to_diff() const {
  TextDelta d;
  std::uint64_t entity = 0;
  for (const RichtextElem& e : tree_.iter()) {
    if (const TextChunk* t = as_text(e)) {
      TextMeta meta;
      if (has_styles()) {
        // One lookup at the chunk's first entity serves the whole chunk, because styles begin and
        // end at anchors and an anchor is an element of its own.
        for (auto& [k, a] : style_ranges_->styles_at(entity).to_attributes())
          meta.attributes.emplace(std::string(k.as_str()), a.value);
      }
      d.push(TextDeltaItem::replace(StringSlice::from_bytes_slice(t->text), std::move(meta)));
    }
    // Anchors emit nothing but still advance the position, or the style lookups after them would
    // be off.
    entity += elem_entity_len(e);
  }
  return d;
}

// Elements must arrive in document order, since positions come from a running count. A Start at 2
// is remembered by its op id, and its End at 5 yields the range [2, 6), both anchors included. An
// End with no open Start faults.
void RichtextStateLoader::push(RichtextElem elem) {
  if (const StyleAnchor* a = as_anchor(elem)) {
    ID key{a->style->peer, a->style->cnt};
    if (a->anchor_type == AnchorType::Start) {
      open_starts_[key] = entity_index_;
    } else {
      auto it = open_starts_.find(key);
      if (it == open_starts_.end()) fault("Style start not found");
      style_ranges_.push_back(StyleRange{a->style, it->second, entity_index_ + 1});
      open_starts_.erase(it);
    }
  }
  entity_index_ += elem_entity_len(elem);
  elems_.push_back(std::move(elem));
}

// Uses up the loader's elements. The ranges already count the anchors in the tree, so they are
// annotated as they are, and a text with no closed style gets no map here.
RichtextState RichtextStateLoader::into_state() && {
  RichtextState s(RichtextTree::from_elems(std::move(elems_)));
  for (const StyleRange& r : style_ranges_) s.get_or_create_style_ranges().annotate(r.start, r.end, r.style);
  return s;
}

}  // namespace vorn
