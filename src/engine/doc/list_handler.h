#pragma once

#include <cstdint>
#include <expected>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/value.h"

namespace vorn {

class VornDoc;
class Transaction;

// A list container of a document, edited through its open transaction;
// positions count elements from 0.
class ListHandler {
 public:
  ListHandler(VornDoc& doc, ContainerID id, ContainerIdx idx) : doc_(&doc), id_(std::move(id)), idx_(idx) {}

  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }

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
  VornDoc* doc_;
  ContainerID id_;
  ContainerIdx idx_;
};

}  // namespace vorn
