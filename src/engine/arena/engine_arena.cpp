#include "engine/arena/engine_arena.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "engine/common/fault.h"
#include "engine/common/mergeable.h"
#include "engine/common/reentrant_lock.h"
#include "engine/op/op.h"

namespace vorn {

// Not file-local: Inner, which holds a map keyed with it, has external linkage.
struct ArenaIdxHash {
  std::size_t operator()(ContainerIdx i) const { return std::hash<std::uint32_t>{}(i.raw); }
};

struct EngineArena::Inner {
  mutable std::mutex str_mu;
  // Its lock, when set, guards `str` in place of str_mu.
  Held held;
  StrArena str;

  // The string arena's lock: the shared one when the arena has it, else its own.
  class StrGuard {
   public:
    // Inline: a text read by the diff walk takes it per insert.
    [[gnu::always_inline]] explicit StrGuard(const Inner& inner) {
      if (inner.held.lock) {
        shared_.emplace(*inner.held.lock);
      } else {
        own_ = std::unique_lock(inner.str_mu);
      }
    }

   private:
    std::optional<ReentrantLock::Hold> shared_;
    std::unique_lock<std::mutex> own_;
  };

  // Guards the registry below (and parent_resolver): every member function
  // that reads it takes it shared, every one that changes it exclusive.
  mutable std::shared_mutex reg_mu;
  std::vector<ContainerID> container_idx_to_id;
  std::vector<std::uint16_t> depth;
  std::vector<ContainerIdx> all_roots;
  std::vector<ContainerIdx> plain_roots;
  std::unordered_map<ContainerID, ContainerIdx> container_id_to_idx;
  // The index the last look-up found or made: an import's blocks mostly name
  // the container the one before named. Checked against the table, so a
  // rollback that drops it needs no word.
  std::uint32_t last_registered = UINT32_MAX;
  std::unordered_map<ContainerIdx, std::optional<ContainerIdx>, ArenaIdxHash> parents;
  std::shared_ptr<ParentResolver> parent_resolver;
  // The number of registered containers, stored under reg_mu once a
  // registration is complete, so that a checkpoint reads it without the
  // lock. The roots are registered in index order: their counts at a
  // checkpoint follow from it.
  std::atomic<std::uint32_t> containers_len{0};

  mutable std::mutex values_mu;
  std::vector<VornValue> values;
  // values.size(), stored under values_mu, for the same reason.
  std::atomic<std::uint32_t> values_len{0};

  // Callers hold the string arena's lock.
  AllocatedStr alloc_str(std::string_view text, bool ascii = false) {
    std::uint32_t start_byte = str.len.bytes, start_uni = str.len.unicode;
    if (ascii) {
      str.alloc_ascii(text);
    } else {
      str.alloc(text);
    }
    return {str.bytes.slice(start_byte, str.bytes.len()), start_uni, str.len.unicode};
  }
  BytesSlice slice_by_unicode(std::uint32_t start, std::uint32_t end) const {
    if (str.bytes.len() == 0) return {};
    auto [a, b] = str.unicode_range_to_bytes(start, end);
    if (a > b) fault("assertion failed: start <= end");
    return str.bytes.slice(a, b);
  }

  // Callers hold reg_mu exclusively.
  ContainerIdx register_locked(const ContainerID& id) {
    if (last_registered < container_idx_to_id.size() && container_idx_to_id[last_registered] == id)
      return ContainerIdx::from_index_and_type(last_registered, id.container_type());
    if (!container_id_to_idx.empty()) {
      auto it = container_id_to_idx.find(id);
      if (it != container_id_to_idx.end()) {
        last_registered = it->second.index();
        return it->second;
      }
    }
    auto i = static_cast<std::uint32_t>(container_idx_to_id.size());
    ContainerIdx idx = ContainerIdx::from_index_and_type(i, id.container_type());
    container_idx_to_id.push_back(id);
    container_id_to_idx.emplace(id, idx);
    last_registered = i;
    if (id.is_normal()) {
      depth.push_back(0);
    } else if (auto m = parse_mergeable_name(id)) {
      all_roots.push_back(idx);
      depth.push_back(0);
      ContainerIdx parent = register_locked(m->parent);
      parents[idx] = parent;
      std::uint16_t pd = depth[parent.index()];
      depth[i] = pd == 0 ? 0 : static_cast<std::uint16_t>(pd + 1);
    } else {
      all_roots.push_back(idx);
      plain_roots.push_back(idx);
      parents[idx] = std::nullopt;
      depth.push_back(1);
    }
    containers_len.store(static_cast<std::uint32_t>(container_idx_to_id.size()), std::memory_order_release);
    return idx;
  }

