#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/reentrant_lock.h"
#include "engine/utils/text_chunk.h"

namespace vorn {

class VornDoc;
class Transaction;
class DocumentState;
class RichtextContainerState;

// What a text position counts; the text state's own unit names.
using PosUnit = PosType;

// A text container with positions counted in a unit the caller picks.
// Attached, it is edited through its document's open transaction; detached,
// it holds and edits a text of its own, shared by its copies.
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
  std::uint64_t len(PosUnit unit) const;
  std::uint64_t len_utf8() const { return len(PosUnit::Bytes); }
  std::uint64_t len_utf16() const { return len(PosUnit::Utf16); }
  // None for an entity position or one past the end.
  std::optional<std::uint64_t> convert_pos(std::uint64_t index, PosUnit from, PosUnit to) const;
  // Whether a byte or UTF-16 position falls between two characters.
  std::expected<void, VornError> check_boundary(std::uint64_t pos, PosUnit unit) const;

  std::expected<void, VornError> insert(std::uint64_t pos, std::string_view text, PosUnit unit);
  std::expected<void, VornError> delete_(std::uint64_t pos, std::uint64_t len, PosUnit unit);
  std::expected<void, VornError> insert_unicode(std::uint64_t pos, std::string_view text) {
    return insert(pos, text, PosUnit::Unicode);
  }
  std::expected<void, VornError> delete_unicode(std::uint64_t pos, std::uint64_t len) {
    return delete_(pos, len, PosUnit::Unicode);
  }
  // The edits inside a given transaction; a detached handler has none.
  std::expected<void, VornError> insert_with_txn(Transaction& txn, std::uint64_t pos, std::string_view text,
                                                 PosUnit unit = PosUnit::Unicode);
  std::expected<void, VornError> delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len,
                                                 PosUnit unit = PosUnit::Unicode);
  std::string to_string() const;

 private:
  struct Detached;
  // The attached edits, under the caller's hold on the document's lock.
  std::expected<void, VornError> insert_held(const ReentrantLock::Hold& held, Transaction& txn, std::uint64_t pos,
                                             std::string_view text, PosUnit unit);
  // The attached insertion once the position is known good.
  std::expected<void, VornError> record_insert(const ReentrantLock::Hold& held, Transaction& txn,
                                               RichtextContainerState& state, std::uint64_t pos,
                                               std::string_view text, PosUnit unit);
  // An attached deletion of an event range already checked; with a bound,
  // a Unicode range checked against it under the same hold.
  std::expected<void, VornError> record_delete(const ReentrantLock::Hold& held, Transaction& txn, std::uint64_t pos,
                                               std::uint64_t len, PosUnit unit,
                                               std::optional<std::uint64_t> unicode_end = std::nullopt);

  VornDoc* doc_ = nullptr;
  ContainerID id_;
  ContainerIdx idx_;
  std::shared_ptr<Detached> detached_;
};

}  // namespace vorn
