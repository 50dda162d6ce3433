/*
 * Builds the plain nested value of the document by replacing each container reference it resolves
 * with that container's own value. get_deep_value picks one container per root name through
 * select_root_containers, expands each with get_container_deep_value, which calls itself for
 * children, and then leaves out roots that count as empty. Values come from the store through
 * stored_value, and child ids are turned into arena indexes on the way.
 */
#include <unordered_map>

#include "engine/common/fault.h"
#include "engine/common/mergeable.h"
#include "engine/state/document_state.h"

namespace vorn {

namespace {

// A value whose kind does not fit its container counts as not empty. Counters are the one case the
// caller decides: 0.0 is empty only when counter_zero_is_empty is set.
bool is_empty_value(ContainerType kind, const VornValue& v, bool counter_zero_is_empty) {
  switch (kind.kind()) {
    case ContainerType::Kind::Map:
    case ContainerType::Kind::List:
    case ContainerType::Kind::MovableList:
      switch (v.kind()) {
        case VornValue::Kind::Binary: return v.as_binary().empty();
        case VornValue::Kind::String: return v.as_string().empty();
        case VornValue::Kind::List: return v.as_list().empty();
        case VornValue::Kind::Map: return v.as_map().entries.empty();
        default: return false;
      }
    case ContainerType::Kind::Text: return v.kind() == VornValue::Kind::String && v.as_string().empty();
    case ContainerType::Kind::Tree: return v.kind() == VornValue::Kind::List && v.as_list().empty();
    case ContainerType::Kind::Counter:
      return counter_zero_is_empty && v.kind() == VornValue::Kind::Double && v.as_double() == 0.0;
    default: return false;
  }
}

}  // namespace

// Mergeable children appear in the parent's map as marker values, not container references, so
// each entry is tested and the child's id is worked out from the parent id, the key and the marked
// kind.
std::vector<MergeableChild> list_mergeable_children(const ContainerID& parent, const VornMapValue& map) {
  std::vector<MergeableChild> out;
  for (const auto& [key, value] : map.entries) {
    auto kind = mergeable_marker_type(parent, key, value);
    if (!kind) continue;
    out.push_back(MergeableChild{mergeable_child_id(parent, key, *kind), InternalString(key)});
  }
  return out;
}

VornValue DocumentState::stored_value(ContainerIdx idx) {
  auto v = store_.get_container_value(idx);
  // A stored form that does not decode reads as its kind's empty value.
  if (!v) return default_value(idx.kind());
  return std::move(*v);
}

std::optional<InternalString> DocumentState::root_name(ContainerIdx idx) const {
  auto id = arena_.idx_to_id(idx);
  if (!id || !id->is_root()) return std::nullopt;
  return id->name();
}

bool DocumentState::is_empty_root_value(ContainerIdx idx) {
  return is_empty_value(idx.kind(), stored_value(idx), false);
}

// Several root containers of different kinds can share a name, but the resulting map has one slot
// per name. This picks the container that fills it.
std::vector<ContainerIdx> DocumentState::select_root_containers() {
  // Registration comes first because the loop below sees only roots the arena already knows.
  store_.inner().ensure_all_registered();
  struct Choice {
    ContainerIdx idx;
    bool empty;
  };
  std::unordered_map<InternalString, Choice> chosen;
  std::vector<InternalString> order;
  for (ContainerIdx idx : arena_.root_containers()) {
    auto id = arena_.idx_to_id(idx);
    if (!id || !store_.contains(*id)) continue;
    auto name = root_name(idx);
    if (!name) continue;
    bool empty = is_empty_root_value(idx);
    auto it = chosen.find(*name);
    if (it == chosen.end()) {
      chosen.emplace(*name, Choice{idx, empty});
      // A name keeps the place where it was first seen, even if a later container takes it over.
      order.push_back(*name);
    } else if (!empty || it->second.empty) {
      // The last non-empty container wins, or the last one if all are empty. For empty A, filled
      // B, empty C under one name, B replaces A and C is passed over.
      it->second = Choice{idx, empty};
    }
  }
  std::vector<ContainerIdx> out;
  out.reserve(order.size());
  for (const InternalString& n : order) out.push_back(chosen.at(n).idx);
  return out;
}

VornValue DocumentState::get_container_deep_value(ContainerIdx idx) {
  // The local v owns the lists and maps that the references below point into, so it must outlive
  // the recursive calls.
  VornValue v = stored_value(idx);
  auto deep_of = [&](const ContainerID& child) { return get_container_deep_value(arena_.register_container(child)); };
  if (v.kind() == VornValue::Kind::List) {
    const std::vector<VornValue>& items = v.as_list();
    // A tree's value is a list of node maps, with each node's children nested under its "children"
    // key, so it needs a walk of its own.
    if (idx.kind() == ContainerType::tree()) {
      // Each node's meta map by its deep value, its children the same way.
      std::function<VornValue(const VornValue&)> node = [&](const VornValue& n) -> VornValue {
        if (n.kind() != VornValue::Kind::Map) fault("internal error: a tree node that is not a map");
        std::vector<std::pair<std::string, VornValue>> entries;
        for (const auto& [k, e] : n.as_map().entries) {
          if (k == "meta" && e.kind() == VornValue::Kind::Container) {
            entries.emplace_back(k, deep_of(e.as_container()));
          } else if (k == "children" && e.kind() == VornValue::Kind::List) {
            std::vector<VornValue> kids;
            for (const VornValue& c : e.as_list()) kids.push_back(node(c));
            entries.emplace_back(k, VornValue::from_list(std::move(kids)));
          } else {
            // Other fields of a node are copied unchanged.
            entries.emplace_back(k, e);
          }
        }
        return VornValue::from_map(VornMapValue::from_entries(std::move(entries)));
      };
      std::vector<VornValue> nodes;
      nodes.reserve(items.size());
      for (const VornValue& n : items) nodes.push_back(node(n));
      return VornValue::from_list(std::move(nodes));
    }
    bool nested = std::any_of(items.begin(), items.end(),
                              [](const VornValue& e) { return e.kind() == VornValue::Kind::Container; });
    // With no reference among the elements the stored value is already the deep value, and no copy
    // of the list is made.
    if (!nested) return v;
    std::vector<VornValue> out = items;
    // Only direct elements are resolved; a plain list or map held as an element is kept as it is.
    for (VornValue& e : out)
      if (e.kind() == VornValue::Kind::Container) e = deep_of(e.as_container());
    return VornValue::from_list(std::move(out));
  }
  if (v.kind() == VornValue::Kind::Map) {
    const VornMapValue& map = v.as_map();
    std::vector<MergeableChild> mergeable;
    if (auto id = arena_.idx_to_id(idx)) mergeable = list_mergeable_children(*id, map);
    bool nested = std::any_of(map.entries.begin(), map.entries.end(),
                              [](const auto& e) { return e.second.kind() == VornValue::Kind::Container; });
    if (!nested && mergeable.empty()) return v;
    std::unordered_map<std::string, VornValue> entries = map.entries;
    for (auto& [k, e] : entries)
      if (e.kind() == VornValue::Kind::Container) e = deep_of(e.as_container());
    // This runs after the copy so that the child's deep value overwrites the marker stored under
    // the same key.
    for (const MergeableChild& c : mergeable) entries.insert_or_assign(std::string(c.key.as_str()), deep_of(c.id));
    auto out = std::make_shared<VornMapValue>();
    out->entries = std::move(entries);
    return VornValue::from_map(std::move(out));
  }
  if (v.kind() == VornValue::Kind::Container) fault("internal error: a container whose value is a container");
  return v;
}

VornValue DocumentState::get_deep_value(bool hide_empty_roots, VornMutex<std::unordered_set<ContainerID>>& deleted_roots) {
  std::vector<ContainerIdx> roots = select_root_containers();
  std::vector<std::pair<std::string, VornValue>> entries;
  entries.reserve(roots.size());
  // The lock is held until the return, across the deep reads of all roots.
  auto deleted = deleted_roots.lock();
  for (ContainerIdx idx : roots) {
    auto id = arena_.idx_to_id(idx);
    if (!id || !id->is_root()) fault("internal error: a root container without its root id");
    VornValue v = get_container_deep_value(idx);
    // A counter at 0.0 stays visible under this test, since zero is a real value for a live root.
    if (hide_empty_roots && is_empty_value(idx.kind(), v, false)) continue;
    // A deleted root is left out only while it is empty, and here a counter at 0.0 does count as
    // empty. A deleted root that has content again is shown.
    if (!deleted->empty() && deleted->contains(*id) && is_empty_value(idx.kind(), v, true)) continue;
    entries.emplace_back(std::string(id->name().as_str()), std::move(v));
  }
  return VornValue::from_map(VornMapValue::from_entries(std::move(entries)));
}

}  // namespace vorn
