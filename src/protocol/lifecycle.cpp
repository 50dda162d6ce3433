#include <utility>

#include "base/log.h"
#include "mls/mls_manager.h"
#include "protocol_api/sealer.h"
#include "protocol/media_descriptors.h"
#include "protocol_api/event/file_events.h"
#include "protocol_api/ports/chunk_message_owner.h"
#include "protocol/protocol_core.h"

namespace kestrane::protocol {

std::expected<void, ProtocolError> ProtocolCore::start() {
  {
    // The block ends the lock before the transports start; the state is locked again further down
    // and in `roll_back`.
    auto g = parts_.shared->lock();
    if (!g) return std::unexpected(std::move(g.error()));
    if ((*g)->run_state != RunState::Stopped) return std::unexpected(ProtocolError::already_started());
  }
  // No hook is in place yet, so a failure here can return without `roll_back`.
  if (auto r = parts_.transports.start_all(); !r) return r;

  parts_.transports.apply_nostr_transport_flag(parts_.config.nostr_transport_flag);
  if (NostrTransportControl* nostr = parts_.transports.nostr_transport()) {
    nostr->set_cold_contact_enabled(parts_.config.nostr_cold_contact_enabled);
    nostr->set_username_discovery_enabled(parts_.config.nostr_username_discovery_enabled);
  }
  parts_.transports.set_event_sink(parts_.events.sink());
  if (BleTransportControl* ble = parts_.transports.ble_transport()) ble->set_eviction_listener(parts_.events.ble_eviction_listener());

  // Takes the hooks back out and leaves the core Stopped, so that a failed
  // start can simply be called again.
  auto roll_back = [this] {
    parts_.transports.set_event_sink(nullptr);
    if (BleTransportControl* ble = parts_.transports.ble_transport()) ble->set_eviction_listener(nullptr);
    // Recovers the lock instead of failing, because `roll_back` also runs when `lock` has just
    // returned an error.
    auto g = parts_.shared->lock_or_recover();
    g->run_state = RunState::Stopped;
  };

  {
    auto g = parts_.shared->lock();
    if (!g) {
      roll_back();
      return std::unexpected(std::move(g.error()));
    }
    (*g)->run_state = RunState::Running;
  }
  // The state is already Running and its lock released when the deferred events go out.
  parts_.events.release_deferred();
  flush_confirmed_session_queues();
  for (const auto& module : parts_.modules.modules()) module->started();
  // Without a sealer there are no sessions to start, and the start goes on.
  if (Sealer* sessions = parts_.modules.sealer()) {
    if (auto r = sessions->start_sessions(); !r) {
      roll_back();
      return r;
    }
  }
  parts_.send_road.flush_on_carrier_edge();
  report_interrupted_media_transfers();
  return {};
}

void ProtocolCore::flush_confirmed_session_queues() {
  std::vector<std::string> peers;
  // Names are copied out first, since flushing a peer may change the lists being walked.
  for (const auto& [peer, queued] : parts_.send_road.pending_sessions().lists()) peers.push_back(peer);
  for (const std::string& peer : peers) {
    Sealer* sessions = parts_.modules.sealer();
    if (!sessions) return;
    // Three outcomes for each peer: a read error is logged and its queue left waiting, an
    // unconfirmed session is left waiting too, and a confirmed one is flushed. One peer's error
    // does not stop the rest.
    auto confirmed = sessions->clear_stale_session_state(peer);
    if (!confirmed) {
      KLOG_WARN(kProtocolTarget, "Failed to read session confirmation state while restoring pending messages",
                {"recipient", peer}, {"error", confirmed.error().display()});
      continue;
    }
    if (!*confirmed) continue;
    parts_.send_road.flush_pending_messages(peer);
  }
}

// Sorts the table first and acts afterwards, because `clear` would alter it during the walk. With
// a live transfer A, a data-purpose transfer B and a plain one C, A is skipped, B is dropped
// without an event to the host, and C is reported.
void ProtocolCore::report_interrupted_media_transfers() {
  std::vector<MediaTransferDescriptor> user_media;
  std::vector<std::string> document_layer;
  const ChunkMessageOwner* owner = parts_.modules.chunk_message_owner();
  for (const auto& [file_id, d] : parts_.media.table()) {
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
    parts_.media.clear(file_id);
  }
  for (MediaTransferDescriptor& d : user_media) {
    // The file id the host was handed ends with an outcome, once: a
    // restored transfer is not resumed, only offered for sending again. The
    // outcome is kept for the host before the descriptor says it was told.
    if (!d.interruption_reported) {
      // The ids are copied here because the resend event below still needs them and moves them out
      // last. A descriptor already marked on an earlier start gets only the resend event.
      parts_.events.emit(event::MediaSendFailed{d.file_id, d.recipient, std::string(kMediaInterruptedReason)});
      parts_.media.interruption_reported(d.file_id);
    }
    parts_.events.emit(event::MediaResendRequired{std::move(d.file_id), std::move(d.recipient), std::move(d.file_name),
                                          d.file_size, std::move(d.app_id)});
  }
}

std::expected<void, ProtocolError> ProtocolCore::pause() {
  // Runs before the state check, so it happens even when the pause is then refused. Pausing
  // changes nothing but the run state: the transports and hooks stay as they are.
  parts_.messages.persist_lamport();
  auto g = parts_.shared->lock();
  if (!g) return std::unexpected(std::move(g.error()));
  if ((*g)->run_state != RunState::Running) return std::unexpected(ProtocolError::not_started());
  (*g)->run_state = RunState::Paused;
  return {};
}

std::expected<void, ProtocolError> ProtocolCore::resume() {
  {
    auto g = parts_.shared->lock();
    if (!g) return std::unexpected(std::move(g.error()));
    if ((*g)->run_state != RunState::Paused)
      return std::unexpected(ProtocolError::invalid_config("Protocol is not paused"));
    (*g)->run_state = RunState::Running;
  }
  // Called after the block has released the state lock, in the same order as in `start`.
  parts_.events.release_deferred();
  return {};
}

std::expected<void, ProtocolError> ProtocolCore::stop() {
  auto state = run_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state == RunState::Stopped) return {};

  parts_.messages.persist_lamport();
  // What the stored set holds is known as seen across a restart: the ledger's
  // marks of it go (a short run never reaches the tick's write).
  if (parts_.seen.persist_if_changed(parts_.installation.persist_context())) parts_.handover->seen_set_written();
  parts_.transports.set_event_sink(nullptr);
  if (BleTransportControl* ble = parts_.transports.ble_transport()) ble->set_eviction_listener(nullptr);
  if (auto r = parts_.transports.stop_all(); !r) return r;

  auto g = parts_.shared->lock();
  if (!g) return std::unexpected(std::move(g.error()));
  (*g)->run_state = RunState::Stopped;
  return {};
}

void ProtocolCore::close_modules() {
  // Modules close before the write-back below, so group changes made while they close are still
  // covered by it. The result there is dropped, as a core without MLS has nothing to write.
  for (const auto& module : parts_.modules.modules()) module->closing();
  // The chunk keys MLS consumed and has not written yet.
  (void)parts_.installation.with_mls([](mls::MlsManager& mls) { mls.write_back_kept_groups(); });
}

}  // namespace kestrane::protocol
