#pragma once

#include <vector>

#include "engine/change/change.h"
#include "engine/common/container_id.h"
#include "engine/oplog/oplog.h"

namespace vorn {

// Ready to apply (the common case, and the cheaper look-up: a full history
// holds every id below its version).
inline bool deps_ready_in_full_history(const OpLog& log, const Change& c) {
  bool ready = true;
  c.deps.for_each([&](ID d) { ready = ready && d.counter >= 0 && log.vv().includes_id(d); });
  return ready;
}

// The roots of the changes from `first` on, the first of them not known
// to be ready; `full`: the history has no shallow root.
std::vector<ContainerID> waiting_roots_from(OpLog& log, std::vector<Change>::const_iterator first,
                                            std::vector<Change>::const_iterator end, bool full);

// The plain root containers named by the decoded changes of an import that
// the op log cannot apply yet (a dependency it lacks, counted before the
// import, so one on a change of the same import counts as missing). Run
// before the op log takes the changes; the import then makes sure each is
// in the document state, so a root named only by waiting changes is known.
// Each id once, in no particular order. Inline up to the first change not
// ready: every import makes the scan, and most find none.
inline std::vector<ContainerID> root_containers_of_pending_changes(OpLog& log, const std::vector<Change>& changes) {
  auto first = changes.begin();
  const bool full = log.dag().shallow_root_vv().empty();
  if (full) {
    while (first != changes.end() && deps_ready_in_full_history(log, *first)) ++first;
    if (first == changes.end()) return {};
  }
  return waiting_roots_from(log, first, changes.end(), full);
}

}  // namespace vorn
