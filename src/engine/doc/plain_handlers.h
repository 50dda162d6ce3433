#pragma once

#include <memory>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"

namespace vorn {

class VornDoc;

// The handler of a kind whose edits the document API does not offer: it
// names its container (attached) or stands for a new container that its
// copies share (detached).
template <ContainerType::Kind K>
class KindHandler {
 public:
  KindHandler(VornDoc* doc, ContainerID id, ContainerIdx idx) : doc_(doc), id_(std::move(id)), idx_(idx) {}
  static KindHandler new_detached() {
    KindHandler h(nullptr, ContainerID::placeholder(ContainerType(K)), ContainerIdx{});
    h.detached_ = std::make_shared<Detached>();
    return h;
  }

  bool is_attached() const { return !detached_; }
  // The placeholder id while detached.
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }
  VornDoc* doc() const { return doc_; }

 private:
  struct Detached {};

  VornDoc* doc_ = nullptr;
  ContainerID id_;
  ContainerIdx idx_;
  std::shared_ptr<Detached> detached_;
};

using MovableListHandler = KindHandler<ContainerType::Kind::MovableList>;
using TreeHandler = KindHandler<ContainerType::Kind::Tree>;

// A container of a kind this engine does not know: always attached.
class UnknownHandler {
 public:
  UnknownHandler(VornDoc* doc, ContainerID id, ContainerIdx idx) : doc_(doc), id_(std::move(id)), idx_(idx) {}

  bool is_attached() const { return true; }
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }
  VornDoc* doc() const { return doc_; }

 private:
  VornDoc* doc_ = nullptr;
  ContainerID id_;
  ContainerIdx idx_;
};

}  // namespace vorn
