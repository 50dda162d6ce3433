#pragma once

#include <memory>
#include <optional>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/id.h"
#include "engine/common/value.h"

namespace vorn {

class VornDoc;

// A tree container, read: its nodes and the node a child container (a
// node's meta map) belongs to. Detached, it stands for a new, empty tree
// that its copies share.
class TreeHandler {
 public:
  TreeHandler(VornDoc* doc, ContainerID id, ContainerIdx idx) : doc_(doc), id_(std::move(id)), idx_(idx) {}
  static TreeHandler new_detached();

  bool is_attached() const { return !detached_; }
  // The placeholder id while detached.
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }
  VornDoc* doc() const { return doc_; }

  // The root's nodes in order, each with its children.
  VornValue get_value() const;
  // The live node whose meta map the child is; none for a deleted node or
  // a container the tree does not hold.
  std::optional<TreeID> get_child_index(const ContainerID& child) const;

 private:
  struct Detached {};

  VornDoc* doc_ = nullptr;
  ContainerID id_;
  ContainerIdx idx_;
  std::shared_ptr<Detached> detached_;
};

}  // namespace vorn
