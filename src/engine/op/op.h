#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "engine/arena/container_idx.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/op/list_op.h"
#include "engine/op/tree_op.h"

namespace vorn {

struct MapSet {
  InternalString key;
  std::optional<VornValue> value;  // none deletes the key
  friend bool operator==(const MapSet&, const MapSet&) = default;
};

// A value of a change block kept as it was stored, for ops of a container
// kind this engine does not know: its kind code and its payload (a decoded
// value for the value kinds, the raw payload bytes otherwise).
struct StoredOpValue {
  std::uint8_t kind = 0;
  VornValue value;       // the value of Value, StyleStart and ListSet kinds
  InternalString key;    // the key of a StyleStart
  kestrane::base::Bytes raw;  // the payload as stored
  friend bool operator==(const StoredOpValue&, const StoredOpValue&) = default;
};

struct FutureCounter {
  double delta = 0;
  friend bool operator==(const FutureCounter&, const FutureCounter&) = default;
};
struct FutureUnknown {
  std::int32_t prop = 0;
  std::shared_ptr<const StoredOpValue> value;
  friend bool operator==(const FutureUnknown& a, const FutureUnknown& b) {
    return a.prop == b.prop && ((!a.value && !b.value) || (a.value && b.value && *a.value == *b.value));
  }
};
using FutureContent = std::variant<FutureCounter, FutureUnknown>;

class OpContent {
 public:
  using Variant = std::variant<ListOp, MapSet, std::shared_ptr<const TreeOp>, FutureContent>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  OpContent(V v) : v_(std::move(v)) {}  // NOLINT: each variant converts
  // A list op built in place from what its own variant is built from.
  template <class... A>
  explicit OpContent(std::in_place_type_t<ListOp>, A&&... a) : v_(std::in_place_type<ListOp>, std::forward<A>(a)...) {}

  const Variant& variant() const { return v_; }
  const ListOp* as_list() const { return std::get_if<ListOp>(&v_); }
  ListOp* as_list_mut() { return std::get_if<ListOp>(&v_); }
  const MapSet* as_map() const { return std::get_if<MapSet>(&v_); }
  const TreeOp* as_tree() const {
    auto* t = std::get_if<std::shared_ptr<const TreeOp>>(&v_);
    return t ? t->get() : nullptr;
  }
  const FutureContent* as_future() const { return std::get_if<FutureContent>(&v_); }

  std::size_t atom_len() const { return as_list() ? as_list()->atom_len() : 1; }
  OpContent slice(std::size_t from, std::size_t to) const;

  friend bool operator==(const OpContent& a, const OpContent& b);

 private:
  Variant v_;
};

// One edit of one container: counters counter .. counter + atom_len.
struct Op {
  OpContent content;
  Counter counter = 0;
  ContainerIdx container;

  std::size_t atom_len() const { return content.atom_len(); }
  Counter ctr_end() const { return counter + static_cast<Counter>(atom_len()); }
  Op slice(std::size_t from, std::size_t to) const;
  // Appended ops merge into the last one when they continue it. Inline:
  // every append asks it, an import's and typing's.
  bool can_merge(const Op& next) const {
    if (static_cast<std::int64_t>(counter) + static_cast<std::int64_t>(atom_len()) != next.counter) return false;
    if (!(container == next.container)) return false;
    const ListOp* a = content.as_list();
    const ListOp* b = next.content.as_list();
    return a && b && a->can_merge(*b);
  }
  // In place: a list op's merge checks before it changes anything.
  void merge(const Op& next) { list_to_merge_into().merge(*next.content.as_list()); }
  void merge(Op&& next) { list_to_merge_into().merge(std::move(*next.content.as_list_mut())); }
  // The estimated encoded size, for sizing change blocks.
  std::size_t estimate_storage_size() const;

  friend bool operator==(const Op&, const Op&) = default;

 private:
  ListOp& list_to_merge_into() {
    ListOp* a = content.as_list_mut();
    if (!a) merge_atomic_list_ops();
    return *a;
  }
};

}  // namespace vorn
