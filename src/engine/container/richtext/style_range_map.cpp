/*
 * Tracks which style ops cover each part of a text as a row of adjacent stretches, located by
 * adding up their lengths from the front. Annotating cuts stretches at the range ends and adds the
 * op to those between; text edits then grow, add, shrink or erase stretches to keep later
 * positions aligned. Until the first annotate call sets has_style_, inserts and removals return at
 * once.
 */
#include "engine/container/richtext/style_range_map.h"

#include <algorithm>

#include "engine/common/fault.h"

namespace vorn {

bool style_op_less(const StyleOp& a, const StyleOp& b) {
  if (a.lamport != b.lamport) return a.lamport < b.lamport;
  return a.peer < b.peer;
}

bool Styles::holds(const StyleOp& op, const StyleOpPtr& ptr) const {
  auto it = keys.find(op.key);
  if (it == keys.end()) return false;
  return std::find(it->second.begin(), it->second.end(), ptr) != it->second.end();
}

void Styles::add(const StyleOpPtr& op) {
  StyleValue& v = keys[op->key];
  if (std::find(v.begin(), v.end(), op) != v.end()) return;
  // Sorted insertion keeps the greatest op last, where to_attributes reads the winner: with
  // lamports 3 and 7 present, 5 goes between them and 7 still wins.
  auto at = std::upper_bound(v.begin(), v.end(), op,
                             [](const StyleOpPtr& x, const StyleOpPtr& y) { return style_op_less(*x, *y); });
  v.insert(at, op);
}

bool Styles::remove(const StyleOpPtr& op) {
  auto it = keys.find(op->key);
  if (it == keys.end()) return false;
  auto f = std::find(it->second.begin(), it->second.end(), op);
  if (f == it->second.end()) return false;
  it->second.erase(f);
  // A key without ops must go, or empty() and the set comparison in insert would see a difference
  // where no style is left.
  if (it->second.empty()) keys.erase(it);
  return true;
}

StyleAttributes Styles::to_attributes() const {
  StyleAttributes out;
  for (const auto& [key, ops] : keys) {
    if (ops.empty()) continue;
    const StyleOp& top = *ops.back();
    out.emplace(key, StyleAttribute{top.value, top.peer, top.lamport});
  }
  return out;
}

Styles Styles::intersect(const Styles& a, const Styles& b) {
  Styles out;
  for (const auto& [key, ops] : a.keys) {
    auto it = b.keys.find(key);
    if (it == b.keys.end()) continue;
    StyleValue both;
    for (const StyleOpPtr& op : ops)
      if (std::find(it->second.begin(), it->second.end(), op) != it->second.end()) both.push_back(op);
    if (!both.empty()) out.keys.emplace(key, std::move(both));
  }
  return out;
}

const Styles& empty_styles() {
  static const Styles kEmpty;
  return kEmpty;
}

StyleRangeMap::StyleRangeMap() { elems_.push_back(Elem{{}, kInitialLen}); }

std::uint64_t StyleRangeMap::total_len() const {
  std::uint64_t n = 0;
  for (const Elem& e : elems_) n += e.len;
  return n;
}

std::pair<std::size_t, std::uint64_t> StyleRangeMap::find(std::uint64_t p) const {
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < elems_.size(); ++i) {
    if (p < start + elems_[i].len) return {i, start};
    start += elems_[i].len;
  }
  fault("style range position beyond the map");
}

std::size_t StyleRangeMap::split_at(std::uint64_t p) {
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < elems_.size(); ++i) {
    if (p == start) return i;
    if (p < start + elems_[i].len) {
      // Both halves keep the full style set: lengths 4 and 6 cut at 7 become 4, 3 and 3, and index
      // 2 is returned.
      Elem right{elems_[i].styles, start + elems_[i].len - p};
      elems_[i].len = p - start;
      elems_.insert(elems_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(right));
      return i + 1;
    }
    start += elems_[i].len;
  }
  if (p == start) return elems_.size();
  fault("style range position beyond the map");
}

void StyleRangeMap::drop_empty() {
  std::erase_if(elems_, [](const Elem& e) { return e.len == 0; });
  if (elems_.empty()) elems_.push_back(Elem{{}, 0});
}

const Styles& StyleRangeMap::styles_at(std::uint64_t p) const { return elems_[find(p).first].styles; }

