#pragma once

#include <memory>
#include <optional>

#include "engine/common/vorn_lock.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/state/container_store/container_store.h"

namespace vorn {

// The state at the root of a shallow history, which stands in for the ops
// the history does not hold: the section it came in as (written again when
// the document is exported at its root) and the containers decoded from it.
// The document state and the op log's history cache share it.
struct ShallowRootStore {
  ShallowRootStore(EngineArena arena, std::shared_ptr<const StyleConfigMap> config)
      : store(std::move(arena), std::move(config)) {}

  std::optional<SharedBytes> stored_bytes;
  ContainerStore store;
};

using SharedShallowRoot = std::shared_ptr<VornMutex<ShallowRootStore>>;

}  // namespace vorn
