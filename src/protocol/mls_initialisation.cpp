// MLS initialisation: the identity, the MLS manager over the secure store,
// the two stores bound to the core, and the per-install secrets restored.

#include "base/log.h"
#include "crypto/secret_bytes.h"
#include "mls/mls_manager.h"
#include "protocol/protocol_core.h"
#include "persistence/legacy_adoption.h"
#include "protocol/state_restore.h"
#include "protocol_api/event/service_events.h"
#include "protocol_api/storage/record_key_load.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kStorageTarget = "kestrane::protocol::storage";
constexpr const char* kScrubKeyType = "scrub_secret";
constexpr const char* kScrubKeyId = "current";

ProtocolError mls_failure(const mls::MlsError& e) { return ProtocolError(e); }

}  // namespace

void ProtocolCore::restore_record_key() {
  if (!mls_store_) return;
  auto loaded = load_protocol_state_record_key(*mls_store_);
  if (auto* present = std::get_if<RecordKeyPresent>(&loaded)) {
    KLOG_DEBUG(kStorageTarget, "Restored protocol state record key from secure storage");
    protocol_state_record_key_ = present->key;
    return;
  }
  if (auto* failed = std::get_if<RecordKeyFailed>(&loaded)) {
    KLOG_WARN(kStorageTarget,
              "Failed to load protocol state record key; sensitive protocol state will not be persisted this session",
              {"error", failed->error.display()});
    return;
  }
  if (auto* invalid = std::get_if<RecordKeyInvalid>(&loaded)) {
    KLOG_WARN(kStorageTarget,
              "Protocol state record key is not a key and cannot be recovered; regenerating. Every record sealed under "
              "the old key is unrecoverable and will be settled as failed on restore; this is not routine key "
              "generation",
              {"reason", invalid->reason});
  }
  RecordKey key{};
  env_->random_bytes(key);
  auto stored = mls_store_->store(kRecordKeyType, kRecordKeyId, key);
  if (!stored) {
    crypto::secure_zero(key);
    KLOG_WARN(kStorageTarget,
              "Failed to persist protocol state record key; sensitive protocol state will not be persisted this session",
              {"error", stored.error().display()});
    return;
  }
  KLOG_INFO(kStorageTarget, "Generated and persisted per-install protocol state record key");
  protocol_state_record_key_ = key;
  crypto::secure_zero(key);
}

void ProtocolCore::restore_scrub_secret() {
  if (persistent_scrub_ || !mls_store_) return;
  auto loaded = mls_store_->load(kScrubKeyType, kScrubKeyId);
  if (!loaded) {
    KLOG_WARN(kStorageTarget, "Failed to load telemetry scrub secret; keeping random fallback",
              {"error", loaded.error().display()});
    return;
  }
  if (*loaded && (*loaded)->size() == scrub_secret_.size()) {
    KLOG_DEBUG(kStorageTarget, "Restored persistent telemetry scrub secret from storage");
    std::copy((*loaded)->begin(), (*loaded)->end(), scrub_secret_.begin());
    persistent_scrub_ = true;
    return;
  }
  if (*loaded) KLOG_WARN(kStorageTarget, "Persisted scrub secret had unexpected length; regenerating");
  std::array<std::uint8_t, 16> fresh{};
  env_->random_bytes(fresh);
  scrub_secret_ = fresh;
  auto stored = mls_store_->store(kScrubKeyType, kScrubKeyId, fresh);
  if (!stored) {
    KLOG_WARN(kStorageTarget, "Failed to persist telemetry scrub secret; using session-local secret",
              {"error", stored.error().display()});
    return;
  }
  KLOG_INFO(kStorageTarget, "Generated and persisted per-install telemetry scrub secret");
  persistent_scrub_ = true;
}

void ProtocolCore::record_mls_telemetry(MlsTelemetryRecord record) {
  std::shared_ptr<TelemetryRecorder> recorder = telemetry_recorder_;
  if (!recorder || !recorder->mls_records || !recorder->sink || !recorder->enabled || !recorder->enabled->load()) return;
  dispatch_to_telemetry_sink(*recorder->sink, TelemetryRecord{std::move(record)});
}

