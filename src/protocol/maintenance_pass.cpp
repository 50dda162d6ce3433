/*
 * Runs the periodic clean-up of the core: duplicate filter, retries, known peers, waiting
 * sessions, outbox and acknowledgements. Ages of known peers use the monotonic clock, while
 * session deadlines use the wall clock.
 */
#include "base/log.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

constexpr std::int64_t kTimedOutAckPurgeAgeMs = 300'000;
constexpr const char* kAccessorsTarget = "kestrane::protocol::config_accessors";

}  // namespace

void ProtocolCore::run_maintenance_pass() {
  const std::uint64_t now_ns = env_->monotonic_ns();
  dedup_->expire();
  send_road_.retries().purge_expired();
  evict_stale_known_peers(now_ns);

  const std::int64_t now_ms = env_->wall_clock_ms();
  // Nothing is expired without a deadline; one of 10,000 is due once the clock reads 10,000.
  if (const auto deadline = send_road_.pending_sessions().earliest_deadline_ms(); deadline && now_ms >= *deadline)
    expire_pending_sessions(now_ms);

  sweep_outbox_lifetimes();
  send_road_.acks().purge_timed_out(kTimedOutAckPurgeAgeMs);
}

void ProtocolCore::evict_stale_known_peers(std::uint64_t now_ns) {
  const std::vector<std::string> stale = peers_.stale_known_peers(now_ns);
  if (stale.empty()) return;
  KLOG_DEBUG(kAccessorsTarget, "Evicting stale known peers", {"count", std::to_string(stale.size())},
             {"ttl_secs", std::to_string(peers::kKnownPeerTtlSecs)});
  // The stale names sit in a separate list, so evicting does not disturb this loop.
  for (const std::string& peer : stale) peers_.evict_known_peer(peer);
}

void ProtocolCore::expire_pending_sessions(std::int64_t now_ms) {
  auto state = run_state();
  // An unreadable run state counts as not running.
  send_road_.pending_sessions().expire(now_ms, state && *state == RunState::Running);
}

}  // namespace kestrane::protocol
