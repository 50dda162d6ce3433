#pragma once

#include <cstdint>
#include <optional>

#include "engine/doc/read_only_handler.h"

namespace vorn {

// A movable list container, read: its elements (get_value) and where a
// child container sits among them.
class MovableListHandler : public ReadOnlyHandler<ContainerType::Kind::MovableList> {
 public:
  using ReadOnlyHandler::ReadOnlyHandler;
  static MovableListHandler new_detached() { return MovableListHandler(DetachedTag{}); }

  // The position of the child's element now; none when the list does not
  // hold the child.
  std::optional<std::uint64_t> get_child_index(const ContainerID& child) const;

 private:
  explicit MovableListHandler(DetachedTag t) : ReadOnlyHandler(t) {}
};

}  // namespace vorn
