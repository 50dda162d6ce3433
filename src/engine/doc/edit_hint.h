#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/container/richtext/style_range_map.h"
#include "engine/op/list_op.h"

namespace vorn {

// One local edit as a reader of the document sees it, kept beside its ops
// so that the commit can describe the transaction without replaying it.
// Positions and lengths are the handlers' own.
struct TextInserted {
  // None (or empty) when the text takes no style: plain typing moves its
  // hint several times, and an empty map still costs on each move.
  std::optional<StyleAttributes> styles;
  std::uint32_t pos = 0;   // event position
  std::uint32_t event_len = 0;
  std::uint32_t unicode_len = 0;
};
struct TextDeleted {
  DeleteSpan span;
  std::uint64_t unicode_len = 0;
};
struct ListInserted {
  std::uint64_t pos = 0;
  std::uint32_t len = 0;
};
struct ListDeleted {
  DeleteSpan span;
};
struct MapEntrySet {
  InternalString key;
  std::optional<VornValue> value;  // none for a deletion
};
struct CounterAdded {
  double amount = 0;
};

class EditHint {
 public:
  using Variant = std::variant<TextInserted, TextDeleted, ListInserted, ListDeleted, MapEntrySet, CounterAdded>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  EditHint(V v) : v_(std::move(v)) {}  // NOLINT: each kind converts

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get() const { return std::get_if<V>(&v_); }

  // The atom length of the ops the hint stands for.
  std::uint64_t len() const;
  // Whether `next` continues `last`, an edit of the same container.
  static bool can_merge(const EditHint& last, const EditHint& next);
  // Folds `next` into `last`; only after can_merge said yes.
  static void merge(EditHint& last, const EditHint& next);

 private:
  Variant v_;
};

// The hint of a plain-text edit (an insertion that takes no style, or a
// deletion) as numbers, without the objects of an EditHint.
struct PlainTextHint {
  static PlainTextHint inserted(std::uint32_t pos, std::uint32_t len) { return {false, DeleteSpan{pos, len}, len}; }
  static PlainTextHint deleted(DeleteSpan span, std::uint64_t unicode_len) { return {true, span, unicode_len}; }
  // TextInserted{none, pos, len, len} or TextDeleted{span, len}.
  EditHint to_hint() const;

  bool deletion = false;
  DeleteSpan span;  // an insertion's position and length in `pos` and `signed_len`
  std::uint64_t unicode_len = 0;
};

// Same keys, equal values and equal stamps; none is the empty map.
bool hint_styles_eq(const StyleAttributes& a, const StyleAttributes& b);
bool hint_styles_eq(const std::optional<StyleAttributes>& a, const std::optional<StyleAttributes>& b);
// Whether deletion `next` continues deletion `last`.
bool delete_spans_continue(const DeleteSpan& last, const DeleteSpan& next);
// `next` folded into `last`, keeping `last`'s position.
void join_delete_spans(DeleteSpan& last, const DeleteSpan& next);

}  // namespace vorn

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/arena/container_idx.h"

namespace vorn {

// A transaction's hints in edit order, each container's continuing edits
// merged. Most transactions touch a container or two, so the containers'
// last hints are found by a short scan, and by a table only past that.
// Plain-text hints wait as numbers and become hints, in their order, only
// when the hints are read: typing that no commit describes (the state does
// not record) builds none, and a state that starts recording inside the
// transaction still gets every hint.
class EditHints {
 public:
  void store(ContainerIdx idx, EditHint&& hint);
  void store(ContainerIdx idx, const EditHint& hint) { store(idx, EditHint(hint)); }
  void store_plain(ContainerIdx idx, const PlainTextHint& hint) { plain_.emplace_back(idx, hint); }
  // An op recorded without a hint: the container's hints no longer pair
  // with its ops, so it gets no local difference.
  void mark_unhinted(ContainerIdx idx) { unhinted_.insert(idx.raw); }
  bool is_unhinted(ContainerIdx idx) const { return unhinted_.contains(idx.raw); }
  bool empty() const { return hints_.empty() && plain_.empty(); }
  // Empties it, keeping the room it had for the next transaction.
  void clear();
  // Container by container in the order each was first edited, each with
  // its hints in edit order.
  std::vector<std::pair<ContainerIdx, std::vector<EditHint>>> by_container() const;
  std::vector<EditHint> of(ContainerIdx idx) const;

 private:
  static constexpr std::size_t kScanned = 16;
  std::size_t* last_of(std::uint32_t raw) const;
  void store_built(ContainerIdx idx, EditHint&& hint) const;
  // Turns the waiting plain-text hints into hints.
  void settle() const;

  // The hints are built lazily, from const readers too.
  mutable std::vector<std::pair<ContainerIdx, EditHint>> hints_;
  mutable std::vector<std::pair<std::uint32_t, std::size_t>> last_;  // container -> its last hint
  mutable std::unordered_map<std::uint32_t, std::size_t> last_table_;  // the same, once many
  mutable std::vector<std::pair<ContainerIdx, PlainTextHint>> plain_;
  std::unordered_set<std::uint32_t> unhinted_;
};

}  // namespace vorn
