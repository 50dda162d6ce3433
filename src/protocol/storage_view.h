#pragma once

// What a module reads of the installation: the protocol-state store and
// record key, the secure store, the MLS manager under its lock, whether the
// identity is up, and the per-run scrub secret. Over the installation,
// which outlives the view. Runs under the handle's inner lock.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>

#include "persistence/persist_context.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/ports/mls_storage.h"

namespace kestrane::mls {
class MlsManager;
}  // namespace kestrane::mls

namespace kestrane::protocol {

class Installation;

class StorageView {
 public:
  explicit StorageView(const Installation& installation) : installation_(installation) {}
  StorageView(const StorageView&) = delete;
  StorageView& operator=(const StorageView&) = delete;

  // The protocol-state store and record key MLS initialisation installed
  // (none before), with the Env.
  persistence::PersistContext persist_context() const;
  // The secure store MLS initialisation installed (the per-install secrets
  // live there), or null before it.
  MlsStorage* secure_store() const;
  // Runs the call with the MLS manager under its read lock: "MLS encryption
  // not initialized" without one, "MLS lock poisoned" on a poisoned lock.
  std::expected<void, ProtocolError> with_mls(const std::function<void(mls::MlsManager&)>& call) const;
  // MLS initialisation has installed the manager.
  bool mls_ready() const;
  // MLS initialisation loaded or minted the identity, whose address is the local user id.
  bool identity_established() const;
  // The install's per-run scrub secret, which telemetry identifiers derive from.
  const std::array<std::uint8_t, 16>& scrub_secret() const;

 private:
  const Installation& installation_;
};

}  // namespace kestrane::protocol
