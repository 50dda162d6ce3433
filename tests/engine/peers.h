#pragma once

// The peers most engine tests write as, and version vectors spelled out.

#include <initializer_list>
#include <utility>

#include "engine/common/id.h"
#include "engine/version/version_vector.h"

namespace vorn::test_support {

inline constexpr PeerID A = 1, B = 2, C = 3;

inline VersionVector vv(std::initializer_list<std::pair<PeerID, Counter>> entries) {
  VersionVector v;
  for (auto [p, c] : entries) v.set(p, c);
  return v;
}

}  // namespace vorn::test_support
