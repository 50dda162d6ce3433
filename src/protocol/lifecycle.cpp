#include <utility>

#include "base/log.h"
#include "protocol/media_descriptors.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {

std::expected<void, ProtocolError> ProtocolCore::start() {
  {
    auto g = lock_shared_state();
    if (!g) return std::unexpected(std::move(g.error()));
    if ((*g)->run_state != RunState::Stopped) return std::unexpected(ProtocolError::already_started());
  }
  if (auto r = transports_.start_all(); !r) return r;

  transports_.apply_nostr_transport_flag(config_.nostr_transport_flag);
  if (NostrTransportControl* nostr = transports_.nostr_transport()) {
    nostr->set_cold_contact_enabled(config_.nostr_cold_contact_enabled);
    nostr->set_username_discovery_enabled(config_.nostr_username_discovery_enabled);
  }
  transports_.set_event_sink(events_.sink());
  if (BleTransportControl* ble = transports_.ble_transport()) ble->set_eviction_listener(events_.ble_eviction_listener());

  // Takes the hooks back out and leaves the core Stopped, so that a failed
  // start can simply be called again.
  auto roll_back = [this] {
    transports_.set_event_sink(nullptr);
    if (BleTransportControl* ble = transports_.ble_transport()) ble->set_eviction_listener(nullptr);
    auto g = shared_->lock_or_recover();
    g->run_state = RunState::Stopped;
  };

  {
    auto g = lock_shared_state();
    if (!g) {
      roll_back();
      return std::unexpected(std::move(g.error()));
    }
    (*g)->run_state = RunState::Running;
  }
  events_.release_deferred();
  flush_confirmed_session_queues();
  fan_out_started();
  if (Sealer* sessions = sealer()) {
    if (auto r = sessions->start_sessions(); !r) {
      roll_back();
      return r;
    }
  }
  carrier_status_changed();
  report_interrupted_media_transfers();
  return {};
}

void ProtocolCore::flush_confirmed_session_queues() {
  std::vector<std::string> peers;
  for (const auto& [peer, queued] : send_road_.pending_sessions().lists()) peers.push_back(peer);
  for (const std::string& peer : peers) {
    Sealer* sessions = sealer();
    if (!sessions) return;
    auto confirmed = sessions->clear_stale_session_state(peer);
    if (!confirmed) {
      KLOG_WARN(kProtocolTarget, "Failed to read session confirmation state while restoring pending messages",
                {"recipient", peer}, {"error", confirmed.error().display()});
      continue;
    }
    if (!*confirmed) continue;
    flush_pending_messages(peer);
  }
}

void ProtocolCore::report_interrupted_media_transfers() {
  std::vector<MediaTransferDescriptor> user_media;
  std::vector<std::string> document_layer;
  const ChunkMessageOwner* owner = modules_.chunk_message_owner();
  for (const auto& [file_id, d] : media_descriptors_) {
    // A transfer still running in this process was not interrupted.
    if (owner && owner->transfer_live(file_id)) continue;
    if (d.data_purpose)
      document_layer.push_back(file_id);
    else
      user_media.push_back(d);
  }
  for (const std::string& file_id : document_layer) {
    KLOG_DEBUG(kProtocolTarget, "Dropping an interrupted document-layer transfer; the asking side will retry",
               {"file_id", file_id});
    clear_media_descriptor(media_descriptors_, persist_context(), file_id);
  }
  for (MediaTransferDescriptor& d : user_media)
    events_.emit(event::MediaResendRequired{std::move(d.file_id), std::move(d.recipient), std::move(d.file_name),
                                          d.file_size, std::move(d.app_id)});
}

std::expected<void, ProtocolError> ProtocolCore::pause() {
  messages_.persist_lamport();
  auto g = lock_shared_state();
  if (!g) return std::unexpected(std::move(g.error()));
  if ((*g)->run_state != RunState::Running) return std::unexpected(ProtocolError::not_started());
  (*g)->run_state = RunState::Paused;
  return {};
}

std::expected<void, ProtocolError> ProtocolCore::resume() {
  {
    auto g = lock_shared_state();
    if (!g) return std::unexpected(std::move(g.error()));
    if ((*g)->run_state != RunState::Paused)
      return std::unexpected(ProtocolError::invalid_config("Protocol is not paused"));
    (*g)->run_state = RunState::Running;
  }
  events_.release_deferred();
  return {};
}

std::expected<void, ProtocolError> ProtocolCore::stop() {
  auto state = run_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == RunState::Stopped) return {};

  messages_.persist_lamport();
  if (dedup_changes_ != 0 && persist_dedup_seen_set()) {
    dedup_changes_ = 0;
    dedup_persisted_at_ns_ = env_->monotonic_ns();
  }
  transports_.set_event_sink(nullptr);
  if (BleTransportControl* ble = transports_.ble_transport()) ble->set_eviction_listener(nullptr);
  if (auto r = transports_.stop_all(); !r) return r;

  auto g = lock_shared_state();
  if (!g) return std::unexpected(std::move(g.error()));
  (*g)->run_state = RunState::Stopped;
  return {};
}

}  // namespace kestrane::protocol