  void set_parent_locked(ContainerIdx child, std::optional<ContainerIdx> parent) {
    parents[child] = parent;
    if (parent) {
      std::uint16_t pd = depth[parent->index()];
      depth[child.index()] = pd == 0 ? 0 : static_cast<std::uint16_t>(pd + 1);
    } else {
      depth[child.index()] = 1;
    }
  }

  std::uint16_t depth_locked(ContainerIdx idx) {
    if (idx.index() >= depth.size()) fault("unregistered container index");
    if (depth[idx.index()] != 0) return depth[idx.index()];
    std::uint16_t d = 0;
    auto it = parents.find(idx);
    if (it != parents.end()) {
      if (it->second) {
        std::uint16_t pd = depth_locked(*it->second);
        if (pd == 0) return 0;
        d = static_cast<std::uint16_t>(pd + 1);
      } else {
        d = 1;
      }
    } else {
      const ContainerID& id = container_idx_to_id[idx.index()];
      if (id.is_root() && !is_mergeable_name(id)) {
        d = 1;
      } else {
        if (!parent_resolver || !*parent_resolver) return 0;
        auto pid = (*parent_resolver)(id);
        if (!pid) return 0;
        ContainerIdx p;
        auto pit = container_id_to_idx.find(*pid);
        if (pit != container_id_to_idx.end()) {
          p = pit->second;
          if (pid->is_root() && !is_mergeable_name(*pid) && !parents.count(p)) {
            parents[p] = std::nullopt;
            depth[p.index()] = 1;
          }
        } else {
          p = register_locked(*pid);
        }
        std::uint16_t pd = depth_locked(p);
        if (pd == 0) return 0;
        d = static_cast<std::uint16_t>(pd + 1);
      }
    }
    depth[idx.index()] = d;
    return d;
  }
};

EngineArena::EngineArena() : inner_(std::make_shared<Inner>()), held_(&inner_->held), str_(&inner_->str) {}

void EngineArena::share_lock(ReentrantLock* lock) {
  std::lock_guard own(inner_->str_mu);
  inner_->held.lock = lock;
}

ContainerIdx EngineArena::register_container(const ContainerID& id) {
  std::unique_lock lock(inner_->reg_mu);
  return inner_->register_locked(id);
}

ContainerIdx EngineArena::register_held_miss(const ContainerID& id) {
  std::unique_lock lock(inner_->reg_mu);
  ContainerIdx idx = inner_->register_locked(id);
  held_->last = HeldFind{id, idx, held_->drops.load(std::memory_order_relaxed)};
  return idx;
}

std::optional<ContainerID> EngineArena::idx_to_id(ContainerIdx idx) const {
  std::shared_lock lock(inner_->reg_mu);
  if (idx.index() >= inner_->container_idx_to_id.size()) return std::nullopt;
  return inner_->container_idx_to_id[idx.index()];
}

std::optional<ContainerIdx> EngineArena::id_to_idx(const ContainerID& id) const {
  std::shared_lock lock(inner_->reg_mu);
  auto it = inner_->container_id_to_idx.find(id);
  if (it == inner_->container_id_to_idx.end()) return std::nullopt;
  return it->second;
}

std::optional<ContainerIdx> EngineArena::get_parent(ContainerIdx idx) const {
  ContainerID id = ContainerID::normal(0, 0, ContainerType::map());
  {
    std::shared_lock lock(inner_->reg_mu);
    if (idx.index() >= inner_->container_idx_to_id.size()) fault("unregistered container index");
    id = inner_->container_idx_to_id[idx.index()];
    if (id.is_root() && !is_mergeable_name(id)) return std::nullopt;
    auto it = inner_->parents.find(idx);
    if (it != inner_->parents.end()) return it->second;
  }
  std::shared_ptr<ParentResolver> resolver;
  {
    std::shared_lock lock(inner_->reg_mu);
    resolver = inner_->parent_resolver;
  }
  if (resolver && *resolver) {
    if (auto pid = (*resolver)(id)) {
      std::unique_lock lock(inner_->reg_mu);
      ContainerIdx p = inner_->register_locked(*pid);
      inner_->set_parent_locked(idx, p);
      return p;
    }
  }
  return std::nullopt;
}

std::optional<std::optional<ContainerIdx>> EngineArena::registered_parent(ContainerIdx idx) const {
  std::shared_lock lock(inner_->reg_mu);
  if (idx.index() >= inner_->container_idx_to_id.size()) fault("unregistered container index");
  const ContainerID& id = inner_->container_idx_to_id[idx.index()];
  if (id.is_root() && !is_mergeable_name(id)) return std::optional<ContainerIdx>{};
  auto it = inner_->parents.find(idx);
  if (it == inner_->parents.end()) return std::nullopt;
  return it->second;
}

void EngineArena::set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) {
  std::unique_lock lock(inner_->reg_mu);
  inner_->set_parent_locked(child, parent);
}

