#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "engine/arena/engine_arena.h"
#include "engine/arena/root_name_set.h"
#include "engine/kv_store/mem_store.h"
#include "engine/oplog/change_block.h"
#include "engine/oplog/change_store.h"

namespace vorn {

struct RootCache {
  enum class State : std::uint8_t { NotBuilt, Built, Unavailable };
  State state = State::NotBuilt;
  RootNameSet set;
};

// What every handle of one change store shares.
struct ChangeStore::Shared {
  EngineArena arena;
  std::shared_ptr<std::atomic<std::int64_t>> merge_interval;
  PersistentVersionVector start_vv;
  Frontiers start_frontiers;
  std::map<ID, ChangeBlockPtr> inner_kv;
  // The block a look-up found last: a walk mostly asks for the next change
  // of the same block. Only a rollback erases blocks, and it resets this.
  std::map<ID, ChangeBlockPtr>::iterator last_found = inner_kv.end();
  std::unique_ptr<KvStore> external_kv;
  VersionVector external_vv;
  RootCache root_cache;
  ChangeStoreRollbackLog* rollback_log = nullptr;
};

// The store the change blocks are written to, empty.
std::unique_ptr<KvStore> new_external_kv();

inline void ChangeStore::set_rollback_log(ChangeStoreRollbackLog* log) { shared_->rollback_log = log; }

}  // namespace vorn
