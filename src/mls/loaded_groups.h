#pragma once

// The groups the MLS manager keeps in memory between operations, so that a
// stream of messages (or commits) in one group does not read and decode its
// whole state from storage each time.
//
// - A kept group is what storage holds for it, except in two ways. Storage
//   may hold this member's sending ratchet further on (a reservation, see
//   rfc9420::Group::reserve_sending). And storage may not yet hold the
//   consumption of the last few chunk keys received (fewer than
//   kChunkKeyBatch, counted in `unwritten_chunk_keys`): the media-chunk
//   road writes them once per batch, since a chunk opened again after a
//   restart changes nothing (MlsManager::decrypt_chunk_from_user). Any
//   write of the group's message secrets covers both. A group is put here
//   only once its state was written back, or just after it was read.
// - An operation takes its group out, under that group's lock, and gives it
//   back once storage holds the result. A failed operation does not give it
//   back: the next one reads storage again. So that this loses no chunk key
//   (a replay that fails would otherwise make the others open again), an
//   operation that may fail holds a ChunkKeysOnFailure, which writes them
//   first. Only a crash loses them (see kChunkKeyBatch); every other key is
//   written before its message is handed on.
// - At most `max_groups` groups and `max_leaves` leaf slots in all are kept
//   (the group given back last stays whatever its size). Giving back one
//   more drops the groups used longest ago, each after writing back what it
//   reserved and did not use, so that its reload skips no generation, and
//   the chunk keys it consumed and did not write.
// - `write_back` writes every kept group's unwritten chunk keys (when the
//   stores are about to close).
// - Deleting, joining or creating a group forgets what was kept under its id.
//   A new manager (an initialisation, a restore) starts empty.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "rfc9420/group.h"

namespace kestrane::mls {

struct LoadedGroup {
  rfc9420::Group group;
  // The epoch the stored group-state marker holds, when known.
  std::optional<std::uint64_t> marker_epoch;
  // Chunk keys consumed in memory since the message secrets were last
  // written (see above).
  std::uint32_t unwritten_chunk_keys = 0;
};

// Taken beside a group before an operation on it: should the operation
// fail, and so not give the group back, the chunk keys the group consumed
// beyond storage are written from a copy of it as it stood before (the
// state the failure left in memory is never written). Nothing is copied
// when there are none; there are some only in one-to-one sessions, groups
// of two leaves, so the copy is small.
class ChunkKeysOnFailure {
 public:
  ChunkKeysOnFailure(rfc9420::StorageProvider& storage, std::string_view group_id, const LoadedGroup& taken);
  // Writes the copy unless `taken` was given back (MlsManager::keep_group
  // clears its count) or its message secrets were written since.
  ~ChunkKeysOnFailure();
  ChunkKeysOnFailure(const ChunkKeysOnFailure&) = delete;
  ChunkKeysOnFailure& operator=(const ChunkKeysOnFailure&) = delete;

 private:
  rfc9420::StorageProvider& storage_;
  std::string_view group_id_;
  const LoadedGroup& taken_;
  std::optional<rfc9420::Group> before_;
};

class LoadedGroups {
 public:
  LoadedGroups(rfc9420::StorageProvider& storage, std::size_t max_groups, std::size_t max_leaves)
      : storage_(storage), max_groups_(max_groups), max_leaves_(max_leaves) {}

  std::optional<LoadedGroup> take(std::string_view group_id);
  void keep(std::string_view group_id, LoadedGroup group);
  void forget(std::string_view group_id);
  std::size_t size();
  // Writes the message secrets of every kept group holding unwritten chunk
  // keys; a failure is logged and leaves that group's count as it was.
  void write_back();

 private:
  struct Entry {
    std::string group_id;
    LoadedGroup loaded;
    std::uint64_t last_use = 0;
  };
  struct State {
    std::vector<Entry> entries;
    std::uint64_t clock = 0;
  };
  // Drops the least recently used entries, other than the newest, until
  // both bounds hold.
  void trim(State& state);
  // What a dropped group holds beyond storage: its unused reservation (that
  // write covers its chunk keys too), else its chunk keys.
  void write_back_dropped(Entry& entry);

  rfc9420::StorageProvider& storage_;
  const std::size_t max_groups_;
  const std::size_t max_leaves_;
  base::Mutex<State> state_;
};

}  // namespace kestrane::mls
