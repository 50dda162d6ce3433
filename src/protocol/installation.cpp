/*
 * Holds what MLS initialisation installs and lets a failed attempt be undone. `establish` sets the
 * address and both stores and drops the old record key; `restore_record_key` and
 * `restore_scrub_secret` then read their secrets from the new secure store, so they have to come
 * after it. `save` taken beforehand and `put_back` on failure bracket those steps. Record readers
 * and writers get the current stores and key through the persist contexts.
 */
#include "protocol/installation.h"

#include <algorithm>

#include "base/log.h"
#include "crypto/secret_bytes.h"
#include "protocol_api/storage/record_key_load.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kInstallationStorageTarget = "kestrane::protocol::storage";
// Type and id together locate the stored secret: change either and `restore_scrub_secret` no
// longer finds the old entry and mints a new one.
constexpr const char* kScrubKeyType = "scrub_secret";
constexpr const char* kScrubKeyId = "current";

}  // namespace

Installation::Installation(base::Env& env, std::string configured_user_id)
    : env_(env), local_user_id_(std::move(configured_user_id)) {
  // Gives telemetry a usable secret before any store exists; `persistent_scrub_` stays false, so
  // `persistent_scrub_secret` returns none.
  env_.random_bytes(scrub_secret_);
}

persistence::PersistContext Installation::persist_context() const {
  persistence::PersistContext ctx;
  // A raw pointer: the context does not keep the store alive, so build one when needed rather than
  // holding on to it.
  ctx.state_store = state_store_.get();
  ctx.secure_store = nullptr;
  ctx.record_key = record_key_;
  ctx.env = &env_;
  return ctx;
}

persistence::PersistContext Installation::persist_context_with_secure_store() const {
  persistence::PersistContext ctx = persist_context();
  ctx.secure_store = mls_store_.get();
  return ctx;
}

void Installation::set_protocol_state_store(std::shared_ptr<ProtocolStateStorageProvider> store,
                                            std::optional<RecordKey> record_key) {
  state_store_ = std::move(store);
  record_key_ = record_key;
}

std::optional<std::array<std::uint8_t, 16>> Installation::persistent_scrub_secret() const {
  if (!persistent_scrub_) return std::nullopt;
  return scrub_secret_;
}

// Tells two empty cases apart from a poisoned lock: no holder at all, and a holder with no manager
// in it, both give the not-initialised error. The guard lives until the return, so the callback
// runs under the lock and must not keep the reference.
std::expected<void, ProtocolError> Installation::with_mls(const std::function<void(mls::MlsManager&)>& call) const {
  if (!has_mls()) return std::unexpected(ProtocolError::mls_not_initialized());
  auto guard = lock_mls();
  if (!guard) return std::unexpected(ProtocolError::internal("MLS lock poisoned"));
  mls::MlsManager* manager = (*guard)->get();
  if (!manager) return std::unexpected(ProtocolError::mls_not_initialized());
  call(*manager);
  return {};
}

void Installation::establish(const std::string& address, std::shared_ptr<MlsStorage> mls_store,
                             std::shared_ptr<ProtocolStateStorageProvider> state_store) {
  local_user_id_ = address;
  identity_established_ = true;
  mls_store_ = std::move(mls_store);
  state_store_ = std::move(state_store);
  // Wiped first, since resetting the optional does not clear its bytes. The old key must not go on
  // sealing records for the new stores.
  if (record_key_) crypto::secure_zero(*record_key_);
  record_key_.reset();
}

