/*
 * Reads and edits a map in one of two modes, chosen at each call by whether `detached_` is set.
 * Detached, the calls work on a mutex-guarded entry table that copies of the handler share.
 * Attached, reads look the key up in the document state under its lock, and edits run in a
 * transaction obtained through the document, which is given a map op together with its edit hint.
 */
#include "engine/doc/map_handler.h"

#include <string>
#include <unordered_map>

#include "engine/common/mergeable.h"
#include "engine/common/value_or_handler.h"
#include "engine/common/vorn_lock.h"
#include "engine/doc/value_checks.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {

struct MapHandler::Detached {
  VornMutex<std::unordered_map<std::string, ValueOrHandler>> entries;
};

MapHandler MapHandler::new_detached() {
  // The document is null here, so each path has to test `detached_` before it touches `doc_`.
  MapHandler h(nullptr, ContainerID::placeholder(ContainerType::map()), ContainerIdx{});
  h.detached_ = std::make_shared<Detached>();
  return h;
}

std::optional<VornValue> MapHandler::get_value(std::string_view key) const {
  if (detached_) {
    auto entries = detached_->entries.lock();
    auto it = entries->find(std::string(key));
    if (it == entries->end()) return std::nullopt;
    return it->second.to_value();
  }
  std::optional<VornValue> v;
  {
    auto st = doc_->state().lock();
    // Two layers: the outer result fails on state that does not decode, the inner one is empty for
    // an absent key.
    auto e = st->store().get_map_entry(idx_, key);
    if (!e) fault("internal error: a stored map state that does not decode");
    v = std::move(*e);
  }
  if (!v) return v;
  return resolve_mergeable_marker(id_, key, std::move(*v));
}

std::optional<ValueOrHandler> MapHandler::get(std::string_view key) const {
  if (detached_) {
    auto entries = detached_->entries.lock();
    auto it = entries->find(std::string(key));
    if (it == entries->end()) return std::nullopt;
    return it->second;
  }
  std::optional<VornValue> v = get_value(key);
  if (!v) return std::nullopt;
  if (v->kind() != VornValue::Kind::Container) return ValueOrHandler(std::move(*v));
  return ValueOrHandler(Handler::attached(v->as_container(), doc_));
}

std::expected<void, VornError> MapHandler::insert(std::string_view key, VornValue value) {
  // The detached path needs its own check, since it never reaches insert_with_txn, which repeats
  // it for direct callers.
  if (auto ok = check_no_container(value); !ok) return ok;
  if (detached_) {
    (*detached_->entries.lock()).insert_or_assign(std::string(key), ValueOrHandler(std::move(value)));
    return {};
  }
  return doc_->run_in_txn([&](Transaction& txn) { return insert_with_txn(txn, key, std::move(value)); });
}

std::expected<void, VornError> MapHandler::insert_with_txn(Transaction& txn, std::string_view key, VornValue value) {
  if (auto ok = check_no_container(value); !ok) return ok;
  // An absent key has no old value to match, so a first insert goes on to be recorded.
  if (auto old = get_value(key); old && *old == value) return {};
  if (detached_) return std::unexpected(VornError::MisuseDetachedContainer{"inner_state"});
  // Copied, not moved: the hint below needs the value again.
  MapSet set{InternalString(key), value};
  return txn.apply_local_op(idx_, RawOp{idx_, {}, 0, set}, OpContent(set), EditHint(MapEntrySet{set.key, value}));
}

std::expected<void, VornError> MapHandler::delete_(std::string_view key) {
  if (detached_) {
    detached_->entries.lock()->erase(std::string(key));
    return {};
  }
  return doc_->run_in_txn([&](Transaction& txn) { return delete_with_txn(txn, key); });
}

std::expected<void, VornError> MapHandler::delete_with_txn(Transaction& txn, std::string_view key) {
  if (detached_) return std::unexpected(VornError::MisuseDetachedContainer{"inner_state"});
  // The missing value is what makes this set a deletion.
  MapSet set{InternalString(key), std::nullopt};
  return txn.apply_local_op(idx_, RawOp{idx_, {}, 0, set}, OpContent(set), EditHint(MapEntrySet{set.key, std::nullopt}));
}

}  // namespace vorn
