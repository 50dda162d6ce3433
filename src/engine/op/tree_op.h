#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "engine/common/id.h"

namespace vorn {

// One edit of a tree node: created or moved under a parent (none: the
// tree's root) at a fractional position, or deleted.
struct TreeOp {
  enum class Kind : std::uint8_t { Create, Move, Delete };
  Kind kind = Kind::Create;
  TreeID target;
  std::optional<TreeID> parent;
  std::shared_ptr<const kestrane::base::Bytes> position;

  // The parent a deleted node hangs under in the stored form.
  static constexpr TreeID kDeletedRoot{UINT64_MAX, INT32_MAX};

  bool creates_node() const { return kind == Kind::Create; }
  friend bool operator==(const TreeOp& a, const TreeOp& b) {
    bool pos_eq = (!a.position && !b.position) || (a.position && b.position && *a.position == *b.position);
    return a.kind == b.kind && a.target == b.target && a.parent == b.parent && pos_eq;
  }
};

}  // namespace vorn
