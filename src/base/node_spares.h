#pragma once

// Nodes of a node-based standard container kept after an erase, so that
// the next insert reuses one instead of allocating (a string key keeps its
// room too). At most `most` are kept; the rest are freed as usual.

#include <cstddef>
#include <utility>
#include <vector>

namespace kestrane::base {

template <class C>
class NodeSpares {
 public:
  using Node = typename C::node_type;

  explicit NodeSpares(std::size_t most) : most_(most) { nodes_.reserve(most); }

  // A kept node, its value to be overwritten; empty when none is kept.
  Node take() {
    Node node;
    if (!nodes_.empty()) {
      node = std::move(nodes_.back());
      nodes_.pop_back();
    }
    return node;
  }

  // Keeps `node` when there is room (an insert that handed it back).
  void give(Node node) {
    if (nodes_.size() < most_) nodes_.push_back(std::move(node));
  }

  // Erases `it` from `c`, keeping its node when there is room.
  void retire(C& c, typename C::iterator it) {
    if (nodes_.size() < most_)
      nodes_.push_back(c.extract(it));
    else
      c.erase(it);
  }

  // Erases the element with key `k` from `c`, if any, keeping its node.
  void erase(C& c, const typename C::key_type& k) {
    if (auto it = c.find(k); it != c.end()) retire(c, it);
  }

  // Inserts `v` into the set `c` before `hint`, in a kept node if any.
  typename C::iterator insert(C& c, typename C::const_iterator hint, const typename C::value_type& v) {
    Node node = take();
    if (node.empty()) return c.insert(hint, v);
    node.value() = v;
    return c.insert(hint, std::move(node));
  }

 private:
  std::size_t most_;
  std::vector<Node> nodes_;
};

}  // namespace kestrane::base
