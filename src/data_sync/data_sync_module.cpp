// The module's plug points: the frame entry, the tick, restore, peer edges
// and the lifecycle; the peers' data capability and the offer throttle.

#include "data_sync/data_sync_module.h"

#include <array>
#include <utility>

#include "base/log.h"
#include "peers/attested_capabilities.h"
#include "data_store/names.h"
#include "persistence/peer_capability_records.h"
#include "persistence/read_gate.h"
#include "protocol/module_context.h"
#include "protocol_api/message/reserved_markers.h"

namespace kestrane::data_sync {

using protocol::ProtocolError;

namespace {

constexpr std::array<protocol::MarkerClaim, 1> kDataSyncClaims = {
    protocol::MarkerClaim{protocol::kDataMarker, protocol::Carriage::Sealed}};

// The store the data layer borrows for one call: the core's, not owned here.
data_store::ProviderRef borrowed_store(protocol::ProtocolStateStorageProvider* store) {
  return data_store::ProviderRef(std::shared_ptr<void>(), store);
}

}  // namespace

DataSyncViews DataSyncViews::from(protocol::ModuleContext& context) {
  return {context.sending(), context.peer_facts(), context.capabilities(), context.sessions(),
          context.events(),  context.storage(),    context.ports()};
}

DataSyncModule::DataSyncModule(bool enabled, std::shared_ptr<base::Env> env, DataSyncViews views)
    : enabled_(enabled), env_(env), views_(views), layer_(enabled, std::move(env)) {}

std::span<const protocol::MarkerClaim> DataSyncModule::markers() const { return kDataSyncClaims; }

data_store::DataContext DataSyncModule::data_context() {
  const persistence::PersistContext p = views_.storage.persist_context();
  data_store::DataContext d;
  if (p.state_store) d.state_provider = borrowed_store(p.state_store);
  d.record_key = p.record_key;
  d.env = env_.get();
  d.emit = [this](protocol::ProtocolEvent e) { views_.events.emit(std::move(e)); };
  d.committed = [this](const data_store::CommitNotice& n) { push_committed(n); };
  d.offer = [this](const std::string& space, std::string_view reason) {
    offer_space_versions(space, std::nullopt, reason);
  };
  d.peers_hold = [this](const std::string& space, const std::string& doc, const vorn::VersionVector& ours) {
    return holdings_.agreed(space, doc, space_peers(space), ours);
  };
  return d;
}

protocol::DispatchOutcome DataSyncModule::receive(const protocol::Inbound& inbound) {
  // A one-to-one frame: the space is the sender's id.
  if (inbound.sealed) handle_sync_frame(inbound.sender(), inbound.sender(), inbound.body);
  return protocol::DispatchOutcome::consumed();
}

void DataSyncModule::handle_sync_frame(const std::string& space, const std::string& peer, std::string_view frame) {
  if (!enabled_) {
    KLOG_DEBUG(kDataSyncTarget, "Sync frame dropped: the data layer is off", {"peer", peer});
    return;
  }
  auto envelope = read_sync_envelope(frame);
  if (!envelope) {
    KLOG_WARN(kDataSyncTarget, "Malformed sync frame", {"peer", peer}, {"error", envelope.error()});
    return;
  }
  if (!envelope->object || envelope->version != 1u) {
    const std::string version =
        envelope->object && envelope->version ? std::to_string(*envelope->version) : std::string();
    KLOG_DEBUG(kDataSyncTarget, "Sync frame from an unsupported version", {"peer", peer}, {"version", version});
    return;
  }
  auto body = read_sync_body(frame);
  if (!body) {
    KLOG_WARN(kDataSyncTarget, "Unreadable sync frame body", {"peer", peer}, {"error", body.error()});
    return;
  }
  if (auto* offer = std::get_if<VersionsBody>(&*body)) {
    handle_version_offer(space, std::move(*offer));
  } else if (auto* delta = std::get_if<DeltaBody>(&*body)) {
    handle_remote_change(space, delta->doc, delta->blob, false);
  } else if (auto* snap = std::get_if<SnapshotBody>(&*body)) {
    handle_remote_change(space, snap->doc, snap->blob, true);
  } else if (auto* need = std::get_if<NeedSnapshotBody>(&*body)) {
    serve_snapshot_request(space, need->doc);
  } else if (auto* chunk = std::get_if<ChunkBody>(&*body)) {
    if (answer_member_) {
      handle_blob_chunk(space, peer, *chunk);
      return;
    }
    KLOG_WARN(kDataSyncTarget, "A blob chunk arrived on a 1:1 session, where bytes ride the media path",
              {"peer", peer});
  } else if (auto* request = std::get_if<NeedBlobBody>(&*body)) {
    handle_blob_request(space, request->hash, request->to);
  } else if (auto* refusal = std::get_if<BlobGoneBody>(&*body)) {
    handle_blob_refusal(space, peer, refusal->hash);
  }
}

std::expected<void, ProtocolError> DataSyncModule::tick() {
  data_sync_tick();
  for (const EndedFetch& ended : std::exchange(refused_fetches_, {})) end_blob_fetch(ended);
  expire_blob_fetches();
  return {};
}

protocol::ModuleRestore DataSyncModule::restore(persistence::DeleteBudget& share) {
  (void)share;
  PeerDataVersions before = versions_;
  auto rollback = [this, before] { versions_ = before; };
  const persistence::PersistContext p = views_.storage.persist_context();
  if (!enabled_ || !p.state_store) return {rollback, {}};
  // The peers' announced data versions, as their capability records hold them.
  auto listed = p.state_store->list_keys(persistence::kPeerCapabilitiesKeyType);
  if (!listed) return {rollback, {}};
  for (const auto& peer : *listed) {
    auto loaded = persistence::load_peer_capabilities(p, peer);
    if (const auto* caps = std::get_if<persistence::PeerCapabilities>(&loaded))
      if (versions_.note(peer, caps->data_versions)) reset_data_peers();
  }
  return {rollback, {}};
}

void DataSyncModule::peer_edge(protocol::PeerEdge edge, const std::string& peer) {
  if (!enabled_) return;
  switch (edge) {
    case protocol::PeerEdge::Confirmed:
    case protocol::PeerEdge::Discovered: {
      if (peer == views_.peer_facts.local_user_id()) return;
      // Every frame from a peer shows it again: its capability record is read
      // on a confirmation, and on discovery only while it is not a data peer.
      if (edge == protocol::PeerEdge::Confirmed || !versions_.announces(peer, 1)) refresh_peer(peer);
      // The peer's own space first, then the group spaces it shares.
      if (is_data_peer(peer) && throttle_peer(peer))
        offer_versions_to_peer(peer, edge == protocol::PeerEdge::Confirmed ? "session_confirmed" : "peer_rediscovered");
      if (edge == protocol::PeerEdge::Discovered) offer_rediscovered_member(peer);
      return;
    }
    case protocol::PeerEdge::Unblocked:
      // What was under way with the peer before the block is over; its next
      // capability announcement makes it a data peer again.
      end_peer_transfers(peer);
      return;
    case protocol::PeerEdge::Lost:
    case protocol::PeerEdge::Blocked: return;
  }
}

void DataSyncModule::started() {
  const data_store::DataContext d = data_context();
  auto spaces = layer_.list_spaces(d);
  if (!spaces) return;
  for (const auto& space : *spaces) {
    if (!views_.peer_facts.is_encryption_capable(space)) continue;
    refresh_peer(space);
    if (!is_data_peer(space) || !throttle_peer(space)) continue;
    offer_versions_to_peer(space, "start");
  }
}

void DataSyncModule::closing() {
  data_store::DataContext d = data_context();
  d.emit = nullptr;       // nobody is listening any more
  d.committed = nullptr;  // and nothing is sent
  d.offer = nullptr;
  d.peers_hold = nullptr;  // nothing more is learnt of the peers: keep what is stored
  (void)flush_all_in(d);  // each failure is logged
}

std::expected<void, ProtocolError> DataSyncModule::flush_all() { return flush_all_in(data_context()); }

std::expected<void, ProtocolError> DataSyncModule::flush_all_in(const data_store::DataContext& d) {
  return layer_.flush_all_docs(d, [this](const std::string& space) { return admit_write(space); });
}

// --- Peers.

bool DataSyncModule::is_data_peer(const std::string& peer) const {
  // Seam: data versions that group data attests join the announced ones
  // here once attested capabilities are kept.
  return enabled_ && versions_.announces(peer, 1) && !views_.peer_facts.is_blocked(peer);
}

void DataSyncModule::refresh_peer(const std::string& peer) {
  const persistence::PersistContext p = views_.storage.persist_context();
  if (!p.state_store) return;
  auto loaded = persistence::load_peer_capabilities(p, peer);
  if (const auto* caps = std::get_if<persistence::PeerCapabilities>(&loaded)) {
    if (versions_.note(peer, caps->data_versions)) reset_data_peers();
  } else if (std::holds_alternative<persistence::PeerCapabilitiesAbsent>(loaded)) {
    versions_.forget(peer);
  }
}

std::vector<std::string> DataSyncModule::space_peers(const std::string& space) {
  std::vector<std::string> peers;
  if (auto roster = group_space_roster(space)) {
    for (auto& member : *roster)
      if (member != views_.peer_facts.local_user_id()) peers.push_back(std::move(member));
  } else {
    peers.push_back(space);
  }
  return peers;
}

bool DataSyncModule::throttle_peer(const std::string& key) {
  const std::uint64_t now = env_->monotonic_ns();
  auto it = offer_stamps_.find(key);
  if (it != offer_stamps_.end()) {
    const std::uint64_t elapsed = now > it->second ? now - it->second : 0;
    if (elapsed < kOfferThrottleNs) return false;
  }
  offer_stamps_[key] = now;
  return true;
}

void DataSyncModule::reset_data_peers() {
  // The version-1 set overflowed: every data peer counts as gone. The sets
  // were emptied by their owner; the attested data versions and the
  // per-peer stamps go with them.
  views_.capabilities.attested_capabilities().clear_data();
  offer_stamps_.clear();
}

}  // namespace kestrane::data_sync
