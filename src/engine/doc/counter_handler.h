#pragma once

#include <expected>
#include <memory>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"

namespace vorn {

class VornDoc;
class Transaction;

// A counter container: the sum of the increments applied to it. Attached,
// increments go through its document's open transaction; detached, it sums
// a value of its own, shared by its copies.
class CounterHandler {
 public:
  CounterHandler(VornDoc* doc, ContainerID id, ContainerIdx idx) : doc_(doc), id_(std::move(id)), idx_(idx) {}
  CounterHandler(VornDoc& doc, ContainerID id, ContainerIdx idx) : CounterHandler(&doc, std::move(id), idx) {}
  static CounterHandler new_detached();

  bool is_attached() const { return !detached_; }
  // The placeholder id while detached.
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }
  VornDoc* doc() const { return doc_; }

  // The delta is taken as it is.
  std::expected<void, VornError> increment(double delta);
  std::expected<void, VornError> increment_with_txn(Transaction& txn, double delta);
  double get_value() const;

 private:
  struct Detached;

  VornDoc* doc_ = nullptr;
  ContainerID id_;
  ContainerIdx idx_;
  std::shared_ptr<Detached> detached_;
};

}  // namespace vorn
