/*
 * Keeps, for the ops of an edit, hints of what was done, and folds neighbouring ones together so
 * that a run of typing or deleting becomes one hint. EditHint decides whether two hints join and
 * joins them; EditHints stores them in order and remembers each container's latest. Plain text
 * hints wait in plain_ in a lighter form, and settle must turn them into full hints before
 * anything else is stored or read.
 */
#include "engine/doc/edit_hint.h"

#include <cstdlib>

#include "engine/common/fault.h"

namespace vorn {

bool hint_styles_eq(const StyleAttributes& a, const StyleAttributes& b) {
  if (a.size() != b.size()) return false;
  // With equal sizes, finding each of a's entries in b is enough; no pass the other way is needed.
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !(it->second == v)) return false;
  }
  return true;
}

bool hint_styles_eq(const std::optional<StyleAttributes>& a, const std::optional<StyleAttributes>& b) {
  // No styles and an empty set of styles count as the same.
  const bool a_none = !a || a->empty(), b_none = !b || b->empty();
  if (a_none || b_none) return a_none == b_none;
  return hint_styles_eq(*a, *b);
}

// A negative length deletes backward from pos, and a length of 1 or -1 fits either direction.
// After a single deletion at 5, one at 5 continues forward and one at 4 backward. After length -3
// at 5, which took 5, 4 and 3, a single one must be at 2; after length 3 at 5, it must be at 5
// again.
bool delete_spans_continue(const DeleteSpan& last, const DeleteSpan& next) {
  const std::int64_t c = last.pos, d = last.signed_len, e = next.pos, f = next.signed_len;
  if (d == 1 || d == -1) {
    if (f == 1 || f == -1) return c == e || c == e + 1;
    return f < 1 ? c == e + 1 : c == e;
  }
  if (f == 1 || f == -1) return c + std::min<std::int64_t>(d, 0) == e;
  if (d < 1) return c + d == e && f < 1;
  return c == e && f > 0;
}

// Expects spans that delete_spans_continue accepted, and does not check again. The position stays
// the first span's: single deletions at 5 and then 4 give position 5 with length -2.
void join_delete_spans(DeleteSpan& last, const DeleteSpan& next) {
  const bool last_single = last.signed_len == 1 || last.signed_len == -1;
  const bool next_single = next.signed_len == 1 || next.signed_len == -1;
  if (last_single && next_single) {
    // One place twice is forward; one before the other is backward.
    last.signed_len = next.pos == last.pos ? 2 : -2;
  } else if (last_single) {
    // The longer span sets the direction, so the single one counts as 1 or -1 to match its sign.
    last.signed_len = next.signed_len > 0 ? 1 + next.signed_len : -1 + next.signed_len;
  } else if (next_single) {
    last.signed_len += last.signed_len > 0 ? 1 : -1;
  } else {
    last.signed_len += next.signed_len;
  }
}

EditHint PlainTextHint::to_hint() const {
  if (deletion) return TextDeleted{span, unicode_len};
  const auto len = static_cast<std::uint32_t>(unicode_len);
  // One number serves as both the event length and the unicode length.
  return TextInserted{std::nullopt, static_cast<std::uint32_t>(span.pos), len, len};
}

std::uint64_t EditHint::len() const {
  struct {
    std::uint64_t operator()(const TextInserted& h) const { return h.unicode_len; }
    std::uint64_t operator()(const TextDeleted& h) const { return h.unicode_len; }
    std::uint64_t operator()(const ListInserted& h) const { return h.len; }
    std::uint64_t operator()(const ListDeleted& h) const { return static_cast<std::uint64_t>(h.span.len()); }
    std::uint64_t operator()(const MapEntrySet&) const { return 1; }
    std::uint64_t operator()(const CounterAdded&) const { return 1; }
  } len_of;
  return std::visit(len_of, v_);
}

bool EditHint::can_merge(const EditHint& last, const EditHint& next) {
  if (last.v_.index() != next.v_.index()) return false;
  if (const auto* a = last.get<TextInserted>()) {
    const auto& b = std::get<TextInserted>(next.v_);
    // The join is measured in event length, not unicode length: text at 3 with event length 2 is
    // continued by text at 5, if the styles match.
    return static_cast<std::uint64_t>(a->pos) + a->event_len == b.pos && hint_styles_eq(a->styles, b.styles);
  }
  if (const auto* a = last.get<ListInserted>()) return a->pos + a->len == std::get<ListInserted>(next.v_).pos;
  if (const auto* a = last.get<TextDeleted>()) return delete_spans_continue(a->span, std::get<TextDeleted>(next.v_).span);
  if (const auto* a = last.get<ListDeleted>()) return delete_spans_continue(a->span, std::get<ListDeleted>(next.v_).span);
  // Map and counter hints stay separate, even two in a row of the same kind.
  return false;
}

