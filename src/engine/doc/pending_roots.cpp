#include "engine/doc/pending_roots.h"

#include <optional>
#include <unordered_set>

#include "engine/common/fault.h"
#include "engine/common/mergeable.h"
#include "engine/oplog/oplog.h"

namespace vorn {

// Out of line, with the set it builds, so that the scan that mostly finds
// no waiting change sets up none of it.
std::vector<ContainerID> waiting_roots_from(OpLog& log, std::vector<Change>::const_iterator first,
                                            std::vector<Change>::const_iterator end, bool full) {
  std::optional<std::unordered_set<ContainerID>> roots;
  for (auto it = first; it != end; ++it) {
    const Change& c = *it;
    if (full && deps_ready_in_full_history(log, c)) continue;
    // Known already, or refused whole by the import: not left waiting.
    if (log.vv().get(c.id.peer) >= c.ctr_end()) continue;
    if (!full && log.dag().frontiers_to_next_lamport(c.deps)) continue;
    if (log.dag().is_before_shallow_root(c.deps)) continue;
    for (const Op& op : c.ops) {
      // Decoding registered every container its ops name.
      auto id = log.arena().idx_to_id(op.container);
      if (!id) fault("decoded op container should be registered");
      if (id->is_root() && !is_mergeable_name(*id)) {
        if (!roots) roots.emplace();
        roots->insert(std::move(*id));
      }
    }
  }
  if (!roots) return {};
  return {roots->begin(), roots->end()};
}

}  // namespace vorn
