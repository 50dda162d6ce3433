#include "engine/doc/pending_roots.h"

#include <optional>
#include <unordered_set>

#include "engine/common/fault.h"
#include "engine/common/mergeable.h"
#include "engine/oplog/oplog.h"

namespace vorn {

std::vector<ContainerID> root_containers_of_pending_changes(OpLog& log, const std::vector<Change>& changes) {
  // Made for the first change left waiting: most imports leave none.
  std::optional<std::unordered_set<ContainerID>> roots;
  const bool full = log.dag().shallow_root_vv().empty();
  for (const Change& c : changes) {
    // Ready to apply (the common case, and the cheaper look-up: a full
    // history holds every id below its version), known already, or refused
    // whole by the import: not left waiting.
    if (full) {
      bool ready = true;
      c.deps.for_each([&](ID d) { ready = ready && d.counter >= 0 && log.vv().includes_id(d); });
      if (ready) continue;
    }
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
