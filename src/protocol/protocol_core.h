#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "protocol/core_owners.h"
#include "protocol/core_parts.h"
#include "protocol_api/config/protocol_config.h"
#include "protocol_api/error/protocol_error.h"
#include "protocol_api/module.h"
#include "protocol_api/ports/component_factory.h"
#include "protocol_api/ports/mls_storage.h"
#include "protocol_api/ports/protocol_state_store.h"

namespace kestrane::mls {
class MlsManager;
}  // namespace kestrane::mls

namespace kestrane::protocol {

inline constexpr const char* kProtocolTarget = "kestrane::protocol";

struct LaunchDeletePools;

// The protocol object inside the exported handle: it holds one set of the
// owners (core_parts.h) with the modules registered in them, and keeps the
// lifecycle, the tick, the receive loop and MLS initialisation with its
// restore order. The handle's
// inner lock serialises every call into it; only the shared state and the
// MLS manager's holder are also reached from outside that lock and have
// locks of their own.
class ProtocolCore {
 public:
  // Validates the record, builds every owner from it and registers the
  // modules: the core's own routes first, then `modules` in the order given
  // (module_registry.h). A marker or content type claimed twice fails it.
  static std::expected<std::unique_ptr<ProtocolCore>, ProtocolError> create(
      ProtocolConfig config, std::shared_ptr<base::Env> env, ComponentFactory& factory,
      std::vector<std::shared_ptr<Module>> modules = {});
  // The same, with the modules made over the views of the new core's
  // context once its owners exist.
  static std::expected<std::unique_ptr<ProtocolCore>, ProtocolError> create(ProtocolConfig config,
                                                                           std::shared_ptr<base::Env> env,
                                                                           ComponentFactory& factory,
                                                                           const ModuleMaker& make);
  // The clock and a changed seen set are written once more, and every module
  // closes; a store that fails or throws here is only logged.
  ~ProtocolCore();
  ProtocolCore(const ProtocolCore&) = delete;
  ProtocolCore& operator=(const ProtocolCore&) = delete;

  // The owners, for the composer and the C layer.
  const CoreOwners& owners() const { return parts_.owners; }

  // Loads or mints the identity, builds the MLS manager over the secure
  // store, binds both stores and restores the per-install secrets and every
  // durable family (state_restore.cpp, then each module's restore); the
  // manager is installed only when all of it succeeded, and any failure (an
  // exception from a host provider included) puts the core back as it was.
  // A second call after a successful one changes nothing.
  std::expected<void, ProtocolError> initialize_mls(std::shared_ptr<MlsStorage> mls_store,
                                                    std::shared_ptr<ProtocolStateStorageProvider> state_store);

  // Lifecycle.
  std::expected<void, ProtocolError> start();
  std::expected<void, ProtocolError> pause();
  std::expected<void, ProtocolError> resume();
  std::expected<void, ProtocolError> stop();
  // The run state, or the lock error.
  std::expected<RunState, ProtocolError> run_state();
  // Every module writes what it holds in memory (its closing call), then
  // the MLS manager; before the stores close and when the core goes away.
  // Never fails.
  void close_modules();

  // The periodic work of one call of process: the mesh carrier's forwarding,
  // the send road's steps, the expiry of held decryptions, the seen set's
  // write, the maintenance pass, the carrier's role, telemetry, then each
  // module's tick in registration order (process_tick.cpp).
  std::expected<void, ProtocolError> process_tick();
  // The maintenance pass alone: expired ids, retries and known peers, the
  // queue waiting for sessions, the outbox lifetime sweep.
  void run_maintenance_pass();

  // The next message for the local user; what else arrived is consumed on
  // the way (receive_message.cpp).
  std::optional<core::Message> receive_message();
  // The same for a caller that keeps only the event a message raises: the
  // message's content moves into it. False when nothing was received.
  bool receive_into_event();
  // The host-named senders of the frames received since the last call that
  // decoded and passed admission; the set is emptied. Only those are noted
  // as neighbours, so a stranger's junk costs no peer entry or key package.
  std::set<std::string> take_admitted_link_peers() { return std::exchange(admitted_link_peers_, {}); }

 private:
  ProtocolCore(ProtocolConfig config, std::shared_ptr<base::Env> env, ComponentFactory& factory);
  // `keep`: the returned message still holds what its event carries.
  std::optional<core::Message> receive_next_message(bool keep);

  // Each module's tick in registration order; the first failure, after all ran.
  std::expected<void, ProtocolError> tick_modules();
  // Each module's restore in registration order; the rollbacks of those
  // that ran are appended, a failure stops the walk.
  std::expected<void, ProtocolError> restore_modules(std::uint64_t& pool, std::vector<std::function<void()>>& rollbacks);
  // Every durable family back into its owner, in a fixed order (state_restore.cpp).
  // The sealer's rollback is appended to `rollbacks`.
  std::expected<void, ProtocolError> restore_protocol_state(LaunchDeletePools& pools, mls::MlsManager& manager,
                                                            std::vector<std::function<void()>>& rollbacks);
  // Start steps.
  void flush_confirmed_session_queues();
  void report_interrupted_media_transfers();

  CoreParts parts_;
  std::set<std::string> admitted_link_peers_;
};

}  // namespace kestrane::protocol
