#pragma once

#include "protocol_api/config/protocol_config.h"

namespace kestrane::protocol::testing {

// A record that passes validation: the handle's defaults plus the values the host must give.
inline ProtocolConfig valid_config() {
  ProtocolConfig c = host_default_config();
  c.app_id = "com.example.app";
  c.user_id = "alice";
  c.initial_ttl = 8;
  c.ble_enabled = true;
  c.group.max_group_members = 32;
  c.encryption.pending_queue.max_pending_per_peer = 16;
  c.encryption.pending_queue.max_pending_global = 256;
  c.encryption.pending_queue.pending_ttl_ms = 60'000;
  return c;
}

}  // namespace kestrane::protocol::testing
