#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/value.h"

namespace vorn {

class VornDoc;

// A movable list container, read: its elements and where a child container
// sits among them. Detached, it stands for a new, empty list that its
// copies share.
class MovableListHandler {
 public:
  MovableListHandler(VornDoc* doc, ContainerID id, ContainerIdx idx) : doc_(doc), id_(std::move(id)), idx_(idx) {}
  static MovableListHandler new_detached();

  bool is_attached() const { return !detached_; }
  // The placeholder id while detached.
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }
  VornDoc* doc() const { return doc_; }

  VornValue get_value() const;
  // The position of the child's element now; none when the list does not
  // hold the child.
  std::optional<std::uint64_t> get_child_index(const ContainerID& child) const;

 private:
  struct Detached {};

  VornDoc* doc_ = nullptr;
  ContainerID id_;
  ContainerIdx idx_;
  std::shared_ptr<Detached> detached_;
};

}  // namespace vorn