Styles StyleRangeMap::insert(std::uint64_t p, std::uint64_t n) {
  if (!has_style_) return {};
  if (p == 0) {
    Elem& first = elems_.front();
    if (first.styles.empty() || first.len == 0) {
      first.len += n;
    } else {
      elems_.insert(elems_.begin(), Elem{{}, n});
    }
    return {};
  }
  if (p == total_len()) {
    elems_.push_back(Elem{{}, n});
    return {};
  }
  // Looking up p - 1 finds the stretch just before p; as p is below the total length, a border has
  // a right neighbour.
  auto [i, start] = find(p - 1);
  if (p < start + elems_[i].len) {
    elems_[i].len += n;
    return elems_[i].styles;
  }
  // p is the border of stretches i and i + 1.
  Elem& right = elems_[i + 1];
  // Only ops on both sides cover text put at a border: {A, B} before {B} gives {B}, so the right
  // stretch grows, while {A} before {B} puts an unstyled stretch between them.
  Styles both = Styles::intersect(elems_[i].styles, right.styles);
  if (both == right.styles || right.len == 0) {
    right.len += n;
    return right.styles;
  }
  elems_.insert(elems_.begin() + static_cast<std::ptrdiff_t>(i) + 1, Elem{both, n});
  return both;
}

void StyleRangeMap::remove(std::uint64_t a, std::uint64_t b) {
  if (!has_style_ || a >= b) return;
  auto [i, start] = find(a);
  if (b <= start + elems_[i].len) {
    elems_[i].len -= std::min(elems_[i].len, b - a);
    if (elems_[i].len == 0 && elems_.size() > 1) elems_.erase(elems_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
  std::size_t e = split_at(b);
  std::size_t s = split_at(a);
  if (s < e) {
    // The cut at a can shift b's index, so it is looked up again. Removing [2, 12) from lengths 4,
    // 6, 5 cuts to 2, 2, 6, 2, 3, then erases indexes 1 to 3 and leaves 2, 3.
    e = split_at(b);
    elems_.erase(elems_.begin() + static_cast<std::ptrdiff_t>(s), elems_.begin() + static_cast<std::ptrdiff_t>(e));
  }
  if (elems_.empty()) elems_.push_back(Elem{{}, 0});
}

void StyleRangeMap::annotate(std::uint64_t a, std::uint64_t b, const StyleOpPtr& op, StyleCollector* collector) {
  has_style_ = true;
  if (a >= b) return;
  split_at(b);
  std::size_t s = split_at(a);
  std::size_t e = split_at(b);
  for (std::size_t i = s; i < e; ++i) {
    elems_[i].styles.add(op);
    if (collector) {
      // Changes abut, counted from the collector's position: from 10, stretches of 3 and 4 give
      // [10, 13) and [13, 17). A stretch is reported even when a greater op still wins its key.
      std::uint64_t from = collector->pos;
      collector->pos += elems_[i].len;
      collector->changes.push_back(StyleChange{elems_[i].styles.to_attributes(), from, collector->pos});
    }
  }
  drop_empty();
}

// The results point at styles inside elems_, so use them before the map is next edited.
std::vector<StyleStretch> StyleRangeMap::iter_range(std::uint64_t a, std::uint64_t b) const {
  std::vector<StyleStretch> out;
  std::uint64_t start = 0;
  for (const Elem& e : elems_) {
    std::uint64_t end = start + e.len;
    if (end > a && start < b) out.push_back(StyleStretch{&e.styles, std::max(start, a), std::min(end, b)});
    if (end >= b) break;
    start = end;
  }
  return out;
}

std::uint64_t StyleRangeMap::remove_style_backwards(std::uint64_t p, const StyleOpPtr& op) {
  auto [i, start] = find(p);
  std::uint64_t earliest = p;
  for (std::size_t k = i + 1; k-- > 0;) {
    // The walk ends at the first stretch without the op, so a separate earlier range keeps it.
    // With lengths 3, 4, 5, the op on the last two and p = 9, the result is 3.
    if (!elems_[k].styles.remove(op)) break;
    earliest = start;
    if (k > 0) start -= elems_[k - 1].len;
  }
  return earliest;
}

StyleConfigMap default_style_config() {
  StyleConfigMap m;
  for (const char* k : {"bold", "italic", "underline"}) m.emplace(InternalString(k), 1);
  for (const char* k : {"link", "highlight", "comment", "code"}) m.emplace(InternalString(k), 3);
  return m;
}

}  // namespace vorn
