#pragma once

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"

namespace vorn {

class VornDoc;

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
