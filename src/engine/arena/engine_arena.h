#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/function_ref.h"
#include "engine/arena/container_idx.h"
#include "engine/arena/str_arena.h"
#include "engine/common/container_id.h"
#include "engine/common/reentrant_lock.h"
#include "engine/common/value.h"
#include "engine/op/list_op.h"
#include "engine/op/op.h"
#include "engine/utils/text_chunk.h"

namespace vorn {

// The lengths a rollback restores.
struct ArenaCheckpoint {
  std::uint32_t str_bytes = 0;
  std::uint32_t str_index_len = 0;
  StrIndexEntry str_len;
  // The roots among these containers go with them.
  std::uint32_t containers = 0;
  std::uint32_t values = 0;
  // The text buffer's mark, which tells the rollback whether the text's
  // bytes past the checkpoint can be given back; not one of the lengths.
  std::uint64_t str_mark = 0;
  friend bool operator==(const ArenaCheckpoint& a, const ArenaCheckpoint& b) {
    return a.str_bytes == b.str_bytes && a.str_index_len == b.str_index_len && a.str_len == b.str_len &&
           a.containers == b.containers && a.values == b.values;
  }
};

struct AllocatedStr {
  BytesSlice slice;
  std::uint32_t unicode_start = 0;
  std::uint32_t unicode_end = 0;
};

using ParentResolver = std::function<std::optional<ContainerID>(const ContainerID&)>;

// A document's registry of containers and the stores ops point into: the
// string arena (all inserted text) and the value arena (all inserted list
// values). A shared handle: copies share the arena. Everything only grows,
// so a failed import is undone by truncating to a checkpoint.
class EngineArena {
 public:
  EngineArena();

  // The string arena is reached under this lock from now on (the lock of
  // the document the arena belongs to, which every edit and import holds
  // already) instead of its own; none goes back to its own.
  void share_lock(ReentrantLock* lock);

  ContainerIdx register_container(const ContainerID& id);
  // The same under the caller's hold on the lock shared with share_lock: a
  // container the last such call found is found again without reg_mu, and
  // inline, as an import's blocks mostly name the one the block before named.
  ContainerIdx register_container(const ContainerID& id, const ReentrantLock::Hold& held) {
    held.expect_on(held_->lock);
    const std::optional<HeldFind>& last = held_->last;
    if (last && last->drops == held_->drops.load(std::memory_order_acquire) && last->id == id) [[likely]]
      return last->idx;
    return register_held_miss(id);
  }
  std::optional<ContainerID> idx_to_id(ContainerIdx idx) const;
  std::optional<ContainerIdx> id_to_idx(const ContainerID& id) const;
  std::optional<ContainerIdx> get_parent(ContainerIdx idx) const;
  void set_parent(ContainerIdx child, std::optional<ContainerIdx> parent);
  // The parent recorded for the container, without asking the resolver:
  // absent when none is recorded; a plain root's is none.
  std::optional<std::optional<ContainerIdx>> registered_parent(ContainerIdx idx) const;
  // 0 when it cannot be known.
  std::uint16_t get_depth(ContainerIdx idx);
  std::size_t container_count() const;
  std::vector<ContainerIdx> root_containers() const;  // plain roots
  std::vector<ContainerIdx> all_roots() const;
  void set_parent_resolver(std::shared_ptr<ParentResolver> resolver);

  // Every container the op creates as a child: container values it writes
  // and the metadata maps of new tree nodes.
  void walk_child_containers(const Op& op, kestrane::base::FunctionRef<void(const ContainerID&)> f) const;
  // Registers each child and records the op's container as its parent.
  // Inline up to the look at the op's kind: text inserts and deletions, most
  // ops, hold no value that could be a child.
  void register_children_of(const Op& op) {
    if (const ListOp* l = op.content.as_list(); l && !l->get<ListInsert>() && !l->get<ListSet>()) return;
    register_children_of_any(op);
  }

