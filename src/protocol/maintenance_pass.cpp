#include "base/log.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {
namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000ull;
constexpr std::uint64_t kKnownPeerTtlSecs = 1'800;
constexpr std::uint64_t kTransferWindowNs = 300 * kSecondNs;
constexpr std::int64_t kTimedOutAckPurgeAgeMs = 300'000;
constexpr const char* kAccessorsTarget = "kestrane::protocol::config_accessors";

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

void ProtocolCore::run_maintenance_pass() {
  const std::uint64_t now_ns = env_->monotonic_ns();
  dedup_->expire();
  retries_->purge_expired();
  relay_.seen().expire(now_ns);
  evict_stale_known_peers(now_ns);
  services_.group->expire_transport_verdicts(*this, now_ns);

  const std::int64_t now_ms = env_->wall_clock_ms();
  if (tables_.pending_expiry_deadline_ms && now_ms >= *tables_.pending_expiry_deadline_ms)
    tables_.pending_expiry_deadline_ms = services_.session->expire_pending_sessions(*this, now_ms);

  sweep_outbox_lifetimes();
  services_.mesh->expire_seen_queries(*this);
  services_.group->sweep_group_pending_state(*this);
  services_.group->run_group_upkeep(*this);
  expire_inbound_transfers(now_ns);
  std::erase_if(tables_.inbound_transfer_contexts,
                [&](const auto& c) { return elapsed(now_ns, c.second.recorded_at_ns) > kTransferWindowNs; });
  expire_outbound_transfers(now_ns);
  services_.data->expire_blob_fetches(*this);
  acks_->purge_timed_out(kTimedOutAckPurgeAgeMs);
}

void ProtocolCore::evict_stale_known_peers(std::uint64_t now_ns) {
  std::vector<std::string> stale;
  for (const auto& [peer, seen_at] : tables_.known_peers)
    if (elapsed(now_ns, seen_at) > kKnownPeerTtlSecs * kSecondNs) stale.push_back(peer);
  if (stale.empty()) return;
  KLOG_DEBUG(kAccessorsTarget, "Evicting stale known peers", {"count", std::to_string(stale.size())},
             {"ttl_secs", std::to_string(kKnownPeerTtlSecs)});
  for (const std::string& peer : stale) services_.group->evict_known_peer(*this, peer);
}

void ProtocolCore::expire_inbound_transfers(std::uint64_t) {
  for (ExpiredInboundTransfer& t : services_.files->expire_stale(*this, kTransferWindowNs)) {
    auto it = tables_.inbound_transfer_contexts.find(t.file_id);
    if (it == tables_.inbound_transfer_contexts.end()) {
      KLOG_DEBUG(kAccessorsTarget, "A transfer expired before its purpose was known; no failure reported",
                 {"file_id", t.file_id});
      continue;
    }
    const std::optional<DataPurpose> purpose = it->second.purpose;
    tables_.inbound_transfer_contexts.erase(it);
    if (purpose)
      services_.data->on_data_transfer_failed(*this, t.file_id, *purpose, "stale_timeout");
    else
      emit_event(event::FileReceiveFailed{std::move(t.file_id), std::move(t.file_name), std::move(t.sender),
                                          "stale_timeout"});
  }
}

void ProtocolCore::expire_outbound_transfers(std::uint64_t now_ns) {
  std::set<std::string> stale;
  for (const auto& [file_id, transfer] : tables_.outbound_transfers)
    if (elapsed(now_ns, transfer.recorded_at_ns) > kTransferWindowNs) stale.insert(file_id);
  if (stale.empty()) return;
  for (const std::string& file_id : stale) tables_.outbound_transfers.erase(file_id);
  std::erase_if(tables_.message_transfers, [&](const auto& link) { return stale.contains(link.second); });
  for (const std::string& file_id : stale) tables_.chunk_pumps.erase(file_id);
  for (const std::string& file_id : stale) services_.persistence->clear_media_descriptor(*this, file_id);
}

}  // namespace kestrane::protocol
