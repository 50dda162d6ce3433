#include "base/log.h"
#include "protocol/media_descriptors.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000ull;
constexpr std::uint64_t kTransferWindowNs = 300 * kSecondNs;
constexpr std::int64_t kTimedOutAckPurgeAgeMs = 300'000;
constexpr const char* kAccessorsTarget = "kestrane::protocol::config_accessors";

}  // namespace

void ProtocolCore::run_maintenance_pass() {
  const std::uint64_t now_ns = env_->monotonic_ns();
  dedup_->expire();
  send_road_.retries().purge_expired();
  evict_stale_known_peers(now_ns);

  const std::int64_t now_ms = env_->wall_clock_ms();
  if (const auto deadline = send_road_.pending_sessions().earliest_deadline_ms(); deadline && now_ms >= *deadline)
    expire_pending_sessions(now_ms);

  sweep_outbox_lifetimes();
  expire_inbound_transfers();
  transfers_.expire_inbound_contexts(now_ns, kTransferWindowNs);
  for (const std::string& file_id : transfers_.expire_outbound(now_ns, kTransferWindowNs))
    clear_media_descriptor(transfers_, persist_context(), file_id);
  send_road_.acks().purge_timed_out(kTimedOutAckPurgeAgeMs);
}

void ProtocolCore::evict_stale_known_peers(std::uint64_t now_ns) {
  const std::vector<std::string> stale = peers_.stale_known_peers(now_ns);
  if (stale.empty()) return;
  KLOG_DEBUG(kAccessorsTarget, "Evicting stale known peers", {"count", std::to_string(stale.size())},
             {"ttl_secs", std::to_string(peers::kKnownPeerTtlSecs)});
  for (const std::string& peer : stale) peers_.evict_known_peer(peer);
}

void ProtocolCore::expire_inbound_transfers() {
  for (ExpiredInboundTransfer& t : services_.files->expire_stale(kTransferWindowNs)) {
    auto it = transfers_.inbound_transfer_contexts.find(t.file_id);
    if (it == transfers_.inbound_transfer_contexts.end()) {
      KLOG_DEBUG(kAccessorsTarget, "A transfer expired before its purpose was known; no failure reported",
                 {"file_id", t.file_id});
      continue;
    }
    const std::optional<DataPurpose> purpose = it->second.purpose;
    transfers_.inbound_transfer_contexts.erase(it);
    if (purpose)
      services_.data->on_data_transfer_failed(t.file_id, *purpose, "stale_timeout");
    else
      emit_event(event::FileReceiveFailed{std::move(t.file_id), std::move(t.file_name), std::move(t.sender),
                                          "stale_timeout"});
  }
}

void ProtocolCore::expire_pending_sessions(std::int64_t now_ms) {
  auto state = run_state();
  send_road_.pending_sessions().expire(now_ms, state && *state == RunState::Running);
}

}  // namespace kestrane::protocol
