#include "engine/doc/tree_handler.h"

#include <variant>

#include "engine/common/fault.h"
#include "engine/doc/vorn_doc.h"

namespace vorn {

TreeHandler TreeHandler::new_detached() {
  TreeHandler h(nullptr, ContainerID::placeholder(ContainerType::tree()), ContainerIdx{});
  h.detached_ = std::make_shared<Detached>();
  return h;
}

VornValue TreeHandler::get_value() const {
  if (detached_) return VornValue::from_list({});
  return doc_->list_value(idx_);
}

std::optional<TreeID> TreeHandler::get_child_index(const ContainerID& child) const {
  if (detached_) return std::nullopt;
  auto at = doc_->state().lock()->get_child_index(idx_, child);
  if (!at) return std::nullopt;
  const auto* node = std::get_if<TreeID>(&at->v);
  if (!node) fault("internal error: a tree child placed by no node");
  return *node;
}

}  // namespace vorn
