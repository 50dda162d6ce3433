#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "engine/btree/btree_types.h"
#include "engine/common/debug.h"
#include "engine/common/fault.h"

namespace vorn {

// What a delta instance supplies: its value type (with length, split,
// merge, try-insert and a fresh empty value) and its attribute type (with
// emptiness, equality and compose).
template <class T>
concept DeltaTraits = requires(typename T::Value& v, const typename T::Value& cv, typename T::Attr& a,
                               const typename T::Attr& ca, std::uint64_t k) {
  { T::value_len(cv) } -> std::convertible_to<std::uint64_t>;
  { T::split_value(v, k) } -> std::same_as<typename T::Value>;
  { T::values_can_merge(cv, cv) } -> std::same_as<bool>;
  T::merge_value_right(v, std::move(v));
  T::merge_value_left(v, std::move(v));
  { T::try_insert_value(v, k, v) } -> std::same_as<bool>;
  { T::fresh_value() } -> std::same_as<typename T::Value>;
  { T::attr_empty(ca) } -> std::same_as<bool>;
  { T::attr_eq(ca, ca) } -> std::same_as<bool>;
  T::compose_attr(a, ca);
};

// One item of a delta: keep a stretch of the source (Retain) or insert a
// value and delete a stretch of the source at the item's position (Replace).
template <DeltaTraits T>
class DeltaItem {
 public:
  using Value = typename T::Value;
  using Attr = typename T::Attr;

  struct Retain {
    std::uint64_t len = 0;
    Attr attr{};
  };
  struct Replace {
    Value value;
    Attr attr{};
    std::uint64_t delete_ = 0;
  };

  DeltaItem() : v_(Retain{}) {}
  static DeltaItem retain(std::uint64_t len, Attr attr = {}) { return DeltaItem(Retain{len, std::move(attr)}); }
  static DeltaItem replace(Value value, Attr attr = {}, std::uint64_t del = 0) {
    return DeltaItem(Replace{std::move(value), std::move(attr), del});
  }
  static DeltaItem deletion(std::uint64_t del) { return replace(T::fresh_value(), Attr{}, del); }

  bool is_retain() const { return std::holds_alternative<Retain>(v_); }
  const Retain* as_retain() const { return std::get_if<Retain>(&v_); }
  const Replace* as_replace() const { return std::get_if<Replace>(&v_); }
  Retain* as_retain() { return std::get_if<Retain>(&v_); }
  Replace* as_replace() { return std::get_if<Replace>(&v_); }
  const Attr& attr() const { return is_retain() ? as_retain()->attr : as_replace()->attr; }
  Attr& attr() { return is_retain() ? as_retain()->attr : as_replace()->attr; }

  // Positions the item occupies in the result.
  std::uint64_t len() const { return is_retain() ? as_retain()->len : T::value_len(as_replace()->value); }
  // Its length as a run: the space in which it can be split.
  std::uint64_t rle_len() const {
    if (const auto* r = as_retain()) return r->len;
    return T::value_len(as_replace()->value) + as_replace()->delete_;
  }
  bool is_empty() const { return rle_len() == 0; }

  // This keeps the head; the tail is returned. Deletes travel with the tail
  // when the cut is inside the value and are divided when it falls among
  // them; a tail holding only deletes gets the default attribute.
  DeltaItem split(std::uint64_t k) {
    if (auto* r = as_retain()) {
      DeltaItem tail = retain(r->len - k, r->attr);
      r->len = k;
      return tail;
    }
    Replace& p = *as_replace();
    std::uint64_t v = T::value_len(p.value);
    if (k < v) {
      Value tail_value = T::split_value(p.value, k);
      DeltaItem tail = replace(std::move(tail_value), p.attr, p.delete_);
      p.delete_ = 0;
      return tail;
    }
    DeltaItem tail = deletion(v + p.delete_ - k);
    p.delete_ = k - v;
    return tail;
  }

  static bool can_merge(const DeltaItem& a, const DeltaItem& b) {
    if (a.is_retain() != b.is_retain() || !T::attr_eq(a.attr(), b.attr())) return false;
    if (a.is_retain()) return true;
    return T::values_can_merge(a.as_replace()->value, b.as_replace()->value);
  }

  // Appends the following item; equal attributes and mergeable values are
  // the caller's precondition.
  void merge_right(DeltaItem&& next) {
    if (a_kind_differs(next)) fault("delta items of different kinds cannot merge");
    if (auto* r = as_retain()) {
      r->len += next.as_retain()->len;
      return;
    }
    Replace& p = *as_replace();
    T::merge_value_right(p.value, std::move(next.as_replace()->value));
    p.delete_ += next.as_replace()->delete_;
  }
  void merge_left(DeltaItem&& prev) {
    if (a_kind_differs(prev)) fault("delta items of different kinds cannot merge");
    if (auto* r = as_retain()) {
      r->len += prev.as_retain()->len;
      return;
    }
    Replace& p = *as_replace();
    T::merge_value_left(p.value, std::move(prev.as_replace()->value));
    p.delete_ += prev.as_replace()->delete_;
  }

