#pragma once

// Neighbours a message was lately handed to, each with the wall-clock time
// until which it is not handed to them again.

#include <cstdint>
#include <map>
#include <string>

#include "core/message_id.h"

namespace kestrane::delivery {

class HandoffCooldowns {
 public:
  void set(const core::MessageId& id, const std::string& peer, std::int64_t until_ms) {
    handoff_cooldowns_[id][peer] = until_ms;
  }
  void forget(const core::MessageId& id) { handoff_cooldowns_.erase(id); }
  // Drops every cooldown that has ended by `now_ms`.
  void sweep(std::int64_t now_ms);
  const std::map<core::MessageId, std::map<std::string, std::int64_t>>& handoff_cooldowns() const {
    return handoff_cooldowns_;
  }

 private:
  std::map<core::MessageId, std::map<std::string, std::int64_t>> handoff_cooldowns_;  // id -> peer -> until ms
};

}  // namespace kestrane::delivery
