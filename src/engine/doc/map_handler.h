#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/value.h"

namespace vorn {

class VornDoc;
class Transaction;
class ValueOrHandler;

// A map container. Attached, it is edited through its document's open
// transaction; detached, it holds and edits entries of its own, shared by
// its copies.
class MapHandler {
 public:
  MapHandler(VornDoc* doc, ContainerID id, ContainerIdx idx) : doc_(doc), id_(std::move(id)), idx_(idx) {}
  MapHandler(VornDoc& doc, ContainerID id, ContainerIdx idx) : MapHandler(&doc, std::move(id), idx) {}
  static MapHandler new_detached();

  bool is_attached() const { return !detached_; }
  // The placeholder id while detached.
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }
  VornDoc* doc() const { return doc_; }

  // A child container's entry as its id value.
  std::optional<VornValue> get_value(std::string_view key) const;
  // A child container's entry as its handler.
  std::optional<ValueOrHandler> get(std::string_view key) const;
  // Plain values only; setting the value a key already holds records nothing.
  std::expected<void, VornError> insert(std::string_view key, VornValue value);
  std::expected<void, VornError> insert_with_txn(Transaction& txn, std::string_view key, VornValue value);
  // Attached, recorded whether or not the key is there.
  std::expected<void, VornError> delete_(std::string_view key);
  std::expected<void, VornError> delete_with_txn(Transaction& txn, std::string_view key);

 private:
  struct Detached;

  VornDoc* doc_ = nullptr;
  ContainerID id_;
  ContainerIdx idx_;
  std::shared_ptr<Detached> detached_;
};

}  // namespace vorn
