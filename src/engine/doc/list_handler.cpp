/*
 * Edits and reads a list in one of two modes, told apart by whether `detached_` is set. A detached
 * handler works directly on its shared, locked vector. An attached one wraps each edit in
 * run_in_txn, and the _with_txn methods check it against the current length, then hand the
 * transaction a raw op, its content and an edit hint. Values that are containers are refused in
 * both modes.
 */
#include "engine/doc/list_handler.h"

#include "engine/common/value_or_handler.h"
#include "engine/common/vorn_lock.h"
#include "engine/doc/value_checks.h"
#include "engine/doc/vorn_doc.h"
#include "engine/state/container_state.h"

namespace vorn {

namespace {

VornError out_of_bound(std::uint64_t pos, std::uint64_t len) {
  return VornError::OutOfBound{pos, len, message_with_location("Position: ")};
}

// The end saturates instead of wrapping: position 5 with length UINT64_MAX would wrap to 4 and
// pass a bounds check, so it becomes UINT64_MAX and fails.
std::uint64_t range_end(std::uint64_t pos, std::uint64_t n) { return pos + n < pos ? UINT64_MAX : pos + n; }

}  // namespace

// Reached through a shared_ptr, so copies of a detached handler edit the same elements; the mutex
// guards them.
struct ListHandler::Detached {
  VornMutex<std::vector<ValueOrHandler>> elems;
};

ListHandler ListHandler::new_detached() {
  // The document pointer is null here, so methods must test `detached_` before they use `doc_`.
  ListHandler h(nullptr, ContainerID::placeholder(ContainerType::list()), ContainerIdx{});
  h.detached_ = std::make_shared<Detached>();
  return h;
}

std::uint64_t ListHandler::len() const {
  if (detached_) return detached_->elems.lock()->size();
  return doc_->state().lock()->get_list_len(idx_);
}

std::expected<void, VornError> ListHandler::insert(std::uint64_t pos, VornValue value) {
  if (detached_) {
    // The lock is kept through the check and the insertion, so the size that was checked is still
    // the size inserted into.
    auto elems = detached_->elems.lock();
    if (pos > elems->size()) return std::unexpected(out_of_bound(pos, elems->size()));
    if (auto ok = check_no_container(value); !ok) return ok;
    elems->insert(elems->begin() + static_cast<std::ptrdiff_t>(pos), ValueOrHandler(std::move(value)));
    return {};
  }
  return doc_->run_in_txn([&](Transaction& txn) { return insert_with_txn(txn, pos, std::move(value)); });
}

std::expected<void, VornError> ListHandler::insert_with_txn(Transaction& txn, std::uint64_t pos, VornValue value) {
  std::uint64_t n = len();
  // A position equal to the length is allowed and appends. This check comes before the detached
  // one, so a bad position is reported as out of bounds in either mode.
  if (pos > n) return std::unexpected(out_of_bound(pos, n));
  if (detached_) return std::unexpected(VornError::MisuseDetachedContainer{"inner_state"});
  if (auto ok = check_no_container(value); !ok) return ok;
  SliceRange slice = doc_->arena().alloc_values({value});
  // The raw op carries the value itself, while the content refers to the copy placed in the arena.
  RawOp raw{idx_, {}, 0, ListInsertValues{static_cast<std::uint32_t>(pos), {std::move(value)}}};
  return txn.apply_local_op(idx_, raw, OpContent(ListOp(ListInsert{slice, static_cast<std::size_t>(pos)})),
                            EditHint(ListInserted{pos, 1}));
}

std::expected<void, VornError> ListHandler::push(VornValue value) {
  if (detached_) {
    if (auto ok = check_no_container(value); !ok) return ok;
    detached_->elems.lock()->push_back(ValueOrHandler(std::move(value)));
    return {};
  }
  return doc_->run_in_txn([&](Transaction& txn) { return push_with_txn(txn, std::move(value)); });
}

std::expected<void, VornError> ListHandler::push_with_txn(Transaction& txn, VornValue value) {
  return insert_with_txn(txn, len(), std::move(value));
}

std::expected<void, VornError> ListHandler::delete_(std::uint64_t pos, std::uint64_t len) {
  if (detached_) {
    // A length of 0 is no exception here: the position is checked all the same.
    auto elems = detached_->elems.lock();
    std::uint64_t end = range_end(pos, len);
    // Since `end` is at least `pos`, this one check covers both iterators below.
    if (end > elems->size()) return std::unexpected(out_of_bound(end, elems->size()));
    elems->erase(elems->begin() + static_cast<std::ptrdiff_t>(pos), elems->begin() + static_cast<std::ptrdiff_t>(end));
    return {};
  }
  return doc_->run_in_txn([&](Transaction& txn) { return delete_with_txn(txn, pos, len); });
}

std::expected<void, VornError> ListHandler::delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t n) {
  // Returns before the position is looked at, unlike the detached path of delete_.
  if (n == 0) return {};
  std::uint64_t end = range_end(pos, n);
  std::uint64_t total = len();
  if (end > total) return std::unexpected(out_of_bound(end, total));
  if (detached_) return std::unexpected(VornError::MisuseDetachedContainer{"inner_state"});
  std::vector<ID> ids;
  {
    // The state lock lasts only for this block and is released before the ops are applied below.
    auto st = doc_->state().lock();
    auto s = st->store().get_state_mut(idx_);
    if (!s) fault("internal error: a stored list state that does not decode");
    const auto* list = std::get_if<ListState>(*s);
    if (!list) fault("internal error: a list handler over a container that is not a list");
    std::vector<ListElem> elems = list->elems();
    // All ids are gathered first, because each deletion shifts the elements after it and the
    // positions would no longer match.
    for (std::uint64_t i = pos; i < end; ++i) ids.push_back(elems[i].id.id());
  }
  for (ID id : ids) {
    // One op per element, all at the same position: deleting 2 at position 1 of a, b, c, d removes
    // b, after which c stands at 1 and goes next.
    DeleteSpan span{static_cast<std::int64_t>(pos), 1};
    RawOp raw{idx_, {}, 0, span};
    auto r = txn.apply_local_op(idx_, raw, OpContent(ListOp(DeleteSpanWithId{id, span})), EditHint(ListDeleted{span}));
    if (!r) return r;
  }
  return {};
}

VornValue ListHandler::get_value() const {
  if (detached_) {
    auto elems = detached_->elems.lock();
    std::vector<VornValue> out;
    out.reserve(elems->size());
    for (const ValueOrHandler& e : *elems) out.push_back(e.to_value());
    return VornValue::from_list(std::move(out));
  }
  return doc_->list_value(idx_);
}

}  // namespace vorn
