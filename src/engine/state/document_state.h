#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/arena/engine_arena.h"
#include "engine/common/error.h"
#include "engine/common/vorn_lock.h"
#include "engine/state/container_store/container_store.h"
#include "engine/state/container_store/shallow_root_store.h"
#include "engine/state/doc_state_records.h"

namespace vorn {

inline constexpr const char* kApplyDiffInTxn = "apply_diff should not be called in a transaction";
inline constexpr const char* kShouldCallPreTxn = "should call pre_txn before record_diff";

// A mergeable child of a map: its id and the key it hangs under.
struct MergeableChild {
  ContainerID id;
  InternalString key;
};
// The map's entries that are valid mergeable-child markers, in its order.
std::vector<MergeableChild> list_mergeable_children(const ContainerID& parent, const VornMapValue& map);

struct ContainerIdxHasher {
  std::size_t operator()(ContainerIdx c) const { return std::hash<std::uint32_t>{}(c.raw); }
};
using AliveSet = std::unordered_set<ContainerIdx, ContainerIdxHasher>;

// The current value of every container of one document at one version,
// with the event recorder and the bookkeeping of an open transaction. Its
// owner holds the document's lock around every call.
class DocumentState {
 public:
  DocumentState(EngineArena arena, std::shared_ptr<const StyleConfigMap> text_style_config,
                std::shared_ptr<const PeerID> peer)
      : store_(arena, text_style_config), peer_(std::move(peer)), arena_(std::move(arena)),
        text_style_config_(std::move(text_style_config)) {}

  const Frontiers& frontiers() const { return frontiers_; }
  void set_frontiers(Frontiers f) { frontiers_ = std::move(f); }
  ContainerStore& store() { return store_; }
  // Present exactly when the history starts at a shallow root.
  const SharedShallowRoot& shallow_root() const { return shallow_root_; }
  void set_shallow_root(SharedShallowRoot root) { shallow_root_ = std::move(root); }
  EngineArena& arena() { return arena_; }
  bool is_recording() const { return recording_; }
  // Switching on starts the next event at the current version.
  void set_recording(bool on) {
    if (on && !recording_) start_version_ = frontiers_;
    recording_ = on;
  }
  const std::vector<RecordedDocDiff>& batch() const { return batch_; }
  std::unordered_set<std::uint32_t>& changed_in_txn() { return changed_in_txn_; }
  std::unordered_map<std::uint32_t, bool>& dead_containers() { return dead_containers_; }

  bool is_in_txn() const { return in_txn_; }
  // Fails while a transaction is open; otherwise opens one. Inline, as
  // every commit and every import opens the next one.
  std::expected<void, VornError> start_txn() {
    if (in_txn_) return std::unexpected(VornError::DuplicatedTransactionError{});
    in_txn_ = true;
    return {};
  }
  void end_txn() { in_txn_ = false; }

  void record_diff(RecordedDocDiff diff);

  // Moves the state to the batch's version, containers in depth order and
  // their new children created first. Checks every list and text difference
  // before anything changes.
  std::expected<void, VornError> apply_diff(RecordedDocDiff diff, DiffMode mode);
  // What apply_diff does with a batch of this one text edit, without the
  // batch: for a state that does not record, as most one-op imports find it.
  std::expected<void, VornError> apply_sole_edit(ContainerIdx idx, RichtextSoleEdit&& edit,
                                                 const Frontiers& new_version, DiffMode mode);
  // The import that applied the edits is kept, or undone: a text its edit
  // found in the arena keeps its registration, or may lose it.
  void keep_found_text() {
    if (found_text_) settled_text_ = found_text_;
    found_text_.reset();
  }
  void drop_found_text() { found_text_.reset(); }

  // Where the child sits in the parent now; none when the parent no longer
  // holds it. Mergeable children answer from the parent map's marker.
  std::optional<ChildIndex> get_child_index(ContainerIdx parent, const ContainerID& child);
  // Whether the container can no longer be reached from a root; deaths
  // found are remembered.
  bool is_deleted(ContainerIdx idx);

  // Lengths read through the store, without decoding whole states where the
  // stored value answers.
  std::optional<std::uint64_t> get_text_len(ContainerIdx idx, PosType unit);
  std::uint64_t get_list_len(ContainerIdx idx);
  // Whether the store holds the container's state decoded, not only its
  // stored form.
  bool has_decoded_state(ContainerIdx idx);

