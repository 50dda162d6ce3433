#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/value.h"

namespace vorn {

class VornDoc;

// A map container of a document, edited through its open transaction.
class MapHandler {
 public:
  MapHandler(VornDoc& doc, ContainerID id, ContainerIdx idx) : doc_(&doc), id_(std::move(id)), idx_(idx) {}

  const ContainerID& id() const { return id_; }
  std::optional<VornValue> get_value(std::string_view key) const;
  // Plain values only; setting the value a key already holds records nothing.
  std::expected<void, VornError> insert(std::string_view key, VornValue value);
  // Recorded whether or not the key is there.
  std::expected<void, VornError> delete_(std::string_view key);

 private:
  VornDoc* doc_;
  ContainerID id_;
  ContainerIdx idx_;
};

}  // namespace vorn