// Uses a key that is present, and mints one when it is absent or invalid. A failed read does
// neither: the stored key may still be good, and storing a new one would replace it.
void Installation::restore_record_key() {
  if (!mls_store_) return;
  auto loaded = load_protocol_state_record_key(*mls_store_);
  if (auto* present = std::get_if<RecordKeyPresent>(&loaded)) {
    KLOG_DEBUG(kInstallationStorageTarget, "Restored protocol state record key from secure storage");
    record_key_ = present->key;
    return;
  }
  if (auto* failed = std::get_if<RecordKeyFailed>(&loaded)) {
    KLOG_WARN(kInstallationStorageTarget,
              "Failed to load protocol state record key; sensitive protocol state will not be persisted this session",
              {"error", failed->error.display()});
    return;
  }
  if (auto* invalid = std::get_if<RecordKeyInvalid>(&loaded)) {
    KLOG_WARN(kInstallationStorageTarget,
              "Protocol state record key is not a key and cannot be recovered; regenerating. Every record sealed under "
              "the old key is unrecoverable and will be settled as failed on restore; this is not routine key "
              "generation",
              {"reason", invalid->reason});
  }
  RecordKey key{};
  env_.random_bytes(key);
  // Stored before it is taken into use, so that no record is sealed under a key the next run could
  // not load. When the write fails, `record_key_` stays as it was, which is empty after
  // `establish`.
  auto stored = mls_store_->store(kRecordKeyType, kRecordKeyId, key);
  if (!stored) {
    crypto::secure_zero(key);
    KLOG_WARN(kInstallationStorageTarget,
              "Failed to persist protocol state record key; sensitive protocol state will not be persisted this session",
              {"error", stored.error().display()});
    return;
  }
  KLOG_INFO(kInstallationStorageTarget, "Generated and persisted per-install protocol state record key");
  record_key_ = key;
  crypto::secure_zero(key);
}

void Installation::restore_scrub_secret() {
  // Once a persistent secret is in place, later calls change nothing.
  if (persistent_scrub_ || !mls_store_) return;
  auto loaded = mls_store_->load(kScrubKeyType, kScrubKeyId);
  if (!loaded) {
    KLOG_WARN(kInstallationStorageTarget, "Failed to load telemetry scrub secret; keeping random fallback",
              {"error", loaded.error().display()});
    return;
  }
  // The length check also keeps the copy below inside the 16-byte array: a stored value of 16
  // bytes is taken, one of 20 is logged and replaced.
  if (*loaded && (*loaded)->size() == scrub_secret_.size()) {
    KLOG_DEBUG(kInstallationStorageTarget, "Restored persistent telemetry scrub secret from storage");
    std::copy((*loaded)->begin(), (*loaded)->end(), scrub_secret_.begin());
    persistent_scrub_ = true;
    return;
  }
  if (*loaded) KLOG_WARN(kInstallationStorageTarget, "Persisted scrub secret had unexpected length; regenerating");
  std::array<std::uint8_t, 16> fresh{};
  env_.random_bytes(fresh);
  // Unlike the record key, the fresh secret takes over before the write is tried. If the write
  // fails it still serves this run, with `persistent_scrub_` left false.
  scrub_secret_ = fresh;
  auto stored = mls_store_->store(kScrubKeyType, kScrubKeyId, fresh);
  if (!stored) {
    KLOG_WARN(kInstallationStorageTarget, "Failed to persist telemetry scrub secret; using session-local secret",
              {"error", stored.error().display()});
    return;
  }
  KLOG_INFO(kInstallationStorageTarget, "Generated and persisted per-install telemetry scrub secret");
  persistent_scrub_ = true;
}

// The values follow the field order of `Saved`. The stores are shared, not duplicated, so the
// snapshot does not capture their contents.
Installation::Saved Installation::save() const {
  return Saved{local_user_id_, identity_established_, mls_store_,  state_store_,
               record_key_,    scrub_secret_,         persistent_scrub_};
}

// Restores the members only: a key or secret already written to a store during the attempt remains
// there. The snapshot is copied from, not moved.
void Installation::put_back(const Saved& saved) {
  local_user_id_ = saved.local_user_id;
  identity_established_ = saved.identity_established;
  mls_store_ = saved.mls_store;
  state_store_ = saved.state_store;
  if (record_key_) crypto::secure_zero(*record_key_);
  record_key_ = saved.record_key;
  scrub_secret_ = saved.scrub_secret;
  persistent_scrub_ = saved.persistent_scrub;
}

}  // namespace kestrane::protocol
