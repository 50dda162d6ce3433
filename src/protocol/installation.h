#pragma once

// What MLS initialisation installs and the other owners read: the local
// user id (the configured one until the identity is established, its
// address after), the secure store, the protocol-state store and its record
// key, the install's scrub secret and the holder of the MLS manager.
//
// One per core. Everything but the MLS holder is read and written under the
// handle's inner lock; the holder has a lock of its own (mls_lock.h), since
// the shared state's readers reach it from outside that lock.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/env.h"
#include "persistence/persist_context.h"
#include "protocol/mls_lock.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/mls_storage.h"
#include "protocol_api/ports/protocol_state_store.h"
#include "protocol_api/storage/sealed_record.h"

namespace kestrane::protocol {

class Installation {
 public:
  // The scrub secret starts random, for this run only.
  Installation(base::Env& env, std::string configured_user_id);
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& local_user_id() const { return local_user_id_; }
  // MLS initialisation loaded or minted the identity, whose address is the local user id.
  bool identity_established() const { return identity_established_; }

  // What the record writers and readers need: the protocol-state store, the
  // record key and the Env; the second form names the secure store too.
  persistence::PersistContext persist_context() const;
  persistence::PersistContext persist_context_with_secure_store() const;
  const std::optional<RecordKey>& record_key() const { return record_key_; }
  const std::shared_ptr<ProtocolStateStorageProvider>& protocol_state_store() const { return state_store_; }
  // The protocol-state store MLS initialisation installed, or null.
  ProtocolStateStorageProvider* state_store() const { return state_store_.get(); }
  const std::shared_ptr<MlsStorage>& mls_store() const { return mls_store_; }
  // The store protocol state is kept in (tests set one without MLS).
  void set_protocol_state_store(std::shared_ptr<ProtocolStateStorageProvider> store,
                                std::optional<RecordKey> record_key);

  // The scrub secret telemetry identifiers derive from, and the same only
  // while it is the persistent per-install one.
  const std::array<std::uint8_t, 16>& scrub_secret() const { return scrub_secret_; }
  std::optional<std::array<std::uint8_t, 16>> persistent_scrub_secret() const;

  // --- The MLS manager's holder.
  bool has_mls() const { return mls_ != nullptr; }
  std::expected<MlsLock::ReadGuard, ProtocolError> lock_mls() const { return read_mls(mls_.get()); }
  void install_mls(std::shared_ptr<MlsLock> mls) { mls_ = std::move(mls); }
  // A share of the holder, for callers that lock it themselves.
  std::shared_ptr<MlsLock> mls_handle() const { return mls_; }
  // Runs the call with the manager under its read lock: "MLS encryption not
  // initialized" without one, "MLS lock poisoned" on a poisoned lock.
  std::expected<void, ProtocolError> with_mls(const std::function<void(mls::MlsManager&)>& call) const;

  // --- MLS initialisation's steps.
  // The identity's address and the two stores; the record key is dropped
  // until `restore_record_key` reads or mints it.
  void establish(const std::string& address, std::shared_ptr<MlsStorage> mls_store,
                 std::shared_ptr<ProtocolStateStorageProvider> state_store);
  // Reads the record key from the secure store, or mints and stores a new
  // one; a store failure leaves sealed protocol state unwritten this run.
  void restore_record_key();
  // Takes the persistent scrub secret from the secure store, or makes and
  // stores one; on failure the run's random secret stays.
  void restore_scrub_secret();

  // What a failed initialisation puts back.
  struct Saved {
    std::string local_user_id;
    bool identity_established = false;
    std::shared_ptr<MlsStorage> mls_store;
    std::shared_ptr<ProtocolStateStorageProvider> state_store;
    std::optional<RecordKey> record_key;
    std::array<std::uint8_t, 16> scrub_secret{};
    bool persistent_scrub = false;
  };
  Saved save() const;
  void put_back(const Saved& saved);

 private:
  base::Env& env_;
  std::string local_user_id_;
  bool identity_established_ = false;
  std::shared_ptr<MlsStorage> mls_store_;
  std::shared_ptr<ProtocolStateStorageProvider> state_store_;
  std::optional<RecordKey> record_key_;
  std::array<std::uint8_t, 16> scrub_secret_{};
  bool persistent_scrub_ = false;
  std::shared_ptr<MlsLock> mls_;
};

}  // namespace kestrane::protocol