  // Takes the other item inside this one at run offset o, or refuses and
  // leaves it unchanged.
  bool try_insert(std::uint64_t o, DeltaItem& other) {
    if (a_kind_differs(other)) return false;
    if (auto* r = as_retain()) {
      if (!T::attr_eq(r->attr, other.as_retain()->attr)) return false;
      r->len += other.as_retain()->len;
      return true;
    }
    Replace& p = *as_replace();
    Replace& q = *other.as_replace();
    if (T::value_len(p.value) == 0 && T::value_len(q.value) == 0) {
      p.delete_ += q.delete_;
      return true;
    }
    if (!T::attr_eq(p.attr, q.attr) || o > T::value_len(p.value)) return false;
    if (!T::try_insert_value(p.value, o, q.value)) return false;
    p.delete_ += q.delete_;
    return true;
  }

  friend bool operator==(const DeltaItem& a, const DeltaItem& b) {
    if (a.is_retain() != b.is_retain() || !T::attr_eq(a.attr(), b.attr())) return false;
    if (a.is_retain()) return a.as_retain()->len == b.as_retain()->len;
    return a.as_replace()->value == b.as_replace()->value && a.as_replace()->delete_ == b.as_replace()->delete_;
  }

 private:
  explicit DeltaItem(std::variant<Retain, Replace> v) : v_(std::move(v)) {}
  bool a_kind_differs(const DeltaItem& o) const { return is_retain() != o.is_retain(); }
  std::variant<Retain, Replace> v_;
};

// Retain { len, attr } / Replace { value, attr, delete }
template <DeltaTraits T>
void debug_fmt(DebugFmt& f, const DeltaItem<T>& item) {
  if (const auto* r = item.as_retain()) {
    f.record("Retain").field("len", r->len).field("attr", r->attr).finish();
  } else {
    const auto* p = item.as_replace();
    f.record("Replace").field("value", p->value).field("attr", p->attr).field("delete", p->delete_).finish();
  }
}

// The cached measures of a subtree of a delta rope.
struct DeltaRopeCache {
  std::uint64_t len = 0;      // output positions
  std::uint64_t rle_len = 0;  // run length (values and deletes)
  friend bool operator==(const DeltaRopeCache&, const DeltaRopeCache&) = default;
};
struct DeltaRopeDiff {
  std::int64_t len = 0;
  std::int64_t rle_len = 0;
};
inline void debug_fmt(DebugFmt& f, const DeltaRopeCache& c) {
  f.record("DeltaRopeCache").field("len", c.len).field("rle_len", c.rle_len).finish();
}

// The tree instantiation of a delta rope; positions are found by `len`.
template <DeltaTraits T>
struct DeltaRopeSpec {
  using Elem = DeltaItem<T>;
  using Cache = DeltaRopeCache;
  using CacheDiff = DeltaRopeDiff;
  static constexpr bool uses_diff = true;

  static std::uint64_t rle_len(const Elem& e) { return e.rle_len(); }
  static Cache elem_cache(const Elem& e) { return {e.len(), e.rle_len()}; }
  static bool can_merge(const Elem& a, const Elem& b) { return Elem::can_merge(a, b); }
  static void merge(Elem& a, Elem&& b) { a.merge_right(std::move(b)); }
  static void merge_left(Elem& a, Elem&& b) { a.merge_left(std::move(b)); }
  static Elem split(Elem& e, std::uint64_t k) { return e.split(k); }
  static bool try_insert(Elem& e, std::uint64_t k, Elem& other) { return e.try_insert(k, other); }
  static bool is_removable(const Elem& e) { return e.is_empty(); }
  static Cache children_cache(std::span<const Child<Cache>> children) {
    Cache c;
    for (const auto& ch : children) {
      c.len += ch.cache.len;
      c.rle_len += ch.cache.rle_len;
    }
    return c;
  }
  static CacheDiff cache_diff(const Cache& now, const Cache& old) {
    return {static_cast<std::int64_t>(now.len - old.len), static_cast<std::int64_t>(now.rle_len - old.rle_len)};
  }
  static void apply_diff(Cache& c, const CacheDiff& d) {
    c.len += static_cast<std::uint64_t>(d.len);
    c.rle_len += static_cast<std::uint64_t>(d.rle_len);
  }
  static void merge_diff(CacheDiff& a, const CacheDiff& b) {
    a.len += b.len;
    a.rle_len += b.rle_len;
  }
  static std::uint64_t cache_len(const Cache& c) { return c.len; }
};

}  // namespace vorn
