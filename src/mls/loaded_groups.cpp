/*
 * Holds recently used groups as a vector of entries under one mutex and moves them in and out, so
 * an operation works on the group itself and not on a shared copy. take removes an entry, keep
 * appends it with a new clock value and trims to the two bounds, and trim writes out what a
 * dropped entry holds beyond storage. ChunkKeysOnFailure covers the time between take and keep,
 * when a failing operation may let the group go. Storage errors here are logged, not returned.
 */
#include "mls/loaded_groups.h"

#include <algorithm>

#include "base/log.h"

namespace kestrane::mls {
namespace {

constexpr const char* kLoadedGroupsTarget = "kestrane_mls::group";

}  // namespace

ChunkKeysOnFailure::ChunkKeysOnFailure(rfc9420::StorageProvider& storage, std::string_view group_id,
                                       const LoadedGroup& taken)
    : storage_(storage), group_id_(group_id), taken_(taken) {
  // The guard keeps references to the caller's group and id, so it must be declared after the
  // loaded group and be destroyed before it.
  if (taken.unwritten_chunk_keys > 0) before_.emplace(taken.group);
}

ChunkKeysOnFailure::~ChunkKeysOnFailure() {
  // The count is read again here, not remembered: with 3 unwritten keys at the start, a count
  // still at 3 means the copy is written, and 0 means nothing is owed.
  if (!before_ || taken_.unwritten_chunk_keys == 0) return;
  // The state before the failed operation: storage plus the chunk keys.
  if (auto stored = before_->store_message_secrets(storage_); !stored) {
    KLOG_WARN(kLoadedGroupsTarget, "Failed to write the chunk keys of a group a failed operation dropped",
              {"group_id", std::string(group_id_)}, {"error", stored.error().display()});
  }
}

std::optional<LoadedGroup> LoadedGroups::take(std::string_view group_id) {
  auto state = base::lock_or_recover(state_);
  auto& entries = state->entries;
  const auto it = std::ranges::find(entries, group_id, &Entry::group_id);
  if (it == entries.end()) return std::nullopt;
  std::optional<LoadedGroup> out(std::move(it->loaded));
  entries.erase(it);
  return out;
}

void LoadedGroups::keep(std::string_view group_id, LoadedGroup group) {
  auto state = base::lock_or_recover(state_);
  auto& entries = state->entries;
  // Removing an older entry first keeps one entry per id, and appending leaves the newest at the
  // back, where trim expects it.
  std::erase_if(entries, [&](const Entry& e) { return e.group_id == group_id; });
  entries.push_back(Entry{std::string(group_id), std::move(group), ++state->clock});
  trim(*state);
}

void LoadedGroups::forget(std::string_view group_id) {
  auto state = base::lock_or_recover(state_);
  // Unlike trim, this writes nothing back for the entry it drops.
  std::erase_if(state->entries, [&](const Entry& e) { return e.group_id == group_id; });
}

std::size_t LoadedGroups::size() { return base::lock_or_recover(state_)->entries.size(); }

void LoadedGroups::write_back() {
  auto state = base::lock_or_recover(state_);
  for (Entry& e : state->entries) {
    if (e.loaded.unwritten_chunk_keys == 0) continue;
    if (auto stored = e.loaded.group.store_message_secrets(storage_); !stored) {
      KLOG_WARN(kLoadedGroupsTarget, "Failed to write the chunk keys a kept group consumed",
                {"group_id", e.group_id}, {"error", stored.error().display()});
      continue;
    }
    e.loaded.unwritten_chunk_keys = 0;
  }
}

void LoadedGroups::write_back_dropped(Entry& entry) {
  rfc9420::Group& group = entry.loaded.group;
  if (group.sending_reserved() > 0) {
    if (auto released = group.release_sending(storage_); !released) {
      KLOG_WARN(kLoadedGroupsTarget, "Failed to give back the unused sending reservation of a group dropped from memory",
                {"group_id", entry.group_id}, {"error", released.error().display()});
    }
    return;
  }
  if (entry.loaded.unwritten_chunk_keys == 0) return;
  if (auto stored = group.store_message_secrets(storage_); !stored) {
    KLOG_WARN(kLoadedGroupsTarget, "Failed to write the chunk keys of a group dropped from memory",
              {"group_id", entry.group_id}, {"error", stored.error().display()});
  }
}

void LoadedGroups::trim(State& state) {
  auto& entries = state.entries;
  auto leaves = [&] {
    std::size_t n = 0;
    for (const Entry& e : entries) n += e.loaded.group.tree().leaf_count();
    return n;
  };
  // More than one entry guarantees a non-empty search range below. The leaf total is recounted on
  // each pass: with a limit of 100 and groups of 60, 30 and 50 leaves, oldest first, dropping the
  // 60 leaves 80 and ends the loop.
  while (entries.size() > 1 && (entries.size() > max_groups_ || leaves() > max_leaves_)) {
    // The newest entry is the last one; it always stays.
    const auto victim = std::min_element(entries.begin(), entries.end() - 1,
                                         [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
    // Under this lock, so that nobody reads the group from storage before
    // the write: an operation on it takes it from here first.
    write_back_dropped(*victim);
    entries.erase(victim);
  }
}

}  // namespace kestrane::mls