std::uint16_t EngineArena::get_depth(ContainerIdx idx) {
  {
    // A depth worked out already is only read; working one out records
    // depths and may register parents, which needs the lock exclusive.
    std::shared_lock lock(inner_->reg_mu);
    const auto& depth = inner_->depth;
    if (idx.index() < depth.size() && depth[idx.index()] != 0) return depth[idx.index()];
  }
  std::unique_lock lock(inner_->reg_mu);
  return inner_->depth_locked(idx);
}

std::size_t EngineArena::container_count() const {
  std::shared_lock lock(inner_->reg_mu);
  return inner_->container_idx_to_id.size();
}

std::vector<ContainerIdx> EngineArena::root_containers() const {
  std::shared_lock lock(inner_->reg_mu);
  return inner_->plain_roots;
}

std::vector<ContainerIdx> EngineArena::all_roots() const {
  std::shared_lock lock(inner_->reg_mu);
  return inner_->all_roots;
}

void EngineArena::set_parent_resolver(std::shared_ptr<ParentResolver> resolver) {
  std::unique_lock lock(inner_->reg_mu);
  inner_->parent_resolver = std::move(resolver);
}

[[gnu::hot]] void EngineArena::walk_child_containers(const Op& op, kestrane::base::FunctionRef<void(const ContainerID&)> f) const {
  if (const ListOp* l = op.content.as_list()) {
    if (const auto* ins = l->get<ListInsert>()) {
      if (ins->slice.is_unknown()) return;
      std::lock_guard lock(inner_->values_mu);
      std::uint32_t end = std::min<std::uint32_t>(ins->slice.end, static_cast<std::uint32_t>(inner_->values.size()));
      for (std::uint32_t i = ins->slice.start; i < end; ++i)
        if (inner_->values[i].kind() == VornValue::Kind::Container) f(inner_->values[i].as_container());
    } else if (const auto* set = l->get<ListSet>()) {
      if (set->value.kind() == VornValue::Kind::Container) f(set->value.as_container());
    }
    return;
  }
  if (const MapSet* m = op.content.as_map()) {
    if (m->value && m->value->kind() == VornValue::Kind::Container) f(m->value->as_container());
    return;
  }
  if (const TreeOp* t = op.content.as_tree()) {
    if (t->creates_node()) f(ContainerID::normal(t->target.peer, t->target.counter, ContainerType::map()));
  }
}

void EngineArena::register_children_of_any(const Op& op) {
  walk_child_containers(op, [&](const ContainerID& child) {
    std::unique_lock lock(inner_->reg_mu);
    ContainerIdx c = inner_->register_locked(child);
    inner_->set_parent_locked(c, op.container);
  });
}

AllocatedStr EngineArena::alloc_str(std::string_view text) {
  Inner::StrGuard lock(*inner_);
  return inner_->alloc_str(text);
}

AllocatedStr EngineArena::alloc_str(std::string_view text, const ReentrantLock::Hold& held) {
  // Only a hold on the shared lock stands for the arena's own.
  held.expect_on(inner_->held.lock);
  // Text allocated under the document's hold is an edit's, or an import's
  // read before the import checkpoints: nothing rolls back past it to an
  // earlier checkpoint, so the mark taken there needs no count of its slice
  // (a rollback to it would copy).
  inner_->str.bytes.end_mark();
  return inner_->alloc_str(text);
}

AllocatedStr EngineArena::alloc_ascii_str(std::string_view text, const ReentrantLock::Hold& held) {
  // As alloc_str under the hold.
  held.expect_on(inner_->held.lock);
  inner_->str.bytes.end_mark();
  return inner_->alloc_str(text, true);
}

BytesSlice EngineArena::slice_by_unicode(std::uint32_t start, std::uint32_t end) const {
  Inner::StrGuard lock(*inner_);
  return inner_->slice_by_unicode(start, end);
}

BytesSlice EngineArena::slice_by_unicode(std::uint32_t start, std::uint32_t end, const ReentrantLock::Hold& held) const {
  // Only a hold on the shared lock stands for the arena's own.
  held.expect_on(inner_->held.lock);
  return inner_->slice_by_unicode(start, end);
}

TextChunk EngineArena::text_chunk(std::uint32_t start, std::uint32_t end, IdFull id) const {
  Inner::StrGuard lock(*inner_);
  return inner_->str.text_chunk(start, end, id);
}

std::uint32_t EngineArena::str_unicode_len() const {
  Inner::StrGuard lock(*inner_);
  return inner_->str.len.unicode;
}

SliceRange EngineArena::alloc_values(std::vector<VornValue> values) {
  std::lock_guard lock(inner_->values_mu);
  auto start = static_cast<std::uint32_t>(inner_->values.size());
  for (auto& v : values) inner_->values.push_back(std::move(v));
  const auto end = static_cast<std::uint32_t>(inner_->values.size());
  inner_->values_len.store(end, std::memory_order_release);
  return {start, end};
}

