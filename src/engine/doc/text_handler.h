#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/arena/container_idx.h"
#include "engine/common/container_id.h"
#include "engine/common/error.h"

namespace vorn {

class VornDoc;

// A text container of a document, edited through the document's open
// transaction with positions in Unicode scalar values.
class TextHandler {
 public:
  TextHandler(VornDoc& doc, ContainerID id, ContainerIdx idx) : doc_(&doc), id_(std::move(id)), idx_(idx) {}

  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }

  std::uint64_t len_unicode() const;
  std::uint64_t len_utf8() const;
  std::expected<void, VornError> insert_unicode(std::uint64_t pos, std::string_view text);
  std::expected<void, VornError> delete_unicode(std::uint64_t pos, std::uint64_t len);
  std::string to_string() const;

 private:
  VornDoc* doc_;
  ContainerID id_;
  ContainerIdx idx_;
};

}  // namespace vorn
