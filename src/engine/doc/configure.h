#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "engine/common/container_id.h"
#include "engine/common/vorn_lock.h"
#include "engine/container/richtext/style_range_map.h"

namespace vorn {

// A document's switches. Each field is its own shared cell, so the copies the
// document, its op log and its state keep are one configuration.
struct Configure {
  std::shared_ptr<VornRwLock<StyleConfigMap>> style_config;
  std::shared_ptr<std::atomic<bool>> record_timestamps;
  std::shared_ptr<std::atomic<std::int64_t>> change_merge_interval;
  std::shared_ptr<std::atomic<bool>> detached_editing;
  std::shared_ptr<VornMutex<std::unordered_set<ContainerID>>> hidden_roots;
  std::shared_ptr<std::atomic<bool>> hide_empty_roots;

  // Fresh cells every call: two documents never share configuration.
  static Configure default_();
  // The style configuration as the text states hold it.
  std::shared_ptr<const StyleConfigMap> text_style_config() const;
};

inline constexpr std::int64_t kDefaultChangeMergeInterval = 1000;

}  // namespace vorn
