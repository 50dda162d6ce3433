#pragma once

#include <memory>
#include <optional>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/value.h"

namespace vorn {

class VornDoc;
struct ChildIndex;

// What the handlers of the kinds the document reads but does not edit
// (movable lists, trees) share: the binding, attached (the container's id
// and its document) or detached (a new, empty container that its copies
// share), and the reads.
template <ContainerType::Kind K>
class ReadOnlyHandler {
 public:
  ReadOnlyHandler(VornDoc* doc, ContainerID id, ContainerIdx idx) : doc_(doc), id_(std::move(id)), idx_(idx) {}

  bool is_attached() const { return !detached_; }
  // The placeholder id while detached.
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }
  VornDoc* doc() const { return doc_; }

  // A list for both kinds: the empty one while the state holds nothing of
  // the container.
  VornValue get_value() const;

 protected:
  struct DetachedTag {};
  explicit ReadOnlyHandler(DetachedTag);
  // Where the child sits in the container now; none when it holds no such
  // child, and while detached.
  std::optional<ChildIndex> child_index(const ContainerID& child) const;

 private:
  struct Detached {};

  VornDoc* doc_ = nullptr;
  ContainerID id_;
  ContainerIdx idx_;
  std::shared_ptr<const Detached> detached_;
};

}  // namespace vorn