void ProtocolCore::record_initialized_telemetry() {
  MlsTelemetryRecord record;
  record.kind = MlsRecordKind::Initialized;
  record.context = MlsContext::Initialize;
  record.ts_ms = env_->wall_clock_ms();
  record_mls_telemetry(std::move(record));
}

std::expected<void, ProtocolError> ProtocolCore::initialize_mls(
    std::shared_ptr<MlsStorage> mls_store, std::shared_ptr<ProtocolStateStorageProvider> state_store) {
  if (mls_) return {};
  // Identity and manager first: a failure here leaves the core untouched.
  std::unique_ptr<mls::MlsManager> manager;
  try {
    auto created = mls::MlsManager::create(mls_store, *env_);
    if (!created) return std::unexpected(mls_failure(created.error()));
    manager = std::move(*created);
  } catch (const std::exception& e) {
    return std::unexpected(ProtocolError::internal(std::string("MLS initialisation failed: ") + e.what()));
  }
  manager->set_commit_enforcement(config_.group.mls_manager_flag);
  const std::string address = manager->user_id();

  // What a failed restore puts back.
  const std::string previous_user_id = local_user_id_;
  const bool previous_established = identity_established_;
  auto previous_mls_store = mls_store_;
  auto previous_state_store = protocol_state_store_;
  const std::optional<RecordKey> previous_record_key = protocol_state_record_key_;
  const auto previous_scrub = scrub_secret_;
  const bool previous_persistent_scrub = persistent_scrub_;
  // The tables the restore fills.
  const delivery::Outbox previous_outbox = send_road_.outbox();
  const delivery::PendingSessionQueue::Lists previous_pending_sessions = send_road_.pending_sessions().lists();
  const DecryptionQueue previous_pending_decrypt = pending_decrypt_queue_;
  const auto previous_media_descriptors = media_descriptors_;
  const peers::PeerDirectory previous_peers = peers_;
  const core::MessageFactory previous_messages = messages_;
  // What the sessions module's and the modules' restores hand back, run the last first.
  std::vector<std::function<void()>> module_rollbacks;
  auto rollback = [&] {
    for (auto it = module_rollbacks.rbegin(); it != module_rollbacks.rend(); ++it) (*it)();
    local_user_id_ = previous_user_id;
    identity_established_ = previous_established;
    mls_store_ = previous_mls_store;
    protocol_state_store_ = previous_state_store;
    if (protocol_state_record_key_) crypto::secure_zero(*protocol_state_record_key_);
    protocol_state_record_key_ = previous_record_key;
    scrub_secret_ = previous_scrub;
    persistent_scrub_ = previous_persistent_scrub;
    send_road_.outbox() = previous_outbox;
    send_road_.pending_sessions().assign(previous_pending_sessions);
    pending_decrypt_queue_ = previous_pending_decrypt;
    media_descriptors_ = previous_media_descriptors;
    peers_ = previous_peers;
    messages_ = previous_messages;
    handover_->detach();
  };

  try {
    local_user_id_ = address;
    messages_.set_local_user_id(address);
    peers_.set_local_user_id(address);
    identity_established_ = true;
    mls_store_ = std::move(mls_store);
    protocol_state_store_ = std::move(state_store);
    if (protocol_state_record_key_) crypto::secure_zero(*protocol_state_record_key_);
    protocol_state_record_key_.reset();
    restore_record_key();
    restore_scrub_secret();
    // Records of the layout before the storage split, once sealable and before the restore reads them.
    {
      persistence::PersistContext adoption = persist_context();
      adoption.secure_store = mls_store_.get();
      for (ProtocolEvent& e : persistence::adopt_legacy_protocol_state(adoption).events) events_.emit_or_defer(std::move(e));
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

  mls_ = std::make_shared<MlsLock>(std::move(manager));
  attach_telemetry_store();
  record_initialized_telemetry();
  events_.emit(event::IdentityReady{address});
  KLOG_INFO(kProtocolTarget, "MLS encryption initialized with split secure and protocol-state storage",
            {"profile", "\"" + config_.user_id + "\""});
  return {};
}

}  // namespace kestrane::protocol
