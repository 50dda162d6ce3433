#include "engine/doc/movable_list_handler.h"

#include <variant>

#include "engine/common/fault.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {

MovableListHandler MovableListHandler::new_detached() {
  MovableListHandler h(nullptr, ContainerID::placeholder(ContainerType::movable_list()), ContainerIdx{});
  h.detached_ = std::make_shared<Detached>();
  return h;
}

VornValue MovableListHandler::get_value() const {
  if (detached_) return VornValue::from_list({});
  return doc_->list_value(idx_);
}

std::optional<std::uint64_t> MovableListHandler::get_child_index(const ContainerID& child) const {
  if (detached_) return std::nullopt;
  auto at = doc_->state().lock()->get_child_index(idx_, child);
  if (!at) return std::nullopt;
  const auto* pos = std::get_if<std::uint64_t>(&at->v);
  if (!pos) fault("internal error: a movable list child placed by no position");
  return *pos;
}

}  // namespace vorn
