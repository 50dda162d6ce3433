/*
 * Runs the periodic work of the protocol core and walks its modules to tick or restore them. A
 * tick reads the run state under the shared lock, lets the lock go, then takes its steps in a
 * fixed order. The two walks treat errors differently: ticking goes on past a failure, while
 * restoring stops at the first one and leaves the gathered rollbacks to the caller.
 */
#include "base/log.h"
#include "protocol/protocol_core.h"
#include "protocol_api/ports/mesh_carrier.h"

namespace kestrane::protocol {
namespace {

constexpr const char* kMaintenanceTarget = "kestrane::protocol::config_accessors";

// Keeps the first error of a tick; later steps still run.
void keep_first(std::optional<ProtocolError>& first, ProtocolError error) {
  if (!first) first = std::move(error);
}

}  // namespace

std::expected<void, ProtocolError> ProtocolCore::process_tick() {
  {
    // The guard ends with this block, so the steps below do not run under it. A core that is not
    // running reports success without doing any work.
    auto g = parts_.shared->lock();
    if (!g) return std::unexpected(std::move(g.error()));
    if ((*g)->run_state != RunState::Running) return {};
  }
  // A failing step is logged and remembered; the steps after it still run
  // and the first error is returned once the tick is done.
  std::optional<ProtocolError> first_error;

  MeshCarrier* carrier = parts_.modules.mesh_carrier();
  if (carrier) carrier->carry();
  parts_.send_road.sweep_handoffs();
  if (auto r = parts_.send_road.process_due_retries(); !r) keep_first(first_error, std::move(r.error()));
  if (auto r = parts_.send_road.process_ack_timeouts(); !r) keep_first(first_error, std::move(r.error()));

  parts_.inbound.expire_pending_decrypt(parts_.env->monotonic_ns());
  // The handover hears of the seen set only when persist_if_due returns true.
  if (parts_.seen.persist_if_due(parts_.installation.persist_context())) parts_.handover->seen_set_written();
  run_maintenance_pass();
  if (carrier) carrier->refresh_role();
  parts_.telemetry.sample();
  // The modules, in registration order, after the core's own work.
  if (auto r = tick_modules(); !r) keep_first(first_error, std::move(r.error()));

  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

void ProtocolCore::run_maintenance_pass() {
  const std::uint64_t now_ns = parts_.env->monotonic_ns();
  parts_.seen.filter().expire();
  // The stale names are a list of their own, so evicting peers cannot disturb the loop over them.
  const std::vector<std::string> stale = parts_.peers.stale_known_peers(now_ns);
  if (!stale.empty()) {
    KLOG_DEBUG(kMaintenanceTarget, "Evicting stale known peers", {"count", std::to_string(stale.size())},
               {"ttl_secs", std::to_string(peers::kKnownPeerTtlSecs)});
    for (const std::string& peer : stale) parts_.edges.evict_known_peer(peer);
  }
  parts_.send_road.run_maintenance();
}

std::expected<void, ProtocolError> ProtocolCore::tick_modules() {
  std::optional<ProtocolError> first_error;
  for (const auto& module : parts_.modules.modules()) {
    auto r = module->tick();
    if (r) continue;
    KLOG_WARN(kProtocolTarget, "Module tick failed; the tick goes on", {"module", std::string(module->name())},
              {"error", r.error().display()});
    // If the second and third modules fail, both are logged and the second's error is returned.
    // The move comes after the log line, which still reads the error.
    if (!first_error) first_error = std::move(r.error());
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

std::expected<void, ProtocolError> ProtocolCore::restore_modules(std::uint64_t& pool,
                                                                 std::vector<std::function<void()>>& rollbacks) {
  for (const auto& module : parts_.modules.modules()) {
    persistence::DeleteBudget share = persistence::DeleteBudget::from_counter(pool);
    ModuleRestore restored = module->restore(share);
    // Taken before the result is examined, so a module that failed partway can still be undone.
    // Nothing is rolled back here.
    if (restored.rollback) rollbacks.push_back(std::move(restored.rollback));
    if (!restored.result) return std::unexpected(std::move(restored.result.error()));
  }
  return {};
}

}  // namespace kestrane::protocol
