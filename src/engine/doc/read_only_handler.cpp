/*
 * Defines the handler template's members here, where the document type is complete, answering
 * detached handlers without touching their null document.
 */
#include "engine/doc/read_only_handler.h"

#include "engine/doc/vorn_doc.h"

namespace vorn {

template <ContainerType::Kind K>
ReadOnlyHandler<K>::ReadOnlyHandler(DetachedTag)
    : ReadOnlyHandler(nullptr, ContainerID::placeholder(ContainerType(K)), ContainerIdx{}) {
  detached_ = std::make_shared<const Detached>();
}

template <ContainerType::Kind K>
VornValue ReadOnlyHandler<K>::get_value() const {
  if (detached_) return VornValue::from_list({});
  return doc_->list_value(idx_);
}

template <ContainerType::Kind K>
std::optional<ChildIndex> ReadOnlyHandler<K>::child_index(const ContainerID& child) const {
  if (detached_) return std::nullopt;
  return doc_->state().lock()->get_child_index(idx_, child);
}

// The definitions are visible only in this source, so a further kind needs its own instantiation
// here to link.
template class ReadOnlyHandler<ContainerType::Kind::MovableList>;
template class ReadOnlyHandler<ContainerType::Kind::Tree>;

}  // namespace vorn
