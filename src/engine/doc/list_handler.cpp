#include "engine/doc/list_handler.h"

#include "engine/doc/value_checks.h"
#include "engine/doc/vorn_doc.h"
#include "engine/state/container_state.h"

namespace vorn {

namespace {

VornError out_of_bound(std::uint64_t pos, std::uint64_t len) {
  return VornError::OutOfBound{pos, len, message_with_location("Position: ")};
}

}  // namespace

std::uint64_t ListHandler::len() const { return doc_->state().lock()->get_list_len(idx_); }

std::expected<void, VornError> ListHandler::insert(std::uint64_t pos, VornValue value) {
  return doc_->run_in_txn([&](Transaction& txn) { return insert_with_txn(txn, pos, std::move(value)); });
}

std::expected<void, VornError> ListHandler::insert_with_txn(Transaction& txn, std::uint64_t pos, VornValue value) {
  std::uint64_t n = len();
  if (pos > n) return std::unexpected(out_of_bound(pos, n));
  if (auto ok = check_no_container(value); !ok) return ok;
  SliceRange slice = doc_->arena().alloc_values({value});
  RawOp raw{idx_, {}, 0, ListInsertValues{static_cast<std::uint32_t>(pos), {std::move(value)}}};
  return txn.apply_local_op(idx_, raw, OpContent(ListOp(ListInsert{slice, static_cast<std::size_t>(pos)})),
                            EditHint(ListInserted{pos, 1}));
}

std::expected<void, VornError> ListHandler::push(VornValue value) {
  return doc_->run_in_txn([&](Transaction& txn) { return push_with_txn(txn, std::move(value)); });
}

std::expected<void, VornError> ListHandler::push_with_txn(Transaction& txn, VornValue value) {
  return insert_with_txn(txn, len(), std::move(value));
}

std::expected<void, VornError> ListHandler::delete_(std::uint64_t pos, std::uint64_t len) {
  return doc_->run_in_txn([&](Transaction& txn) { return delete_with_txn(txn, pos, len); });
}

std::expected<void, VornError> ListHandler::delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t n) {
  if (n == 0) return {};
  std::uint64_t end = pos + n < pos ? UINT64_MAX : pos + n;
  std::uint64_t total = len();
  if (end > total) return std::unexpected(out_of_bound(end, total));
  std::vector<ID> ids;
  {
    auto st = doc_->state().lock();
    auto s = st->store().get_state_mut(idx_);
    if (!s) fault("internal error: a stored list state that does not decode");
    const auto* list = std::get_if<ListState>(*s);
    if (!list) fault("internal error: a list handler over a container that is not a list");
    std::vector<ListElem> elems = list->elems();
    for (std::uint64_t i = pos; i < end; ++i) ids.push_back(elems[i].id.id());
  }
  for (ID id : ids) {
    DeleteSpan span{static_cast<std::int64_t>(pos), 1};
    RawOp raw{idx_, {}, 0, span};
    auto r = txn.apply_local_op(idx_, raw, OpContent(ListOp(DeleteSpanWithId{id, span})), EditHint(ListDeleted{span}));
    if (!r) return r;
  }
  return {};
}

VornValue ListHandler::get_value() const {
  auto st = doc_->state().lock();
  auto v = st->store().get_value(idx_);
  if (!v) fault("internal error: a stored list state that does not decode");
  if (!*v) return VornValue::from_list({});
  return **v;
}

}  // namespace vorn
