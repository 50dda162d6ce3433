#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/btree/btree.h"
#include "engine/delta/delta_item.h"

namespace vorn {

// A delta held as a rope: the items are the leaves of the engine's tree and
// every subtree caches its items' lengths, so output positions are found and
// the delta is edited in the middle in logarithmic time. Adjacent items that
// could merge may stay apart; readers accept such neighbours.
template <DeltaTraits T>
class DeltaRope {
 public:
  using Item = DeltaItem<T>;
  using Value = typename T::Value;
  using Attr = typename T::Attr;
  using RopeSpec = DeltaRopeSpec<T>;
  using Tree = BTree<RopeSpec>;

  DeltaRope() = default;

  // Each item pushed with the tree's push, which merges it into the previous
  // one when they can merge; empty items are kept.
  static DeltaRope from_items(std::vector<Item> items) {
    DeltaRope r;
    for (Item& i : items) r.tree_.push(std::move(i));
    return r;
  }

  // What `push` of each replace item in turn gives (no retains), merged the
  // same way but built in one pass.
  static DeltaRope from_pushed_replaces(std::vector<Item> items) {
    std::vector<Item> merged;
    merged.reserve(items.size());
    for (Item& i : items) {
      if (i.is_retain()) fault("from_pushed_replaces takes replaces only");
      if (i.is_empty()) continue;
      if (!merged.empty() && RopeSpec::can_merge(merged.back(), i)) {
        RopeSpec::merge(merged.back(), std::move(i));
      } else {
        merged.push_back(std::move(i));
      }
    }
    DeltaRope r;
    r.tree_ = Tree::from_elems(std::move(merged));
    return r;
  }

  // The length of the delta's output.
  std::uint64_t len() const { return tree_.root_cache().len; }
  bool is_empty() const { return tree_.is_empty(); }
  const Tree& tree() const { return tree_; }
  auto iter() const { return tree_.iter(); }
  std::vector<Item> items() const {
    std::vector<Item> out;
    for (const Item& i : tree_.iter()) out.push_back(i);
    return out;
  }

  // The leaf and offset of output position p; a boundary belongs to the later
  // item, items of length 0 are stepped over, and the end lands on the last
  // leaf, not found.
  std::optional<QueryResult> query(std::uint64_t p) const { return tree_.query_by_len(p).first; }

  void push_retain(std::uint64_t n, Attr attr = {}) {
    if (n == 0) return;
    if (auto last = tree_.last_leaf()) {
      const Item& e = *tree_.get_elem(*last);
      if (e.is_retain() && T::attr_eq(e.attr(), attr)) {
        tree_.update_leaf(*last, [&](Item& x) {
          x.as_retain()->len += n;
          return LeafUpdate<Item>{true, std::nullopt, std::nullopt};
        });
        return;
      }
      if (e.is_empty()) tree_.remove_leaf(*last);
    }
    tree_.push(Item::retain(n, std::move(attr)));
  }

  // Deletes n positions of the source at the end: a Replace without a value.
  void push_delete(std::uint64_t n) {
    if (n == 0) return;
    push_item(Item::deletion(n));
  }

  void push(Item item) {
    if (item.is_retain()) {
      std::uint64_t n = item.as_retain()->len;
      push_retain(n, std::move(item.attr()));
      return;
    }
    if (item.is_empty()) return;
    push_item(std::move(item));
  }

  // Inserts the item so that it starts at output position p.
  void insert(std::uint64_t p, Item item) {
    auto q = query(p);
    if (!q) {
      push_item(std::move(item));
      return;
    }
    tree_.insert_at_cursor(q->cursor, std::move(item));
  }

  // A Replace of the value with no deletes at p; past the end the gap is
  // retained first.
  void insert_value(std::uint64_t p, Value value) {
    if (p > len()) push_retain(p - len());
    if (p == len()) {
      push(Item::replace(std::move(value)));
      return;
    }
    auto q = query(p);
    if (!q) fault(kUnwrapNone);
    tree_.insert_at_cursor(q->cursor, Item::replace(std::move(value)));
  }

  // Removes trailing retains without attributes; returns the last item left.
  std::optional<Item> trim_trailing_retains() {
    while (auto last = tree_.last_leaf()) {
      const Item& e = *tree_.get_elem(*last);
      if (!e.is_retain() || !T::attr_empty(e.attr())) return e;
      tree_.remove_leaf(*last);
    }
    return std::nullopt;
  }

  // This delta becomes itself followed by `b`; b's values and attributes are
  // cloned where needed.
  void compose(const DeltaRope& b);
  // Composes one Replace of a later delta at `index` and advances it.
  void compose_replace(const Value& v, const Attr& a, std::uint64_t del, std::uint64_t& index);

 private:
  // Appends, merging into the last item when they can merge; an empty last
  // item goes first.
  void push_item(Item item) {
    if (auto last = tree_.last_leaf()) {
      const Item& e = *tree_.get_elem(*last);
      if (!Item::can_merge(e, item) && e.is_empty()) tree_.remove_leaf(*last);
    }
    tree_.push(std::move(item));
  }
  void apply_attr(std::uint64_t from, std::uint64_t to, const Attr& attr);
  void rewrite_in_leaf(LeafIndex leaf, std::uint64_t s, std::uint64_t e, const Value& v, const Attr& a,
                       std::uint64_t del);

  Tree tree_;
};

// A bracketed list of the items, in order.
template <DeltaTraits T>
void debug_fmt(DebugFmt& f, const DeltaRope<T>& rope) {
  auto s = f.list();
  for (const auto& item : rope.iter()) s.entry(item);
  s.finish();
}

}  // namespace vorn

#include "engine/delta/delta_compose.h"
