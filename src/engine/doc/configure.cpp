/*
 * Makes fresh settings cells with their starting values, and hands out copies of the style
 * settings.
 */
#include "engine/doc/configure.h"

namespace vorn {

Configure Configure::default_() {
  Configure c;
  c.style_config = std::make_shared<VornRwLock<StyleConfigMap>>(default_style_config());
  c.record_timestamps = std::make_shared<std::atomic<bool>>(false);
  c.change_merge_interval = std::make_shared<std::atomic<std::int64_t>>(kDefaultChangeMergeInterval);
  c.detached_editing = std::make_shared<std::atomic<bool>>(false);
  c.hidden_roots = std::make_shared<VornMutex<std::unordered_set<ContainerID>>>();
  c.hide_empty_roots = std::make_shared<std::atomic<bool>>(false);
  return c;
}

// The map is copied under the read lock, so later changes to style_config do not show in a pointer
// returned earlier.
std::shared_ptr<const StyleConfigMap> Configure::text_style_config() const {
  return std::make_shared<const StyleConfigMap>(*style_config->read());
}

}  // namespace vorn