// Call only after can_merge said yes: differing kinds, and map or counter hints, end in a fault.
// Deletions need that check most, as their spans are joined without a test.
void EditHint::merge(EditHint& last, const EditHint& next) {
  if (last.v_.index() != next.v_.index()) fault(kUnreachable);
  if (auto* a = std::get_if<TextInserted>(&last.v_)) {
    const auto& b = std::get<TextInserted>(next.v_);
    a->event_len += b.event_len;
    a->unicode_len += b.unicode_len;
  } else if (auto* li = std::get_if<ListInserted>(&last.v_)) {
    li->len += std::get<ListInserted>(next.v_).len;
  } else if (auto* td = std::get_if<TextDeleted>(&last.v_)) {
    const auto& b = std::get<TextDeleted>(next.v_);
    td->unicode_len += b.unicode_len;
    join_delete_spans(td->span, b.span);
  } else if (auto* ld = std::get_if<ListDeleted>(&last.v_)) {
    join_delete_spans(ld->span, std::get<ListDeleted>(next.v_).span);
  } else {
    fault(kUnreachable);
  }
}

}  // namespace vorn

namespace vorn {

std::size_t* EditHints::last_of(std::uint32_t raw) const {
  // The size of last_ chooses the lookup, so it keeps growing after the table takes over. From
  // then on only the table's indexes are kept up to date.
  if (last_.size() > kScanned) {
    auto it = last_table_.find(raw);
    return it == last_table_.end() ? nullptr : &it->second;
  }
  for (auto& [c, i] : last_)
    if (c == raw) return &i;
  return nullptr;
}

void EditHints::store(ContainerIdx idx, EditHint&& hint) {
  // The waiting plain hints came earlier, so they go in first to keep the order of edits.
  settle();
  store_built(idx, std::move(hint));
}

void EditHints::settle() const {
  if (plain_.empty()) return;
  // Goes through store_built, since store would call settle again while plain_ is still full.
  for (const auto& [idx, plain] : plain_) store_built(idx, plain.to_hint());
  plain_.clear();
}

void EditHints::store_built(ContainerIdx idx, EditHint&& hint) const {
  if (std::size_t* last = last_of(idx.raw)) {
    // Only the container's latest hint can be extended, though hints of other containers may lie
    // between.
    EditHint& prev = hints_[*last].second;
    if (EditHint::can_merge(prev, hint)) {
      EditHint::merge(prev, hint);
      return;
    }
    *last = hints_.size();
  } else {
    last_.emplace_back(idx.raw, hints_.size());
    if (last_.size() > kScanned) {
      // On passing the limit the table is filled from the whole of last_, which already holds the
      // new entry; later containers are added one by one.
      if (last_table_.empty())
        for (const auto& [c, i] : last_) last_table_.emplace(c, i);
      else
        last_table_.emplace(idx.raw, hints_.size());
    }
  }
  // The index recorded above was the size before this append, so it points at this hint.
  hints_.emplace_back(idx, std::move(hint));
}

[[gnu::hot]] void EditHints::clear() {
  plain_.clear();
  hints_.clear();
  // These are indexes into hints_, so they cannot outlive it; emptying last_ also brings back the
  // short scan.
  last_.clear();
  if (!last_table_.empty()) last_table_.clear();
  if (!unhinted_.empty()) unhinted_.clear();
}

std::vector<std::pair<ContainerIdx, std::vector<EditHint>>> EditHints::by_container() const {
  settle();
  std::vector<std::pair<ContainerIdx, std::vector<EditHint>>> out;
  std::unordered_map<std::uint32_t, std::size_t> slot;
  for (const auto& [idx, hint] : hints_) {
    // Containers come out in the order of their first hint, and out.size() is the slot a new one
    // is about to take.
    auto [it, fresh] = slot.try_emplace(idx.raw, out.size());
    if (fresh) out.emplace_back(idx, std::vector<EditHint>{});
    out[it->second].second.push_back(hint);
  }
  return out;
}

std::vector<EditHint> EditHints::of(ContainerIdx idx) const {
  settle();
  std::vector<EditHint> out;
  for (const auto& [c, hint] : hints_)
    if (c.raw == idx.raw) out.push_back(hint);
  return out;
}

}  // namespace vorn