  // Whether the container is a plain root, is known to the arena with a
  // depth, or is held by the store; a mergeable one also when attached.
  bool does_container_exist(const ContainerID& id);
  // Held by its parents all the way up to a plain root.
  bool is_container_attached(const ContainerID& id);
  // Nothing in the state yet: a snapshot may be decoded straight into it.
  bool can_import_snapshot();

  // The steps from the container's root down to it; none when it has no
  // place now (deleted, dropped by its parent, an inactive mergeable child).
  std::optional<ContainerPath> resolve_path(ContainerIdx idx);

  // Event recording: a batch ends where the origin or the trigger changes.
  // Inline: a state that records nothing has no batch to end.
  void pre_txn(const InternalString& origin, EventTrigger trigger) {
    if (recording_ && !batch_.empty()) end_batch_unless_same(origin, trigger);
  }
  // Back to an empty state before a snapshot is decoded into it: no
  // containers, no pending events; recording stays as it was, the next event
  // starting at the empty version.
  void reset_for_snapshot_import();
  // While recording: the whole of every live container, as one imported
  // batch from `origin` ending at the state's version.
  std::expected<void, VornError> record_imported_state(const InternalString& origin);
  void convert_batch_into_event();
  std::vector<DocEvent> take_events();

  // The whole value: one root per name, nested containers by their values.
  VornValue get_deep_value(bool hide_empty_roots, VornMutex<std::unordered_set<ContainerID>>& deleted_roots);
  std::vector<ContainerIdx> select_root_containers();
  VornValue get_container_deep_value(ContainerIdx idx);
  bool is_empty_root_value(ContainerIdx idx);
  std::optional<InternalString> root_name(ContainerIdx idx) const;

  // The containers reachable from the roots the store holds, each checked
  // against the parent it records and held by the store afterwards.
  std::expected<std::shared_ptr<const AliveSet>, VornError> ensure_alive_containers();
  std::vector<ContainerIdx> alive_root_containers();
  std::expected<AliveSet, VornError> walk_alive_containers(const std::vector<ContainerIdx>& roots);
  // `recorded`: absent when unavailable, else the parent the stored form names.
  std::expected<void, VornError> check_child_parent(ContainerIdx child, bool has_parent, ContainerIdx parent,
                                                    const std::optional<std::optional<ContainerID>>& recorded);

 private:
  void end_batch_unless_same(const InternalString& origin, EventTrigger trigger);
  VornValue stored_value(ContainerIdx idx);
  // A checkout forgets every death found; an import only those it undid.
  void forget_dead_containers(DiffMode mode);
  void warn_not_in_arena(ContainerIdx idx);
  // A text difference against the text it applies to, as apply_diff checks
  // it: the text's entity length, none for a container of another kind.
  std::expected<std::optional<std::uint64_t>, VornError> text_len_to_check(ContainerIdx idx);
  std::expected<void, VornError> check_text_diff(ContainerIdx idx, const InternalDiff& diff);

  struct AliveCache {
    Frontiers frontiers;
    std::vector<ContainerIdx> roots;
    std::shared_ptr<const AliveSet> set;
  };
  std::optional<AliveCache> alive_cache_;

  Frontiers frontiers_;
  std::optional<Frontiers> start_version_;
  std::vector<RecordedDocDiff> batch_;
  std::vector<DocEvent> events_;
  bool recording_ = false;
  ContainerStore store_;
  SharedShallowRoot shallow_root_;
  std::shared_ptr<const PeerID> peer_;
  EngineArena arena_;
  std::shared_ptr<const StyleConfigMap> text_style_config_;
  std::unordered_set<std::uint32_t> changed_in_txn_;
  std::unordered_map<std::uint32_t, bool> dead_containers_;
  // The text of the last lone edit, known to the arena with a depth, which
  // never changes once known; the arena is asked again only for another
  // text. Found by an import's edit, it is settled once that import is kept:
  // an undone import takes back the containers it registered.
  std::optional<ContainerIdx> settled_text_;
  std::optional<ContainerIdx> found_text_;
  bool in_txn_ = false;
};

}  // namespace vorn
