#pragma once

// Keeping the cached aggregates true after a change. Included by btree.h.

#include <unordered_set>

namespace vorn {

// Refreshes the entries from `start` (a leaf or a node) up to tree_cache,
// carrying `diff` (the change of the start's cache) when differences are
// allowed, recomputing each level otherwise. A leaf's own entry is always set
// from its element.
template <BTreeSpec S>
void BTree<S>::propagate_leaf_cache(ArenaIndex start, bool allow_diff, std::optional<Diff> diff) {
  Index n = start.index;
  if (start.is_leaf()) {
    const Leaf& l = leaf(start.index);
    n = l.parent;
    Node& p = node_mut(n);
    p.children[leaf_position(p, start.index)].cache = S::elem_cache(l.elem);
    if constexpr (S::uses_diff) {
      if (allow_diff && diff) {
        apply_diff_above(p, *diff);
        return;
      }
    }
  }
  if constexpr (S::uses_diff) {
    if (allow_diff) {
      if (diff) {
        apply_diff_upward(n, *diff);
        return;
      }
      Node& nn = node_mut(n);
      if (!nn.parent) {
        tree_cache_ = S::children_cache(nn.children.span());
        return;
      }
      Index q = *nn.parent;
      std::size_t slot = nn.parent_slot;
      Cache fresh = S::children_cache(nn.children.span());
      Node& qq = node_mut(q);
      if (slot >= qq.children.size()) fault(kUnwrapNone);
      Diff d = S::cache_diff(fresh, qq.children[slot].cache);
      qq.children[slot].cache = std::move(fresh);
      apply_diff_upward(q, d);
      return;
    }
  }
  for (;;) {
    Node& nn = node_mut(n);
    if (!nn.parent) break;
    Index q = *nn.parent;
    std::size_t slot = nn.parent_slot;
    Cache fresh = S::children_cache(nn.children.span());
    Node& qq = node_mut(q);
    if (slot >= qq.children.size()) fault(kUnwrapNone);
    qq.children[slot].cache = std::move(fresh);
    n = q;
  }
  tree_cache_ = children_cache_of(root_);
}

template <BTreeSpec S>
void BTree<S>::apply_diff_upward(Index n, const Diff& d) {
  apply_diff_above(node(n), d);
}

template <BTreeSpec S>
[[gnu::hot]] void BTree<S>::apply_diff_above(const Node& n, const Diff& d) {
  // Each level's node is looked up once: it is the parent taking the
  // difference, then the child whose parent comes next.
  const Node* nn = &n;
  while (nn->parent) {
    Node& qq = nodes_.live(*nn->parent);
    const std::size_t slot = nn->parent_slot;
    if (slot >= qq.children.size()) fault(kUnwrapNone);
    S::apply_diff(qq.children[slot].cache, d);
    nn = &qq;
  }
  S::apply_diff(tree_cache_, d);
}

template <BTreeSpec S>
void BTree<S>::apply_leaf_diffs(std::span<const std::pair<LeafIndex, Diff>> diffs) {
  for (std::size_t i = 0; i < diffs.size();) {
    const Index p = leaf(diffs[i].first.index).parent;
    Node& pn = node_mut(p);
    Diff sum = diffs[i].second;
    S::apply_diff(pn.children[leaf_position(pn, diffs[i].first.index)].cache, sum);
    std::size_t j = i + 1;
    for (; j < diffs.size(); ++j) {
      const Index l = diffs[j].first.index;
      if (!(leaf(l).parent == p)) break;
      S::apply_diff(pn.children[leaf_position(pn, l)].cache, diffs[j].second);
      S::merge_diff(sum, diffs[j].second);
    }
    apply_diff_above(pn, sum);
    i = j;
  }
}

// After many leaves changed in place: each pass lifts the recorded changes one
// level, so siblings' changes meet in their parent's entry and reach the
// level above once. Differences are additive, so the order within a pass
// does not matter.
template <BTreeSpec S>
void BTree<S>::propagate_diff_map(CacheDiffMap<Diff> map) {
  std::unordered_set<ArenaIndex, ArenaIndexHash> pending;
  pending.reserve(map.size());
  for (const auto& [k, d] : map) pending.insert(k);
  while (!pending.empty()) {
    std::unordered_set<ArenaIndex, ArenaIndexHash> taken;
    taken.swap(pending);
    for (const ArenaIndex& k : taken) {
      Index p;
      Diff d;
      if (k.is_leaf()) {
        p = leaf(k.index).parent;
        auto it = map.find(k);
        if (it == map.end()) fault(kUnwrapNone);
        d = std::move(it->second);
        map.erase(it);
        Node& pn = node_mut(p);
        for (ChildT& c : pn.children) {
          if (c.index == k) {
            S::apply_diff(c.cache, d);
            break;
          }
        }
      } else {
        const Node& nn = node(k.index);
        if (!nn.parent) continue;  // the root's cache is recomputed below
        p = *nn.parent;
        std::size_t slot = nn.parent_slot;
        Node& pn = node_mut(p);
        if (slot >= pn.children.size()) fault(kUnwrapNone);
        auto it = map.find(k);
        if (it != map.end()) {
          d = std::move(it->second);
          map.erase(it);
          S::apply_diff(pn.children[slot].cache, d);
        } else {
          Cache fresh = S::children_cache(node(k.index).children.span());
          d = S::cache_diff(fresh, pn.children[slot].cache);
          pn.children[slot].cache = std::move(fresh);
        }
      }
      ArenaIndex up = ArenaIndex::Internal(p);
      pending.insert(up);
      auto [it, inserted] = map.try_emplace(up, d);
      if (!inserted) S::merge_diff(it->second, d);
    }
  }
  tree_cache_ = children_cache_of(root_);
}

}  // namespace vorn
