#include "engine/doc/map_handler.h"

#include "engine/doc/value_checks.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {

std::optional<VornValue> MapHandler::get_value(std::string_view key) const {
  auto st = doc_->state().lock();
  auto v = st->store().get_map_entry(idx_, key);
  if (!v) fault("internal error: a stored map state that does not decode");
  return *v;
}

std::expected<void, VornError> MapHandler::insert(std::string_view key, VornValue value) {
  if (auto ok = check_no_container(value); !ok) return ok;
  return doc_->run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
    if (auto old = get_value(key); old && *old == value) return {};
    MapSet set{InternalString(key), value};
    return txn.apply_local_op(idx_, RawOp{idx_, {}, 0, set}, OpContent(set), EditHint(MapEntrySet{set.key, value}));
  });
}

std::expected<void, VornError> MapHandler::delete_(std::string_view key) {
  return doc_->run_in_txn([&](Transaction& txn) -> std::expected<void, VornError> {
    MapSet set{InternalString(key), std::nullopt};
    return txn.apply_local_op(idx_, RawOp{idx_, {}, 0, set}, OpContent(set), EditHint(MapEntrySet{set.key, std::nullopt}));
  });
}

}  // namespace vorn
