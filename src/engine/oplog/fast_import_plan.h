#pragma once

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/internal_string.h"
#include "engine/version/version_vector.h"

namespace vorn {

class OpLog;

// A batch that carries the whole history of peers the document has never
// seen, depends on nothing outside itself, and only writes plain values
// into plain root maps.
struct FastImportPlan {
  std::unordered_map<PeerID, Counter, PeerHash> end_counters;
  std::unordered_set<InternalString> root_names;
};

std::optional<FastImportPlan> plan_fast_import(OpLog& oplog, const std::vector<Change>& changes);
// None when the batch does not qualify. Changes nothing. A new peer's
// history starts at counter 0: a batch that does not, as most imports, is
// refused inline, with no call.
inline std::optional<FastImportPlan> fast_import_plan(OpLog& oplog, const std::vector<Change>& changes) {
  if (changes.empty() || changes.front().id.counter != 0) return std::nullopt;
  return plan_fast_import(oplog, changes);
}

}  // namespace vorn
