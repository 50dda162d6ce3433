/*
 * Keeps the state of a text container in one of two forms: a loader, which is a flat list of
 * elements, or a tree that can be edited by entity index. Reads and snapshots work on both forms;
 * edits first turn the loader into the tree, except plain text added at the end. A difference is a
 * run of retains and replaces walked from left to right, and it is applied item by item, by
 * rebuilding the whole tree, or together with the event delta that describes it. Decoding a
 * snapshot yields the loader form, so no tree is built until an edit needs one.
 */
#include "engine/container/richtext/richtext_container_state.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/columnar/columnar.h"
#include "engine/common/fault.h"
#include "engine/container/richtext/text_snapshot_writer.h"
#include "engine/encoding/value_codec.h"
#include "engine/state/state_decode.h"
#include "engine/utils/text_position.h"

namespace vorn {

namespace {

// A difference rebuilds the text only past this many edits.
constexpr std::uint64_t kMinRebuildEdits = 255;

// Two styles are one when shared or equal field by field.
bool same_style(const StyleOpPtr& a, const StyleOpPtr& b) {
  if (a == b) return true;
  return a->lamport == b->lamport && a->peer == b->peer && a->cnt == b->cnt && a->key == b->key &&
         a->value == b->value && a->info == b->info;
}

// A Start anchor inserted by the difference being applied, kept so that its End can tell where the
// styled range begins. Both indices stay valid during the walk because later items edit only
// further right. apply_items leaves the event index at 0, as it produces no events.
struct StyleStart {
  StyleOpPtr style;
  std::uint64_t entity = 0;
  std::uint64_t event = 0;
};

// Null means the Start did not come with this difference, and the callers then try walk_to_start.
// The pointer goes into the table and is good only until the next push.
const StyleStart* find_start(const std::vector<StyleStart>& table, const StyleOpPtr& s) {
  for (const StyleStart& x : table)
    if (same_style(x.style, s)) return &x;
  return nullptr;
}

// The entity index of the first Start anchor of the style, walking the
// elements; the Start came with an earlier diff. None when a peer's delete
// took it out: the End then styles nothing.
std::optional<std::uint64_t> walk_to_start(const RichtextState& st, const StyleOpPtr& s) {
  // Text counts its unicode length in entities and an anchor counts 1: in "ab", Start, "c" the
  // Start is at 2 and the "c" at 3.
  std::uint64_t idx = 0;
  for (const RichtextElem& e : st.tree().iter()) {
    if (const StyleAnchor* a = as_anchor(e); a && a->anchor_type == AnchorType::Start && same_style(a->style, s))
      return idx;
    idx += elem_entity_len(e);
  }
  return std::nullopt;
}

TextMeta meta_of(const StyleAttributes& attrs) {
  TextMeta m;
  for (const auto& [k, a] : attrs) m.attributes.emplace(std::string(k.as_str()), a.value);
  return m;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The test is true exactly when the product would overflow; a is checked first because the
  // division needs it to be nonzero.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::string span_error(const std::string& detail) {
  return fmt::format("{}: invalid spans: {}", kDecodeRichtextState, detail);
}

}  // namespace

// Callers may call this at any time, as it does nothing once the tree exists. The loader is moved
// into a local first because the assignment to state_ destroys the one held there.
void RichtextContainerState::materialize() {
  if (is_loaded()) return;
  RichtextStateLoader loader = std::move(std::get<RichtextStateLoader>(state_));
  state_ = std::move(loader).into_state();
}

// The tree answers by itself; a loader has its elements summed, which takes time in proportion to
// their number.
std::uint64_t RichtextContainerState::len(PosType unit) const {
  if (const auto* s = std::get_if<RichtextState>(&state_)) return s->len(unit);
  std::uint64_t n = 0;
  for (const RichtextElem& e : std::get<RichtextStateLoader>(state_).elems()) n += elem_len(e, unit);
  return n;
}

VornValue RichtextContainerState::get_value() const {
  if (const auto* s = std::get_if<RichtextState>(&state_)) return VornValue::from_string(s->to_string());
  const auto& elems = std::get<RichtextStateLoader>(state_).elems();
  // Anchors carry no text, so only chunks are counted and joined. Counting first lets the string
  // be allocated once.
  std::size_t bytes = 0;
  for (const RichtextElem& e : elems)
    if (const TextChunk* t = as_text(e)) bytes += t->text.size();
  std::string text;
  text.reserve(bytes);
  for (const RichtextElem& e : elems)
    if (const TextChunk* t = as_text(e)) text += t->as_str();
  return VornValue::from_string(std::move(text));
}

void RichtextContainerState::encode_snapshot(kestrane::base::Bytes& out) const {
  if (const auto* s = std::get_if<RichtextState>(&state_)) {
    // The tree's elements are copied out into a list, while a loader already has one; both go
    // through the same writer.
    std::vector<RichtextElem> elems = s->elems();
    encode_text_snapshot(elems, out);
  } else {
    encode_text_snapshot(std::get<RichtextStateLoader>(state_).elems(), out);
  }
}

// Appends at the end of an unstyled loader without building its tree.
bool RichtextContainerState::try_append_to_loader(const RichtextRawDiff& diff) {
  // A false result must leave the loader as it was, since apply_diff then applies the whole
  // difference to the tree. That is why chunks are gathered first and pushed only after the last
  // item has passed.
  auto& loader = std::get<RichtextStateLoader>(state_);
  if (loader.has_styles()) return false;
  std::uint64_t l0 = loader.entity_len();
  // p is the position of the walk and e the end of the text with the chunks gathered so far. With
  // 5 entities, a retain of 5 and an insert of "ab" move both to 7, and a further insert still
  // fits; an insert after a retain of 3 finds p at 3 and e at 5, and is refused.
  std::uint64_t p = 0, e = l0;
  std::vector<TextChunk> chunks;
  for (const RichtextDeltaItem& item : diff.iter()) {
    if (const auto* r = item.as_retain()) {
      p += r->len;
      if (p > l0) return false;
      continue;
    }
    const auto& rep = *item.as_replace();
    if (rep.delete_ > 0) return false;
    const TextChunk* t = as_text(rep.value);
    if (!t) return false;
    if (t->unicode_len == 0) continue;
    if (p != e) return false;
    chunks.push_back(*t);
    p += t->unicode_len;
    e = p;
  }
  if (chunks.empty()) return false;
  for (TextChunk& c : chunks) loader.push(std::move(c));
  return true;
}

// Needs the tree form, as the std::get below throws on a loader. Compares the estimated cost of
// single edits with that of one pass over everything.
bool RichtextContainerState::should_rebuild(const RichtextRawDiff& diff) const {
  const RichtextState& st = std::get<RichtextState>(state_);
  // rebuild makes its new state from the elements alone and carries no style ranges over, so
  // styled text and differences with anchors have to go item by item.
  if (st.style_ranges() && st.style_ranges()->has_style()) return false;
  // An item counts at most two edits below (a delete and a value): a short
  // difference never has the edits a rebuild needs.
  if (2 * std::uint64_t{diff.tree().leaves().len()} <= kMinRebuildEdits) return false;
  std::uint64_t i = 0;
  for (const RichtextDeltaItem& item : diff.iter()) {
    const auto* rep = item.as_replace();
    if (!rep) continue;
    if (as_anchor(rep->value)) return false;
    if (rep->delete_ > 0) ++i;
    if (elem_entity_len(rep->value) > 0) ++i;
  }
  if (i == 0) return false;
  // An edit is priced at the bit width of the node count, a rebuild at 4 for each node and edit.
  // With 1000 nodes the width is 10: 300 edits cost 3000 against 5200 and stay single edits, while
  // 1000 edits cost 10000 against 8000 and favour a rebuild.
  std::uint64_t a = std::max<std::uint64_t>(st.node_count(), 1);
  std::uint64_t edit_cost = saturating_mul(i, static_cast<std::uint64_t>(std::bit_width(a)));
  // Above this bound the multiplication by 4 could overflow, so the cost becomes the maximum
  // instead.
  std::uint64_t rebuild_cost =
      a + i >= (std::uint64_t{1} << 62) ? std::numeric_limits<std::uint64_t>::max() : 4 * (a + i);
  // The edits must also be dense, at most 32 units of the difference's length for each on average:
  // 300 edits pass with a length of 9600 and fail with 9900.
  std::uint64_t t = std::max<std::uint64_t>(diff.tree().root_cache().rle_len, 1);
  return i > kMinRebuildEdits && t / i <= 32 && edit_cost >= rebuild_cost;
}

// Merges the old elements with the difference in one pass and builds a new tree from the result.
// src is a separate list, so its elements can be sliced or moved without touching the old tree.
void RichtextContainerState::rebuild(const RichtextRawDiff& diff) {
  RichtextState& st = std::get<RichtextState>(state_);
  std::vector<RichtextElem> src = st.elems();
  std::vector<RichtextElem> out;
  out.reserve(src.size() + 16);
  // Together the cursor: everything before entity off of src[cur] has been consumed.
  std::size_t cur = 0;
  std::uint64_t off = 0;
  // Consumes n entities from the cursor on, across element borders, and copies them to out if keep
  // is set. With elements of 3 and 4 entities, taking 5 uses the first whole and the slice 0 to 2
  // of the second, leaving off at 2. Running out of source is a fault, which ends a difference
  // that does not fit the text.
  auto take = [&](std::uint64_t n, bool keep, const char* what) {
    while (n > 0) {
      if (cur >= src.size()) fault(what);
      std::uint64_t l = elem_entity_len(src[cur]);
      std::uint64_t m = std::min(l - off, n);
      if (keep) out.push_back(off == 0 && m == l ? src[cur] : elem_slice(src[cur], off, off + m));
      off += m;
      n -= m;
      if (off == l) {
        ++cur;
        off = 0;
      }
    }
  };
  for (const RichtextDeltaItem& item : diff.iter()) {
    if (const auto* r = item.as_retain()) {
      take(r->len, true, "Delta retain exceeds source length");
      continue;
    }
    const auto& rep = *item.as_replace();
    take(rep.delete_, false, "Delta delete exceeds source length");
    // A pure deletion has an empty value, which must not become an element.
    if (elem_entity_len(rep.value) > 0) out.push_back(rep.value);
  }
  // The unread rest of a partly consumed element has to be sliced off before the elements after it
  // can move over whole.
  if (cur < src.size() && off > 0) {
    out.push_back(elem_slice(src[cur], off, elem_entity_len(src[cur])));
    ++cur;
  }
  for (; cur < src.size(); ++cur) out.push_back(std::move(src[cur]));
  state_ = RichtextState(RichtextTree::from_elems(std::move(out)));
}

// Applies the items one by one to the tree, without events. idx is a position in the text as
// edited so far, so an insert moves it on and a delete does not. On "abcde", a retain of 1 and a
// replace of 2 entities by "X" first give "ade", then "aXde" with idx at 2.
void RichtextContainerState::apply_items(const RichtextRawDiff& diff) {
  RichtextState& st = std::get<RichtextState>(state_);
  std::uint64_t idx = 0;
  std::vector<StyleStart> starts;
  for (const RichtextDeltaItem& item : diff.iter()) {
    if (const auto* r = item.as_retain()) {
      idx += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    // The delete comes before the insert so that the new value lands where the removed entities
    // were. No vector is passed, as the removed elements are not needed here.
    if (rep.delete_ > 0) st.drain_by_entity_index(idx, rep.delete_, nullptr, false);
    if (const TextChunk* t = as_text(rep.value)) {
      if (t->unicode_len == 0) continue;
      st.insert_elem_at_entity_index_quietly(idx, *t);
      idx += t->unicode_len;
      continue;
    }
    const StyleAnchor& a = std::get<StyleAnchor>(rep.value);
    st.insert_elem_at_entity_index_quietly(idx, a);
    if (a.anchor_type == AnchorType::Start) {
      starts.push_back(StyleStart{a.style, idx, 0});
    } else {
      const StyleStart* s = find_start(starts, a.style);
      // The starts of this difference are searched first because the fallback walks the elements
      // from the beginning.
      std::optional<std::uint64_t> start = s ? std::optional(s->entity) : walk_to_start(st, a.style);
      // The range ends at idx + 1 to take in the End anchor itself, which is therefore inserted
      // before the annotation. Without a Start the anchor stays in the tree and styles nothing.
      if (start) st.get_or_create_style_ranges().annotate(*start, idx + 1, a.style);
    }
    idx += 1;
  }
}

namespace {

VornError text_diff_past_end(const char* what, std::uint64_t pos, std::uint64_t length) {
  return VornError::Unknown{fmt::format("text diff {} at {} but state only has {}", what, pos, length)};
}

}  // namespace

// Runs the difference on lengths alone, so a misfit can be reported before any state changes.
// length follows the edits as they go by. With 5 entities, a retain of 4 and a delete of 2 reach 6
// and give "text diff deletes at 4 but state only has 5".
std::expected<void, VornError> RichtextContainerState::check_diff(const RichtextRawDiff& diff, std::uint64_t length) {
  std::uint64_t pos = 0;
  for (const RichtextDeltaItem& item : diff.iter()) {
    // A retain past the end moves no element; what follows it is checked.
    if (const auto* r = item.as_retain()) {
      pos += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    if (rep.delete_ > 0 && pos + rep.delete_ > length) return std::unexpected(text_diff_past_end("deletes", pos, length));
    length -= rep.delete_;
    const std::uint64_t n = elem_entity_len(rep.value);
    // An insert exactly at the end is an append and passes; only a position beyond it fails.
    if (n > 0 && pos > length) return std::unexpected(text_diff_past_end("inserts", pos, length));
    pos += n;
    length += n;
  }
  return {};
}

// Only builds the error, in the same words as check_diff; the bounds test is left to the caller.
VornError RichtextContainerState::edit_past_end(const RichtextSoleEdit& edit, std::uint64_t length) {
  return text_diff_past_end(edit.del > 0 ? "deletes" : "inserts", edit.retain, length);
}

// Raises the update counter once, whichever path is taken. The loader has to be dealt with first,
// because should_rebuild and both ways of applying need the tree.
void RichtextContainerState::apply_diff(const RichtextRawDiff& diff) {
  ++update_counter_;
  if (!is_loaded()) {
    if (try_append_to_loader(diff)) return;
    materialize();
  }
  if (should_rebuild(diff)) {
    rebuild(diff);
  } else {
    apply_items(diff);
  }
}

RichtextRawDiff RichtextSoleEdit::to_rope() const {
  RichtextRawDiff out;
  out.push_retain(retain);
  // A deletion takes precedence and the text is then ignored; apply_edit treats the edit the same
  // way.
  if (del > 0) {
    out.push(RichtextDeltaItem::deletion(del));
  } else {
    out.push(RichtextDeltaItem::replace(RichChunk(text)));
  }
  return out;
}

// What apply_diff does with the edit's rope: two items never make a rebuild,
// and only an insert at the end goes to a loader.
void RichtextContainerState::apply_edit(RichtextSoleEdit&& edit) {
  ++update_counter_;
  // An edit with neither a deletion nor text changes nothing, yet it still turns a loader into the
  // tree, as the same rope would in apply_diff.
  const bool inserts = edit.del == 0 && edit.text.unicode_len > 0;
  if (!is_loaded()) {
    auto& loader = std::get<RichtextStateLoader>(state_);
    if (inserts && !loader.has_styles() && edit.retain == loader.entity_len()) {
      loader.push(std::move(edit.text));
      return;
    }
    materialize();
  }
  RichtextState& st = std::get<RichtextState>(state_);
  if (edit.del > 0) {
    st.drain_by_entity_index(edit.retain, edit.del, nullptr, false);
  } else if (inserts) {
    st.insert_elem_at_entity_index_quietly(edit.retain, std::move(edit.text));
  }
}

// Applies the difference like apply_items and returns it as an event delta. m collects the inserts
// and deletes, sd and pending the style changes of text that stays. Events count in event units,
// where anchors have no length, so idx and b advance separately.
TextEventDelta RichtextContainerState::apply_diff_and_convert(const RichtextRawDiff& diff) {
  ++update_counter_;
  materialize();
  RichtextState& st = std::get<RichtextState>(state_);
  // b is the event position m has reached in the edited text. In "hello", a retain of 2, a delete
  // of 1 and an insert of "X" give m a retain of 2, the deletion and the insert; the insert needs
  // no retain because b is already at 2.
  std::uint64_t idx = 0, b = 0;
  TextEventDelta m, sd;
  std::vector<TextEventDelta> pending;
  std::vector<StyleStart> starts;
  // Measures against the tree as it stands at the call, so the range must be given in current
  // entity indices.
  auto event_len = [&](std::uint64_t from, std::uint64_t to) {
    return st.entity_to_unit_index(to, PosType::Event) - st.entity_to_unit_index(from, PosType::Event);
  };
  for (const RichtextDeltaItem& item : diff.iter()) {
    if (const auto* r = item.as_retain()) {
      idx += r->len;
      continue;
    }
    const auto& rep = *item.as_replace();
    if (rep.delete_ > 0) {
      std::vector<RichtextElem> removed;
      DrainInfo info = st.drain_by_entity_index(idx, rep.delete_, &removed);
      // The keys of deleted anchors are attributes that remaining text may have lost.
      std::vector<InternalString> keys;
      for (const RichtextElem& e : removed)
        if (const StyleAnchor* a = as_anchor(e)) keys.push_back(a->style->key);
      std::uint64_t es = info.deleted_event_start, ee = info.deleted_event_end;
      if (b < es) {
        m.push_retain(es - b);
        b = es;
      }
      // Deleting an anchor can change the style of text that was not deleted. Each affected
      // stretch is reported with its present attributes, plus null for a key of a removed anchor
      // that no longer applies: text that was bold only through that anchor gets bold set to null.
      if (info.styles_changed) {
        std::uint64_t rs = info.changed_entity_start, re = info.changed_entity_end;
        if (re <= rs) fault("assertion failed: end > start");
        if (re > st.len_entity()) fault("assertion failed: end <= self.len_entity()");
        TextEventDelta sc;
        sc.push_retain(info.changed_event_start);
        for (const StyleStretch& s : st.get_or_create_style_ranges().iter_range(rs, re)) {
          std::uint64_t n = event_len(s.start, s.end);
          // Such a stretch holds no visible text; skipping it shifts nothing, because its retain
          // would have length zero.
          if (n == 0) continue;
          StyleAttributes attrs = s.styles->to_attributes();
          TextMeta meta = meta_of(attrs);
          for (const InternalString& k : keys)
            if (!attrs.contains(k)) meta.attributes.emplace(std::string(k.as_str()), VornValue::null());
          sc.push_retain(n, std::move(meta));
        }
        sc.trim_trailing_retains();
        sd.compose(sc);
      }
      m.push(TextDeltaItem::deletion(ee - es));
    }
    if (const TextChunk* t = as_text(rep.value)) {
      if (t->unicode_len == 0) continue;
      auto [p, styles] = st.insert_elem_at_entity_index(idx, *t);
      if (b < p) m.push_retain(p - b);
      // The insert carries the styles in force at its position, so the event shows text that lands
      // inside a styled range with its attributes.
      m.push(TextDeltaItem::replace(StringSlice::from_bytes_slice(t->text), meta_of(styles.to_attributes())));
      b = p + t->unicode_len;
      idx += t->unicode_len;
      continue;
    }
    const StyleAnchor& a = std::get<StyleAnchor>(rep.value);
    auto [p, styles] = st.insert_elem_at_entity_index(idx, a);
    if (b < p) {
      m.push_retain(p - b);
      b = p;
    }
    if (a.anchor_type == AnchorType::Start) {
      // The event position is kept as well, sparing the End a lookup.
      starts.push_back(StyleStart{a.style, idx, p});
    } else {
      ++update_counter_;
      std::uint64_t start, start_event;
      if (const StyleStart* s = find_start(starts, a.style)) {
        start = s->entity;
        start_event = s->event;
      } else if (auto found = walk_to_start(st, a.style)) {
        start = *found;
        start_event = st.entity_to_unit_index(start, PosType::Event);
      } else {
        // The anchor is in the tree even though it styles nothing, so idx still has to step over
        // it.
        idx += 1;
        continue;
      }
      // annotate reports through the collector which stretches change and their attributes. The
      // loop below lays them out as consecutive retains from start_event, so they must come in
      // rising order, with the last ending just after the End anchor; the faults enforce this.
      StyleCollector c{start, {}};
      st.get_or_create_style_ranges().annotate(start, idx + 1, a.style, &c);
      if (!c.changes.empty() && c.changes.back().end != idx + 1) fault("assertion failed: last stretch ends at the end anchor");
      TextEventDelta sc;
      sc.push_retain(start_event);
      std::uint64_t last = 0;
      bool first = true;
      for (const StyleChange& ch : c.changes) {
        // The flag is needed because a first stretch may start at entity 0, which the comparison
        // with last would reject.
        if (!first && ch.start <= last) fault("assertion failed: entity_index > last.entity_index");
        first = false;
        last = ch.start;
        std::uint64_t n = event_len(ch.start, ch.end);
        if (n == 0) continue;
        sc.push_retain(n, meta_of(ch.attributes));
      }
      sc.trim_trailing_retains();
      // The range ends at this End anchor and later items edit only to its right, so these event
      // positions still hold when the walk is over.
      pending.push_back(std::move(sc));
    }
    idx += 1;
  }
  for (const TextEventDelta& sc : pending) sd.compose(sc);
  // m comes first because the style deltas count positions in the edited text, not in the text
  // before the difference.
  m.compose(sd);
  return m;
}

// Applies an op made on this state, so its positions are used as entity indices without any
// transformation. The counter and the tree form change before the op is looked at, and stay
// changed when an error is returned.
std::expected<ApplyLocalOpReturn, VornError> RichtextContainerState::apply_local_op(ID id, Lamport lamport,
                                                                                   const ListOp& content) {
  ++update_counter_;
  materialize();
  RichtextState& st = std::get<RichtextState>(state_);
  const auto& v = content.variant();
  if (const auto* ins = std::get_if<ListInsertText>(&v)) {
    st.insert_at_entity_index(ins->pos, ins->slice, IdFull{id.peer, lamport, id.counter});
  } else if (const auto* del = std::get_if<DeleteSpanWithId>(&v)) {
    const DeleteSpan& s = del->span;
    // A negative length counts backwards and includes pos: pos 5 with length -3 starts at 3 and
    // removes 3, 4 and 5, whereas length 3 removes 5, 6 and 7.
    std::int64_t start = s.signed_len >= 1 ? s.pos : s.pos + s.signed_len + 1;
    st.drain_by_entity_index(static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(s.len()), nullptr,
                             false);
  } else if (const auto* mk = std::get_if<ListStyleStart>(&v)) {
    auto style = std::make_shared<const StyleOp>(StyleOp{lamport, id.peer, id.counter, mk->key, mk->value, mk->info});
    // The one call covers the whole range from start to end. A refused mark is returned as an
    // error, not raised as a fault.
    auto r = st.mark(mk->start, mk->end, std::move(style));
    if (!r) return std::unexpected(r.error());
  } else if (std::holds_alternative<ListStyleEnd>(v) || std::holds_alternative<ListSet>(v)) {
    // Nothing: the style start carried the whole mark.
  } else {
    fault("internal error: a text container got a list op it never receives");
  }
  return ApplyLocalOpReturn{};
}

// Rebuilds a loader from the plain text in value and a byte body that says how the text is cut
// into chunks and where the style anchors stand. The body is read in order: the peer table, a
// field count, four columns of rows, the keys and the marks. A failure at any step returns an
// error and no state.
std::expected<RichtextContainerState, VornError> RichtextContainerState::decode_snapshot(
    ContainerIdx idx, const VornValue& value, kestrane::base::ByteView bytes,
    std::shared_ptr<const StyleConfigMap> config) {
  using Err = VornError::DecodeError;
  auto fail = [](std::string text) { return std::unexpected(VornError(Err{std::move(text)})); };
  auto with = [](const char* suffix) { return fmt::format("{}: {}", kDecodeRichtextState, suffix); };
  StateDecodeCursor cur(bytes);
  auto peers = decode_peer_table(cur, kDecodeRichtextState);
  if (!peers) return std::unexpected(peers.error());
  if (value.kind() != VornValue::Kind::String) return fail(with("value is not a string"));
  const std::string& text = value.as_string();
  // The text is copied into this buffer once and the chunks are cut from it.
  AppendOnlyBytes buf;
  buf.push_str(text);

  // The body: spans, keys, marks.
  auto fields = cur.u64();
  if (!fields) return fail(span_error(fields.error().display()));
  if (*fields < 3) return fail(span_error(SerialError::custom(kMissingField).display()));
  auto cols = read_columnar_table(cur, 4);
  if (!cols) return fail(span_error(cols.error().display()));
  DeltaRleDecoder<std::uint64_t> peer_col((*cols)[0]);
  DeltaRleDecoder<std::int32_t> counter_col((*cols)[1]);
  DeltaRleDecoder<std::int32_t> lamport_col((*cols)[2]);
  DeltaRleDecoder<std::int32_t> len_col((*cols)[3]);
  auto key_count = cur.u64();
  if (!key_count) return fail(span_error(key_count.error().display()));
  std::vector<InternalString> keys;
  // The count is only a claim by the input, so the reservation is also limited by the bytes left;
  // a count that is too high fails in the loop when the input runs out.
  keys.reserve(bounded_reservation(*key_count, 16, cur.remaining()));
  for (std::uint64_t k = 0; k < *key_count; ++k) {
    auto t = cur.text();
    if (!t) return fail(span_error(t.error().display()));
    keys.emplace_back(*t);
  }
  struct Mark {
    std::uint64_t key;
    VornValue value;
    std::uint8_t info;
  };
  auto mark_count = cur.u64();
  if (!mark_count) return fail(span_error(mark_count.error().display()));
  std::vector<Mark> marks;
  marks.reserve(bounded_reservation(*mark_count, 40, cur.remaining(), 3));
  for (std::uint64_t k = 0; k < *mark_count; ++k) {
    auto f = cur.u64();
    if (!f) return fail(span_error(f.error().display()));
    if (*f < 3) return fail(span_error(SerialError::custom(kMissingField).display()));
    auto key = cur.u64();
    if (!key) return fail(span_error(key.error().display()));
    auto v = deserialize_value(cur);
    if (!v) return fail(span_error(v.error().display()));
    auto info = cur.u8();
    if (!info) return fail(span_error(info.error().display()));
    marks.push_back(Mark{*key, std::move(*v), *info});
  }

  // One element of the text. peer is an index into the peer table, the lamport is stored as an
  // offset from the counter, and len also tells the kind: positive for text, 0 for a Start, -1 for
  // an End.
  struct Row {
    std::uint64_t peer;
    std::int32_t counter, lamport_offset, len;
  };
  // A run can claim far more rows than its bytes. Text rows take a byte of
  // the value or more, Start rows a mark, End rows an open Start: past that
  // bound a row check fails anyway.
  const std::size_t row_limit = text.size() + 2 * marks.size() + 1;
  std::vector<Row> rows;
  while (rows.size() < row_limit) {
    auto p = peer_col.next();
    if (!p) return fail(span_error(to_string(p.error())));
    auto c = counter_col.next();
    if (!c) return fail(span_error(to_string(c.error())));
    auto l = lamport_col.next();
    if (!l) return fail(span_error(to_string(l.error())));
    auto n = len_col.next();
    if (!n) return fail(span_error(to_string(n.error())));
    // The rows stop with the first column that runs out. A row lost this way leaves uncovered
    // text, an unused mark or an open style, which the checks after the loop reject.
    if (!*p || !*c || !*l || !*n) break;
    rows.push_back(Row{**p, **c, **l, **n});
  }
  RichtextStateLoader loader;
  // Styles whose End has not come yet, by the id of their Start, so that both anchors share one
  // style object.
  std::unordered_map<ID, StyleOpPtr> open;
  std::size_t byte_pos = 0, next_mark = 0;
  for (const Row& r : rows) {
    auto peer = peer_at(*peers, r.peer, kDecodeRichtextState);
    if (!peer) return std::unexpected(peer.error());
    auto lamport = add_lamport_delta(r.counter, r.lamport_offset, kDecodeRichtextState);
    if (!lamport) return std::unexpected(lamport.error());
    if (r.len == -1) {
      // An End has the counter after its Start's: a Start at counter 7 is closed by the same
      // peer's End at 8. Erasing the entry keeps a second End from matching.
      auto it = open.find(ID{*peer, r.counter - 1});
      if (it == open.end()) return fail(with("unmatched style end"));
      StyleOpPtr s = std::move(it->second);
      open.erase(it);
      loader.push(StyleAnchor{std::move(s), AnchorType::End});
    } else if (r.len < -1) {
      return fail(with("invalid text span length"));
    } else if (r.len > 0) {
      // len counts characters and the slice needs bytes, so the end is found by stepping over lead
      // bytes: 2 characters of "aé" end at byte 3.
      std::size_t end = byte_pos;
      for (std::int32_t k = 0; k < r.len; ++k) {
        if (end >= text.size()) return fail(with("text span exceeds value length"));
        end += utf8_char_len(static_cast<unsigned char>(text[end]));
      }
      // The last character may claim more bytes than are left, which the check inside the loop
      // does not see.
      if (end > text.size()) return fail(with("text span exceeds value length"));
      auto chunk = TextChunk::try_from_bytes(buf.slice(byte_pos, end), IdFull{*peer, *lamport, r.counter});
      if (!chunk) return fail(with("text span exceeds value length"));
      loader.push(std::move(*chunk));
      byte_pos = end;
    } else {
      if (next_mark >= marks.size()) return fail(with("missing style mark"));
      // Marks are used up in row order, the first Start taking the first mark, so the value can be
      // moved out. Keys are copied because several marks may name the same one.
      Mark& mk = marks[next_mark++];
      if (mk.key >= keys.size()) return fail(with("style key index out of range"));
      auto s = std::make_shared<const StyleOp>(
          StyleOp{*lamport, *peer, r.counter, keys[mk.key], std::move(mk.value), TextStyleInfo{mk.info}});
      open[ID{*peer, r.counter}] = s;
      loader.push(StyleAnchor{std::move(s), AnchorType::Start});
    }
  }
  // The rows must account for the whole text and every mark, and close every style, before the
  // loader becomes a state.
  if (byte_pos != text.size()) return fail(with("text value not fully covered"));
  if (next_mark != marks.size()) return fail(with("unused style mark"));
  if (!open.empty()) return fail(with("unclosed style mark"));
  return RichtextContainerState(idx, std::move(config), std::move(loader));
}

}  // namespace vorn
