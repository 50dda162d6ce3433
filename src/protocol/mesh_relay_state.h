#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol_api/config/protocol_config.h"
#include "protocol_api/ports/reliability.h"

namespace kestrane::protocol {

// The battery verdict of the last tick, read by the carrying decisions.
struct CarryBattery {
  bool known = false;
  std::uint8_t level = 0;
  bool charging = false;
  bool exempt = false;  // relay priority 2
  std::uint8_t threshold = 0;
};

struct TokenBucket {
  float tokens = 0;
  float capacity = 0;
  float rate_per_sec = 0;
  std::uint64_t refilled_at_ns = 0;  // monotonic
};

// The relay's state: its seen-message cache, its budgets and its role.
struct MeshRelayState {
  std::unique_ptr<SeenMessageCache> seen_cache;
  std::string local_user_id;
  MeshRelayConfig config;
  std::uint64_t created_at_ns = 0;
  TokenBucket forward_bucket;  // overall forwarding budget
  // The relay role, decided once per tick by the battery and relay gate.
  CarryBattery carry_battery;
  float carry_tokens = 0;
  float carry_capacity = 0;
  float carry_rate = 0;
  std::uint64_t carry_refilled_at_ns = 0;
  std::uint64_t activity_window_started_at_ns = 0;
  std::uint64_t forwards_in_window = 0;
  std::uint32_t idle_windows = 0;
  bool is_relay = false;
  // min(burst × 0.5, 5.0); the relay's own to use.
  float burst_share = 0;
};

}  // namespace kestrane::protocol