  AllocatedStr alloc_str(std::string_view text);
  // The same under the caller's hold on the lock shared with share_lock.
  AllocatedStr alloc_str(std::string_view text, const ReentrantLock::Hold& held);
  // alloc_str under the hold for text the caller has checked is ASCII.
  AllocatedStr alloc_ascii_str(std::string_view text, const ReentrantLock::Hold& held);
  BytesSlice slice_by_unicode(std::uint32_t start, std::uint32_t end) const;
  // The same under the caller's hold on the lock shared with share_lock.
  BytesSlice slice_by_unicode(std::uint32_t start, std::uint32_t end, const ReentrantLock::Hold& held) const;
  // The text of a Unicode range as a text chunk with id `id`: the slice
  // slice_by_unicode cuts, its lengths known without reading it again when
  // it is the text allocated last.
  TextChunk text_chunk(std::uint32_t start, std::uint32_t end, IdFull id) const;
  // The same under the caller's hold on the lock shared with share_lock.
  // Inline: a diff reads one per imported insert.
  TextChunk text_chunk(std::uint32_t start, std::uint32_t end, IdFull id, const ReentrantLock::Hold& held) const {
    held.expect_on(held_->lock);
    return str_->text_chunk(start, end, id);
  }
  std::uint32_t str_unicode_len() const;
  // The storage text is appended to now, under the caller's hold on the
  // lock shared with share_lock: a slice cut from it is one text_chunk
  // would cut.
  const ByteStorage* text_storage(const ReentrantLock::Hold& held) const {
    held.expect_on(held_->lock);
    return str_->bytes.storage();
  }
  // Appends values; the range they occupy.
  SliceRange alloc_values(std::vector<VornValue> values);
  std::optional<VornValue> get_value(std::uint32_t index) const;
  std::vector<VornValue> get_values(std::uint32_t start, std::uint32_t end) const;
  std::uint32_t value_count() const;
  // No text and no value stored yet.
  bool is_empty() const { return str_unicode_len() == 0 && value_count() == 0; }

  // Also marks the text buffer, so that the rollback can give back the text
  // added since when nothing reads it any longer.
  ArenaCheckpoint checkpoint() const;
  // The same under the caller's hold on the lock shared with share_lock.
  ArenaCheckpoint checkpoint(const ReentrantLock::Hold& held) const;
  // The same, written over `cp`: an import's record keeps its checkpoint
  // in place.
  void checkpoint(ArenaCheckpoint& cp, const ReentrantLock::Hold& held) const;
  void rollback_to(const ArenaCheckpoint& cp);

  bool same_arena(const EngineArena& o) const { return inner_ == o.inner_; }

 private:
  struct Inner;
  struct HeldFind {
    ContainerID id;
    ContainerIdx idx;
    std::uint64_t drops = 0;
  };
  // What the look-ups under the shared lock read, beside the registry they
  // cache.
  struct Held {
    // When set, guards the string arena in place of its own mutex.
    ReentrantLock* lock = nullptr;
    // An index means its container until a rollback drops it: the rollbacks
    // that dropped containers, counted under reg_mu.
    std::atomic<std::uint64_t> drops{0};
    // The container the last look-up under the shared lock found, and the
    // drops before it. Only those look-ups touch it, all under that lock, so
    // none needs reg_mu to read it; once a rollback drops containers the
    // count differs and the registry is asked again.
    std::optional<HeldFind> last;
  };
  ContainerIdx register_held_miss(const ContainerID& id);
  void register_children_of_any(const Op& op);
  // The container and value counts, which need none of the locks.
  void checkpoint_counts(ArenaCheckpoint& cp) const;
  std::shared_ptr<Inner> inner_;
  // Within *inner_, for the inline look-up.
  Held* held_;
  // Within *inner_, for the inline read of the text's storage.
  const StrArena* str_;
};

}  // namespace vorn
