#pragma once

// Map helpers several engine test files share: a map value from its entries,
// and a map entry written as one local op with any value, containers included
// (the handlers refuse to set a container as a plain value).

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/arena/container_idx.h"
#include "engine/common/internal_string.h"
#include "engine/common/value.h"
#include "engine/doc/transaction.h"
#include "engine/doc/vorn_doc.h"
#include "engine/op/op.h"
#include "engine/state/raw_op.h"

namespace vorn::test_support {

inline VornValue map_of(std::vector<std::pair<std::string, VornValue>> entries) {
  return VornValue::from_map(VornMapValue::from_entries(std::move(entries)));
}

inline void set_entry(VornDoc& doc, ContainerIdx map, std::string_view key, VornValue v) {
  auto r = doc.run_in_txn([&](Transaction& txn) {
    MapSet set{InternalString(key), v};
    return txn.apply_local_op(map, RawOp{map, {}, 0, set}, OpContent(set));
  });
  ASSERT_TRUE(r) << r.error().display();
}

}  // namespace vorn::test_support
