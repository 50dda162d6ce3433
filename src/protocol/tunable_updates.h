#pragma once

// The tunables the host may change while the protocol runs: each update is
// validated as a whole new configuration and applied only when it passes.

#include <cstdint>
#include <expected>

#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"

namespace kestrane::protocol {

class ProtocolCore;

// The fixed Bloom settings an update through the interface completes the dedup section with.
inline constexpr std::uint64_t kUpdateBloomFilterBits = 1'048'576;
inline constexpr std::uint64_t kUpdateBloomHashCount = 7;
inline constexpr std::uint64_t kUpdateBloomFilterCount = 4;
inline constexpr std::uint64_t kUpdateBloomRotationSecs = 900;

// Messages awaiting an acknowledgement keep being awaited, under the new
// time-out for what is tracked from now on.
std::expected<void, ProtocolError> update_ack_config(ProtocolCore& core, std::uint64_t default_timeout_ms,
                                                     std::uint64_t max_pending_acks);
// Always exact mode; the seen set is saved again.
std::expected<void, ProtocolError> update_dedup_config(ProtocolCore& core, std::uint64_t max_tracked_messages,
                                                       std::uint64_t retention_time_secs);
// Scheduled retries stay scheduled; pending sessions older than the new
// lifetime are given up at once.
std::expected<void, ProtocolError> update_retry_config(ProtocolCore& core, const RetryConfig& retry);
// Every value is accepted; the gates read it at their next use.
std::expected<void, ProtocolError> apply_relay_config(ProtocolCore& core, const RelayConfig& relay);

}  // namespace kestrane::protocol
