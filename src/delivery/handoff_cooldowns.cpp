/*
 * Prunes ended cooldowns, along with message entries left without peers.
 */
#include "delivery/handoff_cooldowns.h"

#include <iterator>

namespace kestrane::delivery {

void HandoffCooldowns::sweep(std::int64_t now_ms) {
  for (auto it = handoff_cooldowns_.begin(); it != handoff_cooldowns_.end();) {
    // A cooldown ending exactly at now_ms is already over.
    std::erase_if(it->second, [&](const auto& peer) { return peer.second <= now_ms; });
    it = it->second.empty() ? handoff_cooldowns_.erase(it) : std::next(it);
  }
}

}  // namespace kestrane::delivery
