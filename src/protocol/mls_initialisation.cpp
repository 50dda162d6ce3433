// MLS initialisation: the identity, the MLS manager over the secure store,
// the two stores bound to the core, and the per-install secrets restored.

#include "base/log.h"
#include "mls/mls_manager.h"
#include "protocol/protocol_core.h"
#include "persistence/legacy_adoption.h"
#include "protocol/state_restore.h"
#include "protocol_api/event/service_events.h"

namespace kestrane::protocol {
namespace {

ProtocolError mls_failure(const mls::MlsError& e) { return ProtocolError(e); }

}  // namespace

std::expected<void, ProtocolError> ProtocolCore::initialize_mls(
    std::shared_ptr<MlsStorage> mls_store, std::shared_ptr<ProtocolStateStorageProvider> state_store) {
  if (parts_.installation.has_mls()) return {};
  // Identity and manager first: a failure here leaves the core untouched.
  std::unique_ptr<mls::MlsManager> manager;
  try {
    auto created = mls::MlsManager::create(mls_store, *parts_.env);
    if (!created) return std::unexpected(mls_failure(created.error()));
    manager = std::move(*created);
  } catch (const std::exception& e) {
    return std::unexpected(ProtocolError::internal(std::string("MLS initialisation failed: ") + e.what()));
  }
  manager->set_commit_enforcement(parts_.config.group.mls_manager_flag);
  const std::string address = manager->user_id();

  // What a failed restore puts back.
  const Installation::Saved previous_installation = parts_.installation.save();
  // The tables the restore fills.
  const delivery::Outbox previous_outbox = parts_.send_road.outbox();
  const delivery::PendingSessionQueue::Lists previous_pending_sessions = parts_.send_road.pending_sessions().lists();
  const DecryptionQueue previous_pending_decrypt = parts_.inbound.pending_decrypt_queue();
  const MediaDescriptorTable previous_media_descriptors = parts_.media.table();
  const peers::PeerDirectory previous_peers = parts_.peers;
  const core::MessageFactory previous_messages = parts_.messages;
  // What the sessions module's and the modules' restores hand back, run the last first.
  std::vector<std::function<void()>> module_rollbacks;
  auto rollback = [&] {
    for (auto it = module_rollbacks.rbegin(); it != module_rollbacks.rend(); ++it) (*it)();
    parts_.installation.put_back(previous_installation);
    parts_.send_road.outbox() = previous_outbox;
    parts_.send_road.pending_sessions().assign(previous_pending_sessions);
    parts_.inbound.pending_decrypt_queue() = previous_pending_decrypt;
    parts_.media.table() = previous_media_descriptors;
    parts_.peers = previous_peers;
    parts_.messages = previous_messages;
    parts_.handover->detach();
  };

  try {
    parts_.installation.establish(address, std::move(mls_store), std::move(state_store));
    parts_.messages.set_local_user_id(address);
    parts_.peers.set_local_user_id(address);
    parts_.installation.restore_record_key();
    parts_.installation.restore_scrub_secret();
    // Records of the layout before the storage split, once sealable and before the restore reads them.
    {
      persistence::PersistContext adoption = parts_.installation.persist_context_with_secure_store();
      for (ProtocolEvent& e : persistence::adopt_legacy_protocol_state(adoption).events) parts_.events.emit_or_defer(std::move(e));
    }
    LaunchDeletePools pools;
    if (auto restored = restore_protocol_state(pools, *manager, module_rollbacks); !restored) {
      rollback();
      return std::unexpected(std::move(restored.error()));
    }
    // The modules restore after the core's families, before the MLS manager
    // is installed.
    if (auto restored = restore_modules(pools.modules, module_rollbacks); !restored) {
      rollback();
      return std::unexpected(std::move(restored.error()));
    }
  } catch (const std::exception& e) {
    rollback();
    return std::unexpected(ProtocolError::internal(std::string("MLS initialisation failed: ") + e.what()));
  } catch (...) {
    rollback();
    return std::unexpected(ProtocolError::internal("MLS initialisation failed: a storage provider threw"));
  }

  parts_.installation.install_mls(std::make_shared<MlsLock>(std::move(manager)));
  parts_.telemetry.attach_store();
  parts_.telemetry.record_initialized();
  parts_.events.emit(event::IdentityReady{address});
  KLOG_INFO(kProtocolTarget, "MLS encryption initialized with split secure and protocol-state storage",
            {"profile", "\"" + parts_.config.user_id + "\""});
  return {};
}

}  // namespace kestrane::protocol
