#pragma once

// The tunables the host may change while the protocol runs: each update is
// applied to a copy of the configuration, the whole copy validated, and it
// is kept (and the owners it concerns told) only when it passes.
//
// One per core, over the core's configuration, which it replaces in place so
// that every owner holding a reference reads the new values.

#include <cstdint>
#include <expected>
#include <functional>

#include "base/env.h"
#include "delivery/send_road.h"
#include "protocol/seen_set.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

// The fixed Bloom settings an update through the interface completes the dedup section with.
inline constexpr std::uint64_t kUpdateBloomFilterBits = 1'048'576;
inline constexpr std::uint64_t kUpdateBloomHashCount = 7;
inline constexpr std::uint64_t kUpdateBloomFilterCount = 4;
inline constexpr std::uint64_t kUpdateBloomRotationSecs = 900;

class Tunables {
 public:
  Tunables(base::Env& env, ProtocolConfig& config, delivery::SendRoad& send_road, SeenSet& seen)
      : env_(env), config_(config), send_road_(send_road), seen_(seen) {}
  Tunables(const Tunables&) = delete;
  Tunables& operator=(const Tunables&) = delete;

  const ProtocolConfig& config() const { return config_; }
  // The change on a copy, validated whole, stored only when it passes.
  std::expected<void, ProtocolError> update_config(const std::function<void(ProtocolConfig&)>& change);
  // Pending acknowledgements stay awaited; the new time-out holds for what is tracked from now on.
  std::expected<void, ProtocolError> update_ack_config(std::uint64_t default_timeout_ms, std::uint64_t max_pending_acks);
  // Always exact mode; the seen set is saved again.
  std::expected<void, ProtocolError> update_dedup_config(std::uint64_t max_tracked_messages,
                                                         std::uint64_t retention_time_secs);
  // Scheduled retries stay scheduled; pending sessions older than the new lifetime are given up at once.
  std::expected<void, ProtocolError> update_retry_config(const RetryConfig& retry);
  // Every value is accepted; the gates read it at their next use.
  std::expected<void, ProtocolError> apply_relay_config(const RelayConfig& relay);

 private:
  base::Env& env_;
  ProtocolConfig& config_;
  delivery::SendRoad& send_road_;
  SeenSet& seen_;
};

}  // namespace kestrane::protocol
