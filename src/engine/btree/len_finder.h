#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "engine/btree/btree_types.h"

namespace vorn {

// The finder by one cached length. A position on the border between two
// elements belongs to the later one at offset 0; elements of length 0 are
// stepped over; past the end the descent keeps to the last child and the
// result is not found.
template <LengthSpec S>
struct LengthFinder {
  using Arg = std::uint64_t;

  std::uint64_t remaining = 0;     // after the descent: the offset in the reached element
  std::optional<Index> last_parent;  // the reached leaf's parent, unless the root holds leaves
  std::uint8_t leaf_slot = 0;        // the reached leaf's position in its parent

  static LengthFinder begin(Arg pos) { return LengthFinder{pos, std::nullopt, 0}; }

  std::pair<std::size_t, bool> choose_child(Arg, std::span<const Child<typename S::Cache>> children) {
    if (children.empty()) fault(kUnwrapNone);
    std::size_t k = 0;
    bool found = true;
    for (;; ++k) {
      std::uint64_t len = S::cache_len(children[k].cache);
      if (remaining < len) break;
      if (k + 1 == children.size()) {
        found = false;  // the last child's length is not subtracted
        break;
      }
      remaining -= len;
    }
    if (children[0].index.is_internal()) {
      last_parent = children[k].index.index;
    } else {
      leaf_slot = static_cast<std::uint8_t>(k);
    }
    return {k, found};
  }

  std::pair<std::uint64_t, bool> confirm_offset(Arg, const typename S::Elem& elem) const {
    return {remaining, remaining < static_cast<std::uint64_t>(S::rle_len(elem))};
  }
};

}  // namespace vorn
