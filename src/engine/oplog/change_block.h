#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "engine/arena/engine_arena.h"
#include "engine/change/change.h"
#include "engine/encoding/change_block_header.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/dag_node.h"

namespace vorn {

inline constexpr std::size_t kMaxBlockSize = 4096;

// An encoded block with its header, decoded on first need and shared.
struct ChangeBlockBytes {
  SharedBytes bytes;
  std::shared_ptr<const ChangeBlockHeader> header;
};

// A run of consecutive changes of one peer: parsed, encoded, or both.
// Shared; a holder that changes a shared block copies it first.
class ChangeBlock {
 public:
  PeerID peer = 0;
  Counter counter_start = 0;
  Counter counter_end = 0;
  Lamport lamport_start = 0;
  Lamport lamport_end = 0;
  std::size_t estimated_size = 0;
  bool flushed = false;
  std::shared_ptr<std::vector<Change>> changes;  // the Changes and Both forms
  std::optional<ChangeBlockBytes> bytes;         // the Bytes and Both forms

  static std::expected<ChangeBlock, VornError> from_bytes(SharedBytes bytes);
  static ChangeBlock from_change(Change change, std::size_t estimated_size);

  bool parsed() const { return changes != nullptr; }
  ID id() const { return {peer, counter_start}; }
  std::size_t len_changes() const;
  const Change& change(std::size_t i) const { return (*changes)[i]; }
  // Found: the index holding the counter; not found: the insertion position.
  std::expected<std::size_t, std::size_t> change_index_by_counter(Counter c) const;
  std::optional<std::size_t> change_index_by_lamport_lte(Lamport l) const;
  // The DAG nodes of the block's changes; none when stored history breaks
  // the node rules.
  std::optional<std::vector<DagNodePtr>> dag_nodes() const;
};

using ChangeBlockPtr = std::shared_ptr<ChangeBlock>;

// A private copy of the block put in its place.
ChangeBlock& copy_shared_block(ChangeBlockPtr& block);
// The block itself when no one else holds it, else a private copy put in its
// place. Inline: every change appended to a block asks it.
inline ChangeBlock& make_unique_block(ChangeBlockPtr& block) {
  return block.use_count() > 1 ? copy_shared_block(block) : *block;
}
// Parses the changes in place (copying a shared block first).
std::expected<void, VornError> ensure_changes(ChangeBlockPtr& block, EngineArena& arena);
// The encoded form; leaves the block holding only it.
ChangeBlockBytes block_to_bytes(ChangeBlockPtr& block, const EngineArena& arena);

}  // namespace vorn