std::optional<VornValue> EngineArena::get_value(std::uint32_t index) const {
  std::lock_guard lock(inner_->values_mu);
  if (index >= inner_->values.size()) return std::nullopt;
  return inner_->values[index];
}

std::vector<VornValue> EngineArena::get_values(std::uint32_t start, std::uint32_t end) const {
  std::lock_guard lock(inner_->values_mu);
  if (start > end || end > inner_->values.size()) fault("value range outside the value arena");
  return {inner_->values.begin() + start, inner_->values.begin() + end};
}

std::uint32_t EngineArena::value_count() const {
  std::lock_guard lock(inner_->values_mu);
  return static_cast<std::uint32_t>(inner_->values.size());
}

namespace {

// The text's lengths, under the string arena's lock.
void arena_checkpoint_str(StrArena& str, ArenaCheckpoint& cp) {
  cp.str_bytes = static_cast<std::uint32_t>(str.bytes.len());
  cp.str_index_len = static_cast<std::uint32_t>(str.index.size());
  cp.str_len = str.len;
  cp.str_mark = str.bytes.mark();
}

// The roots among the first `containers` registered: the lists hold them
// in index order.
std::uint32_t arena_roots_below(const std::vector<ContainerIdx>& roots, std::uint32_t containers) {
  auto end = std::partition_point(roots.begin(), roots.end(), [&](ContainerIdx r) { return r.index() < containers; });
  return static_cast<std::uint32_t>(end - roots.begin());
}

}  // namespace

ArenaCheckpoint EngineArena::checkpoint() const {
  ArenaCheckpoint cp;
  {
    Inner::StrGuard lock(*inner_);
    arena_checkpoint_str(inner_->str, cp);
  }
  checkpoint_counts(cp);
  return cp;
}

ArenaCheckpoint EngineArena::checkpoint(const ReentrantLock::Hold& held) const {
  ArenaCheckpoint cp;
  checkpoint(cp, held);
  return cp;
}

void EngineArena::checkpoint(ArenaCheckpoint& cp, const ReentrantLock::Hold& held) const {
  // Only a hold on the shared lock stands for the arena's own.
  held.expect_on(inner_->held.lock);
  arena_checkpoint_str(inner_->str, cp);
  checkpoint_counts(cp);
}

void EngineArena::checkpoint_counts(ArenaCheckpoint& cp) const {
  // Each count is stored once what it counts is complete: a registration
  // or an append under way is either wholly in or wholly out.
  cp.containers = inner_->containers_len.load(std::memory_order_acquire);
  cp.values = inner_->values_len.load(std::memory_order_acquire);
}

void EngineArena::rollback_to(const ArenaCheckpoint& cp) {
  {
    std::unique_lock lock(inner_->reg_mu);
    auto& r = *inner_;
    if (r.container_idx_to_id.size() < cp.containers) fault("rollback past the arena's containers");
    if (r.container_idx_to_id.size() > cp.containers) r.held.drops.fetch_add(1, std::memory_order_release);
    for (std::size_t i = cp.containers; i < r.container_idx_to_id.size(); ++i)
      r.container_id_to_idx.erase(r.container_idx_to_id[i]);
    r.container_idx_to_id.resize(cp.containers, ContainerID::normal(0, 0, ContainerType::map()));
    r.depth.resize(cp.containers);
    r.all_roots.resize(arena_roots_below(r.all_roots, cp.containers));
    r.plain_roots.resize(arena_roots_below(r.plain_roots, cp.containers));
    r.containers_len.store(cp.containers, std::memory_order_release);
    std::erase_if(r.parents, [&](const auto& e) {
      return e.first.index() >= cp.containers || (e.second && e.second->index() >= cp.containers);
    });
  }
  {
    std::lock_guard lock(inner_->values_mu);
    if (inner_->values.size() > cp.values) inner_->values.resize(cp.values);
    inner_->values_len.store(static_cast<std::uint32_t>(inner_->values.size()), std::memory_order_release);
  }
  Inner::StrGuard lock(*inner_);
  auto& s = inner_->str;
  // The last insert may lie in what is given back.
  s.last_alloc = {};
  if (cp.str_bytes == 0) {
    s.bytes = AppendOnlyBytes();
    s.index.clear();
    s.len = {};
    return;
  }
  // Text of the undone changes that nothing reads any longer is given
  // back, so that the same text imported again lies where it would have.
  s.bytes.truncate_to_mark(cp.str_bytes, cp.str_mark);
  s.index.resize(std::min<std::size_t>(cp.str_index_len, s.index.size()));
  s.len = cp.str_len;
}

}  // namespace vorn
