#pragma once

#include <optional>

#include "engine/common/id.h"
#include "engine/doc/read_only_handler.h"

namespace vorn {

// A tree container, read: its nodes (get_value: the root's nodes in order,
// each with its children) and the node a child container, a node's meta
// map, belongs to.
class TreeHandler : public ReadOnlyHandler<ContainerType::Kind::Tree> {
 public:
  using ReadOnlyHandler::ReadOnlyHandler;
  static TreeHandler new_detached() { return TreeHandler(DetachedTag{}); }

  // The live node whose meta map the child is; none for a deleted node or
  // a container the tree does not hold.
  std::optional<TreeID> get_child_index(const ContainerID& child) const;

 private:
  explicit TreeHandler(DetachedTag t) : ReadOnlyHandler(t) {}
};

}  // namespace vorn
