#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/internal_string.h"

namespace vorn {

// What a commit may set on the change it makes; an empty commit hands its
// own settings on to the next transaction in this form.
struct CommitOptions {
  std::optional<std::int64_t> timestamp;
  std::optional<InternalString> origin;
  std::shared_ptr<const std::string> commit_msg;
  bool immediate_renew = true;

  CommitOptions with_origin(std::string_view text) && {
    origin = InternalString(text);
    return std::move(*this);
  }
  CommitOptions with_message(std::string_view text) && {
    commit_msg = std::make_shared<const std::string>(text);
    return std::move(*this);
  }
};

}  // namespace vorn
