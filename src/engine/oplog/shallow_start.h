#pragma once

#include <expected>
#include <map>

#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/oplog/change_store.h"
#include "engine/version/frontiers.h"
#include "engine/version/version_vector.h"

// A history trimmed at a start version rebuilds the versions after it from
// the state at the start alone only when every op after the start has the
// whole start before it. An op of another peer made concurrently with the
// start, or one that saw only part of it, needs a version the trimmed
// history no longer holds.

namespace vorn {

// What the ops after a start that do not have all of it before them
// depend on: the earliest such id of each peer; `rootless` when one of them
// depends on nothing (only the empty version comes before it).
struct StrayDeps {
  std::map<PeerID, Counter> ids;
  bool rootless = false;

  void note(ID d);
};

// Whether every op of `store` after the start, up to `end_vv`, has all of
// `start` before it. `start_vv` is the start's history with the start's
// own ops left out (their counters as its ends), as a trimmed export
// writes it. What the other ops depend on goes into `stray`.
std::expected<bool, VornError> ops_follow_start(ChangeStore& store, const Frontiers& start,
                                                const VersionVector& start_vv, const VersionVector& end_vv,
                                                StrayDeps& stray);

}  // namespace vorn
