/*
 * Finds the containers reachable from the document's roots and makes sure each of them has a state
 * in the store. The walk starts at the roots the store holds, reads each container's value, and
 * follows the child containers named in it, checking on the way that every child agrees about its
 * parent. The resulting set is shared with callers and may be kept for the next call, under the
 * frontiers and root list it was worked out for. Bad stored data comes back as an error, while
 * broken internal invariants fault.
 */
#include <fmt/format.h>

#include "engine/common/fault.h"
#include "engine/common/mergeable.h"
#include "engine/state/document_state.h"

namespace vorn {

namespace {

// Bounds the size estimate made in ensure_alive_containers, not a count of containers. With 1,000
// listed roots and room for 100,000 entries the estimate is 4,000 + 1,200,000 = 1,204,000, so the
// set is kept; with room for 400,000 it passes the limit and the set is worked out anew on each
// call.
constexpr std::size_t kAliveCacheLimit = 4 * 1024 * 1024;

std::string optional_id(const std::optional<ContainerID>& id) {
  return id ? fmt::format("Some({})", to_string(*id)) : std::string("None");
}

// A container still to visit, with the parent it was reached through. `parent` means something
// only when `has_parent` is set.
struct WalkItem {
  ContainerIdx idx;
  bool has_parent = false;
  ContainerIdx parent;
};

}  // namespace

std::vector<ContainerIdx> DocumentState::alive_root_containers() {
  // Must come before the arena's roots are read, as the list below is drawn from the arena and not
  // from the store.
  store_.inner().ensure_all_registered();
  std::vector<ContainerIdx> out;
  for (ContainerIdx idx : arena_.root_containers()) {
    auto id = arena_.idx_to_id(idx);
    if (!id) fault("internal error: a root container the arena does not hold");
    if (store_.contains(*id)) out.push_back(idx);
  }
  return out;
}

// `recorded` has two layers: the outer one is empty when there is no state to compare with, the
// inner one when the state records that it has no parent. The arena's registered parent is read
// the same way.
std::expected<void, VornError> DocumentState::check_child_parent(ContainerIdx child, bool has_parent,
                                                                 ContainerIdx parent,
                                                                 const std::optional<std::optional<ContainerID>>& recorded) {
  auto id = arena_.idx_to_id(child);
  if (!id) fault("internal error: a container the arena does not hold");
  std::optional<ContainerID> expected;
  if (has_parent) expected = arena_.idx_to_id(parent);
  if (recorded && !(*recorded == expected))
    return std::unexpected(VornError::DecodeError{
        fmt::format("\ncontainer {} expects parent {}, but its snapshot state encodes parent {}", to_string(*id),
                    optional_id(expected), optional_id(*recorded))});
  std::optional<ContainerIdx> expected_idx;
  if (has_parent) expected_idx = parent;
  auto registered = arena_.registered_parent(child);
  // The first visit fills in a parent the arena lacks, and later visits must match it. A container
  // reached through A and then through B therefore fails on the second visit.
  if (!registered) {
    arena_.set_parent(child, expected_idx);
  } else if (!(*registered == expected_idx)) {
    std::optional<ContainerID> reg;
    if (*registered) reg = arena_.idx_to_id(**registered);
    return std::unexpected(VornError::DecodeError{fmt::format("\ncontainer {} expects parent {}, but its registered parent is {}",
                                                              to_string(*id), optional_id(expected), optional_id(reg))});
  }
  return {};
}

std::expected<AliveSet, VornError> DocumentState::walk_alive_containers(const std::vector<ContainerIdx>& roots) {
  AliveSet visited;
  std::vector<WalkItem> stack;
  for (ContainerIdx root : roots) {
    auto id = arena_.idx_to_id(root);
    if (!id) fault("internal error: a root container the arena does not hold");
    // A mergeable container's name carries its parent, so it starts with that parent expected;
    // starting it as a plain root would make the parent check refuse it.
    if (auto m = parse_mergeable_name(*id)) {
      stack.push_back(WalkItem{root, true, arena_.register_container(m->parent)});
    } else {
      stack.push_back(WalkItem{root, false, {}});
    }
  }
  while (!stack.empty()) {
    WalkItem item = stack.back();
    stack.pop_back();
    // A repeated visit still has its parent checked, but its value is not read and its children
    // are not pushed again, which also ends the walk on a cycle.
    bool first = visited.insert(item.idx).second;
    // The recorded parent and the value: from the loaded wrapper, else from
    // the stored form through a wrapper that is not kept.
    std::optional<std::optional<ContainerID>> recorded;
    std::optional<VornValue> value;
    if (ContainerWrapper* w = store_.inner().slot(item.idx)) {
      recorded = w->parent();
      if (first) {
        auto v = w->get_value();
        if (!v) return std::unexpected(v.error());
        value = std::move(*v);
      }
    } else if (store_.inner().load_level() != LoadLevel::AllLoaded) {
      auto id = arena_.idx_to_id(item.idx);
      auto stored = store_.inner().kv().get(id->to_bytes());
      if (stored) {
        auto w = ContainerWrapper::new_from_bytes(std::move(*stored));
        if (!w) return std::unexpected(w.error());
        recorded = w->parent();
        if (first) {
          auto v = w->get_value();
          if (!v) return std::unexpected(v.error());
          value = std::move(*v);
        }
      }
    }
    // With neither a loaded wrapper nor stored bytes, `recorded` is empty and only the arena's
    // parent is checked. The container stays in the set, without children to follow.
    auto ok = check_child_parent(item.idx, item.has_parent, item.parent, recorded);
    if (!ok) return std::unexpected(ok.error());
    if (!first || !value) continue;
    auto push = [&](const ContainerID& child) {
      stack.push_back(WalkItem{arena_.register_container(child), true, item.idx});
    };
    if (value->kind() == VornValue::Kind::List) {
      if (item.idx.kind() == ContainerType::tree()) {
        // A tree's value nests its nodes, so they are unfolded with a second stack. The pointers
        // lead into `value`, which must stay unchanged until the loop ends. Every meta map gets
        // the tree itself as parent, however deep its node lies.
        std::vector<const VornValue*> nodes;
        for (const VornValue& n : value->as_list()) nodes.push_back(&n);
        while (!nodes.empty()) {
          const VornValue* n = nodes.back();
          nodes.pop_back();
          if (n->kind() != VornValue::Kind::Map) fault("internal error: a tree node that is not a map");
          const auto& e = n->as_map().entries;
          auto meta = e.find("meta");
          auto kids = e.find("children");
          if (meta == e.end() || meta->second.kind() != VornValue::Kind::Container || kids == e.end() ||
              kids->second.kind() != VornValue::Kind::List)
            fault("internal error: a tree node without its meta map or children");
          push(meta->second.as_container());
          for (const VornValue& k : kids->second.as_list()) nodes.push_back(&k);
        }
      } else {
        for (const VornValue& e : value->as_list())
          if (e.kind() == VornValue::Kind::Container) push(e.as_container());
      }
    } else if (value->kind() == VornValue::Kind::Map) {
      for (const auto& [k, e] : value->as_map().entries)
        if (e.kind() == VornValue::Kind::Container) push(e.as_container());
      // Mergeable children are not container values in the map's entries, so the loop above misses
      // them.
      if (auto own = arena_.idx_to_id(item.idx))
        for (const MergeableChild& c : list_mergeable_children(*own, value->as_map())) push(c.id);
    } else if (value->kind() == VornValue::Kind::Container) {
      fault("internal error: a container whose value is a container");
    }
  }
  return visited;
}

std::expected<std::shared_ptr<const AliveSet>, VornError> DocumentState::ensure_alive_containers() {
  std::vector<ContainerIdx> roots = alive_root_containers();
  // Inside a transaction the cache is neither used nor filled; the set is walked afresh.
  if (!in_txn_ && alive_cache_ && alive_cache_->frontiers == frontiers_ && alive_cache_->roots == roots)
    return alive_cache_->set;
  alive_cache_.reset();
  auto walked = walk_alive_containers(roots);
  if (!walked) return std::unexpected(walked.error());
  auto set = std::make_shared<const AliveSet>(std::move(*walked));
  for (ContainerIdx idx : *set) {
    auto id = arena_.idx_to_id(idx);
    if (!id) fault("internal error: an alive container the arena does not hold");
    if (!store_.contains(*id)) {
      auto ok = store_.get_or_create(*id);
      if (!ok) return std::unexpected(ok.error());
    }
  }
  if (!in_txn_) {
    std::size_t listed = arena_.root_containers().size();
    std::size_t room = set->bucket_count() * static_cast<std::size_t>(set->max_load_factor());
    std::size_t estimate = listed * 4 + std::max(room, set->size()) * 12;
    // The roots are listed again because creating states above may have added some to the store;
    // with the earlier list the next call's comparison would fail.
    if (estimate <= kAliveCacheLimit) alive_cache_ = AliveCache{frontiers_, alive_root_containers(), set};
  }
  return set;
}

}  // namespace vorn
