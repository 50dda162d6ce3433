#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/value.h"

namespace vorn {

class VornDoc;
class Transaction;

// A list container; positions count elements from 0. Attached, it is edited
// through its document's open transaction; detached, it holds and edits
// elements of its own, shared by its copies.
class ListHandler {
 public:
  ListHandler(VornDoc* doc, ContainerID id, ContainerIdx idx) : doc_(doc), id_(std::move(id)), idx_(idx) {}
  ListHandler(VornDoc& doc, ContainerID id, ContainerIdx idx) : ListHandler(&doc, std::move(id), idx) {}
  static ListHandler new_detached();

  bool is_attached() const { return !detached_; }
  // The placeholder id while detached.
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }
  VornDoc* doc() const { return doc_; }

  std::uint64_t len() const;
  // Plain values only.
  std::expected<void, VornError> insert(std::uint64_t pos, VornValue value);
  std::expected<void, VornError> insert_with_txn(Transaction& txn, std::uint64_t pos, VornValue value);
  std::expected<void, VornError> push(VornValue value);
  std::expected<void, VornError> push_with_txn(Transaction& txn, VornValue value);
  std::expected<void, VornError> delete_(std::uint64_t pos, std::uint64_t len);
  std::expected<void, VornError> delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len);
  VornValue get_value() const;

 private:
  struct Detached;

  VornDoc* doc_ = nullptr;
  ContainerID id_;
  ContainerIdx idx_;
  std::shared_ptr<Detached> detached_;
};

}  // namespace vorn
