#pragma once

#include <memory>

#include "engine/container/richtext/style_range_map.h"

namespace vorn::test_support {

// The default style configuration, as a document holds it.
inline std::shared_ptr<const StyleConfigMap> config() {
  return std::make_shared<const StyleConfigMap>(default_style_config());
}

}  // namespace vorn::test_support
