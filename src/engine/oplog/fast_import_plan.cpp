#include "engine/oplog/fast_import_plan.h"

#include "engine/common/mergeable.h"
#include "engine/oplog/oplog.h"

namespace vorn {

std::optional<FastImportPlan> plan_fast_import(OpLog& oplog, const std::vector<Change>& changes) {
  // Changes waiting end the plan before any look-up; so does a peer
  // already known.
  if (!oplog.pending_changes().empty()) return std::nullopt;
  for (const Change& c : changes)
    if (oplog.vv().get(c.id.peer) != 0) return std::nullopt;
  FastImportPlan plan;
  for (const Change& c : changes) {
    Counter& end = plan.end_counters.try_emplace(c.id.peer, 0).first->second;
    if (c.id.counter != end) return std::nullopt;
    end = c.ctr_end();
    for (const Op& op : c.ops) {
      auto cid = oplog.arena().idx_to_id(op.container);
      if (!cid || !cid->is_root() || is_mergeable_name(*cid) || !(cid->container_type() == ContainerType::map()))
        return std::nullopt;
      // A name from decoded data that breaks the root-name rule is refused
      // here, not by a fault further on.
      if (!is_valid_root_container_name(cid->name().as_str())) return std::nullopt;
      const MapSet* m = op.content.as_map();
      if (!m) return std::nullopt;
      if (m->value) {
        if (m->value->kind() == VornValue::Kind::Container) return std::nullopt;
        ContainerID root = ContainerID::root_unchecked(cid->name(), ContainerType::map());
        if (mergeable_marker_type(root, m->key.as_str(), *m->value)) return std::nullopt;
      }
      plan.root_names.insert(cid->name());
    }
  }
  for (const Change& c : changes) {
    bool outside = false;
    c.deps.for_each([&](ID d) {
      auto it = plan.end_counters.find(d.peer);
      Counter end = it == plan.end_counters.end() ? 0 : it->second;
      if (d.counter >= end) outside = true;
    });
    if (outside) return std::nullopt;
  }
  if (oplog.change_store().has_any_root_name(plan.root_names)) return std::nullopt;
  return plan;
}

}  // namespace vorn
