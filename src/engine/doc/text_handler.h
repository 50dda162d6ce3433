#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"

namespace vorn {

class VornDoc;
class Transaction;

// A text container with positions in Unicode scalar values. Attached, it is
// edited through its document's open transaction; detached, it holds and
// edits a text of its own, shared by its copies.
class TextHandler {
 public:
  TextHandler(VornDoc* doc, ContainerID id, ContainerIdx idx) : doc_(doc), id_(std::move(id)), idx_(idx) {}
  TextHandler(VornDoc& doc, ContainerID id, ContainerIdx idx) : TextHandler(&doc, std::move(id), idx) {}
  static TextHandler new_detached();

  bool is_attached() const { return !detached_; }
  // The placeholder id while detached.
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }
  VornDoc* doc() const { return doc_; }

  std::uint64_t len_unicode() const;
  std::uint64_t len_utf8() const;
  std::expected<void, VornError> insert_unicode(std::uint64_t pos, std::string_view text);
  std::expected<void, VornError> delete_unicode(std::uint64_t pos, std::uint64_t len);
  // The edits inside a given transaction; a detached handler has none.
  std::expected<void, VornError> insert_with_txn(Transaction& txn, std::uint64_t pos, std::string_view text);
  std::expected<void, VornError> delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len);
  std::string to_string() const;

 private:
  struct Detached;
  // An attached deletion of a range already checked.
  std::expected<void, VornError> record_delete(Transaction& txn, std::uint64_t pos, std::uint64_t len);

  VornDoc* doc_ = nullptr;
  ContainerID id_;
  ContainerIdx idx_;
  std::shared_ptr<Detached> detached_;
};

}  // namespace vorn
